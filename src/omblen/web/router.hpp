// A small router: path templates under a base path, hooks that run before a
// handler, wrapped handlers, and error answers as JSON.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "omblen/web/http.hpp"

namespace omblen::web {

using Handler = std::function<void(Request&, Response&)>;
// Runs before a handler; throws HttpError to answer without running it.
using Hook = std::function<void(Request&, Response&)>;

// `next` preceded by `hook`.
Handler before(Hook hook, Handler next);

// Routes are fixed before the server starts; handle() is then safe to call from
// any number of threads at once.
class Router {
 public:
  explicit Router(std::string base_path = {});

  // `path_template` is relative to the base path; a "{name}" segment matches
  // one non-empty, percent-decoded path segment, stored in Request::params.
  void add_route(std::string_view method, std::string_view path_template, Handler handler);

  // Answers one request. A path that matches no route: 404; a method the path
  // does not list: 405 with an Allow header; an HttpError: its status; any
  // other exception: 500, logged with its trace. Never throws.
  Response handle(Request& request) const noexcept;

  // A hook that runs before every routed request (middleware), in the order
  // added.
  void add_middleware(Hook hook) { middlewares_.push_back(std::move(hook)); }

  // Maps an exception of a kind the application knows to an answer (the
  // handlers of a middleware's errors). The first handler that returns true
  // has written the response.
  using ErrorHandler = std::function<bool(const std::exception_ptr&, Request&, Response&)>;
  void add_error_handler(ErrorHandler handler) { error_handlers_.push_back(std::move(handler)); }

  const std::string& base_path() const { return base_path_; }
  // The routes' path templates with the base path, in the order added (what
  // Request::route holds).
  std::vector<std::string> route_templates() const;

 private:
  struct Route {
    std::vector<std::string> segments;  // "{name}" marks a field
    std::string path_template;          // under the base path
    std::vector<std::pair<std::string, Handler>> methods;
  };
  const Route* match(const std::vector<std::string>& segments, Request& request) const;

  std::string base_path_;
  std::vector<std::string> base_segments_;
  std::vector<Route> routes_;
  std::vector<Hook> middlewares_;
  std::vector<ErrorHandler> error_handlers_;
};

}  // namespace omblen::web
