/*
 * Keeps workflows, jobspecs, raw text items and idempotency keys in PostgreSQL tables and turns
 * their rows into JSON records and back. The static table definitions come first, then helpers
 * that map record fields to column parameters, then the DatabaseStore methods, which run their SQL
 * in a closure given to standard_session_semantics. A method that changes rows must call
 * s.commit() itself; those that change a row on the strength of its present content first read it
 * FOR UPDATE, so that the check and the write see the same row. Some calls depend on earlier ones:
 * renewing or removing a lease needs the guid that do_lease_jobspec returned, and bind_key
 * completes a key that set_raw_data_for_key left pending.
 */
#include "velder/datasource/store/database_store.hpp"

#include <fmt/format.h>

#include <exception>
#include <new>
#include <regex>
#include <string_view>
#include <utility>

#include "omblen/errors.hpp"
#include "omblen/uuid.hpp"
#include "omblen/validator/validator.hpp"
#include "omblen/validator/value.hpp"
#include "velder/datasource/database_errors.hpp"
#include "velder/datasource/database_url.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/semantics.hpp"
#include "velder/errors.hpp"
#include "velder/status.hpp"
#include "velder/utils/lists.hpp"
#include "velder/utils/schemas.hpp"

namespace velder::datasource::store {

// --- The store table set ------------------------------------------------------

const Table& workflow_table() {
  // Built on the first call and kept until the program ends, so references to the table and
  // pointers to its columns, such as those do_get_workflows collects for sorting, stay valid.
  static const Table t(
      "workflow", {
                      {.name = "guid", .sql_type = VARCHAR_64, .primary_key = true},
                      {.name = "meta", .sql_type = JSONB},
                      {.name = "unmanaged_inputs", .sql_type = JSONB},
                      {.name = "version", .sql_type = VARCHAR_32},
                      {.name = "created", .sql_type = TIMESTAMP, .default_now = true},
                      {.name = "modified", .sql_type = TIMESTAMP, .default_now = true, .on_update_now = true},
                      {.name = "status", .sql_type = VARCHAR_64},
                  });
  return t;
}

// One row per jobspec. status is not a single value but the whole history as a JSON array, and
// status_change_times holds the matching times, so entry i of one belongs to entry i of the other.
// lease_guid and lease_expiry_time are set and cleared as a pair; a null lease_guid means that
// nobody holds the jobspec.
const Table& jobspec_table() {
  static const Table t(
      "jobspec",
      {
          {.name = "guid", .sql_type = VARCHAR_64, .primary_key = true},
          {.name = "inputs", .sql_type = JSONB},
          {.name = "outputs", .sql_type = JSONB},
          {.name = "command", .sql_type = VARCHAR_1024},
          {.name = "queues", .sql_type = JSONB},
          {.name = "status", .sql_type = JSONB},
          {.name = "status_change_times", .sql_type = JSONB},
          {.name = "reason", .sql_type = TEXT},
          {.name = "meta", .sql_type = JSONB},
          {.name = "lease_timeout", .sql_type = INTEGER},
          {.name = "workflow_guid", .sql_type = VARCHAR_64, .references = ForeignKey{"workflow", "guid"}},
          {.name = "lease_guid", .sql_type = VARCHAR_64, .indexed = true},
          {.name = "lease_expiry_time", .sql_type = TIMESTAMP},
          {.name = "version", .sql_type = VARCHAR_32},
          {.name = "created", .sql_type = TIMESTAMP, .default_now = true},
          {.name = "modified", .sql_type = TIMESTAMP, .default_now = true, .on_update_now = true},
      });
  return t;
}

// Free text under a guid. The data column is plain text and not jsonb, so what is stored need not
// be JSON and comes back exactly as written.
const Table& raw_table() {
  static const Table t(
      "raw", {
                 {.name = "guid", .sql_type = VARCHAR_64, .primary_key = true},
                 {.name = "data", .sql_type = TEXT},
                 {.name = "created", .sql_type = TIMESTAMP, .default_now = true},
                 {.name = "modified", .sql_type = TIMESTAMP, .default_now = true, .on_update_now = true},
             });
  return t;
}

// One row per client key, naming the raw item (guid) made for it and a digest of the request. The
// primary key on "key" is what the ON CONFLICT clause in set_raw_data_for_key relies on to let
// only one request hold a key.
const Table& idempotency_key_table() {
  static const Table t("idempotency_key",
                       {
                           {.name = "key", .sql_type = "varchar(255)", .primary_key = true},
                           {.name = "guid", .sql_type = VARCHAR_64},
                           {.name = "digest", .sql_type = VARCHAR_64},
                           {.name = "created", .sql_type = TIMESTAMP, .default_now = true},
                           {.name = "state", .sql_type = VARCHAR_32, .default_text = "pending"},
                       });
  return t;
}

std::vector<const Table*> store_tables() { return {&workflow_table(), &jobspec_table(), &raw_table()}; }

std::vector<std::string> create_store_tables(const std::optional<std::string>& db_url) {
  return default_engine(db_url, [](Engine& engine) { return create_tables(engine, store_tables()); });
}

std::vector<std::string> drop_store_tables(const std::optional<std::string>& db_url) {
  return default_engine(db_url, [](Engine& engine) {
    // jobspec goes ahead of workflow because its workflow_guid references workflow.guid, and
    // PostgreSQL refuses a plain drop of a table that a foreign key still points to.
    return drop_tables(engine, {&jobspec_table(), &workflow_table(), &raw_table()});
  });
}

// Builds the update that adds one status to a jobspec's history without writing it. With status
// ["a"] and times [t1], status "b" at t2 gives ["a", "b"] and [t1, t2]. The row must have been
// selected with both array columns, and should be locked, because the arrays are written back
// whole and an entry added in between would be lost. reason is replaced, so only the latest one is
// kept.
ColumnValues jobspec_set_status(const Row& row, std::string_view status, const std::string& reason,
                                omblen::DateTime now) {
  const auto array_of = [&row](const char* column) {
    omblen::Json v = row.json(column);
    // A null column counts as an empty history, so the first status gives an array of one entry.
    return v.is_null() ? omblen::Json::array() : v;
  };
  const omblen::Json statuses = utils::copy_append(array_of("status"), std::string(status));
  const omblen::Json times = utils::copy_append(array_of("status_change_times"), omblen::canonical_text(now));
  return {{"status", json_value(statuses)}, {"status_change_times", json_value(times)}, {"reason", reason}};
}

// --- The store ------------------------------------------------------------------

namespace {

namespace ov = omblen::validator;

// The SQLSTATE of text the database cannot hold (invalid UTF-8, NUL).
constexpr std::string_view CHARACTER_NOT_IN_REPERTOIRE = "22021";

// The rows a select by raw guid finds. A guid that the database cannot take as
// text (bytes invalid in its encoding, or a NUL) can be no row's key, so it
// finds none instead of failing the operation as data the store cannot hold.
Result select_by_raw_guid(Session& s, const char* sql, const std::string& guid) {
  try {
    return s.exec_params(sql, guid);
  } catch (const DataError& e) {
    if (e.sqlstate() != CHARACTER_NOT_IN_REPERTOIRE) throw;
    return Result();
  }
}

// An update of the raw row of a guid; false when no row has it, also when the
// database cannot hold the guid as text at all.
bool update_by_raw_guid(Session& s, const std::string& guid, const std::string& data, omblen::DateTime now) {
  try {
    // Affected rows tell whether the guid exists, which saves a select beforehand and leaves no
    // gap between looking and writing.
    return raw_table().update(s, guid, {{"data", data}}, now).affected_rows() != 0;
  } catch (const DataError& e) {
    if (e.sqlstate() != CHARACTER_NOT_IN_REPERTOIRE) throw;
    return false;
  }
}

// The text form of data inside messages.
std::string text_of(const omblen::Json& data) { return ov::Value(data).str(); }

// The workflow columns, in table order, that sort fields may name.
std::string column_names(const Table& table) {
  std::string out;
  for (const Column& c : table.columns()) out += (out.empty() ? "" : ", ") + c.name;
  return out;
}

// The column of a record key: "metadata" is kept in meta.
std::string column_of(const std::string& key) { return key == "metadata" ? "meta" : key; }

// A missing time becomes JSON null, so the field is still present in the record.
omblen::Json timestamp_json(const std::optional<omblen::DateTime>& t) {
  return t ? omblen::Json(omblen::canonical_text(*t)) : omblen::Json();
}

// SQL NULL and empty text stay apart: the first gives JSON null, the second "".
omblen::Json text_json(const Row& row, std::string_view column) {
  const SqlValue& v = row[column];
  return v ? omblen::Json(*v) : omblen::Json();
}

// Needs a row selected with WORKFLOW_COLUMNS. The meta column appears under the key "metadata";
// column_of reverses that on the way back. Times become canonical text, which is also the form
// changed_fields compares with the caller's data.
omblen::Json workflow_record(const Row& row) {
  return omblen::Json{{"guid", text_json(row, "guid")},
                      {"metadata", row.json("meta")},
                      {"unmanaged_inputs", row.json("unmanaged_inputs")},
                      {"version", text_json(row, "version")},
                      {"created", timestamp_json(row.timestamp("created"))},
                      {"modified", timestamp_json(row.timestamp("modified"))},
                      {"status", text_json(row, "status")}};
}

// Needs a row selected with JOBSPEC_COLUMNS. Unlike a workflow record it carries no created or
// modified time, as that list does not select them. A caller that sends either field to
// do_update_jobspec will see it counted as a change, since there is nothing to compare it with.
omblen::Json jobspec_record(const Row& row) {
  return omblen::Json{
      {"inputs", row.json("inputs")},
      {"outputs", row.json("outputs")},
      {"command", text_json(row, "command")},
      {"queues", row.json("queues")},
      {"status", row.json("status")},
      {"reason", text_json(row, "reason")},
      {"metadata", row.json("meta")},
      {"lease_timeout",
       row.is_null("lease_timeout") ? omblen::Json() : omblen::Json(row.integer("lease_timeout"))},
      {"workflow_guid", text_json(row, "workflow_guid")},
      {"lease_guid", text_json(row, "lease_guid")},
      {"lease_expiry_time", timestamp_json(row.timestamp("lease_expiry_time"))},
      {"status_change_times", row.json("status_change_times")},
      {"guid", text_json(row, "guid")},
      {"version", text_json(row, "version")}};
}

// A record's time value as a parameter: canonical text becomes the timestamp
// it names; other text goes to the database as it is, which refuses it
// (UnsupportedData) unless it reads it as a time.
SqlValue time_param(const omblen::Json& value) {
  if (value.is_null()) return std::nullopt;
  // The value must be a JSON string here; the JSON library throws a type error for a number or an
  // object.
  const std::string text = value.get<std::string>();
  if (omblen::has_canonical_shape(text)) return format_timestamp(omblen::parse_canonical(text));
  return text;
}

// A record value as the parameter of its column.
SqlValue param_for(const Table& table, const std::string& column, const omblen::Json& value) {
  const Column* c = table.column(column);
  // Tested before the jsonb case, so a JSON null is stored as SQL NULL and not as the jsonb value
  // null. Queries and is_null then see one kind of absence.
  if (value.is_null()) return std::nullopt;
  // Wrapping one side in a string_view makes this compare the characters; two plain C strings
  // would compare by address.
  if (c->sql_type == std::string_view(JSONB)) return json_value(value);
  if (c->sql_type == std::string_view(TIMESTAMP)) return time_param(value);
  if (value.is_string()) return value.get<std::string>();
  return omblen::compact_json_str(value);  // a whole number for an integer column
}

// Whether a record value equals what the row holds (given as the row's own
// record value). JSON compares regardless of member order, as jsonb keeps it.
bool same_value(const omblen::Json& row_value, const omblen::Json& data_value) {
  // The plain nlohmann::json type keeps object members sorted by key, so {"b": 1, "a": 2} equals
  // {"a": 2, "b": 1} after the conversion. The order of array elements still counts, and 1 equals
  // 1.0.
  return nlohmann::json(row_value) == nlohmann::json(data_value);
}

// The fields of `data` whose values differ from `current` (the row as a
// record), skipping `ignored` keys.
omblen::Json changed_fields(const omblen::Json& current, const omblen::Json& data,
                            std::initializer_list<std::string_view> ignored = {}) {
  omblen::Json changes = omblen::Json::object();
  for (const auto& [key, value] : data.items()) {
    bool skip = false;
    for (std::string_view i : ignored) skip = skip || key == i;
    if (skip) continue;
    const auto it = current.find(key);
    if (it == current.end() || !same_value(*it, value)) changes[key] = value;
  }
  return changes;
}

// The reverse of the record functions: takes fields under their record names and gives column and
// parameter pairs for Table::insert or Table::update. An empty object gives no pairs, which is why
// the update methods return before they get here.
ColumnValues column_values(const Table& table, const omblen::Json& fields) {
  ColumnValues out;
  for (const auto& [key, value] : fields.items()) {
    const std::string column = column_of(key);
    out.emplace_back(column, param_for(table, column, value));
  }
  return out;
}

// "%Y-%m-%dT%H:%M:%S" exactly, naming a valid moment; ValueError otherwise.
omblen::DateTime parse_filter_time(const std::string& text) {
  // Fixing the number of digits first means that std::stoi below can neither fail nor overflow,
  // and that a fraction, a zone or a trailing character is refused.
  static const std::regex shape(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})$)");
  std::smatch m;
  const auto fail = [&text] {
    return omblen::ValueError(fmt::format("time data '{}' does not match format '%Y-%m-%dT%H:%M:%S'", text));
  };
  if (!std::regex_match(text, m, shape)) throw fail();
  try {
    return omblen::make_datetime(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]),
                                 std::stoi(m[5]), std::stoi(m[6]));
  } catch (const omblen::ValueError&) {
    throw fail();
  }
}

// These lists must name every column that workflow_record and jobspec_record read; a field added
// to a record needs its column added here as well.
const char* const WORKFLOW_COLUMNS = "guid, meta, unmanaged_inputs, version, created, modified, status";
const char* const JOBSPEC_COLUMNS =
    "guid, inputs, outputs, command, queues, status, status_change_times, reason, meta, lease_timeout, "
    "workflow_guid, lease_guid, lease_expiry_time, version";

// The jobspec row with its lease, locked without waiting. Any database error
// while locking (another transaction holding the row above all) is the
// caller's "already in lease process" ValueError.
template <class Busy>
std::optional<Row> lock_for_lease(Session& s, const std::string& jobspec_guid, Busy&& busy) {
  try {
    const Result r = s.exec_params(
        "SELECT guid, lease_guid, lease_expiry_time FROM jobspec WHERE guid = $1 FOR UPDATE OF jobspec "
        "NOWAIT",
        jobspec_guid);
    if (r.empty()) return std::nullopt;
    return r[0];
  } catch (const DatabaseError&) {
    std::throw_with_nested(omblen::ValueError(busy()));
  }
}

}  // namespace

DatabaseStore::DatabaseStore(std::optional<std::string> base_name, std::string db_url, omblen::Clock clock)
    : Store(std::move(base_name), std::move(clock)), db_url_(std::move(db_url)) {
  // The relational layer is tested before the URL, so a build without it reports that and not a
  // URL problem. The check below reads the member db_url_, as the parameter has already been moved
  // from.
  if (!relational_layer_available()) throw omblen::RuntimeError(DATABASE_STORAGE_UNAVAILABLE);
  check_database_url(db_url_);
}

omblen::Json DatabaseStore::get_workflow(const std::string& workflow_guid) {
  return standard_session_semantics(db_url_, [&](Session& s) {
    const Result r = s.exec_params(fmt::format("SELECT {} FROM workflow WHERE guid = $1", WORKFLOW_COLUMNS),
                                   workflow_guid);
    if (r.empty()) throw omblen::ValueError(fmt::format("No such workflow: {}", workflow_guid));
    return workflow_record(r[0]);
  });
}

// Builds the ORDER BY columns, the WHERE conditions and their parameters from the query, then runs
// two statements that share the same condition: one for the total and one for the page. total
// therefore counts every match, whatever the limit and offset. Without a sort field the rows come
// in no fixed order, so paging through them needs one.
Store::WorkflowPage DatabaseStore::do_get_workflows(const WorkflowQuery& query) {
  const Table& table = workflow_table();
  // Everything that comes from the caller is checked or bound before the
  // database is reached.
  std::vector<std::pair<const Column*, bool>> order;  // column, descending
  for (const std::string& field : query.sort) {
    const bool descending = field.starts_with("-");
    // "-created" sorts by created, descending: the minus sign is cut off before the lookup. Only
    // names found in the table get through, which keeps caller text out of the ORDER BY clause.
    const Column* c = table.column(descending ? std::string_view(field).substr(1) : std::string_view(field));
    if (c == nullptr)
      throw omblen::NotImplementedError(
          fmt::format("Sorting by {} not allowed. Valid sort fields: {}", field, column_names(table)));
    order.emplace_back(c, descending);
  }
  std::vector<std::string> where;
  SqlParams params;
  // Adds a value and returns its placeholder. PostgreSQL numbers parameters from 1, so the size
  // after the push is the right number: the first value gives $1.
  const auto bind = [&params](SqlValue v) {
    params.push_back(std::move(v));
    return "$" + std::to_string(params.size());
  };
  for (const auto& [key, value] : query.filters) {
    if (key == "status") {
      where.push_back("status = " + bind(value));
    } else if (key.starts_with("created_") || key.starts_with("modified_")) {
      const omblen::DateTime t = parse_filter_time(value);
      const std::string column = key.starts_with("created_") ? "created" : "modified";
      // Skips the column name and the underscore: for "created_start" that is 7 + 1 characters,
      // which leaves "start".
      const std::string_view end = std::string_view(key).substr(column.size() + 1);
      if (end == "start")
        where.push_back(column + " >= " + bind(format_timestamp(t)));
      else if (end == "end")
        where.push_back(column + " < " + bind(format_timestamp(t)));
    } else {
      // Any other key is looked up among the top-level members of meta. The key is bound like the
      // value, not written into the SQL. The cast matters because ->> accepts both a text key and
      // an integer index. A workflow without the key yields NULL and so does not match.
      const std::string k = bind(key);
      where.push_back("(meta ->> (" + k + "::text)) = (" + bind(value) + "::text)");
    }
  }

  return standard_session_semantics(db_url_, [&](Session& s) {
    std::string condition;
    for (const std::string& w : where) condition += (condition.empty() ? " WHERE " : " AND ") + w;
    WorkflowPage page;
    page.total = static_cast<std::size_t>(
        s.exec("SELECT count(*) AS n FROM workflow" + condition, params)[0].integer("n"));

    std::string sql = fmt::format("SELECT {} FROM workflow{}", WORKFLOW_COLUMNS, condition);
    // Only the binding's own column names reach the SQL, quoted.
    for (std::size_t i = 0; i < order.size(); ++i)
      sql += (i == 0 ? " ORDER BY " : ", ") + s.quote_name(order[i].first->name) +
             (order[i].second ? " DESC" : " ASC");
    // Starts from the filter parameters so that the placeholders in the condition keep their
    // numbers and the paging ones follow: with two filter values bound, the limit is $3 and the
    // offset $4. The count above must not receive the extra ones, hence the copy.
    SqlParams page_params = params;
    const auto bind_page = [&page_params](std::size_t n) {
      page_params.push_back(std::to_string(n));
      return "$" + std::to_string(page_params.size());
    };
    // A limit of 0 is still a limit: it gives an empty page with the full total. Only an unset
    // limit leaves the clause out.
    if (query.limit) sql += " LIMIT " + bind_page(*query.limit);
    if (query.offset != 0) sql += " OFFSET " + bind_page(query.offset);
    for (const Row& row : s.exec(sql, page_params)) page.workflows.push_back(workflow_record(row));
    return page;
  });
}

// Works on differences: data is checked as a whole, then compared with the locked row, and only
// the fields that differ go through the update schema and into the UPDATE. A caller may thus read
// a record, alter one field and send it all back. NOWAIT makes the call fail at once if another
// transaction holds the row.
void DatabaseStore::do_update_workflow(const std::string& workflow_guid, omblen::Json& data) {
  ov::check_argument(utils::WORKFLOW_SCHEMA.validator(), ov::Value(data));
  const omblen::DateTime now = this->now();
  standard_session_semantics(db_url_, [&](Session& s) {
    const Result r =
        s.exec_params(fmt::format("SELECT {} FROM workflow WHERE guid = $1 FOR UPDATE OF workflow NOWAIT",
                                  WORKFLOW_COLUMNS),
                      workflow_guid);
    if (r.empty()) throw omblen::ValueError(fmt::format("No such workflow: {}", workflow_guid));
    const omblen::Json changes = changed_fields(workflow_record(r[0]), data);
    if (auto detail = utils::WORKFLOW_UPDATE_SCHEMA.problems(changes))
      throw omblen::ValueError(
          fmt::format("Workflow update is invalid (diffs): {} ({})", text_of(changes), *detail));
    // With nothing to change no UPDATE is sent, so modified keeps its old time.
    if (changes.empty()) return;
    workflow_table().update(s, workflow_guid, column_values(workflow_table(), changes), now);
    s.commit();
  });
}

std::string DatabaseStore::do_create_new_workflow_from_data(const omblen::Json& data,
                                                            const std::optional<std::string>& guid_) {
  // Made before a session is opened, so an exception here costs no database work. The guid
  // returned at the end is read from this record, because guid_ may be unset.
  const omblen::Json record = _create_workflow_dict(data, guid_);
  const Table& table = workflow_table();
  return standard_session_semantics(db_url_, [&](Session& s) {
    table.insert(s, column_values(table, record), this->now());
    s.commit();
    return record["guid"].get<std::string>();
  });
}

std::vector<std::string> DatabaseStore::get_jobspec_ids_for_workflow(const std::string& workflow_guid) {
  try {
    return standard_session_semantics(db_url_, [&](Session& s) {
      // Tells an unknown workflow, which is an error, from one that has no jobspecs, which gives
      // an empty list. The guids come in no fixed order.
      if (s.exec_params("SELECT guid FROM workflow WHERE guid = $1", workflow_guid).empty())
        throw omblen::ValueError(fmt::format("No workflow found for {}", workflow_guid));
      std::vector<std::string> ids;
      for (const Row& row : s.exec_params("SELECT guid FROM jobspec WHERE workflow_guid = $1", workflow_guid))
        ids.push_back(row.text("guid"));
      return ids;
    });
  } catch (const omblen::ValueError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;  // out of memory is not a failure of the backend
  } catch (const std::exception& e) {
    std::throw_with_nested(
        omblen::IOError(fmt::format("Failed to get jobspecs for {} ({})", str(), e.what())));
  }
}

omblen::Json DatabaseStore::get_jobspec(const std::string& jobspec_guid) {
  return standard_session_semantics(db_url_, [&](Session& s) {
    const Result r =
        s.exec_params(fmt::format("SELECT {} FROM jobspec WHERE guid = $1", JOBSPEC_COLUMNS), jobspec_guid);
    if (r.empty()) throw omblen::ValueError(fmt::format("No such jobspec: {}", jobspec_guid));
    return jobspec_record(r[0]);
  });
}

// Same steps as do_update_workflow, with two differences. It waits for a row that another
// transaction holds instead of failing at once, and it passes over status, status_change_times and
// reason. Those three change only through jobspec_set_status, so a caller sending back an older
// record cannot overwrite the history.
void DatabaseStore::do_update_jobspec(const std::string& jobspec_guid, const omblen::Json& data) {
  ov::check_argument(utils::JOBSPEC_SCHEMA.validator(), ov::Value(data));
  const omblen::DateTime now = this->now();
  standard_session_semantics(db_url_, [&](Session& s) {
    const Result r = s.exec_params(
        fmt::format("SELECT {} FROM jobspec WHERE guid = $1 FOR UPDATE OF jobspec", JOBSPEC_COLUMNS),
        jobspec_guid);
    if (r.empty()) throw omblen::ValueError(fmt::format("No such jobspec: {}", jobspec_guid));
    const omblen::Json changes =
        changed_fields(jobspec_record(r[0]), data, {"status", "status_change_times", "reason"});
    if (auto detail = utils::JOBSPEC_UPDATE_SCHEMA.problems(changes))
      throw omblen::ValueError(
          fmt::format("Jobspec update is invalid (diffs): {} ({})", text_of(changes), *detail));
    if (changes.empty()) return;
    jobspec_table().update(s, jobspec_guid, column_values(jobspec_table(), changes), now);
    s.commit();
  });
}

std::string DatabaseStore::do_create_new_jobspec_from_data(const std::optional<std::string>& workflow_guid,
                                                           const omblen::Json& data,
                                                           const std::optional<std::string>& guid_) {
  const omblen::Json record = _create_jobspec_dict(workflow_guid, data, guid_);
  // The column is varchar, and param_for would write a list there as its JSON text: ["ls", "-l"]
  // would come back as one string and not as a list. Refusing it here keeps the stored command
  // equal to the one given.
  if (!record["command"].is_string())
    throw UnsupportedData(
        fmt::format("Jobspec command must be text in this store: {}", text_of(record["command"])));
  const Table& table = jobspec_table();
  return standard_session_semantics(db_url_, [&](Session& s) {
    table.insert(s, column_values(table, record), this->now());
    s.commit();
    return record["guid"].get<std::string>();
  });
}

void DatabaseStore::update_jobspec_status(const std::string& jobspec_guid, const std::string& status,
                                          const std::string& reason) {
  standard_session_semantics(db_url_, [&](Session& s) {
    // The lock is what keeps two status changes at once from losing one: the second waits here,
    // then reads the array that already holds the first one's entry and appends to that.
    const Result r = s.exec_params(
        "SELECT guid, status, status_change_times FROM jobspec WHERE guid = $1 FOR UPDATE OF jobspec",
        jobspec_guid);
    if (r.empty()) throw omblen::ValueError(fmt::format("No such jobspec: {}", jobspec_guid));
    // The time is taken once the lock is held, so the history stays in order.
    const omblen::DateTime now = this->now();
    jobspec_table().update(s, jobspec_guid, jobspec_set_status(r[0], status, reason, now), now);
    s.commit();
  });
}

// Clears the lease of every leased jobspec in the workflow and cancels those that are running or
// finalizing. If there are none, it cancels a single queued jobspec instead, so that the
// cancellation is still recorded. With statuses running, queued only the first is cancelled; with
// queued, queued one of them is. A workflow without jobspecs, or an unknown one, changes nothing
// and raises no error.
void DatabaseStore::cancel_workflow(const std::string& workflow_guid, const std::string& reason) {
  standard_session_semantics(db_url_, [&](Session& s) {
    const Result rows = s.exec_params(
        "SELECT guid, status, status_change_times, lease_guid FROM jobspec WHERE workflow_guid = $1 "
        "FOR UPDATE OF jobspec",
        workflow_guid);
    const omblen::DateTime now = this->now();
    // The current status is the last entry of the history. A null, empty or non-array history, or
    // a last entry that is not text, gives an empty string.
    const auto current_status = [](const Row& row) {
      const omblen::Json st = row.json("status");
      return st.is_array() && !st.empty() && st.back().is_string() ? st.back().get<std::string>()
                                                                   : std::string();
    };
    bool any_active = false;
    for (const Row& row : rows) {
      const std::string current = current_status(row);
      const bool active = current == JOBSPEC_STATUS.running || current == JOBSPEC_STATUS.finalizing;
      any_active = any_active || active;
      ColumnValues values;
      // Done whatever the status is. A worker that still holds the lease then gets an IOError when
      // it tries to renew it, as the row has no lease any more.
      if (!row.is_null("lease_guid")) {
        values.emplace_back("lease_guid", std::nullopt);
        values.emplace_back("lease_expiry_time", std::nullopt);
      }
      if (active)
        for (auto& v : jobspec_set_status(row, JOBSPEC_STATUS.cancelled, reason, now))
          values.push_back(std::move(v));
      if (!values.empty()) jobspec_table().update(s, row.text("guid"), values, now);
    }
    // The rows are those read before the first loop. That is sound because, with no active
    // jobspec, that loop changed only lease columns, so the status arrays used here are still
    // current.
    if (!any_active) {
      for (const Row& row : rows) {
        if (current_status(row) != JOBSPEC_STATUS.queued) continue;
        jobspec_table().update(s, row.text("guid"),
                               jobspec_set_status(row, JOBSPEC_STATUS.cancelled, reason, now), now);
        break;
      }
    }
    s.commit();
  });
}

// Gives the jobspec a new lease guid if it is free or its lease has run out. Taking over an
// expired lease replaces the guid, so the former holder's guid no longer matches and its later
// renew or unlease raises ValueError.
std::string DatabaseStore::do_lease_jobspec(const std::string& jobspec_guid,
                                            omblen::DateTime expiration_to_set) {
  return standard_session_semantics(db_url_, [&](Session& s) {
    const std::optional<Row> row = lock_for_lease(s, jobspec_guid, [&] {
      return fmt::format("Failed to acquire lease for jobspec {}: already in lease process", jobspec_guid);
    });
    if (!row)
      throw omblen::ValueError(
          fmt::format("Failed to acquire lease for jobspec {}: no jobspec found", jobspec_guid));
    const omblen::DateTime now = this->now();
    if (!row->is_null("lease_guid")) {
      const std::optional<omblen::DateTime> expiry = row->timestamp("lease_expiry_time");
      // The expiry moment itself still belongs to the holder: a lease until 12:00:00 is refused at
      // 12:00:00 and can be taken just after. A lease guid without an expiry time does not block a
      // new lease.
      if (expiry && now <= *expiry)
        throw omblen::IOError(fmt::format("Failed to acquire lease for jobspec {}: already leased ({} - {}).",
                                          jobspec_guid, row->text("lease_guid"),
                                          omblen::canonical_text(*expiry)));
    }
    const std::string lease_guid = omblen::uuid1_hex();
    jobspec_table().update(
        s, jobspec_guid,
        {{"lease_guid", lease_guid}, {"lease_expiry_time", format_timestamp(expiration_to_set)}}, now);
    s.commit();
    return lease_guid;
  });
}

// Moves only the expiry time; the lease guid stays, so the holder can renew again with the same
// one. The old expiry is not looked at: a lease that has run out can still be renewed as long as
// nobody else has taken the jobspec.
void DatabaseStore::do_renew_lease_jobspec(const std::string& jobspec_guid, const std::string& lease_guid,
                                           omblen::DateTime expiration_to_set) {
  standard_session_semantics(db_url_, [&](Session& s) {
    const std::optional<Row> row = lock_for_lease(s, jobspec_guid, [&] {
      return fmt::format("Failed to rewnew lease for jobspec {} ({}): already in lease process", jobspec_guid,
                         lease_guid);
    });
    if (!row)
      throw omblen::ValueError(
          fmt::format("Failed to renew lease for jobspec {}: no jobspec found", jobspec_guid));
    // Null must be ruled out before the guids are compared. It also gives a different error:
    // IOError for no lease at all, ValueError for somebody else's.
    if (row->is_null("lease_guid"))
      throw omblen::IOError(
          fmt::format("Failed to renew lease for jobspec {}: has no lease to renew.", jobspec_guid));
    if (row->text("lease_guid") != lease_guid)
      throw omblen::ValueError(fmt::format("jobspec {} lease guids don't match: {}, {}", jobspec_guid,
                                           lease_guid, row->text("lease_guid")));
    jobspec_table().update(s, jobspec_guid, {{"lease_expiry_time", format_timestamp(expiration_to_set)}},
                           this->now());
    s.commit();
  });
}

// Only the holder can release, as the guid must match the stored one. The result is always
// nullopt; failure is told by exceptions alone.
std::optional<std::string> DatabaseStore::unlease_jobspec(const std::string& jobspec_guid,
                                                          const std::string& lease_guid) {
  standard_session_semantics(db_url_, [&](Session& s) {
    const std::optional<Row> row = lock_for_lease(s, jobspec_guid, [&] {
      return fmt::format("Failed to delete lease for jobspec {} ({}): already in lease process", jobspec_guid,
                         lease_guid);
    });
    if (!row)
      throw omblen::ValueError(
          fmt::format("Failed to delete lease for jobspec {}: no jobspec found", jobspec_guid));
    if (row->is_null("lease_guid"))
      throw omblen::IOError(fmt::format("jobspec {} has no existing lease", jobspec_guid));
    if (row->text("lease_guid") != lease_guid)
      throw omblen::ValueError(fmt::format("jobspec {} lease guids don't match: {}, {}", jobspec_guid,
                                           lease_guid, row->text("lease_guid")));
    jobspec_table().update(s, jobspec_guid,
                           {{"lease_guid", std::nullopt}, {"lease_expiry_time", std::nullopt}}, this->now());
    s.commit();
  });
  return std::nullopt;
}

std::string DatabaseStore::set_raw_data(const std::string& data) {
  return standard_session_semantics(db_url_, [&](Session& s) {
    const std::string guid = omblen::uuid1_hex();
    // A plain insert is enough because the guid is new; set_raw_data_by_guid is the one to use for
    // a guid that already exists.
    raw_table().insert(s, {{"guid", guid}, {"data", data}}, this->now());
    s.commit();
    return guid;
  });
}

// Without force this only replaces existing data, and an unknown guid is a ValueError. With force
// the row is created if it is missing and overwritten if it is not.
void DatabaseStore::set_raw_data_by_guid(const std::string& guid, const std::string& data, bool force) {
  standard_session_semantics(db_url_, [&](Session& s) {
    const omblen::DateTime now = this->now();
    if (force) {
      // One statement, so that writers forcing one new guid at once do not
      // both try to insert it. Forced, a guid the database cannot hold as text
      // is data it refuses. The upsert and the COMMIT go in one round trip.
      s.commit_with_next_statement();
      raw_table().upsert(s, {{"guid", guid}, {"data", data}}, now);
    } else if (!update_by_raw_guid(s, guid, data, now)) {
      throw omblen::ValueError(fmt::format("Raw item not found for guid {}", guid));
    }
    s.commit();
  });
}

std::string DatabaseStore::get_raw_data(const std::string& guid) {
  return standard_session_semantics(db_url_, [&](Session& s) {
    const Result r = select_by_raw_guid(s, "SELECT data FROM raw WHERE guid = $1", guid);
    if (r.empty()) throw omblen::ValueError(fmt::format("Raw item not found for guid {}", guid));
    return r[0].text("data");
  });
}

// --- idempotency keys ---------------------------------------------------------------

namespace {

// The order matters: set_raw_data_for_key uses this list for its INSERT and binds $1 to $5 in the
// same order. "key" is quoted here as in the other statements on this table.
constexpr const char* BINDING_COLUMNS = R"("key", guid, digest, created, state)";
constexpr const char* PENDING = "pending";
constexpr const char* BOUND = "bound";

KeyBinding binding_of(const Row& row) {
  return KeyBinding{row.text("key"), row.text("guid"), row.text("digest"), *row.timestamp("created"),
                    row.text("state") != BOUND};
}

}  // namespace

// Reports the row as it stands, whether pending or bound and however old; judging its age is up to
// the caller. An unknown key gives nullopt.
std::optional<KeyBinding> DatabaseStore::get_key_binding(const std::string& key) {
  return standard_session_semantics(db_url_, [&](Session& s) -> std::optional<KeyBinding> {
    const Result r = s.exec_params(
        fmt::format(R"(SELECT {} FROM idempotency_key WHERE "key" = $1)", BINDING_COLUMNS), key);
    if (r.empty()) return std::nullopt;
    return binding_of(r[0]);
  });
}

// Claims a key and stores its raw data in one transaction, so neither is ever seen without the
// other. nullopt means the claim succeeded; a returned binding is the one that already holds the
// key, and then nothing was written. The new row is pending until bind_key is called.
std::optional<KeyBinding> DatabaseStore::set_raw_data_for_key(const KeyBinding& binding,
                                                              const std::string& data,
                                                              omblen::DateTime expired_before,
                                                              omblen::DateTime abandoned_before) {
  return standard_session_semantics(db_url_, [&](Session& s) -> std::optional<KeyBinding> {
    // A transaction binding the same key at once waits here on the key's
    // index entry until this one ends, then sees its row; the update's
    // condition is checked on the row as it is then, so that of two
    // requests taking over one abandoned row only one does. A row removed
    // between the two statements is tried once more.
    for (int attempt = 0;; ++attempt) {
      // The WHERE decides whether an existing row may be taken over. With expired_before 10:00 and
      // abandoned_before 11:55, a row created at 9:30 is replaced in either state, one from 11:50
      // only if it is still pending, and one from 11:58 not at all.
      const Result bound =
          s.exec_params(fmt::format(R"(INSERT INTO idempotency_key ({0}) VALUES ($1, $2, $3, $4, $5)
ON CONFLICT ("key") DO UPDATE SET guid = EXCLUDED.guid, digest = EXCLUDED.digest, created = EXCLUDED.created,
  state = EXCLUDED.state
WHERE idempotency_key.created < $6 OR (idempotency_key.state <> $7 AND idempotency_key.created < $8)
RETURNING "key")",
                                    BINDING_COLUMNS),
                        binding.key, binding.guid, binding.request_digest, binding.created, PENDING,
                        expired_before, BOUND, abandoned_before);
      // RETURNING gives a row only when one was inserted or updated, so an empty result means that
      // the key is held and the condition did not let it go.
      if (!bound.empty()) break;
      const Result r = s.exec_params(
          fmt::format(R"(SELECT {} FROM idempotency_key WHERE "key" = $1)", BINDING_COLUMNS), binding.key);
      if (!r.empty()) return binding_of(r[0]);
      // Reached when the row blocked the insert but was gone by the select. The first time round
      // the loop tries again; the second time, with attempt at 1, it gives up, so the loop runs at
      // most twice.
      if (attempt == 1)
        throw StorageFailure("Idempotency key " + binding.key + " changed while it was bound");
    }
    // An upsert, so an existing raw row under this guid is overwritten and does not make the claim
    // fail.
    raw_table().upsert(s, {{"guid", binding.guid}, {"data", data}}, this->now());
    s.commit();
    return std::nullopt;
  });
}

// Completes a pending claim. The guid and the pending state are part of the condition, so a
// request whose key was meanwhile taken over by another changes nothing and learns of it through
// StorageFailure. Calling it twice for one binding fails the second time, because the state is no
// longer pending.
void DatabaseStore::bind_key(const KeyBinding& binding) {
  standard_session_semantics(db_url_, [&](Session& s) {
    const Result r = s.exec_params(
        R"(UPDATE idempotency_key SET state = $1 WHERE "key" = $2 AND guid = $3 AND state = $4)", BOUND,
        binding.key, binding.guid, PENDING);
    s.commit();
    if (r.affected_rows() != 1)
      throw StorageFailure("Idempotency key " + binding.key + " no longer names job " + binding.guid +
                           " pending");
  });
}

// Tells whether a row was removed. With created_before the age is tested inside the DELETE itself,
// so a key that was claimed anew after the caller looked at it survives. The raw item that the key
// names is not touched.
bool DatabaseStore::remove_key_binding(const std::string& key,
                                       std::optional<omblen::DateTime> created_before) {
  return standard_session_semantics(db_url_, [&](Session& s) {
    const Result r = created_before
                         ? s.exec_params(R"(DELETE FROM idempotency_key WHERE "key" = $1 AND created < $2)",
                                         key, *created_before)
                         : s.exec_params(R"(DELETE FROM idempotency_key WHERE "key" = $1)", key);
    s.commit();
    return r.affected_rows() != 0;
  });
}

// Oldest first, pending and bound alike; a row created exactly at the cutoff is not included. The
// rows are not locked, so one may have changed by the time the caller acts on it, which the
// created_before argument of remove_key_binding allows for.
std::vector<KeyBinding> DatabaseStore::key_bindings_created_before(omblen::DateTime cutoff) {
  return standard_session_semantics(db_url_, [&](Session& s) {
    const Result r = s.exec_params(
        fmt::format("SELECT {} FROM idempotency_key WHERE created < $1 ORDER BY created", BINDING_COLUMNS),
        cutoff);
    std::vector<KeyBinding> found;
    for (const Row& row : r) found.push_back(binding_of(row));
    return found;
  });
}

// Drops the tables that drop_store_tables lists, together with all their rows. Two kinds of
// database error are turned into the store's own, each with the original nested inside; other
// exceptions pass through unchanged.
void DatabaseStore::destroy() {
  try {
    drop_store_tables(db_url_);
  } catch (const OperationalError&) {
    std::throw_with_nested(StorageFailure("Encountered DB error"));
  } catch (const DataError& e) {
    std::throw_with_nested(UnsupportedData(e.what()));
  }
}

}  // namespace velder::datasource::store
