// The POSIX half of the test helpers: environment, temporary directories,
// child processes.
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
#include <stdexcept>

extern char** environ;

namespace tarvo_test {

namespace detail {

std::vector<std::string> environment() {
  std::vector<std::string> vars;
  // environ itself may be null, for example after clearenv().
  for (char** e = environ; e && *e; ++e) vars.emplace_back(*e);
  std::sort(vars.begin(), vars.end());
  return vars;
}

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::string temp_base() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return std::string(base && *base ? base : "/tmp");
}

}  // namespace detail

TempDir::TempDir(const std::string& base) {
  std::string tmpl = base + "/tarvo-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

CommandResult run_command(const std::vector<std::string>& argv, const std::string& input) {
  signal(SIGPIPE, SIG_IGN);  // a child may exit before reading all its input
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of this child and out of children started by
  // other threads at the same time; an inherited write end would hold back end of file. The dup2
  // actions below give the child descriptors 0, 1 and 2 without that flag.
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
  // The parent drops its copies of the child's ends, since reading reaches end of file only when
  // no write end is left open.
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
  // Runs until both outputs have ended and the input is written or given up. The poll set is
  // rebuilt each round from what is still open.
  while (open_fds > 0 || in_pipe[1] >= 0) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_pipe[1] >= 0) fds.push_back({in_pipe[1], POLLOUT, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) break;
    for (auto& p : fds) {
      // Any event counts, not just POLLIN: a child that exits may raise only POLLHUP, and the read
      // below then sees the end of file.
      if (!p.revents) continue;
      if (p.fd == in_pipe[1]) {
        ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
        if (n > 0) written += n;
        // With SIGPIPE ignored, a child that stopped reading makes write() fail; that ends the
        // input but not the command, whose output is still collected.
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
  // Waiting comes after the outputs are drained, since a child blocked on a full pipe would not
  // exit.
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
  // With descriptors 0, 1 and 2 open the loop sees four entries and the result is 3.
  return n - 1;  // the iterator's own
}

int in_child_with_memory_limit(std::size_t headroom, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const std::string status = read_file("/proc/self/status");
    const std::size_t at = status.find("VmSize:");
    if (at == std::string::npos) ::_exit(120);
    // The status file gives the size in kB after the seven characters of the label. stoull skips
    // the blanks and stops at the unit, so 20480 kB becomes 20971520 bytes plus headroom.
    const rlim_t limit = static_cast<rlim_t>(std::stoull(status.substr(at + 7))) * 1024 + headroom;
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(121);
    // Stays the exit code when body throws. An exit status keeps only the low 8 bits, so body
    // should return 0 to 255 and avoid 120 to 122, which this function uses itself. Leaving
    // through _exit() skips the exit handlers and stdio buffers copied from the parent.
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
