// Guids of the system.
#pragma once

#include <string>

namespace omblen {

// A time-based (version 1) UUID as 32 lowercase hex digits, no hyphens: every
// guid that a queue or store generates.
std::string uuid1_hex();

// A random (version 4) UUID in the 36-character hyphenated form: job ids.
std::string uuid4_str();

}  // namespace omblen
