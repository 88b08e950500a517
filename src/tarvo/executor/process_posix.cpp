#include "tarvo/executor/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "omblen/unique_fd.hpp"
#include "tarvo/executor/process_text.hpp"

extern char** environ;

namespace tarvo::executor {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  omblen::UniqueFd read;
  omblen::UniqueFd write;
  void open() {
    int fds[2];
    // Close-on-exec, so that children started by other threads meanwhile do
    // not hold our write end open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw omblen::os_error(errno);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// A started child that the run has not reaped yet. Whatever ends the run
// early (a poll error, an allocation failure) kills its process group and
// reaps it, so that no child outlives the run nor stays a zombie.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) noexcept : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  // The child was reaped by the run itself.
  void reaped() noexcept { pid_ = -1; }

 private:
  pid_t pid_;
};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& args, const RunOptions& options) {
  if (args.empty()) throw omblen::ValueError("No program to run");

  Pipe out_pipe, err_pipe;
  if (options.output != Output::Inherit) out_pipe.open();
  if (options.output == Output::Capture) err_pipe.open();

  SpawnSetup setup;
  if (options.output != Output::Inherit) {
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.write.get(), STDOUT_FILENO);
    int err_fd = options.output == Output::Capture ? err_pipe.write.get() : out_pipe.write.get();
    posix_spawn_file_actions_adddup2(&setup.actions, err_fd, STDERR_FILENO);
  }
  // Descriptors that other parts of the agent opened without close-on-exec
  // (sockets, log files) stay with the agent.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // Its own process group, so that a time-out can end whatever the child
  // started; the agent's ignored signals and blocked mask are not inherited.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, sig);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings(args);
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& [k, v] : *options.env) env_strings.push_back(k + "=" + v);
    for (auto& s : env_strings) envp.push_back(s.data());
  } else {
    // The service manager's notify socket is the agent's alone: what a child
    // sent there would speak for the service.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  char** env = envp.data();

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env);
  if (rc != 0) throw omblen::os_error(rc, args[0]);
  ChildGuard child(pid);
  out_pipe.write.reset();
  err_pipe.write.reset();

  const auto deadline = options.time_limit ? std::optional(Clock::now() + *options.time_limit) : std::nullopt;
  std::string out_bytes, err_bytes;
  struct Source {
    omblen::UniqueFd* fd;
    std::string* sink;
  };
  std::vector<Source> open;
  if (out_pipe.read.get() >= 0) open.push_back({&out_pipe.read, &out_bytes});
  if (err_pipe.read.get() >= 0) open.push_back({&err_pipe.read, &err_bytes});

  bool exited = false;
  int status = 0;
  char buf[65536];
  while (true) {
    if (!exited) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exited = true;
        child.reaped();
      }
    }
    if (exited && open.empty()) break;

    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        if (!exited) {
          ::kill(-pid, SIGKILL);
          while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
          child.reaped();
          throw ProcessTimeout(args, *options.time_limit);
        }
        // The child is done; something it left running still holds the
        // output open. What arrived so far is the output.
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    // Nothing wakes us when the child exits, so look at it every few
    // milliseconds until it has.
    if (!exited) {
      const int tick = open.empty() ? 10 : 50;
      wait_ms = wait_ms < 0 ? tick : std::min(wait_ms, tick);
    }

    std::vector<pollfd> fds;
    for (const auto& s : open) fds.push_back({s.fd->get(), POLLIN, 0});
    int n = ::poll(fds.empty() ? nullptr : fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) throw omblen::os_error(errno);
    if (n <= 0) continue;
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        open[i].sink->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open[i].fd->reset();
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.reaped();
  }

  ProcessResult result;
  result.args = args;
  result.return_code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
  if (options.output != Output::Inherit) result.out = output_text(out_bytes, args);
  if (options.output == Output::Capture) result.err = output_text(err_bytes, args);
  if (options.check && result.return_code != 0) throw ProcessError(std::move(result));
  return result;
}

}  // namespace tarvo::executor
