// Runs operations on a job specification inside its log context, so that every
// record logged meanwhile can carry "workflow_id" and "jobspec_id".
//
//   auto process = log_jobspec_arg([](velder::JobSpec& js, const Options& o) { ... });
//   process(js, Options{...});   // inside log_context {"workflow_id": ..., "jobspec_id": js.guid()}
//
// The wrapper searches the positional arguments of each call, in order, for
// the first JobSpec: an argument whose type is velder::JobSpec (or derived
// from it), by value or by reference, or a non-null pointer to one. Arguments
// of any other type are not searched, in particular a struct of named options
// that holds a JobSpec (the form keyword arguments take here). A call in which
// no argument's type can be a JobSpec does not compile; a call whose JobSpec
// pointers are all null throws omblen::TypeError before the operation runs.
//
// The wrapper is a value: it owns the operation, is copyable when the
// operation is, and may be called from any thread (the log context is per
// thread). Whatever the operation throws passes unchanged; the context entry is
// popped either way.
//
// For the worker services that process job specifications; the daemon never calls it.
#pragma once

#include <concepts>
#include <functional>
#include <type_traits>
#include <utility>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "tarvo/log/log_context.hpp"
#include "velder/jobspec.hpp"

namespace tarvo::log {

namespace detail {

template <class A>
using bare_t = std::remove_cvref_t<A>;

// A positional argument that can be a JobSpec: the object itself, or a
// pointer to one.
template <class A>
concept JobSpecArgument = std::derived_from<bare_t<A>, velder::JobSpec> ||
    (std::is_pointer_v<bare_t<A>>&&
         std::derived_from<std::remove_cv_t<std::remove_pointer_t<bare_t<A>>>, velder::JobSpec>);

template <class A>
const velder::JobSpec* as_jobspec(const A& arg) noexcept {
  if constexpr (std::derived_from<bare_t<A>, velder::JobSpec>) {
    return &arg;
  } else if constexpr (JobSpecArgument<A>) {
    return arg;
  } else {
    return nullptr;
  }
}

template <class... Args>
const velder::JobSpec* first_jobspec(const Args&... args) noexcept {
  const velder::JobSpec* found = nullptr;
  ((found = found != nullptr ? found : as_jobspec(args)), ...);
  return found;
}

// The log context members of a jobspec; an absent workflow guid is null.
inline omblen::Json jobspec_members(const velder::JobSpec& js) {
  omblen::Json members = omblen::Json::object();
  members["workflow_id"] = js.workflow_guid() ? omblen::Json(*js.workflow_guid()) : omblen::Json();
  members["jobspec_id"] = js.guid();
  return members;
}

}  // namespace detail

template <class Operation>
class JobSpecLogged {
 public:
  explicit JobSpecLogged(Operation operation) : operation_(std::move(operation)) {}

  template <class... Args>
  requires(detail::JobSpecArgument<Args> || ...) &&
      std::invocable<Operation&, Args&&...> decltype(auto) operator()(Args&&... args) {
    return call(operation_, std::forward<Args>(args)...);
  }

  template <class... Args>
  requires(detail::JobSpecArgument<Args> || ...) &&
      std::invocable<const Operation&, Args&&...> decltype(auto) operator()(Args&&... args) const {
    return call(operation_, std::forward<Args>(args)...);
  }

 private:
  template <class Op, class... Args>
  static decltype(auto) call(Op& operation, Args&&... args) {
    const velder::JobSpec* js = detail::first_jobspec(args...);
    if (js == nullptr) throw omblen::TypeError("No JobSpec among the positional arguments");
    log_context scope(detail::jobspec_members(*js));
    return std::invoke(operation, std::forward<Args>(args)...);
  }

  Operation operation_;
};

// Wraps `operation` (see the top of this file).
template <class Operation>
JobSpecLogged<std::decay_t<Operation>> log_jobspec_arg(Operation&& operation) {
  return JobSpecLogged<std::decay_t<Operation>>(std::forward<Operation>(operation));
}

}  // namespace tarvo::log
