// The platform's part of the id makers (uuid_posix.cpp, uuid_windows.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace omblen::detail {

// Fills `out` from the operating system's cryptographic generator.
// RuntimeError when it cannot.
void fill_random(unsigned char* out, std::size_t n);

// Has `child` called in the child process after each fork(); nothing where
// processes are not forked.
void at_fork_child(void (*child)() noexcept);

// The name-based (version 5, SHA-1) id of `name` in the namespace `ns` (a UUID
// in the 36-character form); false when `ns` is no UUID.
bool uuid5(const std::string& ns, std::string_view name, unsigned char out[16]);

}  // namespace omblen::detail
