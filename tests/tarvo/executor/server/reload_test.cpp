// The daemon on SIGHUP: new connections get the TLS files as they are now,
// open ones keep theirs, a reload that fails keeps what is in use and says
// why in one line, the log files are opened anew; and what it tells the
// service manager along the way.

// tarvo-test-labels: tsan

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "support/notify_listener.hpp"
#include "tarvo/executor/server/daemon_fixture.hpp"

namespace tarvo_test {
namespace {

// Moves on one character after a hit, not past it, so overlapping hits count too: "aa" is found
// twice in "aaa".
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The log's lines at ERROR level ("ERROR message").
std::vector<std::string> error_lines(const std::string& log) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // The log is read while the daemon may still be writing, so a last line without its newline
    // still counts as a line.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    // rfind with position 0 can match at the start alone, so an INFO line that mentions "ERROR "
    // further on is not taken for an error.
    if (line.rfind("ERROR ", 0) == 0) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// A daemon whose TLS files are copies the test may change: live.crt,
// live.key and live-ca.crt.
class ReloadTest : public ::testing::Test {
 public:
  // The daemon is pointed at copies, so a test can spoil them while env.pki still holds good files
  // for the clients and for putting things right later. Nothing is started here: a test first sets
  // its own options, then starts the daemon.
  void SetUp() override {
    cert = env.dir / "live.crt";
    key = env.dir / "live.key";
    ca = env.dir / "live-ca.crt";
    std::filesystem::copy_file(env.pki.server_cert, cert);
    std::filesystem::copy_file(env.pki.server_key, key);
    std::filesystem::copy_file(env.pki.ca_cert, ca);
    env.options["server.ssl_certificate"] = cert;
    env.options["server.ssl_private_key"] = key;
    env.options["server.ssl_ca_certs"] = ca;
  }

  void start(std::map<std::string, std::string> extra_env = {}) {
    daemon = env.start(std::move(extra_env));
    ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
  }

  // Copies `from` over `to` as an operator's install would.
  static void replace(const std::string& from, const std::string& to) {
    // The target normally exists by now, and copy_file without this option fails on an existing
    // file. A missing target is simply created, which lets the same call restore a file that a
    // fault removed.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  }

  // Sends SIGHUP and waits until the log holds `line` once more than before.
  ::testing::AssertionResult reload_until(const std::string& line) {
    // Counted before the signal: a quick daemon could otherwise log the line before the count, and
    // the wait would run out. Comparing with an earlier count, not looking for mere presence, lets
    // one test wait for the same message twice.
    const int before = count_of(daemon->log(), line);
    if (::kill(daemon->pid(), SIGHUP) != 0) return ::testing::AssertionFailure() << "kill";
    if (!eventually([&] { return count_of(daemon->log(), line) > before; }, std::chrono::seconds(10)))
      return ::testing::AssertionFailure() << "no \"" << line << "\" in:\n" << daemon->log();
    return ::testing::AssertionSuccess();
  }

  // Takes the client from the caller because the connection is what these tests are about: the
  // same client before and after a reload asks on the old connection, a new one makes a new
  // handshake.
  int post_job(HttpsClient& c) { return c.request("POST", std::string(BASE) + "/jobs", "{}").status; }

  // Declared before the daemon, and members are destroyed in reverse order, so the daemon goes
  // while the environment it was started from still exists.
  DaemonEnv env;
  std::unique_ptr<Daemon> daemon;
  std::string cert, key, ca;
};

TEST_F(ReloadTest, NewConnectionsGetTheRenewedFilesAndOpenOnesKeepTheirs) {
  start();
  // Connected and used before the reload, so that there is an open connection whose certificate
  // can be compared afterwards.
  HttpsClient before(env.port, env.client());
  ASSERT_EQ(post_job(before), 201);
  EXPECT_EQ(before.server_subject(), "/CN=server");
  const ClientTls other_ca{env.pki.ca_cert, env.pki.other_client_cert, env.pki.other_client_key, 0, 0};
  // The refusal is checked first; without it, the successful handshake after the reload would not
  // show that the CA file made the difference.
  EXPECT_FALSE(handshake_succeeds(env.port, other_ca));

  const CertAndKey renewed = make_server(env.pki, env.dir.path(), "renewed");
  replace(renewed.cert, cert);
  replace(renewed.key, key);
  // Both CA certificates go into the one file: the second admits the other client, the first keeps
  // env.client() welcome on its new connection.
  write_file(ca, read_file(env.pki.ca_cert) + read_file(env.pki.other_ca_cert));
  ASSERT_TRUE(reload_until("INFO Reloaded the TLS files"));

  HttpsClient after(env.port, env.client());
  EXPECT_EQ(post_job(after), 201);
  EXPECT_EQ(after.server_subject(), "/CN=renewed");
  EXPECT_TRUE(handshake_succeeds(env.port, other_ca)) << "the CA file was not read again";
  // The connection made before the reload serves on as it began.
  EXPECT_EQ(post_job(before), 201);
  // Still the old subject although live.crt now holds CN=renewed: a reload must not touch the TLS
  // state of a connection already made.
  EXPECT_EQ(before.server_subject(), "/CN=server");
  EXPECT_TRUE(error_lines(daemon->log()).empty()) << daemon->log();
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();
}

TEST_F(ReloadTest, ClientRulesChangeForTheNextRequestOfAnOpenConnection) {
  env.options["server.allowed_clients.jobs"] = "orchestrator";
  start();
  HttpsClient c(env.port, env.client());  // CN=client
  auto refused = c.request("POST", std::string(BASE) + "/jobs", "{}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("CLIENT_NOT_ALLOWED"), std::string::npos) << refused.body;

  // The pattern "cli*" covers CN=client, which the list before it did not name, so the answer on
  // the same connection turns from 403 to 201.
  env.options["server.allowed_clients.jobs"] = "orchestrator, cli*";
  // The daemon takes the rules from the file, so the changed option has to be written out before
  // the SIGHUP.
  env.write_ini();
  ASSERT_TRUE(reload_until("INFO Reloaded the client rules"));
  EXPECT_EQ(post_job(c), 201) << "the open connection is judged by the rules now in force";

  // A list that does not parse keeps the rules in force, with one line.
  env.options["server.allowed_clients.jobs"] = "orchestrator,,client";
  // The empty entry between the two commas is what makes this list unparsable.
  env.write_ini();
  ASSERT_TRUE(reload_until("Cannot reload the client rules; keeping what is in use"));
  // Still 201 under "orchestrator, cli*": had the failed reload gone back to the first list, this
  // client would be refused again.
  EXPECT_EQ(post_job(c), 201);
  EXPECT_EQ(count_of(daemon->log(), "server.allowed_clients.jobs does not parse"), 1) << daemon->log();
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();
}

TEST_F(ReloadTest, TheConfiguredCrlIsReadAgain) {
  // A list that revokes nobody: the file is there when the daemon starts, and the client is let in
  // until the list changes.
  const std::string crl = make_crl(env.pki, env.dir / "live.crl", {});
  env.options["server.ssl_crl"] = crl;
  start();
  // A second client that stays off the list. Its handshake after the reload shows that the new
  // list shuts out the revoked certificate and not everyone.
  const CertAndKey other = make_client(env.pki, env.dir.path(), "other-caller");
  const ClientTls other_tls{env.pki.ca_cert, other.cert, other.key, 0, 0};
  EXPECT_TRUE(handshake_succeeds(env.port, env.client()));

  // Written to the same path, so the option stays as it was and the reload has to notice the new
  // content.
  make_crl(env.pki, crl, {env.pki.client_cert});
  ASSERT_TRUE(reload_until("INFO Reloaded the TLS files"));
  EXPECT_FALSE(handshake_succeeds(env.port, env.client())) << "a revoked client is still let in";
  EXPECT_TRUE(handshake_succeeds(env.port, other_tls));
}

struct Fault {
  // Also the last part of the test's name, so it has to be made of letters and digits, without
  // spaces.
  const char* name;
  // Spoils the files; returns the path the error line must name.
  std::function<std::string(ReloadTest&, const CertAndKey& renewed)> apply;
};

// GoogleTest finds this through the argument's namespace and prints the name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class FailedReloadTest : public ReloadTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(FailedReloadTest, KeepsServingWithTheFilesInUseAndLogsOneLineNamingTheFile) {
  start();
  const CertAndKey renewed = make_server(env.pki, env.dir.path(), "renewed");
  // Applied after start(), since the daemon needs a good set of files to fall back on.
  const std::string named = GetParam().apply(*this, renewed);
  ASSERT_TRUE(reload_until("Cannot reload the TLS files"));

  const std::vector<std::string> errors = error_lines(daemon->log());
  ASSERT_EQ(errors.size(), 1u) << daemon->log();
  EXPECT_EQ(errors[0].rfind("ERROR Cannot reload the TLS files; keeping what is in use: ", 0), 0u)
      << errors[0];
  // The path comes from the fault itself, so the message must name the file at fault and not just
  // say that the reload failed.
  EXPECT_NE(errors[0].find(named), std::string::npos) << errors[0];
  HttpsClient c(env.port, env.client());
  EXPECT_EQ(post_job(c), 201);
  // In two of the faults live.crt already holds the renewed certificate. CN=server shows that the
  // certificate is not swapped in without a key that fits it.
  EXPECT_EQ(c.server_subject(), "/CN=server");

  // Once the files are right, the next SIGHUP takes them.
  replace(renewed.cert, cert);
  replace(renewed.key, key);
  // All three files are put back whichever fault was applied, so this part of the test needs no
  // knowledge of the fault.
  replace(env.pki.ca_cert, ca);
  ASSERT_TRUE(reload_until("INFO Reloaded the TLS files"));
  HttpsClient after(env.port, env.client());
  EXPECT_EQ(post_job(after), 201);
  EXPECT_EQ(after.server_subject(), "/CN=renewed");
  // Still the one line from the failed reload: the good one added no error.
  EXPECT_EQ(error_lines(daemon->log()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedReloadTest,
                         ::testing::Values(Fault{"MissingKey",
                                                 [](ReloadTest& t, const CertAndKey& renewed) {
                                                   // The certificate is renewed as well, so a daemon
                                                   // that took the files one by one would be caught
                                                   // with a new certificate and no key.
                                                   ReloadTest::replace(renewed.cert, t.cert);
                                                   std::filesystem::remove(t.key);
                                                   return t.key;
                                                 }},
                                           // The certificate renewed, the key forgotten.
                                           Fault{"KeyOfAnotherCertificate",
                                                 [](ReloadTest& t, const CertAndKey& renewed) {
                                                   ReloadTest::replace(renewed.cert, t.cert);
                                                   // The certificate is the new file here, yet the
                                                   // error has to name the key, the one that does not
                                                   // fit.
                                                   return t.key;
                                                 }},
                                           Fault{"MissingCaFile",
                                                 [](ReloadTest& t, const CertAndKey&) {
                                                   std::filesystem::remove(t.ca);
                                                   return t.ca;
                                                 }},
                                           Fault{"CaFileThatIsNoCertificate",
                                                 [](ReloadTest& t, const CertAndKey&) {
                                                   // The file exists and can be read, so this fails on
                                                   // its content, unlike the missing file above.
                                                   write_file(t.ca, "not a certificate\n");
                                                   return t.ca;
                                                 }}),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                           return std::string(info.param.name);
                         });

// How a configuration file may look when a SIGHUP reads it while an
// operator writes it anew (`cat new > config.ini`): each keeps the rules.
struct SpoiledConfig {
  const char* name;
  // From the file in force; returns what the daemon reads instead.
  std::function<std::string(const std::string& whole)> spoil;
};

void PrintTo(const SpoiledConfig& c, std::ostream* os) { *os << c.name; }

class SpoiledConfigReloadTest : public ReloadTest, public ::testing::WithParamInterface<SpoiledConfig> {};

TEST_P(SpoiledConfigReloadTest, KeepsTheClientRulesAndLogsOneLine) {
  env.options["server.allowed_clients.jobs"] = "orchestrator";
  // Two rule keys, so that the file can be cut before either of them.
  env.options["server.allowed_clients.upgrade"] = "orchestrator";
  start();
  HttpsClient c(env.port, env.client());  // CN=client
  // Asks on the one open connection, for both paths. Without rules this client may post jobs, as
  // the other tests here do, so a spoiled file taken at its word would show as an answer other
  // than 403.
  const auto refused = [&](const char* when) {
    for (const char* path : {"/upgrade", "/jobs"}) {
      const HttpAnswer a = c.request("POST", std::string(BASE) + path, "{}");
      EXPECT_EQ(a.status, 403) << when << ", POST " << path << ": " << a.body;
      EXPECT_NE(a.body.find("CLIENT_NOT_ALLOWED"), std::string::npos) << when << ": " << a.body;
    }
  };
  refused("before the reload");

  const std::string whole = read_file(env.ini_path);
  write_file(env.ini_path, GetParam().spoil(whole));
  ASSERT_TRUE(reload_until("Cannot reload the client rules; keeping what is in use: "));
  refused("after the reload");
  const std::vector<std::string> errors = error_lines(daemon->log());
  ASSERT_EQ(errors.size(), 1u) << daemon->log();
  EXPECT_EQ(errors[0].rfind("ERROR Cannot reload the client rules; keeping what is in use: ", 0), 0u)
      << errors[0];
  // The failure line alone would not rule out that the rules were replaced too.
  EXPECT_EQ(count_of(daemon->log(), "INFO Reloaded the client rules"), 0) << daemon->log();

  // The whole file written, the next SIGHUP takes it.
  env.options["server.allowed_clients.upgrade"] = "orchestrator, cli*";
  env.write_ini();
  ASSERT_TRUE(reload_until("INFO Reloaded the client rules"));
  // The new file opens just /upgrade to this client; /jobs still names the orchestrator alone.
  EXPECT_EQ(post_job(c), 403);
  // Anything but 403 will do: the rule let the request through, and what /upgrade makes of an
  // empty object is not the matter here.
  EXPECT_NE(c.request("POST", std::string(BASE) + "/upgrade", "{}").status, 403);
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();
}

// The text of `whole` before the line that sets `key`.
std::string cut_before(const std::string& whole, const std::string& key) {
  // The newline in front ties the match to the start of a line, and the space behind ends the key,
  // so a longer key with the same beginning does not match.
  const std::size_t at = whole.find("\nmorva.tarvo.executor." + key + " ");
  EXPECT_NE(at, std::string::npos) << key << " not in:\n" << whole;
  // Keeps the newline that ends the line before, so "a = 1\nkey = 2" is cut to "a = 1\n" and what
  // remains is whole lines. With no match, npos + 1 wraps to 0 and the result is empty, beside the
  // failed expectation.
  return whole.substr(0, at + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SpoiledConfigReloadTest,
    ::testing::Values(SpoiledConfig{"Empty", [](const std::string&) { return std::string(); }},
                      SpoiledConfig{"OnlyTheSectionHeader",
                                    [](const std::string&) { return std::string("[config-default]\n"); }},
                      SpoiledConfig{"CutOffBeforeTheRuleKeys",
                                    [](const std::string& whole) {
                                      return cut_before(whole, "server.allowed_clients.jobs");
                                    }},
                      SpoiledConfig{"CutOffAmongTheRuleKeys",
                                    [](const std::string& whole) {
                                      return cut_before(whole, "server.allowed_clients.upgrade");
                                    }}),
    [](const ::testing::TestParamInfo<SpoiledConfig>& info) { return std::string(info.param.name); });

struct Rotation {
  const char* name;
  bool keeps_old_file;  // the old records stay in {file}.1
  std::function<void(const std::string& file)> rotate;
};

void PrintTo(const Rotation& r, std::ostream* os) { *os << r.name; }

class LogReopenTest : public ReloadTest, public ::testing::WithParamInterface<Rotation> {};

TEST_P(LogReopenTest, TheLogFileIsOpenedAnewUnderItsName) {
  start();
  const std::string file = env.server_log_path;
  // Done while the daemon runs and has the file open, with its startup records already in it.
  GetParam().rotate(file);
  ASSERT_TRUE(reload_until("INFO Reloaded the log files"));
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::string fresh = read_file(file);
  // A writer that kept its old offset after a truncation would leave a gap: at offset 5000 in an
  // emptied file, the next record would follow 5000 zero bytes.
  EXPECT_EQ(fresh.find('\0'), std::string::npos) << "a hole where the old records were";
  // A record begins at the very first byte, so the new file starts neither with a gap nor in the
  // middle of a record.
  EXPECT_EQ(fresh.rfind("@cee:", 0), 0u) << fresh;
  EXPECT_NE(fresh.find("Reloaded the log files"), std::string::npos) << fresh;
  // "Serving on" is logged at startup, before the rotation, which makes it the mark of an old
  // record.
  EXPECT_EQ(fresh.find("Serving on"), std::string::npos) << "the old records are in the new file";
  if (GetParam().keeps_old_file) {
    const std::string old = read_file(file + ".1");
    EXPECT_NE(old.find("Serving on"), std::string::npos);
    EXPECT_EQ(old.find("Reloaded the log files"), std::string::npos) << "the old file still takes records";
  }
  HttpsClient c(env.port, env.client());
  EXPECT_EQ(post_job(c), 201);
  // Polled, because the record may reach the file a little after the answer reaches the client.
  EXPECT_TRUE(eventually([&] { return read_file(file).find("New job: ") != std::string::npos; }));
}

INSTANTIATE_TEST_SUITE_P(
    Rotations, LogReopenTest,
    ::testing::Values(Rotation{"Renamed", true,
                               [](const std::string& f) { std::filesystem::rename(f, f + ".1"); }},
                      Rotation{"RenamedAndCreated", true,
                               [](const std::string& f) {
                                 // A rename does not disturb an open descriptor: until it reopens
                                 // by name, the daemon goes on writing to {file}.1.
                                 std::filesystem::rename(f, f + ".1");
                                 write_file(f, "");
                               }},
                      Rotation{"CopiedAndTruncated", true,
                               [](const std::string& f) {
                                 std::filesystem::copy_file(f, f + ".1");
                                 // The file stays the same one, just emptied, so here the open
                                 // descriptor still leads to the right name.
                                 std::filesystem::resize_file(f, 0);
                               }}),
    [](const ::testing::TestParamInfo<Rotation>& info) { return std::string(info.param.name); });

// The messages a service manager gets over a run: READY=1 once the daemon
// listens, RELOADING=1 and READY=1 around a reload, STOPPING=1 at SIGTERM;
// all from the daemon's own process.
class ReadinessTest : public ReloadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadinessTest, TheManagerHearsReadyReloadingAndStoppingInOrder) {
  // Made before the daemon, which needs the address in its environment and sends its first message
  // during startup.
  NotifyListener manager(env.dir.path(), GetParam());
  // Not start(), which would wait for the log first: here the first sign of life has to be the
  // message itself.
  daemon = env.start({{"NOTIFY_SOCKET", manager.address()}});
  auto ready = manager.next();
  ASSERT_TRUE(ready) << daemon->log();
  EXPECT_EQ(ready->text, "READY=1");
  EXPECT_EQ(ready->pid, daemon->pid());
  // Ready means listening: a caller is served at once, on the port it logged.
  ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
  HttpsClient c(env.port, env.client());
  EXPECT_EQ(post_job(c), 201);

  // A plain kill, not reload_until: the messages are what the test waits for, in the order they
  // arrive.
  ASSERT_EQ(::kill(daemon->pid(), SIGHUP), 0);
  auto reloading = manager.next();
  ASSERT_TRUE(reloading) << daemon->log();
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  EXPECT_EQ(reloading->text.rfind(prefix, 0), 0u) << reloading->text;
  // stoull throws if no digits follow the prefix, so a missing timestamp fails the test too.
  EXPECT_GT(std::stoull(reloading->text.substr(prefix.size())), 0u);
  auto ready_again = manager.next();
  ASSERT_TRUE(ready_again) << daemon->log();
  EXPECT_EQ(ready_again->text, "READY=1");
  EXPECT_EQ(ready_again->pid, daemon->pid());
  // READY=1 comes once the reload is done.
  EXPECT_EQ(count_of(daemon->log(), "INFO Reloaded the TLS files"), 1) << daemon->log();

  // Kept from before the stop, because the message is compared after the process has ended.
  const pid_t pid = daemon->pid();
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();
  // Read after the daemon has exited: the message was sent before that and waits in the listener's
  // socket.
  auto stopping = manager.next();
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->text, "STOPPING=1");
  EXPECT_EQ(stopping->pid, pid);
  // STOPPING=1 is the last word; a short wait is enough, as the sender is already gone.
  EXPECT_FALSE(manager.next(std::chrono::milliseconds(200)));
}

INSTANTIATE_TEST_SUITE_P(Sockets, ReadinessTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The two forms a NOTIFY_SOCKET address can take on Linux: a socket
                           // file, or a name in the abstract namespace without a file.
                           return std::string(info.param ? "AbstractName" : "Path");
                         });

// A restart in place keeps the pid: to the manager it is a reload, which the
// restarted program ends with its READY=1.
TEST_F(ReloadTest, ARestartInPlaceIsAReloadToTheManager) {
  const std::string trigger = env.dir / "restart";
  env.options["restart_trigger"] = trigger;
  write_file(trigger, "");
  struct utimbuf old_times {
    1000, 1000
  };
  // Dated 1000 seconds after the epoch before the daemon starts, so the later touch is a clear
  // change even where file times are coarse.
  ASSERT_EQ(::utime(trigger.c_str(), &old_times), 0);
  NotifyListener manager(env.dir.path());
  daemon = env.start({{"NOTIFY_SOCKET", manager.address()}});
  auto ready = manager.next();
  ASSERT_TRUE(ready) << daemon->log();
  ASSERT_EQ(ready->text, "READY=1");

  // A null pointer sets the times to now; this touch is what asks for the restart.
  ASSERT_EQ(::utime(trigger.c_str(), nullptr), 0);
  auto reloading = manager.next();
  ASSERT_TRUE(reloading) << daemon->log();
  EXPECT_EQ(reloading->text.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << reloading->text;
  auto ready_again = manager.next();
  ASSERT_TRUE(ready_again) << daemon->log();
  EXPECT_EQ(ready_again->text, "READY=1");
  // The same pid as before: the program was replaced within its process, so the manager still
  // follows the right one.
  EXPECT_EQ(ready_again->pid, daemon->pid());
  EXPECT_TRUE(daemon->wait_serving(2)) << daemon->log();
  HttpsClient c(env.port, env.client());
  EXPECT_EQ(post_job(c), 201);
}

}  // namespace
}  // namespace tarvo_test
