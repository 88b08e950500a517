/*
 * Parses the allowed-client settings into a ClientRules and applies it to requests through a
 * ClientGate. The hook from client_check maps a request's route to a resource and calls check,
 * which picks the list, records the decision and throws 403 on a refusal. A reload calls replace,
 * which changes the rules and their generation together under the mutex. current compares that
 * generation with the one in the thread's own copy and locks only when they differ.
 */
#include "tarvo/executor/server/client_rules.hpp"

#include <fmt/format.h>

#include <utility>

#include "omblen/errors.hpp"

namespace tarvo::executor::server {

namespace {

// Enumerators count from 0, so Jobs is 0 and Logs is 3; RESOURCE_NAMES and own_ rely on that
// order.
std::size_t index_of(Resource resource) { return static_cast<std::size_t>(resource); }

std::optional<omblen::web::ClientPatterns> read_list(const omblen::Config& config, const std::string& key) {
  std::optional<std::string> text = config.get(key);
  // An empty value counts as unset, so it lifts the restriction instead of refusing everyone.
  if (!text || text->empty()) return std::nullopt;
  try {
    return omblen::web::ClientPatterns::parse(*text);
  } catch (const omblen::ValueError& e) {
    throw omblen::ValueError(fmt::format("{} does not parse: {}", key, e.what()));
  }
}

}  // namespace

const char* resource_name(Resource resource) { return RESOURCE_NAMES[index_of(resource)].name; }

const char* allowed_clients_key(Resource resource) { return RESOURCE_NAMES[index_of(resource)].key; }

std::shared_ptr<const ClientRules> ClientRules::load(const omblen::Config& config) {
  auto rules = std::make_shared<ClientRules>();
  rules->general_ = read_list(config, ALLOWED_CLIENTS_KEY);
  for (Resource r : RESOURCES) rules->own_[index_of(r)] = read_list(config, allowed_clients_key(r));
  return rules;
}

const omblen::web::ClientPatterns* ClientRules::rule(Resource resource, const char** key) const {
  const auto& own = own_[index_of(resource)];
  // A resource's own list replaces the general one, they are not merged: with general "a" and jobs
  // "b", client "a" is refused for jobs but judged by "a" for logs.
  if (own) {
    if (key) *key = allowed_clients_key(resource);
    return &*own;
  }
  if (general_) {
    if (key) *key = ALLOWED_CLIENTS_KEY;
    return &*general_;
  }
  // `*key` is left untouched here, so callers initialise it themselves.
  return nullptr;
}

bool ClientRules::allows(Resource resource, const omblen::web::Peer* peer) const {
  const omblen::web::ClientPatterns* list = rule(resource);
  return !list || list->allows(peer);
}

std::vector<const char*> ClientRules::keys() const {
  std::vector<const char*> out;
  if (general_) out.push_back(ALLOWED_CLIENTS_KEY);
  for (Resource r : RESOURCES)
    if (own_[index_of(r)]) out.push_back(allowed_clients_key(r));
  return out;
}

std::vector<std::string> ClientRules::describe() const {
  std::vector<std::string> out;
  for (Resource r : RESOURCES) {
    const char* key = nullptr;
    if (const omblen::web::ClientPatterns* list = rule(r, &key))
      out.push_back(fmt::format("{}: {} ({})", resource_name(r), list->text(), key));
    else
      out.push_back(
          fmt::format("{}: every client the CA admits ({} unset)", resource_name(r), ALLOWED_CLIENTS_KEY));
  }
  return out;
}

namespace {

// Generations of every gate, from 1: 0 is no thread's copy at all.
std::uint64_t next_generation() {
  // One counter serves all gates, so two gates never share a number. Relaxed order is enough
  // because uniqueness needs only the atomic increment.
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

struct RulesCopy {
  std::uint64_t generation = 0;
  std::shared_ptr<const ClientRules> rules;
};
// One copy per thread, not per gate: a thread that alternates between two gates renews it at each
// switch.
thread_local RulesCopy t_rules;

}  // namespace

ClientGate::ClientGate(std::shared_ptr<const ClientRules> rules)
    : rules_(std::move(rules)), generation_(next_generation()) {}

const ClientRules& ClientGate::current() const {
  RulesCopy& copy = t_rules;
  // A new thread's copy has generation 0, which no gate holds, so its first check always fills the
  // copy.
  if (copy.generation != generation_.load(std::memory_order_acquire)) {
    std::shared_ptr<const ClientRules> previous;  // dropped outside the lock
    // Declared after `previous`, so it is destroyed first and the mutex is free when the old rules
    // are released.
    omblen::MutexLock lock(mutex_);
    previous = std::exchange(copy.rules, rules_);
    copy.generation = generation_.load(std::memory_order_relaxed);
  }
  return *copy.rules;
}

std::shared_ptr<const ClientRules> ClientGate::rules() const {
  omblen::MutexLock lock(mutex_);
  return rules_;
}

void ClientGate::replace(std::shared_ptr<const ClientRules> rules) {
  {
    omblen::MutexLock lock(mutex_);
    // The old rules move into the parameter, which outlives this block and its lock.
    rules_.swap(rules);
    generation_.store(next_generation(), std::memory_order_release);
  }
  // The old rules go here, outside the lock, unless a request still holds them.
}

void ClientGate::check(omblen::web::Request& request, std::optional<Resource> resource) const {
  // The pointer stays valid through a concurrent replace, because this thread's copy owns the
  // rules until it next calls current.
  const ClientRules* rules = &current();
  const char* key = nullptr;
  const omblen::web::ClientPatterns* list = nullptr;
  if (resource) {
    list = rules->rule(*resource, &key);
  } else if ((list = rules->general_rule())) {
    key = ALLOWED_CLIENTS_KEY;
  }
  const bool allowed = !list || list->allows(request.peer.get());
  // Recorded before the throw below, so a refused request carries its decision too.
  request.context[CONTEXT_ALLOWED] = allowed;
  request.facts.set(CLIENT_ALLOWED, allowed);
  if (!list) return;
  request.context[CONTEXT_RULE] = key;
  request.context[CONTEXT_SUBJECT] = request.peer ? request.peer->subject : std::string();
  if (!allowed)
    throw omblen::web::HttpError(
        403, "CLIENT_NOT_ALLOWED",
        fmt::format("The client certificate's names are not among those that {} allows", key));
}

omblen::web::Hook client_check(std::shared_ptr<const ClientGate> gate, RouteResources routes) {
  return
      [gate = std::move(gate), routes = std::move(routes)](omblen::web::Request& rq, omblen::web::Response&) {
        std::optional<Resource> resource;
        // The first matching entry wins; a route not found leaves `resource` empty, and the
        // general list judges it.
        for (const auto& [route, r] : routes)
          if (route == rq.route) {
            resource = r;
            break;
          }
        gate->check(rq, resource);
      };
}

std::vector<std::string> describe_client_rules(const omblen::Config& config) {
  return ClientRules::load(config)->describe();
}

}  // namespace tarvo::executor::server
