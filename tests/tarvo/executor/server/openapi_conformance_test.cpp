// The daemon's real answers checked against docs/openapi.yaml: each answer's
// status must be one the description lists for its operation, its required
// headers present and well-formed, and its body valid against the schema
// given there. A change to either side without the other fails here.

// tarvo-test-labels: tsan

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "omblen/json.hpp"
#include "tarvo/executor/child_support.hpp"
#include "tarvo/executor/server/daemon_fixture.hpp"
#include "tarvo/executor/single_file.hpp"

namespace tarvo_test {
namespace {

using omblen::Json;

// The subset of OpenAPI 3.1 (JSON Schema 2020-12) that the description uses:
// $ref into the document, type (one or a list), enum, pattern, minLength,
// maxLength, minimum, maximum, required, properties, additionalProperties:
// false, items. A keyword the checker does not know fails the check, so the
// description cannot outgrow it unnoticed.
class Description {
 public:
  explicit Description(const std::string& file) : root_(YAML::LoadFile(file)) {}

  // yaml-cpp nodes are references: assigning one node to another writes
  // into the tree, so nodes are moved along with reset() only.
  YAML::Node resolve(const YAML::Node& start) const {
    YAML::Node node;
    node.reset(start);
    while (node.IsMap() && node["$ref"]) {
      const std::string ref = node["$ref"].as<std::string>();
      if (ref.rfind("#/", 0) != 0) throw std::runtime_error("unsupported $ref " + ref);
      YAML::Node at;
      at.reset(root_);
      std::stringstream parts(ref.substr(2));
      std::string part;
      while (std::getline(parts, part, '/')) {
        const YAML::Node& parent = at;
        YAML::Node child = parent[part];
        if (!child) throw std::runtime_error("unresolved $ref " + ref);
        at.reset(child);
      }
      node.reset(at);
    }
    return node;
  }

  void check(const YAML::Node& given, const Json& value, const std::string& where,
             std::vector<std::string>& errors) const {
    const YAML::Node schema = resolve(given);
    static const std::set<std::string> known = {"type",
                                                "enum",
                                                "pattern",
                                                "minLength",
                                                "maxLength",
                                                "minimum",
                                                "maximum",
                                                "required",
                                                "items",
                                                "properties",
                                                "additionalProperties",
                                                "description",
                                                "default"};
    for (const auto& kv : schema) {
      const std::string key = kv.first.as<std::string>();
      if (!known.count(key)) errors.push_back(where + ": the checker does not know the keyword " + key);
    }
    if (schema["type"]) {
      std::vector<std::string> types;
      if (schema["type"].IsSequence())
        for (const auto& t : schema["type"]) types.push_back(t.as<std::string>());
      else
        types.push_back(schema["type"].as<std::string>());
      bool ok = false;
      for (const auto& t : types) ok = ok || has_type(value, t);
      if (!ok) {
        errors.push_back(where + ": " + value.dump() + " is not of type " +
                         schema["type"].as<std::string>("list"));
        return;
      }
    }
    if (schema["enum"]) {
      bool found = false;
      for (const auto& e : schema["enum"])
        found = found || (value.is_string() && value == e.as<std::string>());
      if (!found) errors.push_back(where + ": " + value.dump() + " is not in the enum");
    }
    if (value.is_string()) {
      const std::string s = value.get<std::string>();
      if (schema["pattern"] && !std::regex_search(s, std::regex(schema["pattern"].as<std::string>())))
        errors.push_back(where + ": \"" + s + "\" does not match " + schema["pattern"].as<std::string>());
      if (schema["minLength"] && s.size() < schema["minLength"].as<std::size_t>())
        errors.push_back(where + ": shorter than minLength");
      if (schema["maxLength"] && s.size() > schema["maxLength"].as<std::size_t>())
        errors.push_back(where + ": longer than maxLength");
    }
    if (value.is_number()) {
      const double n = value.get<double>();
      if (schema["minimum"] && n < schema["minimum"].as<double>())
        errors.push_back(where + ": below minimum");
      if (schema["maximum"] && n > schema["maximum"].as<double>())
        errors.push_back(where + ": above maximum");
    }
    if (value.is_object()) {
      for (const auto& r : schema["required"])
        if (!value.contains(r.as<std::string>()))
          errors.push_back(where + ": the required member " + r.as<std::string>() + " is missing");
      const YAML::Node props = schema["properties"];
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (props && props[it.key()]) {
          check(props[it.key()], it.value(), where + "." + it.key(), errors);
        } else if (schema["additionalProperties"] && !schema["additionalProperties"].as<bool>()) {
          errors.push_back(where + ": the member " + it.key() + " is not described");
        }
      }
    }
    if (value.is_array() && schema["items"]) {
      for (std::size_t i = 0; i < value.size(); ++i)
        check(schema["items"], value[i], where + "[" + std::to_string(i) + "]", errors);
    }
  }

  // The operation whose path template matches `path` (below the base path).
  YAML::Node operation(const std::string& method, const std::string& path, std::string& template_out) const {
    for (const auto& kv : root_["paths"]) {
      const std::string tmpl = kv.first.as<std::string>();
      if (matches(tmpl, path)) {
        template_out = tmpl;
        return kv.second[lower(method)];
      }
    }
    return {};
  }

  std::set<std::string> operations() const {
    std::set<std::string> out;
    for (const auto& kv : root_["paths"])
      for (const auto& op : kv.second)
        out.insert(op.first.as<std::string>() + " " + kv.first.as<std::string>());
    return out;
  }

  std::string base_path() const {
    const std::string url = root_["servers"][0]["url"].as<std::string>();
    return url.substr(url.find('/', url.find("://") + 3));
  }

 private:
  static bool has_type(const Json& v, const std::string& t) {
    if (t == "null") return v.is_null();
    if (t == "boolean") return v.is_boolean();
    if (t == "integer") return v.is_number_integer();
    if (t == "number") return v.is_number();
    if (t == "string") return v.is_string();
    if (t == "array") return v.is_array();
    if (t == "object") return v.is_object();
    return false;
  }
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static std::vector<std::string> segments(const std::string& p) {
    std::vector<std::string> out;
    std::stringstream in(p);
    std::string s;
    while (std::getline(in, s, '/'))
      if (!s.empty()) out.push_back(s);
    return out;
  }
  static bool matches(const std::string& tmpl, const std::string& path) {
    const auto t = segments(tmpl), p = segments(path);
    if (t.size() != p.size()) return false;
    for (std::size_t i = 0; i < t.size(); ++i)
      if (!(t[i].front() == '{' && t[i].back() == '}') && t[i] != p[i]) return false;
    return true;
  }

  const YAML::Node root_;
};

struct Case {
  std::string name;
  std::string method;
  std::string target;  // below the base path, with its query
  std::string body;
  std::map<std::string, std::string> headers;
  int status;
  std::string code;  // the error body's code, when one is expected
};

class OpenApiConformance : public ::testing::Test {
 protected:
  OpenApiConformance() : spec(std::string(TARVO_TEST_SOURCE_DIR) + "/docs/openapi.yaml") {
    std::filesystem::create_directories(env.work_path + "/bin");
    std::filesystem::create_directories(pc_dir);
    // The status sleeps while `slow_flag` exists, so that one case can fill
    // the status's thread share.
    write_script(env.work_path + "/bin/service.sh", "case \"$2\" in status) [ -e '" + slow_flag +
                                                        "' ] && sleep 2; echo running;; esac\nexit 0\n");
    write_script(installer, "exit 1\n");
    write_file(worker_log, "one\ntwo\r\nthree\n");
    write_file(trigger, "");
    write_file(pc_dir + "/tarvo.pc", "Name: tarvo\nVersion: " + built_version() + "\n");
    env.options["installer_exe"] = installer;
    env.options["tarvo_dir"] = env.dir / "agent";
    env.options["worker.log.file"] = worker_log;
    env.options["restart_trigger"] = trigger;
    env.options["server.slow_threads"] = "1";
    // The status only for the test's own client, so that another certificate
    // from the same CA gets the 403.
    env.options["server.allowed_clients.status"] = "client";
  }

  static std::string built_version() {
    CommandResult r = run_command({TARVO_DAEMON_PATH, "--version"});
    std::string v = r.out.substr(r.out.find(' ') + 1);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
  }

  // Every failure of `a` against the description, as text.
  std::vector<std::string> conform(const std::string& method, const std::string& target,
                                   const HttpAnswer& a) {
    std::vector<std::string> errors;
    const std::string path = target.substr(0, target.find('?'));
    std::string tmpl;
    const YAML::Node op = spec.operation(method, path, tmpl);
    if (!op) return {"no operation " + method + " " + path + " in the description"};
    exercised.insert(lower_method(method) + " " + tmpl);
    const YAML::Node listed = op["responses"][std::to_string(a.status)];
    if (!listed)
      return {"status " + std::to_string(a.status) + " is not described for " + method + " " + tmpl};
    const YAML::Node response = spec.resolve(listed);
    for (const auto& h : response["headers"]) {
      const std::string name = h.first.as<std::string>();
      const YAML::Node header = spec.resolve(h.second);
      std::string lname = name;
      for (auto& c : lname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto it = a.headers.find(lname);
      if (it == a.headers.end()) {
        if (header["required"] && header["required"].as<bool>())
          errors.push_back("header " + name + " is missing");
        continue;
      }
      const YAML::Node schema = spec.resolve(header["schema"]);
      Json value = it->second;
      if (schema["type"] && schema["type"].as<std::string>() == "integer") {
        value = std::all_of(it->second.begin(), it->second.end(), ::isdigit) && !it->second.empty()
                    ? Json(std::stoll(it->second))
                    : Json(it->second);
      }
      spec.check(schema, value, "header " + name, errors);
    }
    if (response["content"]) {
      const std::string media = response["content"].begin()->first.as<std::string>();
      auto ct = a.headers.find("content-type");
      if (ct == a.headers.end() || ct->second.rfind(media, 0) != 0)
        errors.push_back("Content-Type is not " + media);
      Json body;
      try {
        body = omblen::loads(a.body);
      } catch (const std::exception& e) {
        errors.push_back(std::string("the body is not JSON: ") + e.what());
        return errors;
      }
      spec.check(response["content"][media]["schema"], body, "body", errors);
    } else if (!a.body.empty()) {
      errors.push_back("a body where the description has none");
    }
    return errors;
  }

  static std::string lower_method(std::string m) {
    for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return m;
  }

  void expect_conforms(const Case& c, const HttpAnswer& a) {
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.code.empty()) {
      Json body = omblen::loads(a.body);
      EXPECT_EQ(body.value("code", ""), c.code) << c.name << ": " << a.body;
    }
    for (const auto& e : conform(c.method, c.target, a)) ADD_FAILURE() << c.name << ": " << e;
  }

  DaemonEnv env;
  Description spec;
  std::string pc_dir = env.dir / "pkgconfig";
  std::string installer = env.dir / "package-installer";
  std::string worker_log = env.dir / "worker.log";
  std::string trigger = env.dir / "restart";
  std::string slow_flag = env.dir / "slow";
  std::set<std::string> exercised;
};

TEST_F(OpenApiConformance, RealAnswersMatchTheDescription) {
  ASSERT_EQ(spec.base_path(), BASE);
  auto daemon = env.start({{"PKG_CONFIG_PATH", pc_dir}});
  ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
  const bool single_file = tarvo::executor::frozen_runtime().frozen;

  HttpsClient c(env.port, env.client());
  const std::string job = R"({"package":"demo-ops","method":"hello","args":{"name":"world"}})";
  HttpAnswer first = c.request("POST", std::string(BASE) + "/jobs", job,
                               {{"tarvo-workflow-id", "wf-1"},
                                {"tarvo-jobspec-id", "js-1"},
                                {"Idempotency-Key", "key-1"},
                                {"X-Request-Id", "conformance-1"}});
  expect_conforms({"intake", "POST", "/jobs", job, {}, 201, ""}, first);
  EXPECT_EQ(first.headers["x-request-id"], "conformance-1");
  ASSERT_EQ(first.status, 201);
  const std::string id = omblen::loads(first.body)["id"].get<std::string>();

  const std::vector<Case> cases = {
      {"repeat with the same key",
       "POST",
       "/jobs",
       job,
       {{"Idempotency-Key", "key-1"}, {"tarvo-workflow-id", "wf-1"}, {"tarvo-jobspec-id", "js-1"}},
       201,
       ""},
      {"the key with another request",
       "POST",
       "/jobs",
       "{}",
       {{"Idempotency-Key", "key-1"}},
       422,
       "IDEMPOTENCY_KEY_REUSED"},
      {"a key too long",
       "POST",
       "/jobs",
       "{}",
       {{"Idempotency-Key", std::string(256, 'k')}},
       400,
       "BAD_IDEMPOTENCY_KEY"},
      {"an empty body", "POST", "/jobs", "", {}, 201, ""},
      {"a body that is not JSON", "POST", "/jobs", "{\"a\":", {}, 400, "BAD_JSON"},
      {"the job read back", "GET", "/jobs/" + id, "", {}, 200, ""},
      {"an unknown job", "GET", "/jobs/00000000-0000-4000-8000-000000000000", "", {}, 404, ""},
      {"the status", "GET", "/status", "", {}, 200, ""},
      {"the worker's last lines", "GET", "/logs?service_type=worker&num_lines=2", "", {}, 200, ""},
      {"the daemon's own log", "GET", "/logs?service_type=server", "", {}, 200, ""},
      {"num_lines that is not a number", "GET", "/logs?num_lines=abc", "", {}, 500, ""},
      {"a service type without a file", "GET", "/logs?service_type=nobody", "", {}, 500, ""},
      {"the installed version",
       "POST",
       "/upgrade",
       "{\"version\":\"" + built_version() + "\"}",
       {},
       single_file ? 405 : 200,
       ""},
      {"an installer that fails",
       "POST",
       "/upgrade",
       "{\"version\":\"99.0.0\"}",
       {},
       single_file ? 405 : 500,
       ""},
  };
  for (const auto& k : cases) {
    HttpsClient client(env.port, env.client());
    expect_conforms(k, client.request(k.method, std::string(BASE) + k.target, k.body, k.headers));
  }

  // Another certificate of the same CA, which the status's rule leaves out.
  CertAndKey stranger = make_client(env.pki, env.dir.path(), "stranger");
  {
    HttpsClient client(env.port, ClientTls{env.pki.ca_cert, stranger.cert, stranger.key, 0, 0});
    Case k{"a client the rule leaves out", "GET", "/status", "", {}, 403, "CLIENT_NOT_ALLOWED"};
    expect_conforms(k, client.request(k.method, std::string(BASE) + k.target));
  }

  // The status's share full: one request runs the slow script, one waits,
  // the rest are answered 503 at once.
  write_file(slow_flag, "");
  std::vector<HttpAnswer> answers(4);
  {
    TestThreads threads;
    for (std::size_t i = 0; i < answers.size(); ++i)
      threads.start([&, i] {
        HttpsClient client(env.port, env.client());
        answers[i] = client.request("GET", std::string(BASE) + "/status");
      });
    threads.join();
  }
  std::filesystem::remove(slow_flag);
  int busy = 0;
  for (const auto& a : answers) {
    busy += a.status == 503;
    expect_conforms({"the status while its share is full",
                     "GET",
                     "/status",
                     "",
                     {},
                     a.status,
                     a.status == 503 ? "RESOURCE_BUSY" : ""},
                    a);
  }
  EXPECT_GE(busy, 1) << "no request found the share full";

  // Every operation the description lists was tried.
  for (const auto& op : spec.operations())
    EXPECT_TRUE(exercised.count(op)) << op << " is described but no case tried it";
}

}  // namespace
}  // namespace tarvo_test
