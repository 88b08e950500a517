// Records on stderr only when stderr is the systemd journal.
#pragma once

#include <unistd.h>

#include <optional>
#include <string_view>

#include "omblen/log/handler.hpp"

namespace omblen::log {

// The device and inode numbers of a JOURNAL_STREAM value ("device:inode",
// both decimal); nothing for any other text.
struct StreamId {
  unsigned long long dev = 0, ino = 0;
  bool operator==(const StreamId&) const = default;
};
std::optional<StreamId> parse_journal_stream(std::string_view text);

// Writes each record's text and a newline to a descriptor (stderr by
// default), but only while that descriptor is the journal's stream: systemd
// names the stream it connects a service's output to in JOURNAL_STREAM, and
// the descriptor's device and inode must be those. Run from a terminal, with
// the output sent to a file, or by a service manager that gives stderr
// elsewhere, the handler writes nothing, so a configuration that also writes
// a log file does not repeat its records there. JOURNAL_STREAM is read when
// the handler is made; the descriptor is looked at for each record, so output
// moved elsewhere later is left alone. The descriptor is not owned.
class JournalStreamHandler : public Handler {
 public:
  explicit JournalStreamHandler(int fd = STDERR_FILENO, Level level = Level::NOTSET);

  // Whether the descriptor is now the stream that JOURNAL_STREAM named.
  bool to_journal() const;

 protected:
  void emit(const LogRecord& record) override;

 private:
  int fd_;
  std::optional<StreamId> journal_;
};

}  // namespace omblen::log
