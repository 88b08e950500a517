// Shared by the platform forms of run_process.
#pragma once

#include <string>
#include <vector>

namespace tarvo::executor {

// The arguments joined by blanks, as error messages show a command.
std::string command_text(const std::vector<std::string>& args);

// The one command line that Windows gives a program, from its arguments, by
// the quoting rules that CommandLineToArgvW and the C runtime read back: an
// argument that is empty or holds blanks or quotes is quoted; backslashes are
// literal except before a quote, where each is doubled and the quote escaped.
std::string windows_command_line(const std::vector<std::string>& args);

// Captured bytes in text mode: "\r\n" and a lone "\r" read as "\n". Throws
// omblen::ValueError when they are not valid UTF-8.
std::string output_text(const std::string& bytes, const std::vector<std::string>& args);

}  // namespace tarvo::executor
