// The last lines of a log file, read from its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::executor {

// The most of a log file that one tail holds: only the last lines that lie
// wholly within the file's last MAX_TAIL_BYTES bytes are returned, so an
// answer's size, and the memory it takes, do not grow with "num_lines" or with
// the file. A last line longer than this leaves nothing to return.
inline constexpr std::size_t MAX_TAIL_BYTES = 4 * 1024 * 1024;

// Calls `on_line` with each of the last `num_lines` lines of the file that fit
// in its last `max_bytes` bytes, oldest first. Line endings "\r\n" and "\r"
// read as "\n"; each line keeps its ending, the file's last line may have
// none. The file is read backwards in blocks from its end until enough lines
// are found or `max_bytes` is passed, so memory is bounded by `max_bytes`
// whatever the file's size; a line's view is valid only during its call.
// Lines appended while it reads are not included. Nothing is called when the
// lines are not valid UTF-8.
//
// Throws omblen::ValueError for a negative `num_lines` (before the file is
// opened) and when the lines are not valid UTF-8, and omblen::IOError with
// the operating-system error when the file cannot be opened or read; what
// `on_line` throws passes unchanged. Thread-safe.
void for_each_tail_line(const std::string& path, std::int64_t num_lines,
                        const std::function<void(std::string_view)>& on_line,
                        std::size_t max_bytes = MAX_TAIL_BYTES);

// The same lines, collected.
std::vector<std::string> tail_lines(const std::string& path, std::int64_t num_lines,
                                    std::size_t max_bytes = MAX_TAIL_BYTES);

}  // namespace tarvo::executor
