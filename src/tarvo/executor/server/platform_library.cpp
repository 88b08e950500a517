#include "tarvo/executor/server/platform_library.hpp"

#include <mutex>

namespace tarvo::executor::server {

namespace {
std::mutex& lib_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<PlatformLibrary>& lib() {
  static std::shared_ptr<PlatformLibrary> l;
  return l;
}
}  // namespace

PlatformLibrary* platform_library() {
  std::lock_guard<std::mutex> g(lib_mutex());
  return lib().get();
}

void set_platform_library(std::shared_ptr<PlatformLibrary> library) {
  std::lock_guard<std::mutex> g(lib_mutex());
  lib() = std::move(library);
}

}  // namespace tarvo::executor::server
