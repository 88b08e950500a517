// Who may use which resource, by the names in the client's certificate: a
// matrix of certificates against rules over real HTTPS connections, the
// refusal that does nothing, the reload on open connections, and the daemon
// that does not start with a list that does not parse.

// tarvo-test-labels: tsan

#include "tarvo/executor/server/client_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "omblen/config.hpp"
#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/web/http.hpp"
#include "tarvo/executor/child_support.hpp"
#include "tarvo/executor/config.hpp"
#include "tarvo/executor/server/daemon_fixture.hpp"
#include "tarvo/executor/server/startup.hpp"

namespace tarvo_test {
namespace {

using omblen::Json;
using tarvo::executor::server::Application;

// The certificates of the matrix, in this order.
enum Who { ORCHESTRATOR, SVID, MONITORING, SHOUTING, OPERATOR, PLAIN, WHO_COUNT };

struct Identities {
  std::vector<CertAndKey> certs;
  Identities(const Pki& pki, const std::string& dir) {
    certs.push_back(
        make_client(pki, dir, "orchestrator", {"orchestrator", {}, {"spiffe://fleet/orchestrator"}}));
    // A SPIFFE identity only: no common name.
    certs.push_back(make_client(pki, dir, "svid", {"", {}, {"spiffe://fleet/orchestrator"}}));
    certs.push_back(make_client(pki, dir, "monitoring", {"monitoring", {"mon-01.ops.example"}, {}}));
    certs.push_back(make_client(pki, dir, "shouting", {"MONITORING", {"MON-02.OPS.EXAMPLE"}, {}}));
    certs.push_back(make_client(pki, dir, "operator", {"Fleet Operator", {}, {}}));
    certs.push_back({pki.client_cert, pki.client_key});  // CN=client
  }
};

// The daemon's defaults for a work path (the daemon's own environment is not
// read).
omblen::ConfigTable defaults(const DaemonEnv& env) {
  return tarvo::executor::config_defaults(
      omblen::Platform::Posix, [](const std::string&) { return std::optional<std::string>(); },
      env.work_path);
}

// The application of the daemon served in this process, so that a test can
// call its reload step while connections are open.
class InProcessServer {
 public:
  explicit InProcessServer(DaemonEnv& env) : env_(env) {
    env_.write_ini();
    config_ = std::make_unique<omblen::FileConfig>(std::string(tarvo::executor::CONFIG_PREFIX), env_.ini_path,
                                                   defaults(env_));
    app_ = tarvo::executor::server::build_application(*config_, true);
    omblen::web::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.threads = 2;
    o.handle_signals = false;
    o.tls = omblen::web::ssl_context({env.pki.server_cert, env.pki.server_key, env.pki.ca_cert});
    server_ = std::make_unique<omblen::web::HttpServer>(o, app_->router);
    server_->listen();
    thread_ = std::thread([this] { server_->run(); });
  }
  ~InProcessServer() {
    server_->stop();
    thread_.join();
  }
  unsigned short port() const { return server_->port(); }
  Application& app() { return *app_; }
  // Writes the ini file with these rules in place of the ones before (those
  // left with an empty value, as an operator lifts a list) and runs the
  // reload step.
  bool reload(const std::map<std::string, std::string>& rules) {
    for (auto& [key, value] : env_.options)
      if (key.rfind("server.allowed_clients", 0) == 0) value.clear();
    for (const auto& [k, v] : rules) env_.options[k] = v;
    env_.write_ini();
    return tarvo::executor::server::reload_client_rules(*app_);
  }

 private:
  DaemonEnv& env_;
  std::unique_ptr<omblen::FileConfig> config_;
  std::unique_ptr<Application> app_;
  std::unique_ptr<omblen::web::HttpServer> server_;
  std::thread thread_;
};

class ClientRulesTest : public ::testing::Test {
 protected:
  ClientRulesTest() : ids(env.pki, env.dir.path()) {
    write_file(env.dir / "worker.log", "one\ntwo\n");
    env.options["worker.log.file"] = env.dir / "worker.log";
  }
  ClientTls tls(Who who) const { return {env.pki.ca_cert, ids.certs[who].cert, ids.certs[who].key}; }

  DaemonEnv env;
  Identities ids;
};

// One request per route, whose answer when allowed is anything but 403 and
// changes nothing (a lookup of a missing job, a body that does not parse, an
// upgrade request that is not an object).
struct Probe {
  const char* resource;
  const char* method;
  const char* path;
  const char* body;
};
const Probe PROBES[] = {
    {"jobs", "GET", "/jobs/none", ""},      {"jobs", "POST", "/jobs", "{bad"},
    {"upgrade", "POST", "/upgrade", "[1]"}, {"status", "GET", "/status", ""},
    {"logs", "GET", "/logs", ""},
};

void expect_refusal(const HttpAnswer& a, const std::string& where) {
  ASSERT_EQ(a.status, 403) << where << ": " << a.body;
  Json body = omblen::loads(a.body);
  EXPECT_EQ(body["title"], "403 Forbidden") << where;
  EXPECT_EQ(body["status"], 403) << where;
  EXPECT_EQ(body["code"], "CLIENT_NOT_ALLOWED") << where;
}

TEST_F(ClientRulesTest, CertificateMatrixAgainstRules) {
  InProcessServer server(env);
  struct Row {
    const char* what;
    std::map<std::string, std::string> rules;
    // Per resource, for each certificate in the order of Who: 1 allowed, 0 refused.
    const char* jobs;
    const char* upgrade;
    const char* status;
    const char* logs;
  } rows[] = {
      {"no rules", {}, "111111", "111111", "111111", "111111"},
      {"empty list counts as unset",
       {{"server.allowed_clients", ""}},
       "111111",
       "111111",
       "111111",
       "111111"},
      {"exact common name",
       {{"server.allowed_clients", "orchestrator"}},
       "100000",
       "100000",
       "100000",
       "100000"},
      {"URI",
       {{"server.allowed_clients", "spiffe://fleet/orchestrator"}},
       "110000",
       "110000",
       "110000",
       "110000"},
      {"URI keeps its case",
       {{"server.allowed_clients", "spiffe://fleet/Orchestrator"}},
       "000000",
       "000000",
       "000000",
       "000000"},
      {"DNS wildcard in any case",
       {{"server.allowed_clients", "*.OPS.example"}},
       "001100",
       "001100",
       "001100",
       "001100"},
      {"common name keeps its case",
       {{"server.allowed_clients", "monitoring"}},
       "001000",
       "001000",
       "001000",
       "001000"},
      {"wildcard with a blank",
       {{"server.allowed_clients", "Fleet *"}},
       "000010",
       "000010",
       "000010",
       "000010"},
      {"star", {{"server.allowed_clients", "*"}}, "111111", "111111", "111111", "111111"},
      {"own list only",
       {{"server.allowed_clients.upgrade", "orchestrator"}},
       "111111",
       "100000",
       "111111",
       "111111"},
      {"own list replaces the general one",
       {{"server.allowed_clients", "monitoring"}, {"server.allowed_clients.logs", "Fleet Operator"}},
       "001000",
       "001000",
       "001000",
       "000010"},
      {"fleet",
       {{"server.allowed_clients", "spiffe://fleet/orchestrator"},
        {"server.allowed_clients.status", "spiffe://fleet/orchestrator, mon-*.ops.example"}},
       "110000",
       "110000",
       "111100",
       "110000"},
      {"each resource its own",
       {{"server.allowed_clients.jobs", "orchestrator"},
        {"server.allowed_clients.upgrade", "spiffe://*"},
        {"server.allowed_clients.status", "MONITORING"},
        {"server.allowed_clients.logs", "client"}},
       "100000",
       "110000",
       "000100",
       "000001"},
  };
  // One connection per certificate for the whole matrix: every row is put in
  // force by the reload step while they are open.
  std::vector<std::unique_ptr<HttpsClient>> clients;
  for (int w = 0; w < WHO_COUNT; ++w)
    clients.push_back(std::make_unique<HttpsClient>(server.port(), tls(Who(w))));
  for (const Row& row : rows) {
    ASSERT_TRUE(server.reload(row.rules)) << row.what;
    for (const Probe& p : PROBES) {
      const std::string resource = p.resource;
      const char* want = resource == "jobs"      ? row.jobs
                         : resource == "upgrade" ? row.upgrade
                         : resource == "status"  ? row.status
                                                 : row.logs;
      for (int w = 0; w < WHO_COUNT; ++w) {
        const std::string where =
            std::string(row.what) + ", " + p.method + " " + p.path + ", certificate " + std::to_string(w);
        HttpAnswer a = clients[w]->request(p.method, std::string(BASE) + p.path, p.body);
        if (want[w] == '1')
          EXPECT_NE(a.status, 403) << where << ": " << a.body;
        else
          expect_refusal(a, where);
        EXPECT_TRUE(a.keep_alive) << where;
      }
    }
  }
  // Nothing was stored or queued by any of it.
  EXPECT_TRUE(list_dir(env.store_dir()).empty());
  EXPECT_TRUE(list_dir(env.queue_dir()).empty());
}

// The rules in force when a request arrives judge it, on connections that
// were open before the change and stay open after it; a list that does not
// parse leaves the rules in force as they were.
TEST_F(ClientRulesTest, ReloadTakesEffectOnTheNextRequestOfAnOpenConnection) {
  InProcessServer server(env);
  HttpsClient monitoring(server.port(), tls(MONITORING));
  const std::string logs = std::string(BASE) + "/logs";
  ASSERT_EQ(monitoring.request("GET", logs).status, 200);

  ASSERT_TRUE(server.reload({{"server.allowed_clients.logs", "orchestrator"}}));
  HttpAnswer refused = monitoring.request("GET", logs);
  expect_refusal(refused, "after the reload");
  EXPECT_TRUE(refused.keep_alive);
  EXPECT_EQ(monitoring.request("GET", std::string(BASE) + "/jobs/none").status, 404);

  {
    omblen::log::LogCapture capture;
    EXPECT_FALSE(server.reload({{"server.allowed_clients.logs", "monitoring,,orchestrator"}}));
    std::vector<std::string> errors;
    for (const auto& r : capture.records())
      if (r.level >= omblen::log::Level::ERROR) errors.push_back(r.message);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(
        errors[0],
        "Cannot reload the client rules; keeping what is in use: server.allowed_clients.logs does not parse: "
        "\"monitoring,,orchestrator\" holds an empty pattern (two commas in a row, or a comma at either "
        "end)");
  }
  expect_refusal(monitoring.request("GET", logs), "after a reload that failed");
  // The step as a list of reload steps runs it: it throws and leaves the rules.
  try {
    tarvo::executor::server::reread_client_rules(server.app());
    ADD_FAILURE() << "a list that does not parse was put in force";
  } catch (const omblen::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("server.allowed_clients.logs does not parse: ", 0), 0u) << e.what();
  }
  expect_refusal(monitoring.request("GET", logs), "after a step that threw");

  // A file that has gone would read as empty: the rules stay as well.
  std::filesystem::rename(env.ini_path, env.ini_path + ".away");
  EXPECT_FALSE(tarvo::executor::server::reload_client_rules(server.app()));
  EXPECT_THROW(tarvo::executor::server::reread_client_rules(server.app()), omblen::IOError);
  expect_refusal(monitoring.request("GET", logs), "after a reload without a file");
  std::filesystem::rename(env.ini_path + ".away", env.ini_path);

  ASSERT_TRUE(server.reload({{"server.allowed_clients.logs", "monitoring"}}));
  EXPECT_EQ(monitoring.request("GET", logs).status, 200);
  HttpsClient orchestrator(server.port(), tls(ORCHESTRATOR));
  expect_refusal(orchestrator.request("GET", logs), "orchestrator after the last reload");
}

// Reloads while requests arrive on several connections: every answer is the
// one of a rule set in force, allowed or refused, never anything else, and
// the last rules judge what comes after them.
TEST_F(ClientRulesTest, ReloadsDuringRequestsJudgeEachByOneRuleSet) {
  InProcessServer server(env);
  const std::string target = std::string(BASE) + "/jobs/none";
  std::atomic<bool> done{false};
  std::atomic<int> allowed{0}, refused{0}, other{0};
  TestThreads threads;
  for (int t = 0; t < 4; ++t)
    threads.start([&] {
      HttpsClient c(server.port(), tls(MONITORING));
      for (int i = 0; i < 5000 && !done; ++i) {
        HttpAnswer a = c.request("GET", target);
        if (a.status == 404)
          ++allowed;
        else if (a.status == 403 && omblen::loads(a.body)["code"] == "CLIENT_NOT_ALLOWED")
          ++refused;
        else
          ++other;
      }
    });
  // Every connection is open and answered before the first change.
  ASSERT_TRUE(eventually([&] { return allowed + refused + other >= 40; }));
  for (int r = 0; r < 40; ++r)
    ASSERT_TRUE(server.reload({{"server.allowed_clients.jobs", r % 2 ? "monitoring" : "orchestrator"}}));
  ASSERT_TRUE(server.reload({{"server.allowed_clients.jobs", "orchestrator"}}));
  done = true;
  EXPECT_EQ(threads.join(), 0);
  EXPECT_EQ(other, 0);
  HttpsClient c(server.port(), tls(MONITORING));
  expect_refusal(c.request("GET", target), "after the last reload");
}

// The decision and the subject stay on the request for the access log.
TEST_F(ClientRulesTest, TheDecisionIsLeftInTheRequestContext) {
  env.options["server.allowed_clients"] = "orchestrator";
  env.options["server.allowed_clients.status"] = "*";
  env.write_ini();
  omblen::FileConfig config(std::string(tarvo::executor::CONFIG_PREFIX), env.ini_path, defaults(env));
  auto app = tarvo::executor::server::build_application(config, true);
  auto peer = std::make_shared<omblen::web::Peer>();
  peer->subject = "CN=monitoring,O=fleet";
  peer->common_name = "monitoring";
  struct Case {
    std::string method, path;
    int status;
    Json context;
  } cases[] = {
      {"GET",
       "/jobs/x",
       403,
       {{"client_allowed", false},
        {"client_rule", "server.allowed_clients"},
        {"client_subject", "CN=monitoring,O=fleet"}}},
      {"GET",
       "/status",
       200,
       {{"client_allowed", true},
        {"client_rule", "server.allowed_clients.status"},
        {"client_subject", "CN=monitoring,O=fleet"}}},
      // No route: the router answers before any check.
      {"GET", "/nowhere", 404, Json::object()},
  };
  for (const Case& c : cases) {
    omblen::web::Request rq;
    rq.method = c.method;
    rq.target = std::string(BASE) + c.path;
    rq.peer = peer;
    const omblen::web::Response rs = app->router->handle(rq);
    if (c.status == 403)
      EXPECT_EQ(rs.status, 403) << c.path;
    else
      EXPECT_NE(rs.status, 403) << c.path;
    EXPECT_EQ(rq.context, c.context) << c.path << ": " << rq.context.dump();
  }
  omblen::FileConfig open_config(std::string(tarvo::executor::CONFIG_PREFIX), env.dir / "none.ini",
                                 std::nullopt);
  auto open_app = tarvo::executor::server::build_application(open_config, true);
  omblen::web::Request rq;
  rq.method = "GET";
  rq.target = std::string(BASE) + "/jobs/x";
  rq.peer = peer;
  open_app->router->handle(rq);
  EXPECT_EQ(rq.context, Json({{"client_allowed", true}}));
}

// Each route names the resource whose own list judges it: with the general
// list refusing every client and each resource's own list open, no route of
// the daemon falls to the general list.
TEST_F(ClientRulesTest, EveryRouteIsJudgedByTheListOfItsResource) {
  using tarvo::executor::server::allowed_clients_key;
  env.options["server.allowed_clients"] = "nobody";
  for (auto r : tarvo::executor::server::RESOURCES) env.options[allowed_clients_key(r)] = "*";
  env.write_ini();
  omblen::FileConfig config(std::string(tarvo::executor::CONFIG_PREFIX), env.ini_path, defaults(env));
  auto app = tarvo::executor::server::build_application(config, true);
  auto peer = std::make_shared<omblen::web::Peer>();
  peer->subject = "CN=monitoring";
  peer->common_name = "monitoring";
  const std::vector<std::string> routes = app->router->route_templates();
  ASSERT_FALSE(routes.empty());
  for (std::string target : routes) {
    if (auto at = target.find("{job_id}"); at != std::string::npos) target.replace(at, 8, "none");
    int judged = 0;
    // A body that does not parse: the POST routes answer 400 after the check
    // and run nothing.
    for (const char* method : {"GET", "POST"}) {
      omblen::web::Request rq;
      rq.method = method;
      rq.target = target;
      rq.body = "{bad";
      rq.peer = peer;
      const omblen::web::Response rs = app->router->handle(rq);
      if (!rq.context.contains("client_rule")) continue;  // 405: the method is not the route's
      ++judged;
      EXPECT_NE(rs.status, 403) << method << " " << target;
      EXPECT_NE(rq.context["client_rule"], "server.allowed_clients") << method << " " << target;
    }
    EXPECT_GT(judged, 0) << target;
  }
}

TEST(ClientRules, DescribeGivesEachResourcesEffectiveRule) {
  TempDir dir;
  write_file(dir / "config.ini",
             "[config-default]\n"
             "morva.tarvo.executor.server.allowed_clients = spiffe://fleet/orchestrator\n"
             "morva.server.allowed_clients.status = spiffe://fleet/orchestrator,\n"
             "  *.ops.example\n");
  omblen::FileConfig config(std::string(tarvo::executor::CONFIG_PREFIX), dir / "config.ini", std::nullopt);
  EXPECT_EQ(tarvo::executor::server::describe_client_rules(config),
            (std::vector<std::string>{
                "jobs: spiffe://fleet/orchestrator (server.allowed_clients)",
                "upgrade: spiffe://fleet/orchestrator (server.allowed_clients)",
                "status: spiffe://fleet/orchestrator, *.ops.example (server.allowed_clients.status)",
                "logs: spiffe://fleet/orchestrator (server.allowed_clients)",
            }));
  omblen::FileConfig none(std::string(tarvo::executor::CONFIG_PREFIX), dir / "none.ini", std::nullopt);
  EXPECT_EQ(tarvo::executor::server::describe_client_rules(none),
            (std::vector<std::string>{
                "jobs: every client the CA admits (server.allowed_clients unset)",
                "upgrade: every client the CA admits (server.allowed_clients unset)",
                "status: every client the CA admits (server.allowed_clients unset)",
                "logs: every client the CA admits (server.allowed_clients unset)",
            }));
}

// Each thread judges by its own copy of a gate's rules: a replace reaches the
// threads that checked before it, and gates used in turn on one thread (one
// made where another was) each judge by their own rules.
TEST(ClientGate, EveryThreadJudgesByTheRulesInForce) {
  using tarvo::executor::server::ClientGate;
  using tarvo::executor::server::ClientRules;
  TempDir dir;
  const auto rules_of = [&](const std::string& list) {
    write_file(dir / "config.ini",
               "[config-default]\nmorva.tarvo.executor.server.allowed_clients = " + list + "\n");
    omblen::FileConfig config(std::string(tarvo::executor::CONFIG_PREFIX), dir / "config.ini", std::nullopt);
    return ClientRules::load(config);
  };
  const auto only_orchestrator = rules_of("orchestrator");
  const auto only_monitoring = rules_of("monitoring");
  auto peer = std::make_shared<omblen::web::Peer>();
  peer->common_name = "monitoring";
  const auto allows = [&](const ClientGate& gate) {
    omblen::web::Request rq;
    rq.route = std::string(BASE) + "/jobs/{job_id}";
    rq.peer = peer;
    try {
      gate.check(rq, std::nullopt);  // judged by the general list
      return true;
    } catch (const omblen::web::HttpError&) {
      return false;
    }
  };

  auto gate = std::make_unique<ClientGate>(only_orchestrator);
  std::vector<int> seen(4, -1);  // not std::vector<bool>: threads write it
  const auto on_threads = [&] {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t)
      threads.emplace_back([&, t] { seen[t] = allows(*gate) ? 1 : 0; });
    for (auto& th : threads) th.join();
  };
  on_threads();
  EXPECT_EQ(seen, std::vector<int>(4, 0));
  EXPECT_FALSE(allows(*gate));
  gate->replace(only_monitoring);
  EXPECT_TRUE(allows(*gate));
  on_threads();
  EXPECT_EQ(seen, std::vector<int>(4, 1));

  ClientGate other(only_orchestrator);
  for (int turn = 0; turn < 3; ++turn) {
    EXPECT_TRUE(allows(*gate)) << turn;
    EXPECT_FALSE(allows(other)) << turn;
  }
  gate = std::make_unique<ClientGate>(only_orchestrator);
  EXPECT_FALSE(allows(*gate));
  gate = std::make_unique<ClientGate>(only_monitoring);
  EXPECT_TRUE(allows(*gate));
}

// The real daemon: a refused client stores nothing, queues nothing and starts
// no child process; the same requests from an allowed client do all of it.
TEST(ClientRulesDaemon, ARefusedRequestDoesNothing) {
  DaemonEnv env;
  const std::string events = env.dir / "events";
  std::filesystem::create_directories(env.work_path + "/bin");
  write_script(env.work_path + "/bin/service.sh", "echo \"service $*\" >> '" + events + "'\necho running\n");
  write_script(env.dir / "installer", "echo \"install $*\" >> '" + events + "'\n");
  env.options["installer_exe"] = env.dir / "installer";
  env.options["server.allowed_clients"] = "spiffe://fleet/orchestrator";
  env.options["server.allowed_clients.status"] = "spiffe://fleet/orchestrator, *.ops.example";
  const CertAndKey mon =
      make_client(env.pki, env.dir.path(), "monitoring", {"monitoring", {"mon-01.ops.example"}, {}});
  const CertAndKey orch = make_client(env.pki, env.dir.path(), "orchestrator",
                                      {"orchestrator", {}, {"spiffe://fleet/orchestrator"}});
  auto daemon = env.start();
  ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
  const auto store_before = list_dir(env.store_dir());
  const auto queue_before = list_dir(env.queue_dir());

  HttpsClient c(env.port, ClientTls{env.pki.ca_cert, mon.cert, mon.key});
  struct Refused {
    const char* method;
    const char* path;
    const char* body;
  } refused[] = {{"POST", "/jobs", R"({"package":"ops","method":"run"})"},
                 {"GET", "/jobs/00000000-0000-4000-8000-000000000000", ""},
                 {"POST", "/upgrade", R"({"version":"9.9.9"})"},
                 {"GET", "/logs", ""}};
  for (const auto& r : refused) {
    HttpAnswer a = c.request(r.method, std::string(BASE) + r.path, r.body);
    ASSERT_EQ(a.status, 403) << r.path;
    // The layout of every error answer, members in this order.
    EXPECT_EQ(a.body,
              "{\"title\":\"403 Forbidden\",\"status\":403,\"code\":\"CLIENT_NOT_ALLOWED\",\"description\":"
              "\"The client certificate's names are not among those that server.allowed_clients allows\"}")
        << r.path;
    EXPECT_EQ(a.headers["content-type"], "application/json") << r.path;
  }
  EXPECT_EQ(list_dir(env.store_dir()), store_before);
  EXPECT_EQ(list_dir(env.queue_dir()), queue_before);
  EXPECT_FALSE(std::filesystem::exists(events)) << read_file(events);

  // Status is open to monitoring: its service script runs.
  EXPECT_EQ(c.request("GET", std::string(BASE) + "/status").status, 200);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(events); }));
  EXPECT_EQ(read_file(events).find("install"), std::string::npos);

  HttpsClient allowed(env.port, ClientTls{env.pki.ca_cert, orch.cert, orch.key});
  EXPECT_EQ(
      allowed.request("POST", std::string(BASE) + "/jobs", R"({"package":"ops","method":"run"})").status,
      201);
  EXPECT_EQ(list_dir(env.store_dir()).size(), store_before.size() + 1);
  EXPECT_EQ(list_dir(env.queue_dir()).size(), queue_before.size() + 1);
  EXPECT_EQ(daemon->log().find("ERROR"), std::string::npos) << daemon->log();
}

}  // namespace
}  // namespace tarvo_test
