/*
 * Keeps the process's one installed platform library behind a mutex: the slot shares ownership,
 * while readers get a plain pointer.
 */
#include "tarvo/executor/server/platform_library.hpp"

#include "omblen/mutex.hpp"

namespace tarvo::executor::server {

namespace {
omblen::Mutex& lib_mutex() {
  static omblen::Mutex m;
  return m;
}
std::shared_ptr<PlatformLibrary>& lib() REQUIRES(lib_mutex()) {
  static std::shared_ptr<PlatformLibrary> l;
  return l;
}
}  // namespace

PlatformLibrary* platform_library() {
  omblen::MutexLock g(lib_mutex());
  // The lock covers only this read; the pointer does not keep the library alive once the slot is
  // replaced.
  return lib().get();
}

void set_platform_library(std::shared_ptr<PlatformLibrary> library) {
  omblen::MutexLock g(lib_mutex());
  lib() = std::move(library);
}

}  // namespace tarvo::executor::server
