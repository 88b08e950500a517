// Which clients may use which resource, by the names in their certificates:
// server.allowed_clients and its per-resource lists. The TLS handshake still
// decides who may connect; these rules decide per request.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "omblen/config.hpp"
#include "omblen/mutex.hpp"
#include "omblen/web/client_patterns.hpp"
#include "omblen/web/router.hpp"

namespace tarvo::executor::server {

// The resources that rules name, in the order of the route list; a route
// names its own (see route.hpp).
enum class Resource { Jobs, Upgrade, Status, Logs };
inline constexpr std::array<Resource, 4> RESOURCES{Resource::Jobs, Resource::Upgrade, Resource::Status,
                                                   Resource::Logs};
// The name and the key of each resource's own list, in the order of Resource.
struct ResourceNames {
  const char* name;
  const char* key;
};
inline constexpr std::array<ResourceNames, RESOURCES.size()> RESOURCE_NAMES{{
    {"jobs", "server.allowed_clients.jobs"},
    {"upgrade", "server.allowed_clients.upgrade"},
    {"status", "server.allowed_clients.status"},
    {"logs", "server.allowed_clients.logs"},
}};

inline constexpr const char* ALLOWED_CLIENTS_KEY = "server.allowed_clients";

// "jobs", "upgrade", "status", "logs".
const char* resource_name(Resource resource);
// "server.allowed_clients.jobs" and so on.
const char* allowed_clients_key(Resource resource);

// The resource of each route template as Request::route holds it (under
// BASE_PATH), as the route list gives them: POST /jobs and GET /jobs/{job_id}
// are both Resource::Jobs.
using RouteResources = std::vector<std::pair<std::string, Resource>>;

// Keys of Request::context that the check sets on every routed request:
// "client_allowed" (boolean), and when a list judged the request
// "client_rule" (the key of that list) and "client_subject" (the
// certificate's subject, RFC 2253).
inline constexpr const char* CONTEXT_ALLOWED = "client_allowed";
inline constexpr const char* CONTEXT_RULE = "client_rule";
inline constexpr const char* CONTEXT_SUBJECT = "client_subject";
// The decision again as a fact of the request, which the server hands on to
// the observers of its exchange (the access log).
inline constexpr omblen::web::FactKey<bool> CLIENT_ALLOWED{"client_allowed"};

// One set of rules, read from the configuration at once. Immutable.
class ClientRules {
 public:
  // Nobody restricted: every client the CA admits may use every resource.
  ClientRules() = default;

  // Reads the general list and the four per-resource ones; unset or empty
  // leaves that list out. Throws omblen::ValueError "KEY does not parse: why"
  // for the first list that does not parse.
  static std::shared_ptr<const ClientRules> load(const omblen::Config& config);

  // The list that judges requests for `resource` (its own when set, else the
  // general one) and the key it was read from; null when every client the CA
  // admits may use it.
  const omblen::web::ClientPatterns* rule(Resource resource, const char** key = nullptr) const;
  // Same for a route that belongs to no resource: the general list.
  const omblen::web::ClientPatterns* general_rule() const { return general_ ? &*general_ : nullptr; }

  bool allows(Resource resource, const omblen::web::Peer* peer) const;

  // The keys of the lists that are set, the general one first.
  std::vector<const char*> keys() const;

  // One line per resource, in the order of RESOURCES:
  // "upgrade: orchestrator, spiffe://fleet/orchestrator (server.allowed_clients.upgrade)"
  // "logs: every client the CA admits (server.allowed_clients unset)".
  std::vector<std::string> describe() const;

 private:
  std::optional<omblen::web::ClientPatterns> general_;
  std::array<std::optional<omblen::web::ClientPatterns>, RESOURCES.size()> own_;
};

// The rules in force, replaced whole by a reload. A request is judged by the
// rules in force when its check runs, which is when it arrives at the router;
// a reload holds requests up only for the swap of a pointer. Thread-safe.
//
// Each thread that checks keeps its own reference to the rules with their
// generation, and takes the lock only when a reload has moved the gate's on:
// a request reads one atomic instead of locking and copying a shared pointer
// (whose count every loop would write). A thread's reference keeps replaced
// rules alive until its next check.
class ClientGate {
 public:
  explicit ClientGate(std::shared_ptr<const ClientRules> rules = std::make_shared<const ClientRules>());
  ClientGate(const ClientGate&) = delete;
  ClientGate& operator=(const ClientGate&) = delete;

  std::shared_ptr<const ClientRules> rules() const;
  void replace(std::shared_ptr<const ClientRules> rules);

  // The check of a request for `resource` (absent: a route of no resource,
  // judged by the general list): records the decision in the request's
  // context and facts (see CONTEXT_ALLOWED) and, for a client the rule does
  // not allow, throws omblen::web::HttpError(403, "CLIENT_NOT_ALLOWED", ...).
  void check(omblen::web::Request& request, std::optional<Resource> resource) const;

 private:
  // The rules as this thread's copy holds them, renewed when behind.
  const ClientRules& current() const;

  // Held only to copy or swap the pointer. (GCC 12's
  // std::atomic<std::shared_ptr> guards its pointer with a lock bit that
  // ThreadSanitizer does not see, and reports a race.)
  mutable omblen::Mutex mutex_;
  std::shared_ptr<const ClientRules> rules_ GUARDED_BY(mutex_);
  // Changed with rules_, under the lock, to a number that no gate has used:
  // a thread's copy names its gate and rules by it alone.
  std::atomic<std::uint64_t> generation_;
};

// The check as a router middleware: each request is judged for the resource
// of its route in `routes`.
omblen::web::Hook client_check(std::shared_ptr<const ClientGate> gate, RouteResources routes);

// The effective rule of each resource as ClientRules::describe gives it, read
// from `config` (for a check of the configuration). Throws like
// ClientRules::load.
std::vector<std::string> describe_client_rules(const omblen::Config& config);

}  // namespace tarvo::executor::server
