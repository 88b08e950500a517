// OMBLEN_ASSERT states what cannot happen unless the code itself is wrong. It
// is checked in every build: a failure writes "file:line: invariant failed:
// condition" to stderr and aborts, because going on from a broken invariant
// would corrupt data that other processes share. Failures the environment or
// a caller can cause are errors (omblen/errors.hpp), never assertions.
#pragma once

namespace omblen::detail {
[[noreturn]] void invariant_failed(const char* file, int line, const char* condition) noexcept;
}  // namespace omblen::detail

#define OMBLEN_ASSERT(condition)                                          \
  do {                                                                    \
    if (!static_cast<bool>(condition)) [[unlikely]]                       \
      ::omblen::detail::invariant_failed(__FILE__, __LINE__, #condition); \
  } while (false)
