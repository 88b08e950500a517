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

  // ValueError naming the guid when there is no such workflow; any other
  // failure but running out of memory: IOError naming the failure and the guid.
  omblen::Json get_workflow(const std::string& workflow_guid) override;
  // ValueError naming the guid when there is no such workflow. Creation order.
  std::vector<std::string> get_jobspec_ids_for_workflow(const std::string& workflow_guid) override;
  // ValueError naming the guid when there is no such jobspec; any other failure
  // but running out of memory: IOError naming the failure and the guid.
  omblen::Json get_jobspec(const std::string& jobspec_guid) override;

  // ValueError when there is no such jobspec; IOError when it has no lease;
  // ValueError naming both lease guids for another guid while the lease is
  // valid (anyone may release an expired lease).
  std::optional<std::string> unlease_jobspec(const std::string& jobspec_guid,
                                             const std::string& lease_guid) override;

  // IOError naming the guid once the namespace is destroyed.
  std::string set_raw_data(const std::string& data) override;
  // ValueError naming the guid when there is no such raw data and `force` is
  // false; IOError naming the guid when the namespace is gone at the moment of
  // the write.
  void set_raw_data_by_guid(const std::string& guid, const std::string& data, bool force = false) override;
  // ValueError naming the guid when there is no such raw data.
  std::string get_raw_data(const std::string& guid) override;
  std::optional<std::size_t> raw_data_size(const std::string& guid) noexcept override;

  // Removes the namespace. StorageFailure naming the store when it is already
  // gone.
  void destroy() override;

 protected:
  // Walks the kept order, or its reverse when any sort field begins with "-";
  // every filter key is a metadata key.
  WorkflowPage do_get_workflows(const WorkflowQuery& query) override;
  // ValueError when there is no such workflow, then "modified" = now written
  // into `data`, then ValueError when the record does not pass the schema; the
  // workflow moves to the end of the order.
  void do_update_workflow(const std::string& workflow_guid, omblen::Json& data) override;
  // Overwrites a workflow of the same guid in its place. StorageFailure once the
  // namespace is destroyed.
  std::string do_create_new_workflow_from_data(const omblen::Json& data,
                                               const std::optional<std::string>& guid_) override;
  // ValueError when there is no such jobspec or the record does not pass the
  // schema.
  // The workflow guid kept beside the record does not change.
  void do_update_jobspec(const std::string& jobspec_guid, const omblen::Json& data) override;
  // Does not check that the workflow exists. StorageFailure once the namespace
  // is destroyed.
  std::string do_create_new_jobspec_from_data(const std::optional<std::string>& workflow_guid,
                                              const omblen::Json& data,
                                              const std::optional<std::string>& guid_) override;
  // ValueError when there is no such jobspec; IOError naming the current lease
  // guid while a lease is valid.
  std::string do_lease_jobspec(const std::string& jobspec_guid, omblen::DateTime expiration_to_set) override;
  // ValueError when there is no such jobspec; IOError when it has no lease;
  // ValueError naming both guids when `lease_guid` is not the lease's.
  void do_renew_lease_jobspec(const std::string& jobspec_guid, const std::string& lease_guid,
                              omblen::DateTime expiration_to_set) override;

 private:
  const std::string& ns() const { return *base_name(); }
};

}  // namespace velder::datasource::store
