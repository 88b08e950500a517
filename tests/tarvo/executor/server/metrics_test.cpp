// The daemon's metrics listener as an operator uses it: a scrape that
// promtool accepts, a real Prometheus server scraping it, and the health
// check through a drain.

// tarvo-test-labels: tsan

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "omblen/json.hpp"
#include "tarvo/executor/server/daemon_fixture.hpp"

namespace tarvo_test {
namespace {

const std::string JOBS = std::string(BASE) + "/jobs";
const std::string JOBS_ROUTE = "route=\"" + JOBS + "\"";
// The label holds the route's template and not the id asked for, so reads of a stored job and of a
// missing one fall under the same route and differ by status only.
const std::string JOB_ROUTE = "route=\"" + JOBS + "/{job_id}\"";

// The samples of an exposition text: "name{labels}" -> value text.
std::map<std::string, std::string> samples(const std::string& text) {
  // Values stay text and are compared as text, so a test expects "3" and would not accept "3.0".
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The last blank separates the value, since a label value may hold blanks itself. For
    // `tarvo_executor_work_queue_depth 3` the key is the name and the value is "3".
    const std::size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return out;
}

std::string value_of(const std::map<std::string, std::string>& s, const std::string& key) {
  auto it = s.find(key);
  // A missing series reads differently from one that is present with the value 0; several tests
  // depend on that difference.
  return it == s.end() ? "<absent>" : it->second;
}

// The directory on PATH that holds `program`, or empty.
std::string on_path(const std::string& program) {
  // The result is the path of the program itself, usable as the first element of an argument list.
  // Without a PATH the two usual directories are searched.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty element of PATH means the current directory.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

class MetricsTest : public ::testing::Test {
 protected:
  // Options and the service script have to be in place before this call, as it starts the daemon.
  // Port 0 lets the system pick a free port, and the check for a nonzero env.metrics_port confirms
  // that the chosen one is known before a test connects to it.
  void start(bool metrics = true) {
    if (metrics) env.options["server.metrics_port"] = "0";
    daemon = env.start();
    ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
    if (metrics) {
      ASSERT_NE(env.metrics_port, 0) << daemon->log();
    }
  }
  // {WORK_PATH}/bin/service.sh: `status_body` answers its status action.
  void service_script(const std::string& status_body) {
    std::filesystem::create_directories(env.work_path + "/bin");
    const std::string path = env.work_path + "/bin/service.sh";
    // The action is the script's second argument; any action but status exits 0 at once.
    // `status_body` is pasted in as shell code, so it must be a complete command list that can
    // stand before `;;`.
    write_file(path, "#!/bin/sh\ncase \"$2\" in status) " + status_body + ";; *) exit 0;; esac\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
  }
  HttpAnswer scrape_answer(const std::string& target = "/metrics") {
    // No client credentials means plain HTTP. Each call opens a connection of its own and closes
    // it on return, so scrapes leave no idle connection behind.
    HttpsClient plain(env.metrics_port, std::nullopt);
    return plain.request("GET", target);
  }
  std::string scrape() {
    HttpAnswer a = scrape_answer();
    // A bad status marks the test as failed but the body is still returned, so the checks that
    // follow report what they miss as "<absent>".
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body;
  }

  // Declared before the daemon so that it is destroyed after it: the daemon's files and
  // directories live in here.
  DaemonEnv env;
  std::unique_ptr<Daemon> daemon;
};

TEST_F(MetricsTest, ScrapeCountsWhatTheDaemonDidAndPromtoolAcceptsIt) {
  start();
  EXPECT_NE(
      daemon->log().find("Metrics on http://127.0.0.1:" + std::to_string(env.metrics_port) + "/metrics"),
      std::string::npos)
      << daemon->log();
  {
    // The block ends this client's connection before the scrape, so it does not count as open. It
    // leaves three intakes, a read, a miss, a refused method and an unknown path to be counted.
    HttpsClient c(env.port, env.client());
    std::string id;
    for (int i = 0; i < 3; ++i) {
      auto a = c.request("POST", JOBS, R"({"package":"p","method":"m"})");
      ASSERT_EQ(a.status, 201) << a.body;
      id = omblen::loads(a.body)["id"];
    }
    EXPECT_EQ(c.request("GET", JOBS + "/" + id).status, 200);
    EXPECT_EQ(c.request("GET", JOBS + "/no-such-job").status, 404);
    EXPECT_EQ(c.request("DELETE", JOBS).status, 405);
    EXPECT_EQ(c.request("GET", "/nowhere").status, 404);
  }
  // A handshake without a client certificate, which has to show up as no_certificate and not among
  // the good ones.
  EXPECT_FALSE(handshake_succeeds(env.port, {env.pki.ca_cert, "", "", 0, 0}));
  // Kept open to the end of the test: this is the one connection the gauge must show, and the
  // second of the two good handshakes.
  HttpsClient open_one(env.port, env.client());
  ASSERT_EQ(open_one.request("GET", JOBS + "/x").status, 404);

  // The connections closed above are gone once the daemon has seen them close,
  // and an answer is counted once it has been written, which may be just after
  // the client has read it.
  const std::string r = "tarvo_executor_http_requests_total";
  EXPECT_TRUE(eventually([&] {
    const auto now = samples(scrape());
    return value_of(now, "tarvo_executor_open_connections") == "1" &&
           value_of(now, r + "{" + JOB_ROUTE + ",method=\"GET\",status=\"404\"}") == "2";
  }));
  // Scraped again after the counts have settled, so the exact comparisons below work on one text.
  HttpAnswer a = scrape_answer();
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  const std::string text = a.body;
  auto s = samples(text);
  EXPECT_EQ(value_of(s, r + "{" + JOBS_ROUTE + ",method=\"POST\",status=\"201\"}"), "3") << text;
  EXPECT_EQ(value_of(s, r + "{" + JOB_ROUTE + ",method=\"GET\",status=\"200\"}"), "1");
  // One miss came from the first client and one from the client still open.
  EXPECT_EQ(value_of(s, r + "{" + JOB_ROUTE + ",method=\"GET\",status=\"404\"}"), "2");
  EXPECT_EQ(value_of(s, r + "{" + JOBS_ROUTE + ",method=\"DELETE\",status=\"405\"}"), "1");
  // A path that matches no route is counted under an empty label and not under its own text, so
  // made-up paths add no series.
  EXPECT_EQ(value_of(s, r + "{route=\"\",method=\"GET\",status=\"404\"}"), "1");
  // Durations are kept by route without the method: three POSTs and the refused DELETE make 4. The
  // +Inf bucket of a histogram holds every observation, so it must show the same number.
  EXPECT_EQ(value_of(s, "tarvo_executor_http_request_duration_seconds_count{" + JOBS_ROUTE + "}"), "4");
  EXPECT_EQ(
      value_of(s, "tarvo_executor_http_request_duration_seconds_bucket{" + JOBS_ROUTE + ",le=\"+Inf\"}"),
      "4");
  EXPECT_EQ(value_of(s, "tarvo_executor_jobs_accepted_total"), "3");
  EXPECT_EQ(value_of(s, "tarvo_executor_intake_failures_total{kind=\"store\"}"), "0");
  EXPECT_EQ(value_of(s, "tarvo_executor_intake_failures_total{kind=\"queue\"}"), "0");
  // Equal to the accepted jobs, as the test runs no worker that would take entries out.
  EXPECT_EQ(value_of(s, "tarvo_executor_work_queue_depth"), "3");
  EXPECT_EQ(value_of(s, "tarvo_executor_tls_handshakes_total{result=\"no_certificate\"}"), "1");
  EXPECT_EQ(value_of(s, "tarvo_executor_tls_handshakes_total{result=\"ok\"}"), "2");
  EXPECT_EQ(value_of(s, "tarvo_executor_open_connections"), "1");
  EXPECT_EQ(value_of(s, "tarvo_executor_build_info{version=\"" TARVO_TEST_VERSION "\"}"), "1");
  for (const char* name : {"process_resident_memory_bytes", "process_cpu_seconds_total", "process_open_fds",
                           "process_start_time_seconds"}) {
    // The leading line break ties the match to the start of a line.
    EXPECT_NE(text.find(std::string("\n# TYPE ") + name + " "), std::string::npos) << name;
    EXPECT_NE(value_of(s, name), "<absent>") << name;
  }
  // Every family says what it is.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# TYPE ", 0) != 0) continue;
    // The name begins after the 7 characters of "# TYPE " and runs to the next blank. In a line
    // for process_open_fds that blank is at 23, so 23 - 7 = 16 characters are taken.
    EXPECT_NE(text.find("# HELP " + line.substr(7, line.find(' ', 7) - 7) + " "), std::string::npos) << line;
  }

  // Kept for last because the skip ends the test: everything above has been checked even where
  // promtool is not installed.
  const std::string promtool = on_path("promtool");
  if (promtool.empty())
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus): format not checked";
  CommandResult check = run_command({promtool, "check", "metrics"}, text);
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err << text;
  // Exit code 0 is not enough; a hint that promtool prints about a name or a type fails the test
  // as well.
  EXPECT_EQ(check.out + check.err, "");
}

TEST_F(MetricsTest, ListenerServesOnlyItsTwoResourcesAndNoJobRoutes) {
  start();
  EXPECT_EQ(scrape_answer("/healthz").status, 200);
  EXPECT_EQ(scrape_answer("/healthz").body, "serving\n");
  EXPECT_EQ(scrape_answer(JOBS + "/x").status, 404);
  EXPECT_EQ(scrape_answer(std::string(BASE) + "/status").status, 404);
  HttpsClient plain(env.metrics_port, std::nullopt);
  // A known path with the wrong method gives 405, while the API's paths give 404: the listener
  // does not know them at all.
  EXPECT_EQ(plain.request("POST", "/metrics", "x").status, 405);
  EXPECT_EQ(plain.request("POST", JOBS, "{}").status, 404);
  EXPECT_EQ(plain.request("DELETE", "/healthz").status, 405);
  // Nothing was counted as a job, and the listener's own requests are not
  // the API's.
  auto s = samples(scrape());
  // The counter is exposed as 0 before the first job, so it can be compared directly. The request
  // counter, in contrast, must have no series yet.
  EXPECT_EQ(value_of(s, "tarvo_executor_jobs_accepted_total"), "0");
  for (const auto& [k, v] : s)
    EXPECT_EQ(k.rfind("tarvo_executor_http_requests_total", 0), std::string::npos) << k;
  // The POST sent to the jobs path on this listener must not have reached the queue either.
  EXPECT_TRUE(list_dir(env.queue_dir()).empty());
}

// Without a listener the daemon keeps no series at all: intake, its failures
// and the status request go on uncounted.
TEST_F(MetricsTest, NoListenerWithoutAPort) {
  // A host without a port must not open a listener.
  env.options["server.metrics_host"] = "127.0.0.1";
  service_script("echo running");
  start(false);
  HttpsClient c(env.port, env.client());
  EXPECT_EQ(c.request("POST", JOBS, "{}").status, 201);
  const std::string aside = env.queue_dir() + ".aside";
  // A file in place of the directory makes the intake fail with 507. The real directory is put
  // back below with its first entry still in it.
  std::filesystem::rename(env.queue_dir(), aside);
  write_file(env.queue_dir(), "not a directory");
  EXPECT_EQ(c.request("POST", JOBS, "{}").status, 507);
  std::filesystem::remove(env.queue_dir());
  std::filesystem::rename(aside, env.queue_dir());
  HttpAnswer status = c.request("GET", std::string(BASE) + "/status");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(c.request("POST", JOBS, "{}").status, 201);
  // One entry from before the failure and one from after it; the refused intake left nothing
  // behind.
  EXPECT_EQ(list_dir(env.queue_dir()).size(), 2u);
  EXPECT_EQ(daemon->log().find("Metrics on"), std::string::npos) << daemon->log();
}

TEST(MetricsStart, APortInUseOrOutOfRangeStopsTheStart) {
  // A loopback port this test listens on for the length of the test.
  struct Held {
    // The socket belongs to the struct, so it is closed when the test ends, also when an ASSERT
    // returns early.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~Held() { ::close(fd); }
  } held;
  ASSERT_GE(held.fd, 0);
  // Zeroed, so the port is 0 and bind picks a free one; getsockname then writes the chosen port
  // back into the same structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(held.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held.fd, 1), 0);
  ASSERT_EQ(::getsockname(held.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string in_use = std::to_string(ntohs(a.sin_port));
  struct Case {
    const char* what;
    std::string port;
    // Text the daemon's log must contain, so that a start failing for some other reason does not
    // pass.
    std::string says;
  } cases[] = {
      {"port in use", in_use, "Cannot listen on 127.0.0.1:" + in_use},
      {"port out of range", "65536", "server.metrics_port must be a port number, not 65536"},
      {"negative port", "-1", "server.metrics_port must be a port number, not -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonEnv env;
    env.options["server.metrics_port"] = c.port;
    auto daemon = env.start();
    // An empty result means that the daemon is still running after 10 seconds, so this must be
    // checked before the code is read.
    std::optional<int> code = daemon->wait_exit(10000);
    ASSERT_TRUE(code.has_value()) << daemon->log();
    EXPECT_NE(*code, 0);
    EXPECT_NE(daemon->log().find(c.says), std::string::npos) << daemon->log();
    EXPECT_EQ(daemon->log().find("Serving on"), std::string::npos) << daemon->log();
  }
}

// The listener holds 16 connections; idle or dribbling scrapers that fill
// them never lock out a health check: the one that has waited longest for a
// request makes room.
TEST_F(MetricsTest, ConnectionsThatFillTheListenerNeverLockOutTheHealthCheck) {
  start();
  struct Case {
    const char* what;
    bool dribble;  // a request's first bytes only, else one whole scrape
  } cases[] = {{"idle keep-alive connections after a scrape", false}, {"requests still arriving", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Holds the clients open through all probes of a case. They are closed at the end of each
    // round, and the next case opens its own 16.
    std::vector<std::unique_ptr<HttpsClient>> held;
    for (int i = 0; i < 16; ++i) {
      held.push_back(std::make_unique<HttpsClient>(env.metrics_port, std::nullopt));
      if (c.dribble)
        held.back()->raw_send("GET /metr");
      else
        ASSERT_EQ(held.back()->request("GET", "/metrics").status, 200) << "connection " << i;
    }
    int served = 0;
    constexpr int kProbes = 12;
    // Each probe needs a new connection on a listener that is already full. A connection that is
    // refused or dropped throws, and catching that here lets the remaining probes run and the
    // count be printed.
    for (int i = 0; i < kProbes; ++i) {
      try {
        if (scrape_answer("/healthz").status == 200) ++served;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "probe " << i << ": " << e.what();
      }
    }
    std::cout << c.what << ": " << served << " of " << kProbes << " health checks answered beside 16 held\n";
    EXPECT_EQ(served, kProbes);
  }
}

// A scrape's request has two seconds to arrive, not the API's limits.
TEST_F(MetricsTest, ARequestStillArrivingAfterTwoSecondsIsClosed) {
  start();
  HttpsClient dribbler(env.metrics_port, std::nullopt);
  const auto t = std::chrono::steady_clock::now();
  // Sends an unfinished request line and then nothing more, so only the listener's own time limit
  // can bring an answer.
  const std::string answer = dribbler.raw_exchange("GET /metr", 10000, "\r\n\r\n");
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
  EXPECT_NE(answer.find("HTTP/1.1 408"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  // The bounds leave room around the two seconds: the lower one rules out an immediate refusal,
  // the upper one a much longer limit.
  EXPECT_GE(ms, 1500) << answer;
  EXPECT_LT(ms, 4000) << answer;
}

// The listener has neither TLS nor authentication: an address other than
// loopback is warned of once at start. The daemon runs in a network
// namespace of its own, where the wildcard address reaches loopback only.
TEST(MetricsStart, AnAddressBeyondLoopbackIsWarnedOfOnce) {
  const std::string unshare = on_path("unshare");
  // Having the program is not enough, as the system may forbid new namespaces. Running `true` in
  // one tries exactly what the launcher below needs.
  if (unshare.empty() || run_command({unshare, "-rn", "true"}).exit_code != 0)
    GTEST_SKIP() << "no network namespace can be made here (unshare -rn): the wildcard address is not bound";
  struct Case {
    const char* host;
    std::size_t warnings;
  } cases[] = {{"0.0.0.0", 1}, {"127.0.0.1", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    DaemonEnv env;
    env.launcher = {unshare, "-rn"};
    env.options["server.metrics_host"] = c.host;
    env.options["server.metrics_port"] = "0";
    auto daemon = env.start();
    ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
    const std::string log = daemon->log();
    std::size_t warned = 0;
    // Counts every occurrence by searching on from one character past the last match. Each match
    // must be followed directly by the configured host, so a warning about another address fails.
    for (auto p = log.find("WARNING The metrics listener on"); p != std::string::npos;
         p = log.find("WARNING The metrics listener on", p + 1)) {
      ++warned;
      EXPECT_EQ(log.compare(p, std::string("WARNING The metrics listener on ").size() + std::strlen(c.host),
                            std::string("WARNING The metrics listener on ") + c.host),
                0)
          << log;
    }
    EXPECT_EQ(warned, c.warnings) << log;
    EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();
  }
}

TEST_F(MetricsTest, QueueDepthStartsFromTheQueueAndFollowsIntakeAndStatus) {
  service_script("echo running");
  start();
  {
    // The block closes the connection before the daemon is told to stop.
    HttpsClient c(env.port, env.client());
    for (int i = 0; i < 2; ++i) ASSERT_EQ(c.request("POST", JOBS, "{}").status, 201);
  }
  ASSERT_EQ(daemon->stop(SIGTERM), 0);
  // A new start counts the two entries left in the queue.
  daemon = env.start();
  ASSERT_TRUE(daemon->wait_serving(2)) << daemon->log();
  // No intake has reached this process yet, so the 2 can only come from counting the queue at its
  // start.
  EXPECT_EQ(value_of(samples(scrape()), "tarvo_executor_work_queue_depth"), "2");
  HttpsClient c(env.port, env.client());
  ASSERT_EQ(c.request("POST", JOBS, "{}").status, 201);
  EXPECT_EQ(value_of(samples(scrape()), "tarvo_executor_work_queue_depth"), "3");
  // A worker takes entries out unseen; the status request counts again.
  for (const auto& name : list_dir(env.queue_dir())) std::filesystem::remove(env.queue_dir() + "/" + name);
  // Still 3 with the directory empty: a scrape reports the number the daemon keeps and does not
  // look at the queue.
  EXPECT_EQ(value_of(samples(scrape()), "tarvo_executor_work_queue_depth"), "3");
  // This request makes the daemon count the queue again, which brings the gauge down to 0.
  HttpAnswer status = c.request("GET", std::string(BASE) + "/status");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(value_of(samples(scrape()), "tarvo_executor_work_queue_depth"), "0");
}

TEST_F(MetricsTest, IntakeFailuresAreCountedByKind) {
  start();
  HttpsClient c(env.port, env.client());
  // The one job accepted before the failures; the counter has to stay at 1 through both cases.
  ASSERT_EQ(c.request("POST", JOBS, "{}").status, 201);
  // A file where a directory belongs stops every writer, root included.
  struct Case {
    const char* what;
    std::string dir;
    const char* kind;
  } cases[] = {{"queue directory replaced by a file", env.queue_dir(), "queue"},
               {"store directory replaced by a file", env.store_dir(), "store"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Renaming keeps the contents, so the daemon can go on with the same directory once it is
    // moved back.
    const std::string aside = k.dir + ".aside";
    std::filesystem::rename(k.dir, aside);
    write_file(k.dir, "not a directory");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(c.request("POST", JOBS, "{}").status, 507);
    std::filesystem::remove(k.dir);
    std::filesystem::rename(aside, k.dir);
    auto s = samples(scrape());
    // Each kind gets two failed intakes, and each is counted under its own label. With the queue
    // broken, the queue series must reach 2.
    EXPECT_EQ(value_of(s, std::string("tarvo_executor_intake_failures_total{kind=\"") + k.kind + "\"}"), "2");
    EXPECT_EQ(value_of(s, "tarvo_executor_jobs_accepted_total"), "1");
  }
  // Intake works again without a restart as soon as the directories are back.
  ASSERT_EQ(c.request("POST", JOBS, "{}").status, 201);
  auto s = samples(scrape());
  EXPECT_EQ(value_of(s, "tarvo_executor_jobs_accepted_total"), "2");
  // By status the kinds are not told apart: two failures from the queue and two from the store
  // make 4.
  EXPECT_EQ(
      value_of(s, "tarvo_executor_http_requests_total{" + JOBS_ROUTE + ",method=\"POST\",status=\"507\"}"),
      "4");
}

TEST_F(MetricsTest, HealthIsServingThenStoppingWhileTheDaemonDrains) {
  // GET /status runs the service script: this one holds the request until
  // the test releases it (20 s at most).
  const std::string entered = env.dir / "entered", release = env.dir / "release";
  // The loop ends after 200 rounds even if the marker never comes, so a test that stops early does
  // not leave the script waiting for good.
  service_script("touch '" + entered + "'; i=0; while [ ! -e '" + release +
                 "' ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done; echo running");
  start();
  EXPECT_EQ(scrape_answer("/healthz").status, 200);

  // Held by pointer so that the connection can be closed at a chosen moment, before the wait for
  // the daemon's exit.
  auto held = std::make_unique<HttpsClient>(env.port, env.client());
  TestThreads threads;
  threads.start([&] {
    HttpAnswer a = held->request("GET", std::string(BASE) + "/status");
    if (a.status != 200)
      throw std::runtime_error("status answered " + std::to_string(a.status) + ": " + a.body);
  });
  // The signal may only be sent once the request is inside the script. Sent earlier, it could find
  // nothing to drain, and the daemon might be gone before the stopping state is seen.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(entered); }, std::chrono::seconds(10)));
  ASSERT_EQ(::kill(daemon->pid(), SIGTERM), 0);
  // Every probe is a new connection, so this also shows that the listener still accepts while the
  // daemon drains.
  EXPECT_TRUE(eventually([&] { return scrape_answer("/healthz").status == 503; }, std::chrono::seconds(10)));
  HttpAnswer h = scrape_answer("/healthz");
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.body, "stopping\n");
  // Still scraped while draining.
  EXPECT_EQ(scrape_answer().status, 200);

  // Has to come before the join, which would otherwise wait until the script gives up by itself.
  write_file(release, "");
  threads.join();
  // Closed by us: the daemon need not wait for its TLS close to time out.
  held.reset();

  EXPECT_EQ(daemon->wait_exit(10000), std::optional<int>(0)) << daemon->log();
  // The listener went with the daemon.
  EXPECT_THROW(HttpsClient(env.metrics_port, std::nullopt), std::runtime_error);
}

// A child process killed by its pid at the end of the test.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output is opened on the log first and then duplicated onto standard error. In the
    // other order, standard error would keep the stream of the test run.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    // The pointers refer to the caller's strings, which live until the spawn has returned. The
    // cast only meets the signature, and the null pointer below ends the list.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn does not search PATH, so the first argument must be a path such as on_path
    // returns.
    const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // A constructor that throws runs no destructor, so no signal is ever sent to the initial pid
    // of -1.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // Not copyable: a second object would signal and wait for the same process.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // With WNOHANG, waitpid returns 0 as long as the child has not ended.
  bool running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

TEST_F(MetricsTest, PrometheusScrapesTheDaemonAndAnswersForJobsAccepted) {
  const std::string prometheus = on_path("prometheus");
  if (prometheus.empty())
    GTEST_SKIP() << "the Prometheus server is not installed (Debian package prometheus): not scraped";
  start();
  const auto started = std::chrono::steady_clock::now();
  const unsigned short prom_port = free_port();
  const std::string config = env.dir / "prometheus.yml";
  // Prometheus scrapes once a minute by default; one second brings the sample well within the wait
  // below. The job name set here comes back as the label checked in the query's answer.
  write_file(config,
             "global:\n"
             "  scrape_interval: 1s\n"
             "  scrape_timeout: 1s\n"
             "  evaluation_interval: 1s\n"
             "scrape_configs:\n"
             "  - job_name: tarvo\n"
             "    static_configs:\n"
             "      - targets: ['127.0.0.1:" +
                 std::to_string(env.metrics_port) + "']\n");
  const std::string log = env.dir / "prometheus.log";
  Child server(
      {prometheus, "--config.file=" + config, "--storage.tsdb.path=" + (env.dir / "tsdb"),
       "--web.listen-address=127.0.0.1:" + std::to_string(prom_port), "--storage.tsdb.retention.time=1h"},
      log);
  {
    HttpsClient c(env.port, env.client());
    for (int i = 0; i < 4; ++i) ASSERT_EQ(c.request("POST", JOBS, "{}").status, 201);
  }
  // Keeps the latest answer for the failure message. It is set before the status is checked, so an
  // error answer is shown too.
  std::string last;
  const bool seen = eventually(
      [&] {
        if (!server.running()) return false;
        try {
          // Connecting throws while Prometheus is still starting; the catch below turns that into
          // another try.
          HttpsClient q(prom_port, std::nullopt);
          HttpAnswer a = q.request("GET", "/api/v1/query?query=tarvo_executor_jobs_accepted_total");
          last = a.body;
          if (a.status != 200) return false;
          omblen::Json j = omblen::Json::parse(a.body);
          const auto& result = j["data"]["result"];
          // A sample is a pair of time and value, with the value as a string, hence index 1 and
          // "4". An empty result, or a lower count scraped before the fourth job, only leads to
          // the next try.
          return j["status"] == "success" && result.size() == 1 && result[0]["value"][1] == "4" &&
                 result[0]["metric"]["job"] == "tarvo";
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(45), std::chrono::milliseconds(250));
  EXPECT_TRUE(seen) << "last answer: " << last << "\nPrometheus log:\n" << read_file(log);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

}  // namespace
}  // namespace tarvo_test
