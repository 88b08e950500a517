#include "support/test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "omblen/log/logger.hpp"

extern char** environ;

namespace tarvo_test {

namespace {

std::vector<std::string> environment() {
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; ++e) vars.emplace_back(*e);
  std::sort(vars.begin(), vars.end());
  return vars;
}

std::string working_directory() {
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
    env_ = environment();
    cwd_ = working_directory();
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    omblen::log::reset_logging();
    std::vector<std::string> now = environment();
    if (now != env_) {
      std::vector<std::string> added, removed;
      std::set_difference(now.begin(), now.end(), env_.begin(), env_.end(), std::back_inserter(added));
      std::set_difference(env_.begin(), env_.end(), now.begin(), now.end(), std::back_inserter(removed));
      std::string text;
      for (const auto& v : added) text += "\n  now:    " + v;
      for (const auto& v : removed) text += "\n  before: " + v;
      ADD_FAILURE() << "the test left the environment changed (use tarvo_test::ScopedEnv):" << text;
      for (const auto& v : added) ::unsetenv(v.substr(0, v.find('=')).c_str());
      for (const auto& v : removed) {
        std::size_t eq = v.find('=');
        ::setenv(v.substr(0, eq).c_str(), v.substr(eq + 1).c_str(), 1);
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

[[maybe_unused]] const bool hermetic_check_installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new HermeticCheck);
  return true;
}();

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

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
  threads_.clear();
  std::vector<std::string> errors;
  {
    std::lock_guard<std::mutex> g(mutex_);
    errors.swap(errors_);
  }
  for (const auto& e : errors) ADD_FAILURE() << "a test thread threw: " << e;
  return static_cast<int>(errors.size());
}

TempDir::TempDir()
    : TempDir([] {
        const char* base = std::getenv("TMPDIR");
        return std::string(base && *base ? base : "/tmp");
      }()) {}

TempDir::TempDir(const std::string& base) {
  std::string tmpl = base + "/tarvo-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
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

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << data;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

CommandResult run_command(const std::vector<std::string>& argv, const std::string& input) {
  signal(SIGPIPE, SIG_IGN);  // a child may exit before reading all its input
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  CommandResult result;
  size_t written = 0;
  if (input.empty()) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  }
  int open_fds = 2;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (open_fds > 0 || in_pipe[1] >= 0) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_pipe[1] >= 0) fds.push_back({in_pipe[1], POLLOUT, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) break;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_pipe[1]) {
        ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
        if (n > 0) written += n;
        if (n < 0 || written == input.size()) {
          close(in_pipe[1]);
          in_pipe[1] = -1;
        }
        continue;
      }
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        if (p.fd == out_pipe[0])
          out_open = false;
        else
          err_open = false;
        --open_fds;
        continue;
      }
      (p.fd == out_pipe[0] ? result.out : result.err).append(buf, n);
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string python3(const std::string& script, const std::string& input) {
  CommandResult r = run_command({"python3", "-c", script}, input);
  if (r.exit_code != 0) ADD_FAILURE() << "python3 failed: " << r.err;
  return r.out;
}

std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

int in_child_with_memory_limit(std::size_t headroom, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const std::string status = read_file("/proc/self/status");
    const std::size_t at = status.find("VmSize:");
    if (at == std::string::npos) ::_exit(120);
    const rlim_t limit = static_cast<rlim_t>(std::stoull(status.substr(at + 7))) * 1024 + headroom;
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(121);
    int code = 122;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace tarvo_test
