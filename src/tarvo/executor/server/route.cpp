#include "tarvo/executor/server/route.hpp"

namespace tarvo::executor::server {

void add_routes(omblen::web::Router& router, const std::vector<Route>& routes) {
  for (const Route& r : routes) {
    omblen::web::Handler handler = r.handler;
    for (auto hook = r.hooks.rbegin(); hook != r.hooks.rend(); ++hook)
      handler = omblen::web::before(*hook, std::move(handler));
    for (auto wrap = r.wrappers.rbegin(); wrap != r.wrappers.rend(); ++wrap)
      handler = (*wrap)(std::move(handler));
    if (r.stays_on_loop)
      router.add_route(r.method, r.path, std::move(handler), r.stays_on_loop);
    else
      router.add_route(r.method, r.path, std::move(handler), r.runs);
  }
}

RouteResources route_resources(const std::vector<Route>& routes, std::string_view base_path) {
  RouteResources out;
  for (const Route& r : routes)
    if (r.resource) out.emplace_back(std::string(base_path) + r.path, *r.resource);
  return out;
}

}  // namespace tarvo::executor::server
