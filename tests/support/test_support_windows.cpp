// The Windows half of the test helpers: environment and temporary
// directories. Child processes (and with them python3 as the reference),
// descriptor counts and memory limits have no Windows form here: they fail
// loudly, and the tests that use them are left out of the Windows part of the
// suite by name (TARVO_TESTS_WINDOWS_SKIP in tests/CMakeLists.txt).
#include "support/test_support.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace tarvo_test {

namespace detail {

std::vector<std::string> environment() {
  std::vector<std::string> vars;
  for (char** e = _environ; e && *e; ++e) vars.emplace_back(*e);
  std::sort(vars.begin(), vars.end());
  return vars;
}

// _putenv_s keeps the C runtime's copy (getenv) and the process's in step.
void set_env(const std::string& name, const std::string& value) { ::_putenv_s(name.c_str(), value.c_str()); }
void unset_env(const std::string& name) { ::_putenv_s(name.c_str(), ""); }

std::string temp_base() {
  const char* base = std::getenv("TMPDIR");
  if (base && *base) return base;
  return std::filesystem::temp_directory_path().generic_string();
}

}  // namespace detail

TempDir::TempDir(const std::string& base) {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ ::GetCurrentProcessId());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = base + "/tarvo-test-" + std::to_string(gen() % 1'000'000'000'000ULL);
    std::error_code ec;
    if (std::filesystem::create_directory(utf8_path(name), ec)) {
      path_ = name;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory in " + base);
}

namespace {

[[noreturn]] void no_windows_form(const char* what) {
  throw std::runtime_error(std::string(what) + " has no Windows form in the test helpers");
}

}  // namespace

CommandResult run_command(const std::vector<std::string>&, const std::string&) {
  no_windows_form("run_command");
}
std::string python3(const std::string&, const std::string&) { no_windows_form("python3"); }
std::size_t open_fd_count() { no_windows_form("open_fd_count"); }
int in_child_with_memory_limit(std::size_t, const std::function<int()>&) {
  no_windows_form("in_child_with_memory_limit");
}

}  // namespace tarvo_test
