/*
 * Supplies the bodies behind the request and response types: header lookup, query and percent
 * decoding, per-request facts, request ids and the JSON of an error answer. Query text is split
 * first and decoded piece by piece, while header names are matched through one ASCII case-folding
 * helper. An HttpError carries status, code and description, the same three values that error_body
 * turns into an answer, and status_line words both that answer's title and the message of an error
 * without a description. Facts live in a block allocated on the first write, so an empty set costs
 * one null pointer.
 */
#include "omblen/web/http.hpp"

#include <fmt/format.h>

#include "omblen/uuid.hpp"

namespace omblen::web {

namespace {

// Folds only A to Z, so bytes above 0x7F must match exactly and the result does not depend on the
// locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Facts::Facts(const Facts& other) : block_(other.block_ ? std::make_unique<Block>(*other.block_) : nullptr) {}

Facts& Facts::operator=(const Facts& other) {
  if (this != &other) block_ = other.block_ ? std::make_unique<Block>(*other.block_) : nullptr;
  return *this;
}

std::size_t Facts::size() const noexcept { return block_ ? block_->size : 0; }

void Facts::clear() noexcept { block_.reset(); }

// Looks for the name before testing the capacity, so a full set still accepts a new value for a
// name it holds. The entry keeps only the view of the name, whose characters must outlive the set.
void Facts::put(std::string_view name, Value value) {
  if (!block_) block_ = std::make_unique<Block>();
  for (std::size_t i = 0; i < block_->size; ++i)
    if (block_->entries[i].name == name) {
      block_->entries[i].value = std::move(value);
      return;
    }
  if (block_->size == CAPACITY)
    throw RuntimeError(fmt::format("A request holds at most {} facts; {} is one too many", CAPACITY, name));
  block_->entries[block_->size++] = Block::Entry{name, std::move(value)};
}

const Facts::Value* Facts::find(std::string_view name) const noexcept {
  if (!block_) return nullptr;
  for (std::size_t i = 0; i < block_->size; ++i)
    if (block_->entries[i].name == name) return &block_->entries[i].value;
  return nullptr;
}

std::string status_line(int status) {
  const char* reason = "Unknown";
  switch (status) {
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 204:
      reason = "No Content";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    case 414:
      reason = "URI Too Long";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 422:
      reason = "Unprocessable Entity";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 507:
      reason = "Insufficient Storage";
      break;
    default:
      break;
  }
  return fmt::format("{} {}", status, reason);
}

bool usable_request_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > MAX_REQUEST_ID) return false;
  for (char c : id)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

std::string request_id_for(const std::optional<std::string_view>& given) {
  if (given && usable_request_id(*given)) return std::string(*given);
  return uuid4_str();
}

// Drops all matching fields and appends the new one, so a replaced field moves to the end of the
// order.
void Headers::set(std::string_view name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return f.second;
  return std::nullopt;
}

// Separators are found in the raw text and the parts decoded afterwards, so an encoded %26 or %3D
// stays part of its key or value. For "a=1&&b&a=2" the empty pair is skipped, b gets an empty
// value and emplace keeps 1 for a.
std::map<std::string, std::string> Request::query_params() const {
  std::map<std::string, std::string> out;
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// The base is built before the members, so it reads the description before the last initializer
// moves it away.
HttpError::HttpError(int status, std::string code, std::string description, std::source_location where)
    : Error(description.empty() ? status_line(status) : description, where),
      status_(status),
      code_(std::move(code)),
      description_(std::move(description)) {}

std::string error_body(int status, const std::string& code, const std::string& description) {
  Json body = Json::object();
  body["title"] = status_line(status);
  body["status"] = status;
  if (!code.empty()) body["code"] = code;
  if (!description.empty()) body["description"] = description;
  return compact_json_str(body);
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two more characters, so a "%4" at the end is copied as it stands. "%41"
    // gives 4 * 16 + 1 = 65, "A"; a decoded byte is not looked at again, so "%2541" gives "%41".
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace omblen::web
