/*
 * Matches a request's path segment by segment against the routes in the order they were added,
 * then picks the method and runs its handler. place() and handle() share match(), so the choice of
 * thread and the answer rest on the same route; place() only looks, while handle() also fills in
 * the request. Routes and slow shares are plain members without a lock, so adding must be over
 * before requests arrive. Failures travel as exceptions and become JSON answers in handle().
 */
#include "omblen/web/router.hpp"

#include "omblen/log/logger.hpp"

namespace omblen::web {

namespace {

// Raw segments of a path; an empty path or "/" has none, "/a/" has "a" and "".
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path == "/") return out;
  // Without this the text before the leading slash would count as an empty segment. Later empty
  // ones are kept: "/a//b" gives "a", "" and "b".
  if (path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_field(const std::string& segment) {
  // The size test leaves "{}" a literal segment, as it has no name to store a value under.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

Response error_response(int status, const std::string& code = {}, const std::string& description = {}) {
  Response r;
  r.status = status;
  r.body = error_body(status, code, description);
  return r;
}

}  // namespace

// A hook that throws leaves `next` unrun. Both work on the same request and response, so what the
// hook sets there reaches the handler.
Handler before(Hook hook, Handler next) {
  return [hook = std::move(hook), next = std::move(next)](Request& req, Response& resp) {
    hook(req, resp);
    next(req, resp);
  };
}

// The segments are split from the member, not the parameter, which has been moved from by then;
// this relies on base_path_ being declared before base_segments_.
Router::Router(std::string base_path)
    : base_path_(std::move(base_path)), base_segments_(split_path(base_path_)) {}

void Router::add_route(std::string_view method, std::string_view path_template, Handler handler, Runs runs) {
  add_method(path_template, Method{std::string(method), std::move(handler), runs, {}});
}

void Router::add_route(std::string_view method, std::string_view path_template, Handler handler,
                       StaysOnLoop stays_on_loop) {
  add_method(path_template,
             Method{std::string(method), std::move(handler), Runs::on_loop, std::move(stays_on_loop)});
}

void Router::add_method(std::string_view path_template, Method m) {
  std::vector<std::string> segments = split_path(path_template);
  // Numbers are handed out per added method, even when its route exists already, so they run from
  // 0 without gaps.
  if (m.runs == Runs::slow) m.share = slow_shares_++;
  for (auto& route : routes_) {
    // Templates are compared as text: "/a/{x}" and "/a/{y}" become two routes, and the first added
    // takes every path that fits both.
    if (route.segments == segments) {
      route.methods.push_back(std::move(m));
      return;
    }
  }
  std::string full;
  for (const auto& segment : base_segments_) full += "/" + segment;
  for (const auto& segment : segments) full += "/" + segment;
  if (full.empty()) full = "/";
  routes_.push_back(Route{std::move(segments), std::move(full), {}});
  routes_.back().methods.push_back(std::move(m));
}

std::vector<std::string> Router::route_templates() const {
  std::vector<std::string> out;
  for (const auto& route : routes_) out.push_back(route.path_template);
  return out;
}

const Router::Route* Router::match(const std::vector<std::string>& segments, Request* request,
                                   std::map<std::string, std::string>* fields) const {
  if (segments.size() < base_segments_.size()) return nullptr;
  // Segments are decoded only after the split, so an encoded slash stays inside its segment:
  // "a%2Fb" is one segment, "a/b".
  for (size_t i = 0; i < base_segments_.size(); ++i)
    if (percent_decode(segments[i]) != base_segments_[i]) return nullptr;
  const size_t rel = segments.size() - base_segments_.size();
  // The first fit wins, so a literal such as "/jobs/new" must be added before "/jobs/{id}" to be
  // reached.
  for (const auto& route : routes_) {
    if (route.segments.size() != rel) continue;
    std::map<std::string, std::string> params;
    bool ok = true;
    for (size_t i = 0; i < rel && ok; ++i) {
      const std::string& want = route.segments[i];
      std::string got = percent_decode(segments[base_segments_.size() + i]);
      if (is_field(want)) {
        if (got.empty())
          ok = false;
        else
          params[want.substr(1, want.size() - 2)] = std::move(got);
      } else if (want != got) {
        ok = false;
      }
    }
    if (ok) {
      // Copied before the move below empties `params`.
      if (fields) *fields = params;
      if (request) {
        request->params = std::move(params);
        request->route = route.path_template;
      }
      return &route;
    }
  }
  return nullptr;
}

const Router::Method* Router::chosen(const Request& request,
                                     std::map<std::string, std::string>* params) const {
  std::string_view raw_path = request.target;
  raw_path = raw_path.substr(0, raw_path.find('?'));
  const Route* route = match(split_path(raw_path), nullptr, params);
  if (!route) return nullptr;
  // The handler that handle() runs: the last one added for the method.
  const Method* out = nullptr;
  for (const auto& m : route->methods)
    if (m.name == request.method) out = &m;
  return out;
}

Router::Placement Router::place(const Request& request) const noexcept {
  try {
    std::map<std::string, std::string> params;
    const Method* m = chosen(request, &params);
    // A 404 or 405 runs no handler, so the event loop can answer it itself.
    if (!m) return {true, std::nullopt};
    if (m->runs == Runs::slow) return {false, m->share};
    if (m->runs != Runs::on_loop) return {};
    return {!m->stays_on_loop || m->stays_on_loop(request, params), std::nullopt};
  } catch (...) {
    return {};  // out of memory, or a failed test: the handler threads will answer
  }
}

bool Router::runs_on_loop(const Request& request) const noexcept { return place(request).on_loop; }

std::optional<std::size_t> Router::slow_share(const Request& request) const noexcept {
  return place(request).slow_share;
}

Response Router::handle(Request& request) const noexcept {
  try {
    std::string_view raw_path = request.target;
    if (size_t q = raw_path.find('?'); q != std::string_view::npos) {
      // A query or path already set on the request is kept.
      if (request.query.empty()) request.query = std::string(raw_path.substr(q + 1));
      raw_path = raw_path.substr(0, q);
    }
    if (request.path.empty()) request.path = percent_decode(raw_path);
    // The raw path is split, not the decoded request.path, in which an encoded slash would look
    // like a separator.
    const Route* route = match(split_path(raw_path), &request);
    if (!route) return error_response(404);
    const Handler* handler = nullptr;
    std::string allow;
    // The loop doesn't stop at a hit: a later entry for the same method replaces an earlier one,
    // and Allow needs every name.
    for (const auto& m : route->methods) {
      if (m.name == request.method) handler = &m.handler;
      if (!allow.empty()) allow += ", ";
      allow += m.name;
    }
    if (!handler) {
      Response r = error_response(405);
      r.set_header("Allow", allow);
      return r;
    }
    Response response;
    try {
      // Middlewares run only once a route and method are found, so 404 and 405 answers pass them
      // by.
      for (const auto& m : middlewares_) m(request, response);
      (*handler)(request, response);
    } catch (const HttpError&) {
      // Skips the error handlers: an HttpError already carries its status, code and description.
      throw;
    } catch (...) {
      auto e = std::current_exception();
      for (const auto& h : error_handlers_) {
        // Each handler gets a fresh response, so nothing written by one that declines, or by the
        // failed route handler, leaks into the answer.
        Response r;
        if (h(e, request, r)) return r;
      }
      // No handler took it: the outer catch logs it and answers 500.
      throw;
    }
    return response;
  } catch (const HttpError& e) {
    return error_response(e.status(), e.code(), e.description());
  } catch (...) {
    log::get_logger("omblen.web.router")
        .log(log::Level::ERROR, "Unhandled error while answering " + request.method + " " + request.target,
             std::current_exception());
    return error_response(500);
  }
}

}  // namespace omblen::web
