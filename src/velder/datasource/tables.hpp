// Table bindings: what the layer knows of a table (its columns with their
// types, keys and defaults), the statements it makes from that, and the
// administrative operations that create and drop sets of tables.
//
// Every column but a primary key admits null. The declared defaults (default
// now, on update now, a default text) are applied by the library when a row is
// written through Table::insert or Table::update, with "now" given by the
// caller (the current UTC time); the tables themselves declare no database
// defaults. Times are `timestamp without time zone` holding UTC.
//
// Table sets:
//   - the queue set (QueueBase): one table per queue name bound in this
//     process by queue_class; create_queue_tables / drop_queue_tables.
//   - the store set (StoreBase: workflow, jobspec, raw) is bound by the
//     store's own module with these same types and create_tables /
//     drop_tables (workflow before jobspec on create, after it on drop).
//   - delay queue tables, bound by the delay queue; no library operation
//     creates or drops them.
//
// Names are quoted as identifiers in every statement; column types come from
// the code only.
//
// Thread-safety: bindings are immutable once made; queue_class and
// queue_tables may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "omblen/time.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/session.hpp"

namespace velder::datasource {

inline constexpr const char* VARCHAR_64 = "varchar(64)";
inline constexpr const char* VARCHAR_32 = "varchar(32)";
inline constexpr const char* VARCHAR_1024 = "varchar(1024)";
inline constexpr const char* JSONB = "jsonb";
inline constexpr const char* TEXT = "text";
inline constexpr const char* INTEGER = "integer";
inline constexpr const char* TIMESTAMP = "timestamp without time zone";

struct ForeignKey {
  std::string table;
  std::string column;
};

struct Column {
  std::string name;
  std::string sql_type;  // one of the constants above
  bool primary_key = false;
  bool default_now = false;                                // set to now on insert unless given
  bool on_update_now = false;                              // set to now on every update unless given
  std::optional<std::string> default_text = std::nullopt;  // set on insert unless given
  std::optional<ForeignKey> references = std::nullopt;
  bool indexed = false;  // a non-unique index "ix_{table}_{column}"
};

// Column values of one write, by column name.
using ColumnValues = std::vector<std::pair<std::string, SqlValue>>;

class Table {
 public:
  // omblen::ValueError for a binding without a primary key column or with a
  // column named twice.
  Table(std::string name, std::vector<Column> columns);

  const std::string& name() const noexcept { return name_; }
  const std::vector<Column>& columns() const noexcept { return columns_; }
  // nullptr when the table has no such column.
  const Column* column(std::string_view name) const noexcept;
  const Column& primary_key() const noexcept { return columns_[pk_]; }

  // CREATE TABLE (and its indexes) in `schema`, every name quoted.
  std::vector<std::string> create_statements(Session& session, const std::string& schema) const;

  // INSERT of one row: the given values plus the declared defaults of the
  // columns not given. `returning` lists columns to return (names of this
  // table). omblen::LookupError naming the column and the table for an
  // unknown column name.
  Result insert(Session& session, const ColumnValues& values, omblen::DateTime now,
                const std::vector<std::string>& returning = {}) const;

  // UPDATE of the row whose primary key is `key`: the given values, and now
  // for the on-update columns not given. Returns the result (affected_rows()
  // is 0 when no row has the key). LookupError as for insert.
  Result update(Session& session, const SqlValue& key, const ColumnValues& values,
                omblen::DateTime now) const;

  // One statement that inserts the row as insert() does or, when a row with
  // its primary key exists (also one that a concurrent transaction has just
  // committed), updates that row as update() does. `values` must hold the
  // primary key. LookupError as for insert.
  Result upsert(Session& session, const ColumnValues& values, omblen::DateTime now) const;

 private:
  std::string name_;
  std::vector<Column> columns_;
  std::size_t pk_ = 0;
};

// The schema that unqualified names resolve to (current_schema()).
// omblen::ValueError when the search path names no existing schema.
std::string current_schema(Session& session);

// Whether `schema` holds a table named `table`, from the catalogue.
bool table_exists(Session& session, const std::string& schema, const std::string& table);

// Creates, in one transaction on `engine` and in order, the tables that the
// catalogue does not show yet in the current schema; existing ones are left
// as they are, but get the indexes they lack (made by an older version).
// Returns the names of the tables created.
std::vector<std::string> create_tables(Engine& engine, const std::vector<const Table*>& tables);

// Drops, in one transaction and in order, those of the tables that exist;
// missing ones are skipped. Returns the names of the tables dropped.
std::vector<std::string> drop_tables(Engine& engine, const std::vector<const Table*>& tables);

// --- The queue set ---

inline constexpr const char* READY = "READY";
inline constexpr const char* PROCESSING = "PROCESSING";

// The process's binding of the queue table `table_name` (columns guid
// varchar(64) primary key, item jsonb, status varchar(64) default "READY",
// created timestamp default now, modified timestamp default now and on update
// now), made on first use and kept in TABLE_NAME_TO_CLASS; later calls with the
// same name return the same binding. Binding does not create the table.
// The take reads the available rows oldest `modified` first: its index
// ("ix_{table}_modified") spares it a scan and sort of the whole table.
const Table& queue_class(const std::string& table_name);

// Every queue binding made so far in this process, in the order made.
std::vector<const Table*> queue_tables();

// create_tables / drop_tables over queue_tables() on the engine of `db_url`
// (absent: the default URL). A process that has bound no queue creates and
// drops nothing.
std::vector<std::string> create_queue_tables(const std::optional<std::string>& db_url = std::nullopt);
std::vector<std::string> drop_queue_tables(const std::optional<std::string>& db_url = std::nullopt);

}  // namespace velder::datasource
