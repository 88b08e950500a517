// A session: one unit of work on one pooled connection with one open
// transaction, and the values that go in and out of it.
//
// SQL text is written by the code only. Values always travel as bound
// parameters ($1, $2, ...), and names that come from outside (table names) go
// through quote_name; nothing from outside is ever spliced into SQL.
//
// Values are text in PostgreSQL's input and output forms: a parameter is a
// SqlValue (std::nullopt is NULL), a result field likewise. sql_value() makes
// them from C++ values; Row's accessors read them back.
//
// Thread-safety: a Session belongs to the thread that uses it; it is movable,
// not copyable, and never shared or kept beyond one operation. Row and Result
// are plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "omblen/json.hpp"
#include "omblen/time.hpp"

namespace velder::datasource {

class Engine;

using SqlValue = std::optional<std::string>;
using SqlParams = std::vector<SqlValue>;

// "YYYY-MM-DD HH:MM:SS.ffffff": a `timestamp without time zone` holding UTC.
std::string format_timestamp(omblen::DateTime t);
// PostgreSQL's ISO output of a timestamp ("2024-01-02 03:04:05" with an
// optional fraction of up to six digits). omblen::ValueError otherwise.
omblen::DateTime parse_timestamp(std::string_view text);

inline SqlValue sql_value(const SqlValue& v) { return v; }
inline SqlValue sql_value(std::nullopt_t) { return std::nullopt; }
inline SqlValue sql_value(const std::string& v) { return v; }
inline SqlValue sql_value(std::string_view v) { return std::string(v); }
inline SqlValue sql_value(const char* v) { return std::string(v); }
inline SqlValue sql_value(bool v) { return v ? "true" : "false"; }
// Shortest text that reads back as the same double ("nan", "inf" too).
SqlValue sql_value(double v);
inline SqlValue sql_value(omblen::DateTime v) { return format_timestamp(v); }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) SqlValue sql_value(T v) {
  return std::to_string(v);
}
template <class T>
SqlValue sql_value(const std::optional<T>& v) {
  return v ? sql_value(*v) : SqlValue();
}
// A JSON value as jsonb input text.
inline SqlValue json_value(const omblen::Json& v) { return omblen::dumps(v, {.ensure_ascii = false}); }

// One result row. Fields are looked up by position or by column name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<SqlValue> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const noexcept { return values_.size(); }
  const SqlValue& operator[](std::size_t index) const { return values_.at(index); }
  // omblen::LookupError naming an unknown column.
  const SqlValue& operator[](std::string_view column) const;

  bool is_null(std::string_view column) const { return !(*this)[column]; }
  // The text of a field; omblen::ValueError naming the column when null.
  const std::string& text(std::string_view column) const;
  // jsonb or json text parsed; null gives JSON null.
  omblen::Json json(std::string_view column) const;
  // A timestamp field; nullopt when null.
  std::optional<omblen::DateTime> timestamp(std::string_view column) const;
  // A whole-number field; omblen::ValueError when null or not a number.
  std::int64_t integer(std::string_view column) const;

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<SqlValue> values_;
};

class Result {
 public:
  Result() : columns_(std::make_shared<std::vector<std::string>>()) {}
  Result(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Row> rows, std::size_t affected)
      : columns_(std::move(columns)), rows_(std::move(rows)), affected_(affected) {}

  const std::vector<std::string>& columns() const noexcept { return *columns_; }
  std::size_t size() const noexcept { return rows_.size(); }
  bool empty() const noexcept { return rows_.empty(); }
  const Row& operator[](std::size_t i) const { return rows_.at(i); }
  std::vector<Row>::const_iterator begin() const noexcept { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const noexcept { return rows_.end(); }
  // Rows that an INSERT, UPDATE or DELETE touched.
  std::size_t affected_rows() const noexcept { return affected_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Row> rows_;
  std::size_t affected_ = 0;
};

// Made by Engine::session() (get_session_for_engine, get_session_for_settings).
// The connection is taken from the engine's pool at the first statement and
// the transaction begins with it; commit() ends the transaction, and the next
// statement begins another on the same connection.
//
// Errors of exec, commit and quote_name are DatabaseError kinds
// (database_errors.hpp): taking a connection that cannot be made is an
// OperationalError, a parameter holding a NUL character a DataError (the
// database cannot hold it). After any error the transaction is failed: roll
// back before anything else. close() (and the destructor) never throw.
class Session {
 public:
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one statement inside the session's transaction.
  Result exec(std::string_view sql, const SqlParams& params = {});
  template <class... Args>
  Result exec_params(std::string_view sql, const Args&... args) {
    return exec(sql, SqlParams{sql_value(args)...});
  }

  // `identifier` as a quoted SQL identifier ("jobs_queue"), whatever it holds.
  std::string quote_name(std::string_view identifier);

  // Makes the next statement (exec, or a Table write through this session)
  // the last of its transaction: it is committed, with a NOTIFY on
  // `notify_channel` when that is not empty, in the statement's own round
  // trip, as commit() (commit_and_notify) right after it would. When the
  // statement fails nothing is committed, as with commit() after it. For a
  // statement whose result decides nothing about the commit.
  void commit_with_next_statement(std::string_view notify_channel = {});
  // Commits the open transaction, if any.
  void commit();
  // Commits the open transaction, if any, with a notification on `channel`
  // (NOTIFY, which listeners receive once the commit is done), in the
  // commit's round trip.
  void commit_and_notify(std::string_view channel);
  // Rolls back the open transaction, if any. Never throws: a connection that
  // cannot roll back is discarded.
  void rollback() noexcept;
  // Closes the connection for good instead of returning it to the pool (after
  // an operational error the connection is not to be trusted).
  void invalidate() noexcept;
  // Rolls back what was not committed and returns the connection to the pool
  // (or discards it after invalidate()). Afterwards the session takes a new
  // connection if it is used again.
  void close() noexcept;

  // The server process of the session's connection (taken if need be).
  int backend_pid();

  Engine& engine() const noexcept { return *engine_; }

 private:
  friend class Engine;
  explicit Session(Engine& engine);

  struct Impl;
  Engine* engine_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velder::datasource
