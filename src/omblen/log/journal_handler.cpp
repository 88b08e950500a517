/*
 * Compares a descriptor's device and inode with the pair systemd put in the environment and writes
 * a record only while they match. The check comes before formatting, so an unmatched record costs
 * one fstat() at most.
 */
#include "omblen/log/journal_handler.hpp"

#include <errno.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "omblen/errors.hpp"

namespace omblen::log {

namespace {

bool parse_number(std::string_view text, unsigned long long& out) {
  if (text.empty()) return false;
  // from_chars stops at the first non-digit, so "12x" is refused by the end check and an
  // overflowing number by ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<StreamId> parse_journal_stream(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // "8:77" gives dev 8 and ino 77; "8:7:7" fails on its second colon.
  StreamId id;
  if (!parse_number(text.substr(0, colon), id.dev) || !parse_number(text.substr(colon + 1), id.ino))
    return std::nullopt;
  return id;
}

JournalStreamHandler::JournalStreamHandler(int fd, Level level) : Handler(level), fd_(fd) {
  if (const char* value = std::getenv("JOURNAL_STREAM")) journal_ = parse_journal_stream(value);
}

bool JournalStreamHandler::to_journal() const {
  if (!journal_) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  return StreamId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)} ==
         *journal_;
}

void JournalStreamHandler::emit(const LogRecord& record) {
  if (!to_journal()) return;
  std::string text = format(record);
  text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    // write() may take only part of the text; done marks where the next call resumes.
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace omblen::log
