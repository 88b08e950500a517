// The PostgreSQL driver over libpqxx 6 and libpq. Connections are made by libpq
// from the URL's keyword/value parameters (PQconnectdbParams), never from URL
// text; statements use libpq's asynchronous calls, each round trip bounded.
// This file uses nothing of omblen or velder beyond header-only code (see
// driver.hpp): built as the module it links libpqxx and libpq alone.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <pqxx/pqxx>
#include <string_view>
#include <thread>
#include <vector>

#include "velder/datasource/driver.hpp"

namespace velder::datasource::driver {

namespace {

const Host* HOST = nullptr;  // set once by velder_postgres_driver

[[noreturn]] void raise(ErrorKind kind, const char* message, const char* sqlstate = "") {
  HOST->raise(kind, message, sqlstate);
  std::abort();  // raise always throws
}

// The exception in flight reported as a failure of its kind; exceptions that
// are not libpqxx's (std::bad_alloc) pass unchanged.
[[noreturn]] void rethrow_translated(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const pqxx::sql_error& e) {
    raise(ErrorKind::sql, e.what(), e.sqlstate().c_str());
  } catch (const pqxx::broken_connection& e) {
    raise(ErrorKind::operational, e.what());
  } catch (const pqxx::in_doubt_error& e) {
    raise(ErrorKind::operational, e.what());
  } catch (const pqxx::transaction_rollback& e) {
    // Deadlocks and serialisation failures; libpqxx 6 keeps no SQLSTATE here.
    raise(ErrorKind::operational, e.what(), "40000");
  } catch (const pqxx::failure& e) {
    raise(ErrorKind::other, e.what());
  } catch (const pqxx::pqxx_exception& e) {
    raise(ErrorKind::other, e.base().what());
  }
}

// Connects once, with the engine's parameters. libpqxx would quietly reconnect
// a connection it finds broken; refusing that makes a lost connection an error
// of the session that had it, so the pool replaces it instead.
class ParamsPolicy : public pqxx::connectionpolicy {
 public:
  explicit ParamsPolicy(const ConnectionParams& params)
      : pqxx::connectionpolicy(std::string()), params_(params) {}

  handle do_startconnect(handle orig) override {
    if (orig) return orig;
    if (connected_) throw pqxx::broken_connection("The connection to the database was lost");
    std::vector<const char*> keywords, values;
    for (const auto& [k, v] : params_) {
      keywords.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = PQconnectdbParams(keywords.data(), values.data(), 0);
    if (conn == nullptr) throw std::bad_alloc();
    if (PQstatus(conn) != CONNECTION_OK) {
      std::string message = PQerrorMessage(conn);
      PQfinish(conn);
      throw pqxx::broken_connection(message);
    }
    connected_ = true;
    raw_ = conn;
    return conn;
  }

  handle do_disconnect(handle orig) noexcept override {
    raw_ = nullptr;
    return pqxx::connectionpolicy::do_disconnect(orig);
  }

  PGconn* raw() const noexcept { return raw_; }

 private:
  PGconn* raw_ = nullptr;
  const ConnectionParams& params_;  // the engine's, which outlives its connections
  bool connected_ = false;
};

class ParamsConnection : public pqxx::connection_base {
 public:
  explicit ParamsConnection(const ConnectionParams& params)
      : pqxx::connection_base(policy_), policy_(params) {
    init();
  }
  ~ParamsConnection() noexcept { close(); }

  // nullptr once the connection is closed.
  PGconn* raw() const noexcept { return policy_.raw(); }

 private:
  ParamsPolicy policy_;
};

// Server notices (and libpqxx's own) go to the host's debug log, not to stderr.
class NoticeLog : public pqxx::errorhandler {
 public:
  using pqxx::errorhandler::errorhandler;
  bool operator()(const char msg[]) noexcept override {
    HOST->notice(msg);
    return false;
  }
};

// Cancel requests in flight on helper threads; more than this many at once
// (a server that stopped answering them) are not sent.
constexpr int MAX_CANCELS = 8;
std::atomic<int> CANCELS{0};

void cancel_in_background(PGconn* conn) noexcept {
  if (CANCELS.fetch_add(1) >= MAX_CANCELS) {
    CANCELS.fetch_sub(1);
    return;
  }
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) {
    CANCELS.fetch_sub(1);
    return;
  }
  try {
    std::thread([cancel] {
      char error[256];
      PQcancel(cancel, error, sizeof error);
      PQfreeCancel(cancel);
      CANCELS.fetch_sub(1);
    }).detach();
  } catch (...) {
    PQfreeCancel(cancel);
    CANCELS.fetch_sub(1);
  }
}

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// Statements go through libpq's asynchronous calls on the connection that
// libpqxx made, so that each round trip waits on the socket with a bound.
class PqxxConnection final : public Connection {
 public:
  PqxxConnection(const ConnectionParams& params, const LocalSettings& settings)
      : conn_(params), notices_(conn_) {
    PGconn* c = conn_.raw();
    // Without this a large query to a stopped server would block in the send.
    if (PQsetnonblocking(c, 1) != 0) raise(ErrorKind::operational, PQerrorMessage(c));
    for (std::size_t i = 0; i < settings.size(); ++i) {
      settings_ += i == 0 ? "SELECT " : ", ";
      settings_ += "pg_catalog.set_config(" + literal(c, settings[i].first) + ", " +
                   literal(c, settings[i].second) + ", true)";
    }
  }

  void set_call_timeout(std::chrono::milliseconds timeout) noexcept override { timeout_ = timeout; }

  bool is_open() const noexcept override {
    return conn_.raw() != nullptr && PQstatus(conn_.raw()) == CONNECTION_OK;
  }

  bool socket_quiet() noexcept override {
    PGconn* c = conn_.raw();
    if (c == nullptr || PQstatus(c) != CONNECTION_OK) return false;
    pollfd p{PQsocket(c), POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return n == 0;
  }

  int backend_pid() override { return PQbackendPID(open_conn()); }

  void exec_plain(const std::string& sql) override {
    round_trip([&](PGconn* c) { return PQsendQuery(c, sql.c_str()); });
  }

  bool in_transaction() const noexcept override { return in_tx_; }

  Result exec(std::string_view sql, const SqlParams& params, const std::string* then_commit) override {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const SqlValue& p : params) values.push_back(p ? p->c_str() : nullptr);
    const std::string text(sql);
    const auto statement = [&](PGconn* c) {
      return PQsendQueryParams(c, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0) == 1;
    };
    const auto plain = [](PGconn* c, const std::string& sql) {
      return PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    };
    ResultPtr r;
    if (then_commit) {
      r = exec_and_commit(statement, plain, *then_commit);
    } else if (in_tx_) {
      r = round_trip(statement);
    } else {
      // Open from here on: when anything fails after BEGIN, the rollback
      // must still end the transaction on the server.
      in_tx_ = true;
      // BEGIN, the settings and the statement go in one round trip.
      const int count = settings_.empty() ? 2 : 3;
      r = std::move(pipelined(
          [&](PGconn* c) {
            return plain(c, "BEGIN") && (settings_.empty() || plain(c, settings_)) && statement(c);
          },
          count)[count - 1]);
      if (!r) raise(ErrorKind::other, "The database gave no result");
    }

    auto columns = std::make_shared<std::vector<std::string>>();
    const int ncols = PQnfields(r.get());
    for (int i = 0; i < ncols; ++i) columns->emplace_back(PQfname(r.get(), i));
    const int nrows = PQntuples(r.get());
    std::vector<Row> rows;
    rows.reserve(static_cast<std::size_t>(nrows));
    for (int row = 0; row < nrows; ++row) {
      std::vector<SqlValue> fields;
      fields.reserve(static_cast<std::size_t>(ncols));
      for (int col = 0; col < ncols; ++col)
        fields.push_back(
            PQgetisnull(r.get(), row, col)
                ? SqlValue()
                : SqlValue(std::string(PQgetvalue(r.get(), row, col),
                                       static_cast<std::size_t>(PQgetlength(r.get(), row, col)))));
      rows.emplace_back(columns, std::move(fields));
    }
    const char* affected = PQcmdTuples(r.get());
    return Result(std::move(columns), std::move(rows),
                  affected && *affected ? static_cast<std::size_t>(std::strtoull(affected, nullptr, 10)) : 0);
  }

  void commit(std::string_view before) override {
    if (!in_tx_) return;
    const std::string sql = before.empty() ? std::string("COMMIT") : std::string(before) + "; COMMIT";
    ResultPtr r;
    try {
      r = round_trip([&](PGconn* c) { return PQsendQuery(c, sql.c_str()); });
    } catch (...) {
      // A failed statement ahead of COMMIT leaves the transaction open on
      // the server, aborted.
      PGconn* c = conn_.raw();
      if (in_tx_ && (c == nullptr || PQtransactionStatus(c) == PQTRANS_IDLE)) in_tx_ = false;
      abort();
      throw;
    }
    in_tx_ = false;
    // A transaction that had failed answers COMMIT with ROLLBACK.
    if (std::strcmp(PQcmdStatus(r.get()), "ROLLBACK") == 0)
      raise(ErrorKind::sql, "current transaction is aborted, commands ignored until end of transaction block",
            "25P02");
  }

  bool abort() noexcept override {
    if (!in_tx_) return true;
    in_tx_ = false;
    try {
      round_trip([](PGconn* c) { return PQsendQuery(c, "ROLLBACK"); });
      return true;
    } catch (...) {
      return false;
    }
  }

  std::string quote_name(std::string_view identifier) override {
    PGconn* c = open_conn();
    char* q = PQescapeIdentifier(c, identifier.data(), identifier.size());
    if (q == nullptr) raise(ErrorKind::other, PQerrorMessage(c));
    std::string out(q);
    PQfreemem(q);
    return out;
  }

  std::vector<std::string> notifications(std::chrono::milliseconds wait) override {
    PGconn* c = open_conn();
    std::vector<std::string> out;
    const auto drain = [&] {
      while (PGnotify* n = PQnotifies(c)) {
        try {
          out.emplace_back(n->relname);
        } catch (...) {
          PQfreemem(n);
          throw;
        }
        PQfreemem(n);
      }
    };
    if (!PQconsumeInput(c)) lost(c);
    drain();
    if (!out.empty() || wait.count() <= 0) return out;
    pollfd p{PQsocket(c), POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(wait.count(), 1 << 30)))) < 0 &&
           errno == EINTR) {
    }
    if (n < 0) lost(c);
    if (n > 0) {
      if (!PQconsumeInput(c) || PQstatus(c) != CONNECTION_OK) lost(c);
      drain();
    }
    return out;
  }

 private:
  static std::string literal(PGconn* c, const std::string& text) {
    char* q = PQescapeLiteral(c, text.data(), text.size());
    if (q == nullptr) raise(ErrorKind::other, PQerrorMessage(c));
    std::string out(q);
    PQfreemem(q);
    return out;
  }

  PGconn* open_conn() {
    PGconn* c = conn_.raw();
    if (c == nullptr || PQstatus(c) != CONNECTION_OK)
      raise(ErrorKind::operational, "The connection to the database was lost");
    return c;
  }

  [[noreturn]] void lost(PGconn* c) {
    const std::string message = PQerrorMessage(c);
    in_tx_ = false;
    conn_.disconnect();
    raise(ErrorKind::operational,
          message.empty() ? "The connection to the database was lost" : message.c_str());
  }

  [[noreturn]] void timed_out(PGconn* c) {
    cancel_in_background(c);
    in_tx_ = false;
    conn_.disconnect();
    const std::string message =
        "The database did not answer within " + std::to_string(timeout_.count()) + " ms; connection closed";
    raise(ErrorKind::operational, message.c_str());
  }

  // Waits until the socket is ready for `events` or the deadline passes.
  short wait(PGconn* c, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) timed_out(c);
      pollfd p{PQsocket(c), events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
      if (n > 0) return p.revents;
      if (n < 0 && errno != EINTR) lost(c);
    }
  }

  void flush(PGconn* c, std::chrono::steady_clock::time_point deadline) {
    for (int pending = 1; pending != 0;) {
      pending = PQflush(c);
      if (pending < 0) lost(c);
      if (pending == 1 && (wait(c, POLLIN | POLLOUT, deadline) & POLLIN) && !PQconsumeInput(c)) lost(c);
    }
  }

  [[noreturn]] void raise_failure(PGconn* c, const PGresult* failed) {
    if (PQstatus(c) != CONNECTION_OK) lost(c);
    const char* sqlstate = PQresultErrorField(failed, PG_DIAG_SQLSTATE);
    const std::string message = PQresultErrorMessage(failed);
    raise(ErrorKind::sql, message.c_str(), sqlstate ? sqlstate : "");
  }

  static bool is_failure(ExecStatusType status) {
    return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR;
  }

  // Sends `count` queries in libpq's pipeline mode, then a sync, and reads
  // them all within the call timeout: each query's last result (null for one
  // skipped), or the first failure raised (the queries after a failure are
  // skipped by the server). With `on_failure`, that runs first, once the
  // pipeline is left.
  template <class Send>
  std::vector<ResultPtr> pipelined(const Send& send, int count,
                                   void (*on_failure)(PqxxConnection&) = nullptr) {
    PGconn* c = open_conn();
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    if (PQenterPipelineMode(c) != 1 || !send(c) || PQpipelineSync(c) != 1) lost(c);
    flush(c, deadline);
    std::vector<ResultPtr> results(static_cast<std::size_t>(count));
    ResultPtr failed;
    // Each query's results end with a null; the sync's result ends it all.
    for (int ends = 0;;) {
      while (PQisBusy(c)) {
        wait(c, POLLIN, deadline);
        if (!PQconsumeInput(c)) lost(c);
      }
      ResultPtr r(PQgetResult(c));
      if (!r) {
        if (++ends > count) lost(c);
        continue;
      }
      const ExecStatusType status = PQresultStatus(r.get());
      if (status == PGRES_PIPELINE_SYNC) break;
      if (is_failure(status)) {
        if (!failed) failed = std::move(r);
      } else if (status != PGRES_PIPELINE_ABORTED && ends < count) {
        results[static_cast<std::size_t>(ends)] = std::move(r);
      }
    }
    if (PQexitPipelineMode(c) != 1) lost(c);
    if (failed) {
      if (PQstatus(c) != CONNECTION_OK) lost(c);
      if (on_failure) {
        const char* state = PQresultErrorField(failed.get(), PG_DIAG_SQLSTATE);
        const std::string sqlstate = state ? state : "";
        const std::string message = PQresultErrorMessage(failed.get());
        on_failure(*this);
        raise(ErrorKind::sql, message.c_str(), sqlstate.c_str());
      }
      raise_failure(c, failed.get());
    }
    if (PQstatus(c) != CONNECTION_OK) lost(c);
    return results;
  }

  // The statement and the end of its transaction in one round trip: BEGIN and
  // the settings when none is open, the statement, `before` and COMMIT.
  template <class Statement, class Plain>
  ResultPtr exec_and_commit(const Statement& statement, const Plain& plain, const std::string& before) {
    const bool begin = !in_tx_;
    in_tx_ = true;
    const int head = begin ? (settings_.empty() ? 1 : 2) : 0;
    const int count = head + 1 + (before.empty() ? 0 : 1) + 1;
    std::vector<ResultPtr> results = pipelined(
        [&](PGconn* c) {
          return (!begin || (plain(c, "BEGIN") && (settings_.empty() || plain(c, settings_)))) &&
                 statement(c) && (before.empty() || plain(c, before)) && plain(c, "COMMIT");
        },
        count,
        // The COMMIT was skipped: the failed transaction is still open.
        [](PqxxConnection& self) {
          PGconn* c = self.conn_.raw();
          if (c != nullptr && PQtransactionStatus(c) == PQTRANS_IDLE)
            self.in_tx_ = false;
          else
            self.abort();
        });
    in_tx_ = false;
    const ResultPtr& done = results[static_cast<std::size_t>(count - 1)];
    // A transaction that had failed answers COMMIT with ROLLBACK.
    if (!done || std::strcmp(PQcmdStatus(done.get()), "ROLLBACK") == 0)
      raise(ErrorKind::sql, "current transaction is aborted, commands ignored until end of transaction block",
            "25P02");
    ResultPtr& r = results[static_cast<std::size_t>(head)];
    if (!r) raise(ErrorKind::other, "The database gave no result");
    return std::move(r);
  }

  // Sends one query, then reads every result it gives within the call
  // timeout; the last result, or the first failure raised.
  template <class Send>
  ResultPtr round_trip(const Send& send) {
    PGconn* c = open_conn();
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    if (!send(c)) lost(c);
    flush(c, deadline);
    ResultPtr last, failed;
    for (;;) {
      while (PQisBusy(c)) {
        wait(c, POLLIN, deadline);
        if (!PQconsumeInput(c)) lost(c);
      }
      ResultPtr r(PQgetResult(c));
      if (!r) break;
      const ExecStatusType status = PQresultStatus(r.get());
      if (is_failure(status)) {
        if (!failed) failed = std::move(r);
      } else {
        last = std::move(r);
      }
    }
    if (failed) raise_failure(c, failed.get());
    if (PQstatus(c) != CONNECTION_OK) lost(c);
    if (!last) raise(ErrorKind::other, "The database gave no result");
    return last;
  }

  ParamsConnection conn_;
  NoticeLog notices_;     // destroyed before the connection
  std::string settings_;  // the SELECT that applies the settings to a transaction
  std::chrono::milliseconds timeout_{std::chrono::seconds(10)};
  bool in_tx_ = false;
};

std::unique_ptr<Connection> connect(const ConnectionParams& params, const LocalSettings& settings) {
  try {
    return std::make_unique<PqxxConnection>(params, settings);
  } catch (...) {
    rethrow_translated(std::current_exception());
  }
}

#ifndef VELDER_DRIVER_VERSION
#error "VELDER_DRIVER_VERSION names the build's version"
#endif

const Driver DRIVER{ABI_VERSION, VELDER_DRIVER_VERSION, &connect};

}  // namespace

}  // namespace velder::datasource::driver

#ifdef _WIN32
#define VELDER_DRIVER_ENTRY
#else
#define VELDER_DRIVER_ENTRY __attribute__((visibility("default")))
#endif

extern "C" VELDER_DRIVER_ENTRY const velder::datasource::driver::Driver* velder_postgres_driver(
    const velder::datasource::driver::Host* host) {
  namespace d = velder::datasource::driver;
  if (host == nullptr || host->abi_version != d::ABI_VERSION || host->raise == nullptr ||
      host->notice == nullptr || host->version == nullptr ||
      std::strcmp(host->version, VELDER_DRIVER_VERSION) != 0)
    return nullptr;
  d::HOST = host;
  return &d::DRIVER;
}
