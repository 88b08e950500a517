// The store contract kept in three PostgreSQL tables, workflow, jobspec and raw,
// so that many processes on many machines share one store.
//
// Tables (the store set; create_store_tables makes them, destroy drops them):
//   workflow  guid varchar(64) key, meta jsonb (the record's "metadata"),
//             unmanaged_inputs jsonb, version varchar(32), created timestamp
//             (default now), modified timestamp (default and on update now),
//             status varchar(64)
//   jobspec   guid varchar(64) key, inputs, outputs jsonb, command
//             varchar(1024), queues, status, status_change_times jsonb, reason
//             text, meta jsonb, lease_timeout integer, workflow_guid
//             varchar(64) referencing workflow.guid, lease_guid varchar(64)
//             (indexed), lease_expiry_time timestamp, version varchar(32),
//             created, modified as above
//   raw       guid varchar(64) key, data text, created, modified as above
// Every database store on one database (one schema of its search path) shares
// these tables whatever its base name, which serves only in the text form
// (Store(postgres)/jobs).
//
// Records map to rows key by key ("metadata" is the column meta); created,
// modified and lease_expiry_time come back as canonical timestamp text. A
// jobspec's lease lives in its row, so the record shows the current lease. A
// jobspec's command must be text here.
//
// Session rule: every operation runs one transaction on the store's URL under
// standard_session_semantics (semantics.hpp): an operational database error
// (lost connection, lock not available, lock_timeout) becomes
// velder::StorageFailure with the database's error as its cause, a data error (a value too long
// for its column, a NUL character) velder::UnsupportedData; every other error
// passes unchanged (IntegrityError for a guid that exists, or a jobspec whose
// workflow does not). Nothing of a failed operation is committed and its row
// locks end with it. No value from outside is spliced into SQL: values and
// metadata filter keys are bound parameters, sort fields are looked up among
// the workflow columns.
//
// Locks: the lease operations and update_workflow lock the row with NOWAIT and
// fail at once when another transaction holds it; update_jobspec,
// update_jobspec_status and cancel_workflow wait for the lock as long as the
// connection's lock_timeout allows (without one, for ever).
//
// All parties need synchronised UTC clocks: times are written with the
// writer's clock (the store's clock) and compared with the reader's.
//
// Thread-safety: any number of threads and processes may share a store; an
// instance holds no mutable state besides its clock, which is set before use.
//
// Without the relational toolkit in the build, constructing either class
// throws omblen::RuntimeError DATABASE_STORAGE_UNAVAILABLE.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "omblen/json.hpp"
#include "omblen/time.hpp"
#include "velder/datasource/session.hpp"
#include "velder/datasource/store/store.hpp"
#include "velder/datasource/tables.hpp"

namespace velder::datasource::store {

// --- The store table set ------------------------------------------------------

// The bindings of the three store tables (classes Workflow, Jobspec, Raw).
const Table& workflow_table();
const Table& jobspec_table();
const Table& raw_table();

// The table of idempotency key bindings, apart from the store set (which
// keeps the three tables every store shares): idempotency_key with "key"
// varchar(255) primary key, guid varchar(64) (the raw element's), digest
// varchar(64), created timestamp (default now), state varchar(32) ("pending"
// until the job is queued, then "bound"). tarvo-admin db init creates it.
const Table& idempotency_key_table();

// workflow, jobspec, raw: the foreign-key order of creation.
std::vector<const Table*> store_tables();

// Creates the store tables that the current schema of `db_url` (absent: the
// default URL) does not hold yet, workflow before jobspec, and returns the
// names of those created. Database errors pass unchanged.
std::vector<std::string> create_store_tables(const std::optional<std::string>& db_url = std::nullopt);

// Drops those of the store tables that exist, jobspec before workflow, and
// returns the names of those dropped.
std::vector<std::string> drop_store_tables(const std::optional<std::string>& db_url = std::nullopt);

// The Jobspec row's set_status: the column values that append `status` to the
// row's "status", the canonical text of `now` to its "status_change_times"
// (both written back whole, as new arrays) and set "reason". `row` must hold
// the columns status and status_change_times; a null array counts as empty.
ColumnValues jobspec_set_status(const Row& row, std::string_view status, const std::string& reason,
                                omblen::DateTime now);

// --- The store ------------------------------------------------------------------

class DatabaseStore : public Store {
 public:
  // omblen::ValueError from the argument check when `db_url` is not a URL
  // with a scheme and a host (its password masked). Neither connects nor
  // creates tables.
  DatabaseStore(std::optional<std::string> base_name, std::string db_url, omblen::Clock clock = {});

  std::optional<std::string> store_type() const override { return "database"; }

  // ValueError naming the guid when there is no such workflow.
  omblen::Json get_workflow(const std::string& workflow_guid) override;

  // ValueError naming the guid when there is no such workflow; every other
  // failure but running out of memory, StorageFailure included: IOError naming
  // the store and the failure. In the database's order.
  std::vector<std::string> get_jobspec_ids_for_workflow(const std::string& workflow_guid) override;

  // ValueError naming the guid when there is no such jobspec.
  omblen::Json get_jobspec(const std::string& jobspec_guid) override;

  // Appends under the row lock (waiting), so concurrent appends are all kept.
  // ValueError naming the guid when there is no such jobspec.
  void update_jobspec_status(const std::string& jobspec_guid, const std::string& status,
                             const std::string& reason) override;

  // Locks every jobspec of the workflow (waiting) and clears their leases; the
  // ones running or finalizing get "cancelled" with `reason` appended, or, when
  // there is none, the first queued one alone. The workflow row is not
  // changed; a guid without jobspecs changes nothing and raises nothing.
  // For worker services; the daemon never calls it.
  void cancel_workflow(const std::string& workflow_guid, const std::string& reason);

  // ValueError when the row cannot be locked at once (or on any database error
  // while locking), when there is no such jobspec, and naming both guids when
  // `lease_guid` is not the lease's (also for an expired lease: only its holder
  // releases it); IOError when the jobspec has no lease.
  std::optional<std::string> unlease_jobspec(const std::string& jobspec_guid,
                                             const std::string& lease_guid) override;

  std::string set_raw_data(const std::string& data) override;
  // ValueError naming the guid without a row and `force`. A
  // guid that the database cannot take as text (not valid in its encoding, or
  // holding NUL) has no row; with `force` it is UnsupportedData.
  void set_raw_data_by_guid(const std::string& guid, const std::string& data, bool force = false) override;
  // ValueError naming the guid without a row, also for a guid that the
  // database cannot take as text.
  std::string get_raw_data(const std::string& guid) override;

  // Bindings are rows of idempotency_key_table(), the key unique, so that
  // daemons sharing the database share them. set_raw_data_for_key writes the
  // raw row and the key's row, pending, in one transaction; a live binding of
  // the key made by another transaction (also one committed meanwhile) wins,
  // and nothing is written. Taking over an abandoned pending row is one
  // conditional update of it. bind_key marks the row bound when it still
  // names binding.guid pending.
  std::optional<KeyBinding> get_key_binding(const std::string& key) override;
  std::optional<KeyBinding> set_raw_data_for_key(const KeyBinding& binding, const std::string& data,
                                                 omblen::DateTime expired_before,
                                                 omblen::DateTime abandoned_before) override;
  void bind_key(const KeyBinding& binding) override;
  bool remove_key_binding(const std::string& key,
                          std::optional<omblen::DateTime> created_before = std::nullopt) override;
  std::vector<KeyBinding> key_bindings_created_before(omblen::DateTime cutoff) override;

  // Drops the three tables with drop_store_tables: the data of every database
  // store on that database. An operational error: StorageFailure with the
  // database's error as its cause.
  void destroy() override;

  // The URL as given; show it only through mask_password.
  const std::string& db_url() const noexcept { return db_url_; }

 protected:
  // Filters in order, combined by AND: "status" (the column), keys beginning
  // with "created_" or "modified_" (the value read as "%Y-%m-%dT%H:%M:%S",
  // ValueError otherwise; _start keeps times >= it, _end times < it, other
  // such keys are read and ignored), any other key the metadata member as
  // PostgreSQL renders it as text (meta ->> key). Sort fields name workflow
  // columns ("-" first for descending); another name fails with
  // NotImplementedError naming it and the allowed fields before the database
  // is reached. Without sort fields the database's order.
  WorkflowPage do_get_workflows(const WorkflowQuery& query) override;
  // ValueError from the argument check for data that is no complete workflow
  // record (before anything is read), when there is no such workflow, and
  // naming the differences when a field other than metadata, status and
  // modified differs. Writes only the fields
  // that differ (modified becomes now unless the data changes it); identical
  // data writes nothing. `data` is not changed.
  void do_update_workflow(const std::string& workflow_guid, omblen::Json& data) override;
  // IntegrityError for a guid that exists.
  std::string do_create_new_workflow_from_data(const omblen::Json& data,
                                               const std::optional<std::string>& guid_) override;
  // ValueError from the argument check for data that is no complete jobspec
  // record, when there is no such jobspec, and naming the differences when a
  // field other than workflow_guid, metadata, lease_guid and lease_expiry_time
  // differs, or one of these becomes null. status, status_change_times and reason are ignored (they
  // change through update_jobspec_status only).
  void do_update_jobspec(const std::string& jobspec_guid, const omblen::Json& data) override;
  // UnsupportedData naming the command for an object command; IntegrityError for a guid that exists or a
  // workflow guid without its workflow.
  std::string do_create_new_jobspec_from_data(const std::optional<std::string>& workflow_guid,
                                              const omblen::Json& data,
                                              const std::optional<std::string>& guid_) override;
  // ValueError when the row cannot be locked at once or there is no such
  // jobspec; IOError naming the lease guid and its expiry (canonical text)
  // while a lease is valid.
  std::string do_lease_jobspec(const std::string& jobspec_guid, omblen::DateTime expiration_to_set) override;
  // ValueError when the row cannot be locked at once, when there is no such
  // jobspec, and naming both guids when `lease_guid` is not the lease's;
  // IOError when the jobspec has no lease to renew.
  void do_renew_lease_jobspec(const std::string& jobspec_guid, const std::string& lease_guid,
                              omblen::DateTime expiration_to_set) override;

 private:
  std::string db_url_;
};

class PostgresStore : public DatabaseStore {
 public:
  using DatabaseStore::DatabaseStore;
  std::optional<std::string> store_type() const override { return "postgres"; }
};

}  // namespace velder::datasource::store
