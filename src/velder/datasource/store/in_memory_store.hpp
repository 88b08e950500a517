// The store contract kept in the memory of one process. The base name is a
// namespace: every store constructed with one name in the process shares one
// set of data; different names are isolated. Nothing survives the process.
//
// A namespace holds four maps: "workflow" (guid to the record as JSON text, in
// creation order, an update moving the workflow to the end), "jobspec" (guid to
// the workflow guid given at creation and the record text, in creation order),
// "raw" (guid to the text as given) and "__leases" (jobspec guid to lease guid
// and expiry). Records are kept as compact JSON text with sorted keys, so every
// read returns a fresh copy; date-time fields come back as canonical text.
// Leases live apart from the records and never change them.
//
// Thread-safety: any number of threads may use any instances at once. Each
// record and raw-data operation reads or replaces one entry under an internal
// lock; listing works on a snapshot. The lease operations hold STORE_LOCK (shared
// by all in-memory stores of the process, not re-entrant) from their look-up of
// the lease entry to its change, so two callers never both take one lease.
//
// After destroy() the data is gone for every instance bound to the name: reads
// report records as absent, writes that would create data fail, and a store
// constructed later with the name starts an empty namespace. Nothing is logged;
// every failure is raised to the caller, and a failed operation leaves the
// namespace as it was (update_workflow alone writes "modified" into the
// caller's data before its schema check). Running out of memory while storing
// raises velder::StorageFailure carrying the std::bad_alloc; running out while
// reading passes std::bad_alloc on unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "omblen/mutex.hpp"
#include "velder/datasource/store/store.hpp"

namespace velder::datasource::store {

// The process-wide lease lock of the in-memory stores (not re-entrant).
inline omblen::Mutex STORE_LOCK;

class InMemoryStore : public Store {
 public:
  // Joins the namespace `base_name`, creating it with four empty maps when the
  // process has none of that name.
  explicit InMemoryStore(std::string base_name, omblen::Clock clock = {});

  std::optional<std::string> store_type() const override { return "in_memory"; }
  const ValidSorts& valid_sorts() const override;

  // ValueError "No workflow key found for %s"; any other failure: IOError
  // "Unknown workflow error: %s (guid: %s)".
  omblen::Json get_workflow(const std::string& workflow_guid) override;
  // ValueError "No such workflow %s". Creation order.
  std::vector<std::string> get_jobspec_ids_for_workflow(const std::string& workflow_guid) override;
  // ValueError "No jobspec key found for %s"; any other failure: IOError
  // "Unknown jobspec error: %s (guid: %s)".
  omblen::Json get_jobspec(const std::string& jobspec_guid) override;

  // ValueError "No jobspec found for %s"; IOError "jobspec %s found to have no
  // previous lease; unleasing is invalid"; ValueError "Failed to unlease jobspec
  // %s owned by someone else (%s, %s)" for another guid while the lease is valid
  // (anyone may release an expired lease).
  std::optional<std::string> unlease_jobspec(const std::string& jobspec_guid,
                                             const std::string& lease_guid) override;

  // IOError "Problem setting raw guid %s" once the namespace is destroyed.
  std::string set_raw_data(const std::string& data) override;
  // ValueError "No such raw guid as %s and force is False"; IOError "Problem
  // setting raw guid %s" when the namespace is gone at the moment of the write.
  void set_raw_data_by_guid(const std::string& guid, const std::string& data, bool force = false) override;
  // ValueError "No such raw guid as %s".
  std::string get_raw_data(const std::string& guid) override;

  // Removes the namespace. StorageFailure "Failed to destroy %s" (the store's
  // text form) when it is already gone.
  void destroy() override;

 protected:
  // Walks the kept order, or its reverse when any sort field begins with "-";
  // every filter key is a metadata key.
  WorkflowPage do_get_workflows(const WorkflowQuery& query) override;
  // ValueError "No such workflow guid %s", then "modified" = now written into
  // `data`, then ValueError "Invalid workflow data: %s (%s)"; the workflow
  // moves to the end of the order.
  void do_update_workflow(const std::string& workflow_guid, omblen::Json& data) override;
  // Overwrites a workflow of the same guid in its place. StorageFailure once the
  // namespace is destroyed.
  std::string do_create_new_workflow_from_data(const omblen::Json& data,
                                               const std::optional<std::string>& guid_) override;
  // ValueError "No such jobspec guid %s"; ValueError "Invalid jobspec data: %s".
  // The workflow guid kept beside the record does not change.
  void do_update_jobspec(const std::string& jobspec_guid, const omblen::Json& data) override;
  // Does not check that the workflow exists. StorageFailure once the namespace
  // is destroyed.
  std::string do_create_new_jobspec_from_data(const std::optional<std::string>& workflow_guid,
                                              const omblen::Json& data,
                                              const std::optional<std::string>& guid_) override;
  // ValueError "No jobspec found for %s"; IOError "jobspec %s is validly leased
  // (%s)" naming the current lease guid.
  std::string do_lease_jobspec(const std::string& jobspec_guid, omblen::DateTime expiration_to_set) override;
  // ValueError "No jobspec found for %s"; IOError "jobspec %s found to have no
  // previous lease; re-leasing is invalid"; ValueError "jobspec %s lease guids
  // don't match: %s, %s".
  void do_renew_lease_jobspec(const std::string& jobspec_guid, const std::string& lease_guid,
                              omblen::DateTime expiration_to_set) override;

 private:
  const std::string& ns() const { return *base_name(); }
};

}  // namespace velder::datasource::store
