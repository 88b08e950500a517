// A small router: path templates under a base path, hooks that run before a
// handler, wrapped handlers, and error answers as JSON.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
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

  // Where a route's handler runs. Off the event loops by default, so that it
  // may block; on the connection's own event loop, which saves two thread
  // hand-offs per request, only when it is quick and never blocks (no child
  // process, no network round trip, no more than a small local file).
  // Slow: off the loops on a small share of threads of the route's own,
  // apart from the handler threads, for a handler that may wait long (a
  // service script, an installer), so that however many callers it has it
  // never takes the threads that other routes need; the server answers 503
  // when that share is full.
  enum class Runs { off_loop, on_loop, slow };

  // `path_template` is relative to the base path; a "{name}" segment matches
  // one non-empty, percent-decoded path segment, stored in Request::params.
  void add_route(std::string_view method, std::string_view path_template, Handler handler,
                 Runs runs = Runs::off_loop);

  // Asked for each request of an on-loop route, with the request's path
  // fields, before it runs: false sends that one request to the handler
  // threads (a read that is quick for most requests but not for all, such as
  // a record above some size). It runs on the event loop, so it must itself be
  // quick; an exception counts as false.
  using StaysOnLoop = std::function<bool(const Request&, const std::map<std::string, std::string>& params)>;
  // A route that runs on the event loop while `stays_on_loop` says so.
  void add_route(std::string_view method, std::string_view path_template, Handler handler,
                 StaysOnLoop stays_on_loop);

  // Whether handle() would answer `request` without running a handler that
  // may block: its route and method were added with Runs::on_loop (and its
  // StaysOnLoop test, if any, agrees), or no route takes it (the 404 and 405
  // answers).
  bool runs_on_loop(const Request& request) const noexcept;

  // The share that runs `request`'s handler when its route and method were
  // added with Runs::slow: a number below slow_shares(), one per such route
  // and method in the order added; absent otherwise.
  std::optional<std::size_t> slow_share(const Request& request) const noexcept;
  std::size_t slow_shares() const noexcept { return slow_shares_; }

  // Both answers above from one match of the request's path: what the server
  // asks of every request.
  struct Placement {
    bool on_loop = false;
    std::optional<std::size_t> slow_share;
  };
  Placement place(const Request& request) const noexcept;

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
  struct Method {
    std::string name;
    Handler handler;
    Runs runs;
    StaysOnLoop stays_on_loop;  // empty: `runs` alone decides
    std::size_t share = 0;      // with Runs::slow
  };
  struct Route {
    std::vector<std::string> segments;  // "{name}" marks a field
    std::string path_template;          // under the base path
    std::vector<Method> methods;
  };
  // The route that takes `segments`; its fields and template go into
  // `request` when one is given.
  const Route* match(const std::vector<std::string>& segments, Request* request,
                     std::map<std::string, std::string>* params = nullptr) const;
  // The method that handle() would run for `request`, its path fields in
  // `params` when given; null for the 404 and 405 answers. Throws
  // std::bad_alloc.
  const Method* chosen(const Request& request, std::map<std::string, std::string>* params = nullptr) const;
  void add_method(std::string_view path_template, Method m);

  std::string base_path_;
  std::vector<std::string> base_segments_;
  std::vector<Route> routes_;
  std::vector<Hook> middlewares_;
  std::vector<ErrorHandler> error_handlers_;
  std::size_t slow_shares_ = 0;
};

}  // namespace omblen::web
