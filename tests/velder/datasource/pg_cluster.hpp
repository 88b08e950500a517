// A PostgreSQL cluster of one test's own (initdb into a fresh temporary
// directory, the server on a free loopback port, trust authentication), for
// tests that stop, fill or restart the server and so must not share it. It is
// removed when the object goes, its processes continued first if the test
// stopped them.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarvo_test::pg {

class PrivateCluster {
 public:
  // `settings`: further "-c name=value" words for the server. ok() is false
  // (and why() says why) when the server programs are missing or it did not
  // start.
  explicit PrivateCluster(const std::string& settings = "") {
    if (!prepare()) return;
    if (!run(run_as_ + bindir_ + "/initdb -D " + dir_ +
             "/data -U tarvo_test -A trust -E UTF8 --locale=C.UTF-8 " + "--no-sync >" + dir_ +
             "/initdb.log 2>&1")) {
      why_ = "initdb failed";
      return;
    }
    launch(settings);
  }

  // A streaming standby of `primary` (pg_basebackup -R), running.
  struct Standby {};
  PrivateCluster(const PrivateCluster& primary, Standby) {
    if (!primary.ok() || !prepare()) return;
    if (!run(run_as_ + bindir_ + "/pg_basebackup -h 127.0.0.1 -p " + std::to_string(primary.port()) +
             " -U tarvo_test -D " + dir_ + "/data -R -X stream >" + dir_ + "/basebackup.log 2>&1")) {
      why_ = "pg_basebackup failed";
      return;
    }
    launch("");
  }

  ~PrivateCluster() {
    continue_processes();
    if (started_)
      run(run_as_ + bindir_ + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop >/dev/null 2>&1");
    if (!dir_.empty()) run("rm -rf " + dir_);
  }
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  bool ok() const { return started_; }
  const std::string& why() const { return why_; }
  std::string url() const {
    return "postgresql://tarvo_test@127.0.0.1:" + std::to_string(port_) + "/postgres";
  }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

  // SIGSTOP to the server and each of its processes (the postmaster first,
  // so that it forks no new one meanwhile); nothing else is signalled.
  void stop_processes() {
    const int postmaster = postmaster_pid();
    if (postmaster <= 0) return;
    if (::kill(postmaster, SIGSTOP) == 0) stopped_.push_back(postmaster);
    for (int pid : children_of(postmaster))
      if (::kill(pid, SIGSTOP) == 0) stopped_.push_back(pid);
  }
  // SIGCONT to exactly the processes stop_processes stopped.
  void continue_processes() {
    for (auto it = stopped_.rbegin(); it != stopped_.rend(); ++it) ::kill(*it, SIGCONT);
    stopped_.clear();
  }

  // pg_ctl promote: a standby becomes a primary. False when it did not.
  bool promote() {
    return run(run_as_ + bindir_ + "/pg_ctl -D " + dir_ + "/data -w -t 60 promote >/dev/null 2>&1");
  }

  // pg_ctl stop -m immediate: the server is gone at once, as in a crash.
  void stop_now() {
    continue_processes();
    if (started_)
      run(run_as_ + bindir_ + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop >/dev/null 2>&1");
    started_ = false;
  }

  // pg_ctl restart -m fast: every connection ends, the server comes back on
  // the same port. False when it did not.
  bool restart() {
    continue_processes();
    return run(run_as_ + bindir_ + "/pg_ctl -D " + dir_ + "/data -m fast -w -t 60 restart >/dev/null 2>&1");
  }

  // A loopback port that was free a moment ago.
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
    return port;
  }

 private:
  bool prepare() {
    bindir_ = find_bindir();
    if (bindir_.empty()) {
      why_ = "no PostgreSQL server programs";
      return false;
    }
    char tmpl[] = "/tmp/tarvo-pgc.XXXXXX";  // reachable by the server's user when run as root
    if (::mkdtemp(tmpl) == nullptr) {
      why_ = "mkdtemp failed";
      return false;
    }
    dir_ = tmpl;
    if (::geteuid() == 0) {
      run_as_ = "runuser -u postgres -- ";
      run("chown postgres " + dir_);
    }
    return true;
  }

  void launch(const std::string& settings) {
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
      port_ = free_port();
      started_ = run(run_as_ + bindir_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ +
                     "/server.log -w -t 60 -o \"-k " + dir_ + " -p " + std::to_string(port_) +
                     " -c listen_addresses=127.0.0.1 -c fsync=off " + settings + "\" start >/dev/null 2>&1");
    }
    if (!started_) why_ = "the server did not start";
  }

  static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

  static std::string find_bindir() {
    std::string best;
    int best_version = 0;
    if (DIR* d = ::opendir("/usr/lib/postgresql")) {
      while (dirent* e = ::readdir(d)) {
        const int v = std::atoi(e->d_name);
        const std::string bin = std::string("/usr/lib/postgresql/") + e->d_name + "/bin";
        if (v > best_version && ::access((bin + "/initdb").c_str(), X_OK) == 0) {
          best_version = v;
          best = bin;
        }
      }
      ::closedir(d);
    }
    return best;
  }

  int postmaster_pid() const {
    std::ifstream in(dir_ + "/data/postmaster.pid");
    int pid = 0;
    in >> pid;
    return pid;
  }

  static std::vector<int> children_of(int parent) {
    std::vector<int> out;
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        std::getline(in, line);
        // pid (comm) state ppid ...; comm may hold blanks, so read after ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(pid);
      }
      ::closedir(d);
    }
    return out;
  }

  std::string bindir_, dir_, run_as_, why_;
  int port_ = 0;
  bool started_ = false;
  std::vector<int> stopped_;
};

}  // namespace tarvo_test::pg
