/*
 * Starts the daemon as a child process, finds out where it serves and collects its exit. DaemonEnv
 * turns its options map into an ini file and passes the paths to a Daemon, whose constructor
 * spawns the program with both output streams going to a file. Readiness and ports are learned
 * from text alone: wait_serving() polls log(), and port_in() reads the ports out of it for the
 * callback that DaemonEnv::start() sets. The methods share pid_, which is positive while a child
 * is left to reap and -1 once its exit has been collected.
 */
#include "tarvo/executor/server/daemon_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "omblen/json.hpp"
#include "velder/datasource/database_url.hpp"

extern char** environ;

namespace tarvo_test {

// A free loopback port outside the kernel's range of ephemeral ports: the
// tests that open thousands of client connections at once take their local
// ports from that range, and one of them could take a port chosen from it
// before the daemon binds it.
unsigned short free_port() {
  // These values stay when the file cannot be opened, because a failed stream leaves its targets
  // untouched.
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  // With the range 32768 to 60999 the choice falls in 10000 to 32767. With one that starts at 1024
  // and ends at 60999 there is too little room below, so it falls in 61000 to 65535.
  const bool below = low - 1 > 10000;
  const int first = below ? 10000 : high + 1, last = below ? low - 1 : 65535;
  // One generator for the whole process, so successive calls go on in the same sequence. The pid
  // and the clock make parallel test processes likely to draw different ports.
  static std::mt19937 pick(
      static_cast<unsigned>(::getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = std::uniform_int_distribution<int>(first, last)(pick);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // The bind is the test for a free port. The socket is closed either way, since the caller's
    // server has to bind the port itself.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (bound) return static_cast<unsigned short>(port);
  }
  throw std::runtime_error("no free loopback port");
}

Daemon::Daemon(const std::string& ini, const std::string& work_path, const std::string& log_file,
               const std::string& server_log, std::map<std::string, std::string> extra_env,
               const std::string& cwd, std::optional<unsigned long> descriptor_limit,
               const std::vector<std::string>& launcher)
    : log_file_(log_file), server_log_(server_log) {
  std::vector<std::string> env_strings;
  // The child's environment is ours without the names that are set anew below, so a value from
  // extra_env replaces the inherited one instead of standing beside it.
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('='));
    // A service manager of the test run's own is not the daemon's.
    if (key == "WORK_PATH" || key == "NOTIFY_SOCKET" || extra_env.count(key)) continue;
    env_strings.push_back(kv);
  }
  if (!work_path.empty()) env_strings.push_back("WORK_PATH=" + work_path);
  for (const auto& [k, v] : extra_env) env_strings.push_back(k + "=" + v);
  // These pointers refer into env_strings, which must therefore be complete here and stay
  // unchanged until the spawn. The same holds for argv and args.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // A launcher comes first: {"/bin/x", "-a"} gives "/bin/x -a <daemon> --config <ini>". The first
  // element is also the program to execute, and PATH is not searched for it.
  std::vector<std::string> args = launcher;
  for (const char* a : {TARVO_DAEMON_PATH, "--config"}) args.emplace_back(a);
  args.push_back(ini);
  const std::string program = args.front();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  if (descriptor_limit) {
    // posix_spawn cannot set a limit for the child alone: fork, and only
    // async-signal-safe calls before the exec.
    const rlimit rl{*descriptor_limit, *descriptor_limit};
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork");
    if (pid_ == 0) {
      int out = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      // Failures in the child cannot throw to the test; they end it with status 127, which
      // wait_exit() then returns.
      if (out < 0 || in < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::dup2(in, 0) < 0) ::_exit(127);
      // A descriptor of 2 or less is itself one of the standard streams by now and must stay open.
      if (out > 2) ::close(out);
      if (in > 2) ::close(in);
      // The limit is set after the opens and dup2 calls, so a very low one cannot make them fail.
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(127);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Appending keeps the output of earlier starts from the same DaemonEnv.
  posix_spawn_file_actions_addopen(&fa, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they are added: descriptor 1 has to be open before it is copied
  // to 2.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Added after the opens, so a relative log_file is resolved against the test's directory, not
  // the daemon's.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
}

Daemon::~Daemon() {
  // After a reaped exit pid_ is -1, and no signal goes to a number the system may have given to
  // another process.
  if (pid_ > 0) stop(SIGTERM, 5000);
}

// Reads both files afresh on each call. A record such as
// @cee:{"severity":"ERROR","data":{"msg":"x"}} becomes the line "ERROR x"; lines without the
// cookie are kept as they are.
std::string Daemon::log() const {
  std::string out;
  try {
    out = read_file(log_file_);
  } catch (...) {
  }
  std::string records;
  try {
    records = read_file(server_log_);
  } catch (...) {
    // With no server log to read, the terminal output alone is the result.
    return out;
  }
  // The records are log envelopes; their message texts are what tests look for.
  std::istringstream lines(records);
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view cookie = "@cee:";
    if (line.rfind(cookie, 0) != 0) {
      out += line + "\n";
      continue;
    }
    try {
      omblen::Json e = omblen::loads(line.substr(cookie.size()));
      out += e["severity"].get<std::string>() + " " + e["data"]["msg"].get<std::string>() + "\n";
      if (e["data"].contains("strace")) out += e["data"]["strace"].get<std::string>();
    } catch (...) {
      out += line + "\n";  // a line still being written
    }
  }
  return out;
}

// Empty both on a timeout and when there is no child left, so a second call after a collected exit
// returns nothing.
std::optional<int> Daemon::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  if (!tarvo_test::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                              std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(10)))
    return std::nullopt;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
// The port of the last "{what}{scheme}://{host}:{port}/..." line of `log`
// (an IPv6 host as well: the port follows the last colon).
unsigned short port_in(const std::string& log, const std::string& what) {
  // The last match counts, because a daemon that re-executes itself logs a new line below the old
  // one.
  const std::size_t line = log.rfind(what);
  if (line == std::string::npos) return 0;
  const std::size_t authority = log.find("://", line);
  if (authority == std::string::npos) return 0;
  const std::size_t end = log.find_first_of("/\n", authority + 3);
  const std::size_t colon = log.rfind(':', end);
  // A colon at or before the scheme's own means that the address names no port.
  if (end == std::string::npos || colon == std::string::npos || colon <= authority) return 0;
  try {
    return static_cast<unsigned short>(std::stoul(log.substr(colon + 1, end - colon - 1)));
  } catch (const std::exception&) {
    return 0;
  }
}
}  // namespace

unsigned short Daemon::port() const { return port_in(log(), "Serving on "); }
unsigned short Daemon::metrics_port() const { return port_in(log(), "Metrics on "); }

bool Daemon::wait_serving(int count, int timeout_ms) {
  bool serving = false;
  tarvo_test::eventually(
      [&] {
        std::string text = log();
        int seen = 0;
        for (size_t p = text.find("Serving on"); p != std::string::npos; p = text.find("Serving on", p + 1))
          ++seen;
        // Checked before the exit, so a daemon that logged enough lines and then ended still
        // counts as serving.
        if ((serving = seen >= count)) return true;
        int status = 0;
        // This reaps the child and drops its status: a later wait_exit() returns nothing and
        // stop() returns -2.
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
        return pid_ <= 0;  // it exited: no point in waiting
      },
      std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(10));
  if (serving && on_serving_) on_serving_(port(), metrics_port());
  return serving;
}

// Returns -2 without a child, the exit status if it exits in time, and -1 if a signal ended it,
// the SIGKILL below included.
int Daemon::stop(int sig, int timeout_ms) {
  if (pid_ <= 0) return -2;
  ::kill(pid_, sig);
  if (auto code = wait_exit(timeout_ms)) return *code;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

namespace {
// Falls back to the numeric id as text when the user database has no entry for it.
std::string current_user() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : std::to_string(::geteuid());
}
std::string current_group() {
  group* gr = ::getgrgid(::getegid());
  return gr ? gr->gr_name : std::to_string(::getegid());
}
}  // namespace

// pki is built from dir, which works because the header declares dir first: members are
// initialised in the order of their declaration.
DaemonEnv::DaemonEnv() : pki(make_pki(dir.path())) {
  work_path = dir / "work";
  prefix_dir = work_path + "/executor";
  ::mkdir(work_path.c_str(), 0755);
  ::mkdir(prefix_dir.c_str(), 0755);
  ini_path = dir / "config.ini";
  log_path = dir / "daemon.log";
  server_log_path = dir / "server.log";
  options = {
      {"server.host", "127.0.0.1"},
      {"server.port", "0"},
      {"server.threads", "4"},
      {"server.ssl_certificate", pki.server_cert},
      {"server.ssl_private_key", pki.server_key},
      {"server.ssl_ca_certs", pki.ca_cert},
      {"service_user", current_user()},
      {"service_group", current_group()},
      {"server.log.file", server_log_path},
  };
}

// Keys and values are written as they stand. A newline inside a key thus splits the line, which a
// start-up test uses to get an ini file that does not parse.
void DaemonEnv::write_ini() const {
  std::ostringstream ini;
  ini << "[config-default]\n";
  for (const auto& [k, v] : options) ini << "morva.tarvo.executor." << k << " = " << v << "\n";
  write_file(ini_path, ini.str());
}

// Writes the ini file anew, so options changed since the last start take effect. The ports read 0
// until wait_serving() succeeds. The callback holds `this`, so the DaemonEnv must outlive its use
// by the daemon.
std::unique_ptr<Daemon> DaemonEnv::start(std::map<std::string, std::string> env) {
  write_ini();
  port = 0;
  metrics_port = 0;
  auto daemon = std::make_unique<Daemon>(ini_path, pass_work_path ? work_path : std::string(), log_path,
                                         server_log_path, std::move(env), cwd, descriptor_limit, launcher);
  daemon->on_serving([this](unsigned short api, unsigned short metrics) {
    port = api;
    metrics_port = metrics;
  });
  return daemon;
}

void use_postgres_backends(DaemonEnv& env, const std::string& url, const std::string& password,
                           const std::string& schema, const std::string& queue_name) {
  for (const char* prefix : {"queue.", "store."}) {
    const auto set = [&](const std::string& key, const std::string& value) {
      env.options[prefix + key] = value;
    };
    // One keyword sets two options: host gives queue.server and store.server. Keywords not named
    // here are passed over, and one missing from the url leaves its option as it was.
    for (const auto& [keyword, value] : velder::datasource::parse_database_url(url)) {
      if (keyword == "host") set("server", value);
      if (keyword == "port") set("port", value);
      if (keyword == "user") set("username", value);
      if (keyword == "dbname") set("database", value);
    }
    set("password", password);
    set("schema", schema);
    set("lock_timeout", "5s");
  }
  env.options["queue.type"] = "PostgresQueue";
  env.options["queue.name"] = queue_name;
  env.options["store.type"] = "PostgresStore";
  env.options["store.name"] = "jobs";
}

}  // namespace tarvo_test
