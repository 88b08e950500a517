// The PostgreSQL driver as a module (velder-postgres.so) that the program
// loads the first time it builds an engine, so that a program that uses no
// database maps neither the module nor libpqxx and libpq.
//
// Where the module is found is fixed by the program's own location and the
// build, never by the working directory or the environment: beside the
// program (the build tree), then in the packages' private library folders
// under the install prefix (VELDER_DRIVER_DIRS, e.g. /usr/lib/x86_64-linux-gnu/tarvo-ex-api).
// The programs run as root at times, so a module that another user could
// have put there or changed (file or folder writable by others, or owned by
// another user) is refused. The single-file executable carries the module
// inside itself (VELDER_DRIVER_EMBEDDED) and loads it from an anonymous
// memory file.
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "velder/datasource/driver.hpp"
#include "velder/datasource/engine.hpp"

#ifdef VELDER_DRIVER_EMBEDDED
// The module's bytes, from the build's copy of it (driver_image.cpp).
extern "C" const char velder_driver_image[];
extern "C" const char velder_driver_image_end[];
#endif

namespace velder::datasource {

namespace {

namespace fs = std::filesystem;

constexpr const char* MODULE_NAME = "velder-postgres.so";

omblen::log::Logger& logger() {
  static omblen::log::Logger& l = omblen::log::get_logger("velder.datasource.engine");
  return l;
}

struct Loaded {
  const driver::Driver* driver = nullptr;
  std::string reason;  // why not, when driver is null
};

// The module at `path` opened, its table checked against this build.
Loaded open_module(const std::string& path) {
  // RTLD_LOCAL: the module's libpqxx and libpq stay out of the program's
  // symbol lookups. It is never closed: engines live as long as the process.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = dlerror();
    return {nullptr, e != nullptr ? e : ("cannot load " + path)};
  }
  using Entry = const driver::Driver* (*)(const driver::Host*);
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "velder_postgres_driver"));
  const driver::Driver* d = entry != nullptr ? entry(&driver::host()) : nullptr;
  if (d == nullptr || d->abi_version != driver::ABI_VERSION ||
      std::strcmp(d->version, VELDER_DRIVER_VERSION) != 0) {
    dlclose(handle);
    return {nullptr, path + " is not the PostgreSQL driver of this build (" VELDER_DRIVER_VERSION ")"};
  }
  return {d, {}};
}

#ifdef VELDER_DRIVER_EMBEDDED

Loaded load() {
  const std::string_view image(velder_driver_image,
                               static_cast<std::size_t>(velder_driver_image_end - velder_driver_image));
  const int fd = memfd_create(MODULE_NAME, MFD_CLOEXEC);
  if (fd < 0) return {nullptr, std::string("memfd_create: ") + std::strerror(errno)};
  std::size_t done = 0;
  while (done < image.size()) {
    const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = std::string("writing the driver image: ") + std::strerror(errno);
      ::close(fd);
      return {nullptr, reason};
    }
    done += static_cast<std::size_t>(n);
  }
  // The mapping keeps the memory file alive once the descriptor is closed.
  Loaded l = open_module("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  return l;
}

#else

std::vector<fs::path> candidates() {
  std::vector<fs::path> r;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && program.is_absolute()) r.push_back(program.parent_path() / MODULE_NAME);
  std::string_view dirs = VELDER_DRIVER_DIRS;
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const fs::path dir(dirs.substr(0, colon));
    if (dir.is_absolute()) r.push_back(dir / MODULE_NAME);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return r;
}

// Why `path` (a file or folder) may have been put or changed by another
// user, or nullopt.
std::optional<std::string> untrusted(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path.string() + ": " + std::strerror(errno);
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return path.string() + " is owned by another user";
  const bool group_ours = st.st_gid == 0 || st.st_gid == ::getegid();
  if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !group_ours))
    return path.string() + " is writable by other users";
  return std::nullopt;
}

Loaded load() {
  std::string tried;
  for (const fs::path& p : candidates()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      tried += (tried.empty() ? "" : ", ") + p.string();
      continue;
    }
    for (const fs::path& q : {p.parent_path(), p})
      if (const auto why = untrusted(q)) return {nullptr, *why};
    return open_module(p.string());
  }
  return {nullptr, "no " + std::string(MODULE_NAME) + " at " + tried};
}

#endif

const Loaded& loaded() {
  static const Loaded L = [] {
    Loaded l;
    try {
      l = load();
    } catch (const std::exception& e) {
      l = {nullptr, e.what()};
    }
    if (l.driver == nullptr)
      logger().warning("The PostgreSQL driver cannot be loaded: {}", l.reason);
    else
      logger().debug("The PostgreSQL driver is loaded");
    return l;
  }();
  return L;
}

}  // namespace

// Whether an engine can be built: the module is loaded here if need be, which
// only the constructors of the database backends ask for, just before they
// build their engine.
bool relational_layer_available() noexcept { return loaded().driver != nullptr; }

const driver::Driver& driver::process_driver() {
  const Loaded& l = loaded();
  if (l.driver == nullptr) throw omblen::RuntimeError(DATABASE_STORAGE_UNAVAILABLE);
  return *l.driver;
}

}  // namespace velder::datasource
