/*
 * Turns lists of columns into SQL and runs it on a Session: names are quoted into the text, while
 * row values travel as numbered parameters. The row writes of Table run on the caller's session
 * and do not commit, so the caller decides when they take effect; create_tables and drop_tables
 * open a session of their own and commit once, after the last table. Queue bindings sit in one
 * process-wide registry behind a mutex. A queue has to be bound through queue_class before the
 * create and drop calls for queues can see it.
 */
#include "velder/datasource/tables.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <set>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/mutex.hpp"
#include "velder/datasource/semantics.hpp"

namespace velder::datasource {

namespace {

omblen::log::Logger& logger() {
  static omblen::log::Logger& l = omblen::log::get_logger("velder.datasource.tables");
  return l;
}

// An empty list gives an empty string; "a" and "b" with ", " give "a, b".
std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

// The checks read name_ and columns_, since the parameters have already been moved from. A throw
// here means that no Table exists with an unset key index.
Table::Table(std::string name, std::vector<Column> columns)
    : name_(std::move(name)), columns_(std::move(columns)) {
  std::set<std::string> seen;
  // Optional, because index 0 is a valid key position and could not also stand for "none found
  // yet".
  std::optional<std::size_t> pk;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (!seen.insert(columns_[i].name).second)
      throw omblen::ValueError(fmt::format("Column {} is named twice in table {}", columns_[i].name, name_));
    if (columns_[i].primary_key) {
      if (pk) throw omblen::ValueError(fmt::format("Table {} has more than one primary key column", name_));
      pk = i;
    }
  }
  if (!pk) throw omblen::ValueError(fmt::format("Table {} has no primary key column", name_));
  pk_ = *pk;
}

// The comparison is exact, case included, as for quoted identifiers. The pointer leads into
// columns_, so it must not outlive the table.
const Column* Table::column(std::string_view name) const noexcept {
  for (const Column& c : columns_)
    if (c.name == name) return &c;
  return nullptr;
}

// Executes nothing: the session serves for quoting alone. The table's statement comes first in the
// result because the index statements need the table to exist, so callers must run them in order.
std::vector<std::string> Table::create_statements(Session& session, const std::string& schema) const {
  const std::string qschema = session.quote_name(schema);
  const std::string qtable = qschema + "." + session.quote_name(name_);
  std::vector<std::string> parts;
  std::vector<std::string> indexes;
  for (const Column& c : columns_) {
    const std::string qcol = session.quote_name(c.name);
    parts.push_back(qcol + " " + c.sql_type + (c.primary_key ? " PRIMARY KEY" : ""));
    // Table "jobs" with an indexed column "modified" gives "ix_jobs_modified". create_tables
    // builds the same name to look for missing indexes, so the two places must change together.
    if (c.indexed)
      indexes.push_back(fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} ({})",
                                    session.quote_name("ix_" + name_ + "_" + c.name), qtable, qcol));
  }
  // Foreign keys follow the columns as table constraints. They point into the same schema, and
  // PostgreSQL refuses them unless the referenced table exists, so that table must be created
  // earlier.
  for (const Column& c : columns_)
    if (c.references)
      parts.push_back(fmt::format("FOREIGN KEY ({}) REFERENCES {}.{} ({})", session.quote_name(c.name),
                                  qschema, session.quote_name(c.references->table),
                                  session.quote_name(c.references->column)));
  std::vector<std::string> out{fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", qtable, join(parts, ", "))};
  out.insert(out.end(), indexes.begin(), indexes.end());
  return out;
}

// Unknown names are refused before anything is sent. The table name is left unqualified, so the
// search path picks the schema.
Result Table::insert(Session& session, const ColumnValues& values, omblen::DateTime now,
                     const std::vector<std::string>& returning) const {
  ColumnValues all;
  for (const auto& [name, value] : values) {
    if (!column(name)) throw omblen::LookupError(fmt::format("No column {} in table {}", name, name_));
    all.emplace_back(name, value);
  }
  // Looks at names alone: a column that the caller lists keeps the caller's value, whatever it is,
  // and gets no default.
  const auto given = [&](const std::string& name) {
    for (const auto& v : values)
      if (v.first == name) return true;
    return false;
  };
  for (const Column& c : columns_) {
    if (given(c.name)) continue;
    // When a column declares both defaults, the time wins over the text.
    if (c.default_now)
      all.emplace_back(c.name, format_timestamp(now));
    else if (c.default_text)
      all.emplace_back(c.name, *c.default_text);
  }
  std::vector<std::string> names, placeholders, back;
  SqlParams params;
  for (const auto& [name, value] : all) {
    names.push_back(session.quote_name(name));
    // The value is pushed before its placeholder is made, so that size() is already its 1-based
    // number: the first value gets $1.
    params.push_back(value);
    placeholders.push_back("$" + std::to_string(params.size()));
  }
  for (const std::string& r : returning) {
    if (!column(r)) throw omblen::LookupError(fmt::format("No column {} in table {}", r, name_));
    back.push_back(session.quote_name(r));
  }
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", session.quote_name(name_),
                                join(names, ", "), join(placeholders, ", "));
  if (!back.empty()) sql += " RETURNING " + join(back, ", ");
  return session.exec(sql, params);
}

// Binds each value once and lets the update branch read it back through EXCLUDED, the row that the
// insert proposed. On a queue table, values for guid and item insert five columns, but on a
// conflict set just item and modified: the existing row keeps its status and created, because
// plain insert defaults are not added to `sets`.
Result Table::upsert(Session& session, const ColumnValues& values, omblen::DateTime now) const {
  const std::string& key = primary_key().name;
  std::vector<std::string> names, placeholders, sets;
  SqlParams params;
  const auto add = [&](const std::string& name, const SqlValue& value) {
    names.push_back(session.quote_name(name));
    params.push_back(value);
    placeholders.push_back("$" + std::to_string(params.size()));
  };
  const auto given = [&](const std::string& name) {
    for (const auto& v : values)
      if (v.first == name) return true;
    return false;
  };
  bool has_key = false;
  for (const auto& [name, value] : values) {
    if (!column(name)) throw omblen::LookupError(fmt::format("No column {} in table {}", name, name_));
    add(name, value);
    has_key = has_key || name == key;
    // The key is left out of the update list, as the conflicting row already has that value.
    if (name != key) sets.push_back(fmt::format("{0} = EXCLUDED.{0}", session.quote_name(name)));
  }
  if (!has_key) throw omblen::ValueError(fmt::format("An upsert into {} needs its key {}", name_, key));
  for (const Column& c : columns_) {
    if (given(c.name)) continue;
    if (c.default_now)
      add(c.name, format_timestamp(now));
    else if (c.default_text)
      add(c.name, *c.default_text);
    // The insert's now is the update's now.
    if (c.on_update_now) sets.push_back(fmt::format("{0} = EXCLUDED.{0}", session.quote_name(c.name)));
  }
  std::string sql =
      fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT ({}) DO ", session.quote_name(name_),
                  join(names, ", "), join(placeholders, ", "), session.quote_name(key));
  // With the key alone given and no on-update column there is nothing to set, and an empty SET
  // list is not valid SQL; the existing row then stays as it is.
  sql += sets.empty() ? "NOTHING" : "UPDATE SET " + join(sets, ", ");
  return session.exec(sql, params);
}

Result Table::update(Session& session, const SqlValue& key, const ColumnValues& values,
                     omblen::DateTime now) const {
  ColumnValues all;
  for (const auto& [name, value] : values) {
    if (!column(name)) throw omblen::LookupError(fmt::format("No column {} in table {}", name, name_));
    all.emplace_back(name, value);
  }
  // Insert defaults play no part here; of the columns not given, those marked on_update_now are
  // the ones added.
  for (const Column& c : columns_) {
    if (!c.on_update_now) continue;
    bool given = false;
    for (const auto& v : values) given = given || v.first == c.name;
    if (!given) all.emplace_back(c.name, format_timestamp(now));
  }
  // An empty SET list is not valid SQL, so no statement is sent; this result does not tell whether
  // the key exists.
  if (all.empty()) return Result();
  std::vector<std::string> sets;
  SqlParams params;
  for (const auto& [name, value] : all) {
    params.push_back(value);
    sets.push_back(session.quote_name(name) + " = $" + std::to_string(params.size()));
  }
  // The key goes last, so params.size() is its number: with two columns set as $1 and $2, the
  // WHERE clause uses $3.
  params.push_back(key);
  const std::string sql =
      fmt::format("UPDATE {} SET {} WHERE {} = ${}", session.quote_name(name_), join(sets, ", "),
                  session.quote_name(primary_key().name), params.size());
  return session.exec(sql, params);
}

std::string current_schema(Session& session) {
  const Result r = session.exec("SELECT current_schema() AS schema");
  // PostgreSQL returns one row holding null when no schema on the search path exists, hence the
  // null test besides the one for an empty result.
  if (r.empty() || r[0].is_null("schema"))
    throw omblen::ValueError("The search path names no existing schema");
  return r[0].text("schema");
}

// The names are compared as plain values, so they are passed unquoted and must match in case.
// pg_tables does not list views, so a view of this name does not count.
bool table_exists(Session& session, const std::string& schema, const std::string& table) {
  return !session
              .exec_params("SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = $1 AND tablename = $2",
                           schema, table)
              .empty();
}

std::vector<std::string> create_tables(Engine& engine, const std::vector<const Table*>& tables) {
  std::vector<std::string> created;
  // Returns before a session is opened, so an empty list needs no database.
  if (tables.empty()) return created;
  Session session = engine.session();
  const std::string schema = current_schema(session);
  std::vector<std::string> indexed;
  for (const Table* t : tables) {
    if (table_exists(session, schema, t->name())) {
      for (const Column& c : t->columns()) {
        if (!c.indexed) continue;
        // An index is recognised by this name alone, the one that create_statements gives it.
        const std::string index = "ix_" + t->name() + "_" + c.name;
        if (!session
                 .exec_params("SELECT 1 FROM pg_catalog.pg_indexes WHERE schemaname = $1 AND indexname = $2",
                              schema, index)
                 .empty())
          continue;
        session.exec(fmt::format("CREATE INDEX {} ON {}.{} ({})", session.quote_name(index),
                                 session.quote_name(schema), session.quote_name(t->name()),
                                 session.quote_name(c.name)));
        indexed.push_back(index);
      }
      continue;
    }
    for (const std::string& sql : t->create_statements(session, schema)) session.exec(sql);
    created.push_back(t->name());
  }
  // Logging waits for the commit, so that the messages tell of lasting changes; an exception in
  // the loop reaches neither.
  session.commit();
  for (const auto& name : indexed) logger().info("Created index {}.{}", schema, name);
  for (const auto& name : created) logger().info("Created table {}.{}", schema, name);
  return created;
}

// There is no CASCADE, and PostgreSQL refuses to drop a table that a foreign key still points to,
// so referencing tables must come first in the list.
std::vector<std::string> drop_tables(Engine& engine, const std::vector<const Table*>& tables) {
  std::vector<std::string> dropped;
  if (tables.empty()) return dropped;
  Session session = engine.session();
  const std::string schema = current_schema(session);
  for (const Table* t : tables) {
    if (!table_exists(session, schema, t->name())) continue;
    session.exec(
        fmt::format("DROP TABLE IF EXISTS {}.{}", session.quote_name(schema), session.quote_name(t->name())));
    dropped.push_back(t->name());
  }
  session.commit();
  for (const auto& name : dropped) logger().info("Dropped table {}.{}", schema, name);
  return dropped;
}

namespace {

// The map owns the tables and `order` borrows them. Each table has its own heap allocation and no
// entry is removed, so pointers and references handed out stay valid while the registry lives.
struct QueueBase {
  omblen::Mutex mutex;
  std::map<std::string, std::unique_ptr<Table>, std::less<>> TABLE_NAME_TO_CLASS GUARDED_BY(mutex);
  std::vector<const Table*> order GUARDED_BY(mutex);
};

QueueBase& queue_base() {
  static QueueBase base;
  return base;
}

}  // namespace

// One lock covers both the lookup and the insertion, so two threads asking for a new name cannot
// both make a binding. The returned reference may be used after the lock is released, since a
// binding does not change.
const Table& queue_class(const std::string& table_name) {
  QueueBase& base = queue_base();
  omblen::MutexLock lock(base.mutex);
  auto it = base.TABLE_NAME_TO_CLASS.find(table_name);
  if (it == base.TABLE_NAME_TO_CLASS.end()) {
    auto table = std::make_unique<Table>(
        table_name, std::vector<Column>{
                        {.name = "guid", .sql_type = VARCHAR_64, .primary_key = true},
                        {.name = "item", .sql_type = JSONB},
                        {.name = "status", .sql_type = VARCHAR_64, .default_text = READY},
                        {.name = "created", .sql_type = TIMESTAMP, .default_now = true},
                        {.name = "modified",
                         .sql_type = TIMESTAMP,
                         .default_now = true,
                         .on_update_now = true,
                         .indexed = true},
                    });
    // The raw pointer is taken before the move on the next line empties `table`.
    base.order.push_back(table.get());
    it = base.TABLE_NAME_TO_CLASS.emplace(table_name, std::move(table)).first;
  }
  return *it->second;
}

// Returns a copy made under the lock, so the caller can walk it while other threads bind more
// queues.
std::vector<const Table*> queue_tables() {
  QueueBase& base = queue_base();
  omblen::MutexLock lock(base.mutex);
  return base.order;
}

// queue_tables() has returned, and released the registry lock, before create_tables starts on the
// database, so slow statements do not block queue_class.
std::vector<std::string> create_queue_tables(const std::optional<std::string>& db_url) {
  return default_engine(db_url, [](Engine& engine) { return create_tables(engine, queue_tables()); });
}

// Tables go in the order they were bound, which is fine for drops because queue tables declare no
// foreign keys.
std::vector<std::string> drop_queue_tables(const std::optional<std::string>& db_url) {
  return default_engine(db_url, [](Engine& engine) { return drop_tables(engine, queue_tables()); });
}

}  // namespace velder::datasource
