/*
 * Keeps workflows, jobspecs, leases and raw data in process memory, in a static table with one
 * namespace per base name, so stores opened under the same name share their data. Workflow and
 * jobspec records are held as JSON text: a write serialises the record and then puts the text in
 * the table, a read copies the text out and parses the copy. Constructing a store creates the
 * namespace if needed and destroy() removes it. Operations in between look the namespace up afresh
 * and treat a missing one as an error or an empty result.
 */
#include "velder/datasource/store/in_memory_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <list>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/uuid.hpp"
#include "omblen/validator/value.hpp"
#include "velder/errors.hpp"
#include "velder/utils/schemas.hpp"

namespace velder::datasource::store {

namespace {

// Guid to value, in insertion order. Every change either completes or leaves
// the map as it was (a failed allocation changes nothing).
template <class V>
class OrderedMap {
 public:
  // The pointer leads into the map itself and dangles once move_to_end replaces the entry, so use
  // it only while TABLE_LOCK is still held.
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Appends a new key, or replaces the value of an existing one in its place.
  void put(const std::string& key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      return;
    }
    order_.emplace_back(key, std::move(value));
    try {
      // This insertion can fail after the list has already grown. The handler below takes the new
      // node off again, so the list and the index keep holding the same keys.
      index_.emplace(key, std::prev(order_.end()));
    } catch (...) {
      order_.pop_back();
      throw;
    }
  }

  // Replaces the value of an existing key and moves it to the end.
  void move_to_end(const std::string& key, V value) {
    // The key must be present: the iterator is used without a check, so callers look the key up
    // first under the same lock.
    auto it = index_.find(key);
    std::list<std::pair<std::string, V>> node;
    // The one allocation comes before the first change. Erasing, splicing and reassigning the
    // iterator cannot fail, which is what keeps the map whole when memory runs out.
    node.emplace_back(key, std::move(value));
    order_.erase(it->second);
    order_.splice(order_.end(), node);
    // The index still points at the erased node until this line; without it the next find would
    // read freed memory.
    it->second = std::prev(order_.end());
  }

  // Visits entries from first to last in list order. `fn` gets references into the map and must
  // not change it.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const auto& [key, value] : order_) fn(key, value);
  }

 private:
  std::list<std::pair<std::string, V>> order_;
  std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index_;
};

// An expired lease stays in the map until a new lease overwrites it or unlease_jobspec erases it,
// so a found entry does not by itself mean that the jobspec is leased.
struct Lease {
  std::string guid;
  omblen::DateTime expiry;
};

// The workflow guid is kept beside the text so that listing a workflow's jobspecs needs no JSON
// parsing; it is empty for a jobspec created without a workflow.
struct JobspecEntry {
  std::optional<std::string> workflow_guid;
  std::string text;
};

struct Namespace {
  OrderedMap<std::string> workflow;
  OrderedMap<JobspecEntry> jobspec;
  std::unordered_map<std::string, std::string> raw;
  std::unordered_map<std::string, Lease> leases;  // "__leases"
};

// Base name to namespace, guarded by TABLE_LOCK. Each operation holds the lock
// only while it reads or replaces one entry (or copies a listing); parsing and
// serialising happen outside it. TABLE_LOCK is only ever taken after
// STORE_LOCK, never before.
omblen::Mutex TABLE_LOCK ACQUIRED_AFTER(STORE_LOCK);

std::unordered_map<std::string, std::unique_ptr<Namespace>>& STORE() REQUIRES(TABLE_LOCK) {
  static std::unordered_map<std::string, std::unique_ptr<Namespace>> store;
  return store;
}

// Looks up without creating: after destroy() the name stays missing until another store is
// constructed with it. The pointer is good only while the lock is held, since destroy() may free
// the namespace afterwards.
Namespace* find_namespace(const std::string& name) REQUIRES(TABLE_LOCK) {
  auto& store = STORE();
  auto it = store.find(name);
  return it == store.end() ? nullptr : it->second.get();
}

// Call this from a catch block only: throw_with_nested attaches the exception being handled, here
// the bad_alloc. Writes report lost memory this way, while reads let bad_alloc through.
[[noreturn]] void throw_out_of_memory(const std::bad_alloc& e) {
  std::throw_with_nested(StorageFailure(e.what()));
}

std::string text_of(const omblen::Json& data) { return omblen::validator::Value(data).str(); }

omblen::Json parse_record(const std::string& text, std::string_view kind, const std::string& guid) {
  try {
    return omblen::loads(text);
  } catch (const std::bad_alloc&) {
    throw;  // out of memory is not a failure of the backend
  } catch (const std::exception& e) {
    std::throw_with_nested(
        omblen::IOError(fmt::format("Unknown {} error: {} (guid: {})", kind, e.what(), guid)));
  }
}

}  // namespace

InMemoryStore::InMemoryStore(std::string base_name, omblen::Clock clock)
    : Store(std::move(base_name), std::move(clock)) {
  omblen::MutexLock lock(TABLE_LOCK);
  try {
    auto& slot = STORE()[ns()];
    // If this allocation fails, the empty slot stays behind. find_namespace then returns null as
    // for an unknown name, and the next constructor fills the slot.
    if (!slot) slot = std::make_unique<Namespace>();
  } catch (const std::bad_alloc& e) {
    throw_out_of_memory(e);
  }
}

const Store::ValidSorts& InMemoryStore::valid_sorts() const {
  static const ValidSorts sorts{{"workflows", {"modified", "-modified"}}};
  return sorts;
}

// --- workflows ---------------------------------------------------------------------

omblen::Json InMemoryStore::get_workflow(const std::string& workflow_guid) {
  std::optional<std::string> text;
  try {
    omblen::MutexLock lock(TABLE_LOCK);
    if (Namespace* n = find_namespace(ns()))
      if (const std::string* t = n->workflow.find(workflow_guid)) text = *t;
  } catch (const std::bad_alloc&) {
    throw;  // out of memory is not a failure of the backend
  } catch (const std::exception& e) {
    std::throw_with_nested(
        omblen::IOError(fmt::format("Unknown workflow error: {} (guid: {})", e.what(), workflow_guid)));
  }
  // Thrown outside the try block, so that a missing record stays a ValueError instead of being
  // wrapped as an IOError. A destroyed namespace gives the same error as an unknown guid.
  if (!text) throw omblen::ValueError("No workflow key found for " + workflow_guid);
  return parse_record(*text, "workflow", workflow_guid);
}

// Sorting compares no timestamps: it relies on do_update_workflow moving each updated workflow to
// the end of the map. With a, b, c stored and a then updated, the order is b, c, a, and
// "-modified" returns a, c, b.
Store::WorkflowPage InMemoryStore::do_get_workflows(const WorkflowQuery& query) {
  validate_sort("workflows", query.sort);
  // One field with a leading '-' is enough to reverse the whole listing; the order of the sort
  // fields does not matter.
  const bool descending = std::any_of(query.sort.begin(), query.sort.end(),
                                      [](const std::string& f) { return f.starts_with('-'); });

  std::vector<std::string> texts;
  {
    omblen::MutexLock lock(TABLE_LOCK);
    if (Namespace* n = find_namespace(ns()))
      n->workflow.for_each([&](const std::string&, const std::string& text) { texts.push_back(text); });
  }
  if (descending) std::reverse(texts.begin(), texts.end());

  WorkflowPage page;
  for (const std::string& text : texts) {
    omblen::Json workflow = omblen::loads(text);
    if (metadata_doesnt_match(workflow, query.filters)) continue;
    // Counts matches, not records, and goes on after the page is full so that the total covers the
    // whole query. in_page therefore gets a rank starting at 1: if the first of three workflows is
    // filtered out, the second has rank 1.
    ++page.total;
    if (in_page(page.total, query.offset, query.limit)) page.workflows.push_back(std::move(workflow));
  }
  return page;
}

void InMemoryStore::do_update_workflow(const std::string& workflow_guid, omblen::Json& data) {
  const auto exists = [&](Namespace* n) {
    return n != nullptr && n->workflow.find(workflow_guid) != nullptr;
  };
  {
    omblen::MutexLock lock(TABLE_LOCK);
    // Checked before `data` is touched, so an unknown guid leaves the caller's record unchanged.
    if (!exists(find_namespace(ns()))) throw omblen::ValueError("No such workflow guid " + workflow_guid);
  }
  // Written into the caller's own object before validation, so the new time remains there even
  // when the schema check then throws.
  data["modified"] = omblen::canonical_text(now());
  if (auto detail = utils::WORKFLOW_SCHEMA.problems(data))
    throw omblen::ValueError(fmt::format("Invalid workflow data: {} ({})", text_of(data), *detail));
  std::string text = omblen::pretty_json_str(data);

  omblen::MutexLock lock(TABLE_LOCK);
  Namespace* n = find_namespace(ns());
  // The lock was released during validation and serialising, and the namespace may have been
  // destroyed meanwhile. This second check also meets move_to_end's need for an existing key. Of
  // two concurrent updates, the later one to get here replaces the whole record; nothing is
  // merged.
  if (!exists(n)) throw omblen::ValueError("No such workflow guid " + workflow_guid);
  try {
    n->workflow.move_to_end(workflow_guid, std::move(text));
  } catch (const std::bad_alloc& e) {
    throw_out_of_memory(e);
  }
}

std::string InMemoryStore::do_create_new_workflow_from_data(const omblen::Json& data,
                                                            const std::optional<std::string>& guid_) {
  omblen::Json record = _create_workflow_dict(data, guid_);
  std::string guid = record["guid"].get<std::string>();
  std::string text = omblen::pretty_json_str(record);

  omblen::MutexLock lock(TABLE_LOCK);
  Namespace* n = find_namespace(ns());
  // A store whose namespace is gone does not bring it back by writing; only the constructor
  // creates one.
  if (n == nullptr) throw StorageFailure(fmt::format("{} has been destroyed", str()));
  try {
    // An existing guid is overwritten without an error and keeps its place in the listing order.
    n->workflow.put(guid, std::move(text));
  } catch (const std::bad_alloc& e) {
    throw_out_of_memory(e);
  }
  return guid;
}

std::vector<std::string> InMemoryStore::get_jobspec_ids_for_workflow(const std::string& workflow_guid) {
  std::vector<std::string> ids;
  omblen::MutexLock lock(TABLE_LOCK);
  Namespace* n = find_namespace(ns());
  if (n == nullptr || n->workflow.find(workflow_guid) == nullptr)
    throw omblen::ValueError("No such workflow " + workflow_guid);
  n->jobspec.for_each([&](const std::string& guid, const JobspecEntry& entry) {
    // An empty optional never equals a string, so jobspecs without a workflow appear in no
    // listing. The scan covers all jobspecs of the namespace while holding the lock.
    if (entry.workflow_guid == workflow_guid) ids.push_back(guid);
  });
  return ids;
}

// --- jobspecs --------------------------------------------------------------------------

omblen::Json InMemoryStore::get_jobspec(const std::string& jobspec_guid) {
  std::optional<std::string> text;
  try {
    omblen::MutexLock lock(TABLE_LOCK);
    if (Namespace* n = find_namespace(ns()))
      if (const JobspecEntry* e = n->jobspec.find(jobspec_guid)) text = e->text;
  } catch (const std::bad_alloc&) {
    throw;  // out of memory is not a failure of the backend
  } catch (const std::exception& e) {
    std::throw_with_nested(
        omblen::IOError(fmt::format("Unknown jobspec error: {} (guid: {})", e.what(), jobspec_guid)));
  }
  if (!text) throw omblen::ValueError("No jobspec key found for " + jobspec_guid);
  return parse_record(*text, "jobspec", jobspec_guid);
}

void InMemoryStore::do_update_jobspec(const std::string& jobspec_guid, const omblen::Json& data) {
  const auto entry_of = [&](Namespace* n) -> const JobspecEntry* {
    return n == nullptr ? nullptr : n->jobspec.find(jobspec_guid);
  };
  {
    omblen::MutexLock lock(TABLE_LOCK);
    if (entry_of(find_namespace(ns())) == nullptr)
      throw omblen::ValueError("No such jobspec guid " + jobspec_guid);
  }
  if (!utils::JOBSPEC_SCHEMA.conforms(data))
    throw omblen::ValueError("Invalid jobspec data: " + text_of(data));
  std::string text = omblen::pretty_json_str(data);

  omblen::MutexLock lock(TABLE_LOCK);
  Namespace* n = find_namespace(ns());
  const JobspecEntry* entry = entry_of(n);
  if (entry == nullptr) throw omblen::ValueError("No such jobspec guid " + jobspec_guid);
  try {
    // The workflow guid is carried over from the old entry, so a different one in `data` does not
    // move the jobspec to another workflow's listing. It is copied before put overwrites the entry
    // that `entry` points to.
    n->jobspec.put(jobspec_guid, JobspecEntry{entry->workflow_guid, std::move(text)});
  } catch (const std::bad_alloc& e) {
    throw_out_of_memory(e);
  }
}

std::string InMemoryStore::do_create_new_jobspec_from_data(const std::optional<std::string>& workflow_guid,
                                                           const omblen::Json& data,
                                                           const std::optional<std::string>& guid_) {
  omblen::Json record = _create_jobspec_dict(workflow_guid, data, guid_);
  std::string guid = record["guid"].get<std::string>();
  std::string text = omblen::pretty_json_str(record);

  omblen::MutexLock lock(TABLE_LOCK);
  Namespace* n = find_namespace(ns());
  if (n == nullptr) throw StorageFailure(fmt::format("{} has been destroyed", str()));
  try {
    // Reusing a guid replaces both text and workflow guid, so a jobspec is listed under one
    // workflow at most. A lease already held on that guid is left as it is.
    n->jobspec.put(guid, JobspecEntry{workflow_guid, std::move(text)});
  } catch (const std::bad_alloc& e) {
    throw_out_of_memory(e);
  }
  return guid;
}

// --- leases ------------------------------------------------------------------------------

namespace {

// Runs `fn` on the jobspec's lease entry slot (the map and the jobspec guid)
// while holding STORE_LOCK; the jobspec is checked before the lock is taken.
template <class Fn>
auto with_lease_entry(const std::string& name, const std::string& jobspec_guid, Fn&& fn) {
  const auto no_jobspec = [&] { return omblen::ValueError("No jobspec found for " + jobspec_guid); };
  {
    // This lock ends with the block because STORE_LOCK has to be taken before TABLE_LOCK; holding
    // on to it here would reverse the order and could deadlock.
    omblen::MutexLock lock(TABLE_LOCK);
    Namespace* n = find_namespace(name);
    if (n == nullptr || n->jobspec.find(jobspec_guid) == nullptr) throw no_jobspec();
  }
  omblen::MutexLock lease_lock(STORE_LOCK);
  omblen::MutexLock lock(TABLE_LOCK);
  Namespace* n = find_namespace(name);
  if (n == nullptr) throw no_jobspec();  // destroyed since the check
  try {
    // `fn` runs with both locks held, so it must not call store methods that take TABLE_LOCK. Its
    // test and its change of the lease form one step, and its ValueError and IOError pass through
    // unchanged.
    return fn(n->leases);
  } catch (const std::bad_alloc& e) {
    throw_out_of_memory(e);
  }
}

}  // namespace

std::string InMemoryStore::do_lease_jobspec(const std::string& jobspec_guid,
                                            omblen::DateTime expiration_to_set) {
  return with_lease_entry(ns(), jobspec_guid, [&](std::unordered_map<std::string, Lease>& leases) {
    auto it = leases.find(jobspec_guid);
    // A lease is still valid at the exact moment of its expiry: with expiry 12:00:00, a request at
    // 12:00:00 is refused and one just after it succeeds.
    if (it != leases.end() && !(now() > it->second.expiry))
      throw omblen::IOError(fmt::format("jobspec {} is validly leased ({})", jobspec_guid, it->second.guid));
    Lease lease{omblen::uuid1_hex(), expiration_to_set};
    std::string guid = lease.guid;
    // Overwrites an expired lease with a new guid, after which the former holder can no longer
    // renew.
    leases.insert_or_assign(jobspec_guid, std::move(lease));
    return guid;
  });
}

void InMemoryStore::do_renew_lease_jobspec(const std::string& jobspec_guid, const std::string& lease_guid,
                                           omblen::DateTime expiration_to_set) {
  with_lease_entry(ns(), jobspec_guid, [&](std::unordered_map<std::string, Lease>& leases) {
    auto it = leases.find(jobspec_guid);
    if (it == leases.end())
      throw omblen::IOError(
          fmt::format("jobspec {} found to have no previous lease; re-leasing is invalid", jobspec_guid));
    if (it->second.guid != lease_guid)
      throw omblen::ValueError(fmt::format("jobspec {} lease guids don't match: {}, {}", jobspec_guid,
                                           lease_guid, it->second.guid));
    // The old expiry is not looked at, so a holder can renew even an expired lease as long as
    // nobody else has taken it over.
    it->second.expiry = expiration_to_set;
  });
}

std::optional<std::string> InMemoryStore::unlease_jobspec(const std::string& jobspec_guid,
                                                          const std::string& lease_guid) {
  with_lease_entry(ns(), jobspec_guid, [&](std::unordered_map<std::string, Lease>& leases) {
    auto it = leases.find(jobspec_guid);
    if (it == leases.end())
      throw omblen::IOError(
          fmt::format("jobspec {} found to have no previous lease; unleasing is invalid", jobspec_guid));
    // The holder may release at any time, others only once the lease has expired.
    if (it->second.guid != lease_guid && !(now() > it->second.expiry))
      throw omblen::ValueError(fmt::format("Failed to unlease jobspec {} owned by someone else ({}, {})",
                                           jobspec_guid, lease_guid, it->second.guid));
    leases.erase(it);
  });
  return std::nullopt;
}

// --- raw data ------------------------------------------------------------------------------

std::string InMemoryStore::set_raw_data(const std::string& data) {
  std::string guid = omblen::uuid1_hex();
  // The guid is newly made and not yet in the map, so without force this call would be rejected as
  // an unknown guid.
  set_raw_data_by_guid(guid, data, true);
  return guid;
}

void InMemoryStore::set_raw_data_by_guid(const std::string& guid, const std::string& data, bool force) {
  std::string copy;
  try {
    // Copied before the lock is taken, so that a large element does not hold up the other stores
    // while it is duplicated.
    copy = data;
  } catch (const std::bad_alloc& e) {
    throw_out_of_memory(e);
  }
  omblen::MutexLock lock(TABLE_LOCK);
  Namespace* n = find_namespace(ns());
  if (!force && (n == nullptr || n->raw.count(guid) == 0))
    throw omblen::ValueError(fmt::format("No such raw guid as {} and force is False", guid));
  // Reached only with force set: force permits a new guid, but it does not recreate a destroyed
  // namespace.
  if (n == nullptr) throw omblen::IOError("Problem setting raw guid " + guid);
  try {
    n->raw.insert_or_assign(guid, std::move(copy));
  } catch (const std::bad_alloc& e) {
    throw_out_of_memory(e);
  }
}

std::string InMemoryStore::get_raw_data(const std::string& guid) {
  omblen::MutexLock lock(TABLE_LOCK);
  if (Namespace* n = find_namespace(ns())) {
    auto it = n->raw.find(guid);
    // The returned copy is made before the lock is released, so a concurrent overwrite cannot tear
    // it.
    if (it != n->raw.end()) return it->second;
  }
  throw omblen::ValueError("No such raw guid as " + guid);
}

// Reads the length in bytes without copying the element; an unknown guid and a destroyed namespace
// both give nullopt.
std::optional<std::size_t> InMemoryStore::raw_data_size(const std::string& guid) noexcept {
  omblen::MutexLock lock(TABLE_LOCK);
  if (Namespace* n = find_namespace(ns())) {
    auto it = n->raw.find(guid);
    if (it != n->raw.end()) return it->second.size();
  }
  return std::nullopt;
}

// Removes the data for every store that shares this base name, leases included. A second call
// throws StorageFailure unless a store has been constructed under the name in between.
void InMemoryStore::destroy() {
  std::unique_ptr<Namespace> gone;
  {
    omblen::MutexLock lock(TABLE_LOCK);
    auto& store = STORE();
    auto it = store.find(ns());
    if (it == store.end()) throw StorageFailure(fmt::format("Failed to destroy {}", str()));
    gone = std::move(it->second);
    store.erase(it);
  }
  // The namespace's data is freed outside the lock.
}

}  // namespace velder::datasource::store
