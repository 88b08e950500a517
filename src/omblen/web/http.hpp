// Request and response of the web layer, and the error that a hook or handler
// throws to end a request with a status.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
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

// The other end of the connection a request arrived on. The certificate's
// names are empty on plain HTTP.
struct Peer {
  std::string address;  // numeric
  std::uint16_t port = 0;
  std::string subject;                 // the client certificate's subject, RFC 2253 form
  std::string serial;                  // its serial number, upper-case hexadecimal
  std::string common_name;             // the subject's last common name
  std::vector<std::string> dns_names;  // subject alternative names
  std::vector<std::string> uri_names;
};

// The name and type of one fact (see Facts); `name` outlives every Facts that
// holds it, as a literal does.
template <class T>
struct FactKey {
  std::string_view name;
};

// Facts an application records about one request for those who observe its
// exchange (an access log, metrics). The server carries them from the
// Request to its Exchange and reads none of them. Up to CAPACITY values; an
// empty set is one pointer, as every connection holds one for its exchange.
class Facts {
 public:
  static constexpr std::size_t CAPACITY = 4;
  using Value = std::variant<bool, std::int64_t, std::string>;

  Facts() = default;
  Facts(const Facts& other);
  Facts& operator=(const Facts& other);
  Facts(Facts&&) noexcept = default;
  Facts& operator=(Facts&&) noexcept = default;
  ~Facts() = default;

  // Sets the fact, replacing a value set before under its name. Throws
  // omblen::RuntimeError when CAPACITY other facts are already set.
  template <class T>
  void set(FactKey<T> key, std::type_identity_t<T> value) {
    put(key.name, Value(std::in_place_type<T>, std::move(value)));
  }
  // Absent when unset or set with another type under that name.
  template <class T>
  std::optional<T> get(FactKey<T> key) const {
    const Value* v = find(key.name);
    if (!v) return std::nullopt;
    const T* t = std::get_if<T>(v);
    return t ? std::optional<T>(*t) : std::nullopt;
  }
  std::size_t size() const noexcept;
  void clear() noexcept;

 private:
  struct Block {
    struct Entry {
      std::string_view name;
      Value value;
    };
    std::array<Entry, CAPACITY> entries{};
    std::size_t size = 0;
  };
  void put(std::string_view name, Value value);
  const Value* find(std::string_view name) const noexcept;

  std::unique_ptr<Block> block_;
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
  // Set by the server: the connection's other end (shared by its requests).
  std::shared_ptr<const Peer> peer;
  // Set by the router: the matched route's path template under the base path
  // ("/jobs/{job_id}"); empty when no route matched.
  std::string route;
  // Set by the server when it gives requests ids: the caller's X-Request-Id
  // when usable, else a fresh one.
  std::string request_id;
  // Set by the application's hooks and handlers, handed on to the Exchange.
  Facts facts;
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

// The header field that carries a request's id both ways.
inline constexpr std::string_view REQUEST_ID_HEADER = "X-Request-Id";
inline constexpr std::size_t MAX_REQUEST_ID = 128;

// Whether a caller's request id is taken as it is: 1 to MAX_REQUEST_ID
// visible ASCII characters (0x21 to 0x7E). Blanks are refused: ids are
// matched across logs, where a blank would split one.
bool usable_request_id(std::string_view id) noexcept;

// The id of a request that sent `given` (absent: none): `given` when usable,
// else a random UUID.
std::string request_id_for(const std::optional<std::string_view>& given);

// Percent-decoding ("+" stays "+" unless `plus_is_space`). Invalid escapes are
// kept as they are.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace omblen::web
