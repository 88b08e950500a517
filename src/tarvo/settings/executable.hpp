// The running program's own file (executable_posix.cpp, executable_windows.cpp).
#pragma once

#include <string>

namespace tarvo::settings {

// The absolute UTF-8 path of the running executable; empty when the system
// does not tell.
std::string executable_path();

}  // namespace tarvo::settings
