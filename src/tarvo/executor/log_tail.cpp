#include "tarvo/executor/log_tail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "tarvo/executor/host.hpp"

namespace tarvo::executor {

namespace {

constexpr std::size_t CHUNK = 64 * 1024;

class File {
 public:
  explicit File(const std::string& path) : file_(path) {}

  std::uint64_t size() const { return file_.size(); }

  // Reads [offset, offset + n) completely, or up to the end when the file
  // shrank meanwhile.
  std::string read_at(std::uint64_t offset, std::size_t n) const {
    std::string buf(n, '\0');
    std::size_t done = 0;
    while (done < n) {
      const std::size_t got = file_.read_at(offset + done, buf.data() + done, n - done);
      if (got == 0) break;
      done += got;
    }
    buf.resize(done);
    return buf;
  }

 private:
  host::ReadOnlyFile file_;
};

// Where the last `wanted` lines of [0, end) that fit in [end - max_bytes,
// end) begin. A line boundary lies after every "\n" and after every "\r" that
// no "\n" follows; the terminator at the very end of the data only ends the
// last line. The search stops where the window begins.
std::uint64_t start_of_last_lines(const File& file, std::uint64_t end, std::uint64_t wanted,
                                  std::size_t max_bytes) {
  const std::uint64_t window = end > max_bytes ? end - max_bytes : 0;  // no line may begin before it
  std::uint64_t found = 0;
  std::uint64_t start = end;
  std::uint64_t pos = end;
  int next = -1;  // the byte after the one looked at; -1 past the end
  while (pos > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, pos));
    std::string chunk = file.read_at(pos - n, n);
    if (chunk.size() != n) throw omblen::IOError("The log file shrank while it was read");
    for (std::size_t i = n; i-- > 0;) {
      const std::uint64_t at = pos - n + i;
      if (at + 1 < window) return start;
      const char c = chunk[i];
      const bool boundary = c == '\n' || (c == '\r' && next != '\n');
      next = static_cast<unsigned char>(c);
      if (!boundary || at + 1 == end) continue;
      start = at + 1;
      if (++found == wanted) return start;
    }
    pos -= n;
  }
  return window == 0 ? 0 : start;
}

}  // namespace

void for_each_tail_line(const std::string& path, std::int64_t num_lines,
                        const std::function<void(std::string_view)>& on_line, std::size_t max_bytes) {
  if (num_lines < 0) throw omblen::ValueError(fmt::format("num_lines must not be negative: {}", num_lines));
  File file(path);
  const std::uint64_t end = file.size();
  if (num_lines == 0 || end == 0) return;

  const std::uint64_t start =
      start_of_last_lines(file, end, static_cast<std::uint64_t>(num_lines), max_bytes);
  std::string bytes = file.read_at(start, static_cast<std::size_t>(end - start));
  // The slice starts after a line ending, so it cannot split a UTF-8 sequence.
  if (!omblen::is_valid_utf8(bytes)) throw omblen::ValueError(fmt::format("{} is not valid UTF-8", path));
  // Endings are rewritten in place: the text only shrinks, so each line is
  // final before it is handed out.
  std::size_t out = 0;
  std::size_t line = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      bytes[out++] = '\n';
      on_line(std::string_view(bytes).substr(line, out - line));
      line = out;
    } else {
      bytes[out++] = c;
    }
  }
  if (out > line) on_line(std::string_view(bytes).substr(line, out - line));
}

std::vector<std::string> tail_lines(const std::string& path, std::int64_t num_lines, std::size_t max_bytes) {
  std::vector<std::string> lines;
  for_each_tail_line(
      path, num_lines, [&lines](std::string_view line) { lines.emplace_back(line); }, max_bytes);
  return lines;
}

}  // namespace tarvo::executor
