// The last lines of a log file, read from its end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::executor {

// The last `num_lines` lines of the file, oldest first. Line endings "\r\n"
// and "\r" read as "\n"; each line keeps its ending, the file's last line may
// have none. The file is read backwards from its end until enough lines are
// found, so only those lines are ever held in memory, whatever the file's
// size. Lines appended while it reads are not included.
//
// Throws omblen::ValueError for a negative `num_lines` (before the file is
// opened) and when the lines returned are not valid UTF-8, and
// omblen::IOError with the operating-system error when the file cannot be
// opened or read. Thread-safe.
std::vector<std::string> tail_lines(const std::string& path, std::int64_t num_lines);

}  // namespace tarvo::executor
