// A route of the daemon as one value: what the router, the client rules and
// the hooks each need to know of it, so that the daemon's route list is the
// one place that names its routes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "omblen/web/router.hpp"
#include "tarvo/executor/server/client_rules.hpp"

namespace tarvo::executor::server {

// Makes a handler that runs `handler` inside some scope of its own (such as
// the request log context).
using HandlerWrapper = std::function<omblen::web::Handler(omblen::web::Handler)>;

struct Route {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the path template under the base path ("/jobs/{job_id}")
  omblen::web::Handler handler{};
  // Where the handler runs (see Router::Runs). With stays_on_loop set, the
  // route runs on the event loop while that test says so, and `runs` is not
  // read.
  omblen::web::Router::Runs runs = omblen::web::Router::Runs::off_loop;
  omblen::web::Router::StaysOnLoop stays_on_loop{};
  // The resource whose client rule judges the route's requests; absent: the
  // general list.
  std::optional<Resource> resource{};
  // Run before the handler, in this order (e.g. the JSON body hook).
  std::vector<omblen::web::Hook> hooks{};
  // Around the hooks and the handler, the first outermost.
  std::vector<HandlerWrapper> wrappers{};
};

// Adds each route to `router`, in the order of the list.
void add_routes(omblen::web::Router& router, const std::vector<Route>& routes);

// The resource of each route that names one, keyed by its template under
// `base_path` as Request::route holds it.
RouteResources route_resources(const std::vector<Route>& routes, std::string_view base_path);

}  // namespace tarvo::executor::server
