// The few small calls whose form differs between POSIX and Windows, behind one
// portable interface (os_posix.cpp, os_windows.cpp), so that the code using
// them carries no platform branches.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace omblen::os {

// Sets an environment variable; with `overwrite` false, one already set stays.
void set_env(const std::string& name, const std::string& value, bool overwrite);

// The broken-down UTC time of `t` (gmtime_r).
std::tm utc_time(std::time_t t) noexcept;

// strtod in the C locale, whatever the process locale is.
double strtod_c(const char* text) noexcept;

// The lower-case form of one character by the UTF-8 C locale; the character
// itself when it has none or the platform cannot say.
char32_t to_lower(char32_t c) noexcept;

std::int64_t process_id() noexcept;
// The operating system's id of the calling thread.
std::uint64_t thread_id() noexcept;
// The calling thread's name, empty when it has none.
std::string thread_name();
// The program's file name without its folder.
std::string program_short_name();

// Makes `stream` write its bytes as they are: a Windows text-mode stream
// would end every line with "\r\n". Nothing elsewhere.
void binary_stream(std::FILE* stream) noexcept;

// Parses a dotted IPv4 address into host byte order.
bool parse_ipv4(const std::string& text, std::uint32_t& out) noexcept;

}  // namespace omblen::os
