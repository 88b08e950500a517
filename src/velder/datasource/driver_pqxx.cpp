// The PostgreSQL driver over libpqxx 6. Connections are made by libpq from the
// URL's keyword/value parameters (PQconnectdbParams), never from URL text.
// This file uses nothing of omblen or velder beyond header-only code (see
// driver.hpp): built as the module it links libpqxx and libpq alone.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <pqxx/pqxx>
#include <string_view>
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
    return conn;
  }

 private:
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

class PqxxConnection final : public Connection {
 public:
  explicit PqxxConnection(const ConnectionParams& params) : conn_(params), notices_(conn_) {}

  bool is_open() const noexcept override { return conn_.is_open(); }

  int backend_pid() override {
    try {
      return conn_.backendpid();
    } catch (...) {
      rethrow_translated(std::current_exception());
    }
  }

  void exec_plain(const std::string& sql) override {
    try {
      pqxx::nontransaction tx(conn_);
      tx.exec(sql);
    } catch (...) {
      rethrow_translated(std::current_exception());
    }
  }

  bool in_transaction() const noexcept override { return tx_.has_value(); }

  Result exec(std::string_view sql, const SqlParams& params) override {
    try {
      if (!tx_) tx_.emplace(conn_);
      std::vector<const char*> values;
      values.reserve(params.size());
      for (const SqlValue& p : params) values.push_back(p ? p->c_str() : nullptr);
      const pqxx::result r = tx_->exec_params(std::string(sql), pqxx::prepare::make_dynamic_params(values));

      auto columns = std::make_shared<std::vector<std::string>>();
      const auto ncols = static_cast<pqxx::row::size_type>(r.columns());
      for (pqxx::row::size_type i = 0; i < ncols; ++i) columns->emplace_back(r.column_name(i));
      std::vector<Row> rows;
      rows.reserve(r.size());
      for (const auto& row : r) {
        std::vector<SqlValue> fields;
        fields.reserve(ncols);
        for (const auto& f : row)
          fields.push_back(f.is_null() ? SqlValue() : SqlValue(std::string(f.c_str(), f.size())));
        rows.emplace_back(columns, std::move(fields));
      }
      return Result(std::move(columns), std::move(rows), r.affected_rows());
    } catch (...) {
      rethrow_translated(std::current_exception());
    }
  }

  void commit() override {
    if (!tx_) return;
    try {
      tx_->commit();
      tx_.reset();
    } catch (...) {
      const std::exception_ptr ep = std::current_exception();
      tx_.reset();
      rethrow_translated(ep);
    }
  }

  bool abort() noexcept override {
    if (!tx_) return true;
    bool ok = true;
    try {
      tx_->abort();
    } catch (...) {
      ok = false;
    }
    tx_.reset();
    return ok;
  }

  std::string quote_name(std::string_view identifier) override {
    try {
      return conn_.quote_name(std::string(identifier));
    } catch (...) {
      rethrow_translated(std::current_exception());
    }
  }

 private:
  ParamsConnection conn_;
  NoticeLog notices_;             // destroyed before the connection
  std::optional<pqxx::work> tx_;  // destroyed before both
};

std::unique_ptr<Connection> connect(const ConnectionParams& params) {
  try {
    return std::make_unique<PqxxConnection>(params);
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
