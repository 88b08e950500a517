// Guids of the system.
#pragma once

#include <string>
#include <string_view>

namespace omblen {

// A time-based (version 1) UUID as 32 lowercase hex digits, no hyphens: every
// guid that a queue or store generates.
std::string uuid1_hex();

// A random (version 4) UUID in the 36-character hyphenated form: job ids.
std::string uuid4_str();

// A name-based (version 5, SHA-1) UUID of `name` in the namespace `ns` (a
// UUID in the 36-character form), as 32 lowercase hex digits: the same name
// always gives the same digits. omblen::ValueError when `ns` is no UUID.
std::string uuid5_hex(const std::string& ns, std::string_view name);

}  // namespace omblen
