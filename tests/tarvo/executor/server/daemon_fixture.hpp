// The real tarvo-ex-api started as a child process on a loopback port with
// certificates, a work path and an ini file made for the test.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/https_client.hpp"
#include "support/pki.hpp"
#include "support/test_support.hpp"

namespace tarvo_test {

// A free loopback port, bound and released: only for a foreign server that
// cannot bind port 0 and report it (the daemons bind port 0 and log theirs).
unsigned short free_port();

class Daemon {
 public:
  // Spawns the daemon with `--config ini` and WORK_PATH=work_path (none in
  // its environment when `work_path` is empty), its stdout and stderr
  // appended to `log_file`, in `cwd` when given; `server_log` is the file its
  // logging configuration writes (server.log.file). With `descriptor_limit`
  // the daemon starts with that limit on open descriptors (soft and hard),
  // the test process keeping its own. A `launcher` (a program's absolute
  // path and its arguments) runs the daemon's command line in its stead.
  Daemon(const std::string& ini, const std::string& work_path, const std::string& log_file,
         const std::string& server_log, std::map<std::string, std::string> extra_env = {},
         const std::string& cwd = {}, std::optional<unsigned long> descriptor_limit = std::nullopt,
         const std::vector<std::string>& launcher = {});
  ~Daemon();  // SIGTERM, then SIGKILL after 5 s
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until `count` "Serving on" lines are in the log, or the process
  // exits; false on exit or after `timeout_ms`. Once serving, the ports of
  // the last start go to the on_serving callback.
  bool wait_serving(int count = 1, int timeout_ms = 10000);
  // The ports the last "Serving on" and "Metrics on" lines name (0: none).
  unsigned short port() const;
  unsigned short metrics_port() const;
  void on_serving(std::function<void(unsigned short port, unsigned short metrics_port)> f) {
    on_serving_ = std::move(f);
  }
  // Sends a signal and waits for the exit status (-1: killed by a signal).
  int stop(int sig, int timeout_ms = 10000);
  // Waits for an exit that the daemon makes by itself.
  std::optional<int> wait_exit(int timeout_ms);
  // What the daemon wrote on stderr, then its log records, one line each
  // ("LEVEL message", the trace on the lines after it).
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::string log_file_;
  std::string server_log_;
  std::function<void(unsigned short, unsigned short)> on_serving_;
};

// A work path, a PKI and an ini file for one daemon; extra ini options may be
// added before start().
class DaemonEnv {
 public:
  DaemonEnv();
  TempDir dir;
  Pki pki;
  std::string work_path;   // {dir}/work
  std::string prefix_dir;  // {work}/executor (queue and store path prefix)
  std::string ini_path;
  std::string log_path;         // the daemon's stdout and stderr
  std::string server_log_path;  // server.log.file
  // The daemon binds port 0 (and with server.metrics_port = "0" a metrics
  // port the same way): the ports of the daemon last started from here, set
  // by its wait_serving(). Atomic: clients read them while a restart changes them.
  std::atomic<unsigned short> port{0};
  std::atomic<unsigned short> metrics_port{0};
  std::map<std::string, std::string> options;     // without the prefix
  bool pass_work_path = true;                     // WORK_PATH in the daemon's environment
  std::string cwd;                                // the daemon's working directory (empty: ours)
  std::optional<unsigned long> descriptor_limit;  // the daemon's RLIMIT_NOFILE, when set
  std::vector<std::string> launcher;              // runs the daemon's command line (see Daemon)

  void write_ini() const;
  std::unique_ptr<Daemon> start(std::map<std::string, std::string> env = {});
  ClientTls client() const { return {pki.ca_cert, pki.client_cert, pki.client_key, 0, 0}; }
  std::string queue_dir() const { return prefix_dir + "/queue"; }
  std::string store_dir() const { return prefix_dir + "/store"; }
};

// Points `env` at PostgreSQL queue and store backends: the server, port,
// user and database of `url`, `password`, `schema` and a lock timeout of 5 s,
// under both the queue.* and the store.* keys; the queue `queue_name`, the
// store "jobs".
void use_postgres_backends(DaemonEnv& env, const std::string& url, const std::string& password,
                           const std::string& schema, const std::string& queue_name);

inline constexpr const char* BASE = "/api/v1/tarvo/executor";

}  // namespace tarvo_test
