// Request and response of the web layer, and the error that a hook or handler
// throws to end a request with a status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"

namespace omblen::web {

// "404 Not Found" and the like; unknown codes get a generic reason.
std::string status_line(int status);

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name.
  void set(std::string_view name, std::string value);
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as received
  std::string path;    // percent-decoded path, without the query
  std::string query;   // raw query text after "?", empty when none
  Headers headers;
  std::string body;  // raw bytes

  // Set by the JSON body hook: the parsed body.
  std::optional<Json> media;
  // Values of the path template's {fields}, percent-decoded.
  std::map<std::string, std::string> params;
  // Per-request values that hooks hand to handlers (e.g. "tarvo_context").
  Json context = Json::object();

  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  // Decoded query parameters; the first value wins for a repeated name.
  std::map<std::string, std::string> query_params() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::string content_type = "application/json";

  void set_header(std::string_view name, std::string value) { headers.set(name, std::move(value)); }
};

// Ends a request with `status`; the answer body is JSON holding the status and,
// where given, a code and a description.
class HttpError : public Error {
 public:
  explicit HttpError(int status, std::string code = {}, std::string description = {},
                     std::source_location where = std::source_location::current());
  int status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }
  const std::string& description() const noexcept { return description_; }

 private:
  int status_;
  std::string code_;
  std::string description_;
};

// The JSON body of an error answer:
// {"title": "400 Bad Request", "status": 400, "code": ..., "description": ...}.
std::string error_body(int status, const std::string& code = {}, const std::string& description = {});

// Percent-decoding ("+" stays "+" unless `plus_is_space`). Invalid escapes are
// kept as they are.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace omblen::web
