/*
 * Carries out the helpers that do not depend on the platform and builds on the detail functions
 * for what does. A listener registered during static initialization records the environment and
 * working directory before each test. After the test it resets logging, reports what changed and
 * puts it back. ScopedEnv makes the same kind of change and undoes it itself, so a test that uses
 * it passes that check. TestThreads collects exception texts under a mutex and turns them into
 * failures in join(), on the caller's thread. The file helpers take UTF-8 names and convert them
 * through utf8_path().
 */
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "omblen/log/logger.hpp"

namespace tarvo_test {

namespace {
std::string working_directory() {
  // The error_code overload gives an empty string when the directory cannot be determined, so a
  // test that deleted its own directory shows up as a difference instead of an exception.
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

// Fails a test that leaves the environment or the working directory changed
// and puts them back, so that the tests after it see what a fresh process
// sees; returns logging to its unconfigured state after every test, since
// configuring it is what many tests are about.
class HermeticCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    env_ = detail::environment();
    cwd_ = working_directory();
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    omblen::log::reset_logging();
    std::vector<std::string> now = detail::environment();
    if (now != env_) {
      std::vector<std::string> added, removed;
      // set_difference needs both ranges sorted, which detail::environment() guarantees. A
      // variable changed from A=1 to A=2 lands in both lists: A=2 in added, A=1 in removed.
      std::set_difference(now.begin(), now.end(), env_.begin(), env_.end(), std::back_inserter(added));
      std::set_difference(env_.begin(), env_.end(), now.begin(), now.end(), std::back_inserter(removed));
      std::string text;
      for (const auto& v : added) text += "\n  now:    " + v;
      for (const auto& v : removed) text += "\n  before: " + v;
      ADD_FAILURE() << "the test left the environment changed (use tarvo_test::ScopedEnv):" << text;
      // Unsetting comes first: a changed variable is in both lists, and the opposite order would
      // delete the value just restored.
      for (const auto& v : added) detail::unset_env(v.substr(0, v.find('=')));
      for (const auto& v : removed) {
        // Splits at the first '=' because a value may contain more of them: P=a=b gives the name P
        // and the value a=b.
        std::size_t eq = v.find('=');
        detail::set_env(v.substr(0, eq), v.substr(eq + 1));
      }
    }
    if (working_directory() != cwd_) {
      ADD_FAILURE() << "the test left the working directory at " << working_directory() << " (was " << cwd_
                    << ")";
      std::error_code ec;
      std::filesystem::current_path(cwd_, ec);
    }
  }

 private:
  std::vector<std::string> env_;
  std::string cwd_;
};

// The listener list takes ownership of the pointer. googletest calls OnTestEnd in reverse order of
// registration, so the failures added there come before the default printer reports the test's
// result.
[[maybe_unused]] const bool hermetic_check_installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new HermeticCheck);
  return true;
}();

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copies the old value before the change below, which may invalidate the pointer from getenv. An
  // unset variable leaves old_ empty, distinct from one set to an empty string.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    detail::set_env(name_, *value);
  else
    detail::unset_env(name_);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    detail::set_env(name_, *old_);
  else
    detail::unset_env(name_);
}

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so the predicate runs at least once even with a zero timeout,
    // and once more after the last sleep.
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

// The threads hold a pointer to this object, so they must end before mutex_ and errors_ are
// destroyed.
TestThreads::~TestThreads() { join(); }

void TestThreads::start(std::function<void()> body) {
  threads_.emplace_back([this, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> g(mutex_);
      errors_.push_back(e.what());
    } catch (...) {
      std::lock_guard<std::mutex> g(mutex_);
      errors_.push_back("an exception that is not a std::exception");
    }
  });
}

int TestThreads::join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // threads_ is not guarded by mutex_, so start() and join() must not run at the same time.
  // Clearing it and swapping out the errors lets the object be used again without reporting an
  // exception twice.
  threads_.clear();
  std::vector<std::string> errors;
  {
    std::lock_guard<std::mutex> g(mutex_);
    errors.swap(errors_);
  }
  for (const auto& e : errors) ADD_FAILURE() << "a test thread threw: " << e;
  return static_cast<int>(errors.size());
}

TempDir::TempDir() : TempDir(detail::temp_base()) {}

TempDir::~TempDir() {
  // A moved-from object has an empty path and owns nothing to remove.
  if (path_.empty()) return;
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec2);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path utf8_path(const std::string& text) {
  // Going through u8string makes the path read the bytes as UTF-8 and not in the platform's narrow
  // encoding.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string read_file(const std::string& path) {
  std::ifstream in(utf8_path(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(utf8_path(path), std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << data;
}

void write_file_at(const std::string& path, std::uint64_t offset, const std::string& data) {
  // Opening for both input and output keeps the existing content and fails when the file is
  // missing. The flush below brings a write error out here.
  std::fstream out(utf8_path(path), std::ios::binary | std::ios::in | std::ios::out);
  if (!out || !out.seekp(static_cast<std::streamoff>(offset)) ||
      !out.write(data.data(), static_cast<std::streamsize>(data.size())) || !out.flush())
    throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(utf8_path(path)))
    names.push_back(utf8_text(e.path().filename()));
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarvo_test
