#include "omblen/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/time.hpp"
#include "omblen/unicode.hpp"

#ifdef OMBLEN_HAVE_VALIJSON
// Without this valijson aborts the process on an invalid schema.
#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>
#endif

namespace omblen {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out += HEX[(unit >> 12) & 0xF];
  out += HEX[(unit >> 8) & 0xF];
  out += HEX[(unit >> 4) & 0xF];
  out += HEX[unit & 0xF];
}

void write_string(std::string& out, std::string_view s, bool lenient = false, bool ascii = true) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Printable ASCII that needs no escape goes in as one piece.
    std::size_t plain = i;
    while (plain < s.size()) {
      const auto c = static_cast<unsigned char>(s[plain]);
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    const auto [cp, n, error] = decode_utf8(s, i);
    if (n == 0) {
      if (!lenient)
        throw TypeError("Object of type bytes is not JSON serializable (invalid UTF-8 in a string)");
      out += "\\ufffd";
      i += 1;
      continue;
    }
    i += n;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (!ascii && cp >= 0x80) {
      out.append(s.substr(i - n, n));
    } else if (cp <= 0xFFFF) {
      append_u_escape(out, cp);
    } else {
      std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
    }
  }
  out += '"';
}

// The float text of the records: the shortest digits that read back to the same
// double, in fixed notation for decimal exponents -4..15 (always with a fraction
// part) and in exponent notation ("1e+20", "1.5e-07") outside it.
void write_float(std::string& out, double v, bool lenient = false) {
  if (lenient && std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (lenient && std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
    return;
  }
  if (!std::isfinite(v))
    throw TypeError(fmt::format("Out of range float values are not JSON compliant: {}", v));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  int point = exponent + 1;  // digits are 0.d1d2... times 10^point

  if (negative) out += '-';
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
}

void write_scalar(std::string& out, const Json& v, const DumpOptions& opt) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      write_float(out, v.get<double>(), opt.lenient);
      return;
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), opt.lenient, opt.ensure_ascii);
      return;
    case Json::value_t::binary:
      if (is_big_integer(v)) {
        out += big_integer_text(v);
        return;
      }
      throw TypeError("Object of type bytes is not JSON serializable");
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::discarded:
      break;
  }
  throw TypeError("A discarded value is not JSON serializable");
}

// One open array or object of the writer's explicit stack.
struct WriteFrame {
  const Json* container;
  Json::const_iterator next;
  // Sorted members of an object when keys are sorted; `next` is unused then.
  std::vector<std::pair<const std::string*, const Json*>> members;
  std::size_t member = 0;
  bool first = true;
};

// Iterative, so that the depth of a value costs heap, never stack.
void write_deep(std::string& out, const Json& root, const DumpOptions& opt) {
  if (!root.is_structured()) return write_scalar(out, root, opt);
  const char* item_sep = opt.spaced ? ", " : ",";
  const char* key_sep = opt.spaced ? ": " : ":";
  std::vector<WriteFrame> stack;
  auto open = [&](const Json& v) {
    out += v.is_array() ? '[' : '{';
    WriteFrame frame{&v, v.cbegin(), {}, 0, true};
    if (opt.sort_keys && v.is_object()) {
      frame.members.reserve(v.size());
      for (auto it = v.cbegin(); it != v.cend(); ++it) frame.members.emplace_back(&it.key(), &it.value());
      // Byte order of UTF-8 is code point order.
      std::stable_sort(frame.members.begin(), frame.members.end(),
                       [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    stack.push_back(std::move(frame));
  };
  open(root);
  while (!stack.empty()) {
    WriteFrame& f = stack.back();
    const bool is_object = f.container->is_object();
    const std::string* key = nullptr;
    const Json* value = nullptr;
    if (is_object && opt.sort_keys) {
      if (f.member < f.members.size()) {
        key = f.members[f.member].first;
        value = f.members[f.member].second;
        ++f.member;
      }
    } else if (f.next != f.container->cend()) {
      if (is_object) key = &f.next.key();
      value = &*f.next;
      ++f.next;
    }
    if (value == nullptr) {
      out += is_object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += item_sep;
    f.first = false;
    if (key) {
      write_string(out, *key, opt.lenient, opt.ensure_ascii);
      out += key_sep;
    }
    if (value->is_structured())
      open(*value);  // `f` is not used past this point
    else
      write_scalar(out, *value, opt);
  }
}

// Values are written by recursion down to this depth (the common case, and the
// fastest), and below it by the iterative writer.
constexpr int RECURSIVE_WRITE_DEPTH = 64;

void write_value(std::string& out, const Json& v, const DumpOptions& opt, int depth = 0) {
  if (!v.is_structured()) return write_scalar(out, v, opt);
  if (depth >= RECURSIVE_WRITE_DEPTH) return write_deep(out, v, opt);
  const char* item_sep = opt.spaced ? ", " : ",";
  const char* key_sep = opt.spaced ? ": " : ":";
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v.get_ref<const Json::array_t&>()) {
      if (!first) out += item_sep;
      first = false;
      write_value(out, item, opt, depth + 1);
    }
    out += ']';
    return;
  }
  const auto& object = v.get_ref<const Json::object_t&>();
  out += '{';
  bool first = true;
  auto member = [&](const std::string& key, const Json& value) {
    if (!first) out += item_sep;
    first = false;
    write_string(out, key, opt.lenient, opt.ensure_ascii);
    out += key_sep;
    write_value(out, value, opt, depth + 1);
  };
  if (opt.sort_keys) {
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(object.size());
    for (const auto& [key, value] : object) members.emplace_back(&key, &value);
    // Byte order of UTF-8 is code point order.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return *a.first < *b.first; });
    for (const auto& [key, value] : members) member(*key, *value);
  } else {
    for (const auto& [key, value] : object) member(key, value);
  }
  out += '}';
}

void check_datetime_member(const std::string& text) {
  if (has_canonical_shape(text)) parse_canonical(text);
}

// Depth first, in member order (the first invalid date-time in text order is
// the one reported), without recursion.
void check_member_values(const Json& root) {
  // A value, and whether it is an object member.
  std::vector<std::pair<const Json*, bool>> stack{{&root, false}};
  while (!stack.empty()) {
    const auto [v, member] = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      if (member) check_datetime_member(v->get_ref<const std::string&>());
    } else if (v->is_object()) {
      for (auto it = v->crbegin(); it != v->crend(); ++it) stack.emplace_back(&*it, true);
    } else if (v->is_array()) {
      // Strings directly inside arrays are never date-times; objects inside are.
      for (auto it = v->crbegin(); it != v->crend(); ++it) stack.emplace_back(&*it, false);
    }
  }
}

// -?(0|[1-9][0-9]*): the text of an integer token, as opposed to a float's.
bool is_integer_token(std::string_view t) noexcept {
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  if (t.empty() || (t.front() == '0' && t.size() > 1)) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Integer tokens too long for a double (over 308 digits) make nlohmann's
// parser fail with a number overflow. For those the text is parsed again with
// each long token replaced by "0" and blanks of the same length (so positions
// in messages stay true); the reader puts the tokens back by their order among
// the numbers.
struct LongIntegers {
  std::string text;
  // Ordinal among the number tokens, and the token.
  std::vector<std::pair<std::size_t, std::string>> tokens;
};

constexpr std::size_t LONG_INTEGER_DIGITS = 300;

LongIntegers replace_long_integers(std::string_view in) {
  LongIntegers out;
  out.text.assign(in);
  std::size_t ordinal = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (in_string) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      in_string = c != '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    std::size_t j = i + (c == '-' ? 1 : 0);
    while (j < in.size() && in[j] >= '0' && in[j] <= '9') ++j;
    if (j < in.size() && (in[j] == '.' || in[j] == 'e' || in[j] == 'E')) {
      while (j < in.size() && ((in[j] >= '0' && in[j] <= '9') || in[j] == '.' || in[j] == 'e' ||
                               in[j] == 'E' || in[j] == '+' || in[j] == '-'))
        ++j;
    } else if (const std::string_view token = in.substr(i, j - i);
               token.size() > LONG_INTEGER_DIGITS && is_integer_token(token)) {
      out.tokens.emplace_back(ordinal, std::string(token));
      out.text[i] = '0';
      std::fill(out.text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                out.text.begin() + static_cast<std::ptrdiff_t>(j), ' ');
    }
    ++ordinal;
    i = j;
  }
  return out;
}

// The SAX handler of loads: builds the value as nlohmann's DOM parser does,
// refuses nesting past MAX_JSON_DEPTH before a deeper value exists, and keeps
// integers outside 64 bits as big integers.
class Reader {
 public:
  Reader(Json& root, std::size_t max_depth, const LongIntegers* long_integers)
      : root_(root), max_depth_(max_depth), long_(long_integers) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(std::int64_t v) { return number(Json(v)); }
  bool number_unsigned(std::uint64_t v) { return number(Json(v)); }
  bool number_float(double v, const std::string& token) {
    // nlohmann reads an integer token beyond 64 bits as a float.
    return number(is_integer_token(token) ? big_integer(token) : Json(v));
  }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }

  bool start_object(std::size_t /*size*/) { return open(Json::value_t::object); }
  bool start_array(std::size_t /*size*/) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // A repeated key keeps its first position and takes the last value, as
  // ordered_map's operator[] does; that operator searches the members one by
  // one, so a wide object gets an index of its keys instead.
  bool key(std::string& name) {
    Frame& f = stack_.back();
    auto& members = f.container->get_ref<Json::object_t&>();
    if (f.index) {
      if (auto it = f.index->find(std::string_view(name)); it != f.index->end()) {
        member_ = &members.begin()[static_cast<std::ptrdiff_t>(*it)].second;
        return true;
      }
    } else {
      for (auto& m : members)
        if (m.first == name) {
          member_ = &m.second;
          return true;
        }
    }
    // ordered_map is a std::vector of members; appending to it directly skips
    // the search that emplace() would repeat.
    members.emplace_back(std::move(name), nullptr);
    member_ = &members.back().second;
    if (f.index) {
      f.index->insert(members.size() - 1);
    } else if (members.size() >= INDEXED_OBJECT_SIZE) {
      f.index = std::make_unique<KeyIndex>(0, KeyHash{&members}, KeyEqual{&members});
      for (std::size_t i = 0; i < members.size(); ++i) f.index->insert(i);
    }
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& e) {
    throw e;
  }

 private:
  Json* put(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back().container;
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool number(Json&& v) {
    if (long_ && next_long_ < long_->tokens.size() && long_->tokens[next_long_].first == numbers_) {
      v = big_integer(long_->tokens[next_long_].second);
      ++next_long_;
    }
    ++numbers_;
    return put(std::move(v));
  }

  bool open(Json::value_t type) {
    if (stack_.size() >= max_depth_)
      throw NestingTooDeep(
          fmt::format("JSON text nested deeper than the limit of {} arrays and objects", max_depth_));
    // The new container is the last element of its parent (or the root), and
    // nothing is added to the parent while it is open: the pointer stays valid.
    Json* container = put(Json(type));
    stack_.push_back(Frame{container, nullptr});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // Members past which an object's keys are found through an index rather
  // than by comparing them one by one.
  static constexpr std::size_t INDEXED_OBJECT_SIZE = 32;

  // The index holds positions among the object's members and hashes the keys
  // found there, so that it copies no key and survives the vector's growth.
  struct KeyHash {
    using is_transparent = void;
    const Json::object_t* members;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    std::size_t operator()(std::size_t i) const noexcept {
      return (*this)(std::string_view(members->begin()[static_cast<std::ptrdiff_t>(i)].first));
    }
  };
  struct KeyEqual {
    using is_transparent = void;
    const Json::object_t* members;
    std::string_view at(std::size_t i) const noexcept {
      return members->begin()[static_cast<std::ptrdiff_t>(i)].first;
    }
    bool operator()(std::size_t a, std::size_t b) const noexcept { return at(a) == at(b); }
    bool operator()(std::string_view a, std::size_t b) const noexcept { return a == at(b); }
    bool operator()(std::size_t a, std::string_view b) const noexcept { return at(a) == b; }
  };
  using KeyIndex = std::unordered_set<std::size_t, KeyHash, KeyEqual>;

  // An open array or object; `index` only for an object that grew wide.
  struct Frame {
    Json* container;
    std::unique_ptr<KeyIndex> index;
  };

  Json& root_;
  const std::size_t max_depth_;
  const LongIntegers* long_;
  std::vector<Frame> stack_;
  Json* member_ = nullptr;
  std::size_t numbers_ = 0;
  std::size_t next_long_ = 0;
};

Json parse_json(std::string_view text, std::size_t max_depth, const LongIntegers* long_integers) {
  Json value;
  Reader reader(value, max_depth, long_integers);
  Json::sax_parse(text.begin(), text.end(), &reader);
  return value;
}

// The scan behind is_compact_form: a recursive descent over the text that
// accepts only what write_value(compact) itself would write.
class CompactFormScan {
 public:
  explicit CompactFormScan(std::string_view text) : s_(text) {}

  bool run() {
    try {
      return value(0, false) && pos_ == s_.size();
    } catch (...) {
      return false;  // an invalid date-time, or no memory for an escaped one
    }
  }

 private:
  static constexpr int kMaxDepth = 64;
  static constexpr std::size_t kMaxKeys = 64;
  static constexpr std::size_t kMaxIntegerDigits = 18;  // fits int64 and uint64 alike

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A member value that is a string is checked as a date-time when it has the
  // canonical shape, as loads_with_datetimes does.
  bool value(int depth, bool member) {
    if (at_end()) return false;
    switch (peek()) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        std::string_view raw;
        bool escaped = false;
        if (!string(raw, escaped)) return false;
        if (member) check_datetime(raw, escaped);
        return true;
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return integer();
    }
  }

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;  // '{'
    if (!at_end() && peek() == '}') return ++pos_, true;
    // The keys seen, compared one by one while few, through a set past that.
    std::string_view keys[kMaxKeys];
    std::size_t count = 0;
    std::unordered_set<std::string_view> wide;
    for (;;) {
      std::string_view key;
      bool escaped = false;
      if (at_end() || peek() != '"' || !string(key, escaped)) return false;
      // In the writer's form two keys are the same string only when their
      // texts are the same; a repeated key would be merged by the parser.
      if (count < kMaxKeys) {
        for (std::size_t i = 0; i < count; ++i)
          if (keys[i] == key) return false;
        keys[count++] = key;
      } else {
        if (wide.empty()) wide.insert(keys, keys + kMaxKeys);
        if (!wide.insert(key).second) return false;
      }
      if (at_end() || peek() != ':') return false;
      ++pos_;
      if (!value(depth, true)) return false;
      if (at_end()) return false;
      if (peek() == '}') return ++pos_, true;
      if (peek() != ',') return false;
      ++pos_;
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;  // '['
    if (!at_end() && peek() == ']') return ++pos_, true;
    for (;;) {
      if (!value(depth, false)) return false;
      if (at_end()) return false;
      if (peek() == ']') return ++pos_, true;
      if (peek() != ',') return false;
      ++pos_;
    }
  }

  // -?(0|[1-9][0-9]*), short enough to be read back as the same integer.
  bool integer() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    const std::size_t digits = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    const std::size_t n = pos_ - digits;
    if (n == 0 || n > kMaxIntegerDigits) return false;
    if (s_[digits] == '0' && n > 1) return false;
    if (s_[digits] == '0' && digits != start) return false;  // "-0" is written "0"
    if (!at_end() && (peek() == '.' || peek() == 'e' || peek() == 'E')) return false;
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case is not the writer's
  }

  bool u_escape(std::uint32_t& unit) {
    // pos_ is just after the backslash
    if (s_.size() - pos_ < 5 || s_[pos_] != 'u') return false;
    unit = 0;
    for (std::size_t i = 1; i <= 4; ++i) {
      int d = hex_digit(s_[pos_ + i]);
      if (d < 0) return false;
      unit = (unit << 4) | static_cast<std::uint32_t>(d);
    }
    pos_ += 5;
    return true;
  }

  // Sets `raw` to the text between the quotes.
  bool string(std::string_view& raw, bool& escaped) {
    ++pos_;  // '"'
    const std::size_t start = pos_;
    for (;;) {
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c < 0x20 || c > 0x7E) return false;  // the writer escapes these
      if (c != '\\') {
        ++pos_;
        continue;
      }
      escaped = true;
      ++pos_;
      if (at_end()) return false;
      switch (peek()) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++pos_;
          continue;
        default:
          break;
      }
      std::uint32_t unit = 0;
      if (!u_escape(unit)) return false;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a lone low surrogate
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        std::uint32_t low = 0;
        if (at_end() || peek() != '\\') return false;
        ++pos_;
        if (!u_escape(low) || low < 0xDC00 || low > 0xDFFF) return false;
        continue;
      }
      // The writer uses the short escapes and writes printable ASCII as it is.
      if (unit >= 0x20 && unit <= 0x7E) return false;
      if (unit == '\b' || unit == '\f' || unit == '\n' || unit == '\r' || unit == '\t') return false;
    }
    raw = s_.substr(start, pos_ - start);
    ++pos_;  // '"'
    return true;
  }

  static void check_datetime(std::string_view raw, bool escaped) {
    if (!escaped) {
      if (has_canonical_shape(raw)) parse_canonical(raw);
      return;
    }
    const Json decoded = Json::parse(std::string("\"").append(raw).append("\""));
    const auto& text = decoded.get_ref<const std::string&>();
    if (has_canonical_shape(text)) parse_canonical(text);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

bool is_compact_form(std::string_view text) noexcept { return CompactFormScan(text).run(); }

Json big_integer(std::string_view digits) {
  return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()), BIG_INTEGER_SUBTYPE);
}

bool is_big_integer(const Json& value) noexcept {
  if (!value.is_binary()) return false;
  const auto& b = value.get_binary();
  return b.has_subtype() && b.subtype() == BIG_INTEGER_SUBTYPE;
}

std::string_view big_integer_text(const Json& value) noexcept {
  if (!is_big_integer(value)) return {};
  const auto& b = value.get_binary();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string dumps(const Json& value, DumpOptions options) {
  std::string out;
  write_value(out, value, options);
  return out;
}

Json loads(std::string_view text, std::size_t max_depth) {
  try {
    try {
      return parse_json(text, max_depth, nullptr);
    } catch (const Json::out_of_range& e) {
      // A number too large for a double: a float ("1e999") is malformed input,
      // an integer is read again and kept whole.
      LongIntegers replaced = replace_long_integers(text);
      if (replaced.tokens.empty()) throw ValueError(e.what());
      return parse_json(replaced.text, max_depth, &replaced);
    }
  } catch (const Json::parse_error& e) {
    throw ValueError(e.what());
  } catch (const Json::out_of_range& e) {
    throw ValueError(e.what());
  }
}

void check_datetimes(const Json& value) { check_member_values(value); }

Json loads_with_datetimes(std::string_view text) {
  Json value = loads(text);
  check_member_values(value);
  return value;
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = decode_utf8(text, i).length;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool validate_swagger(const Json* value, const Json* schema) {
  if (value == nullptr) throw AssertionError("validate_swagger: value must not be null");
  if (schema == nullptr) throw AssertionError("validate_swagger: schema must not be null");
#ifdef OMBLEN_HAVE_VALIJSON
  // The adapter works on the unordered json type.
  const nlohmann::json plain_value(*value);
  const nlohmann::json plain_schema(*schema);
  auto version = valijson::SchemaParser::kDraft4;
  if (auto it = plain_schema.find("$schema");
      plain_schema.is_object() && it != plain_schema.end() && it->is_string() &&
      it->get_ref<const std::string&>().find("draft-03") != std::string::npos)
    version = valijson::SchemaParser::kDraft3;

  valijson::Schema parsed;
  try {
    valijson::SchemaParser parser(version);
    valijson::adapters::NlohmannJsonAdapter schema_adapter(plain_schema);
    parser.populateSchema(schema_adapter, parsed);
  } catch (const std::exception& e) {
    std::throw_with_nested(ValueError(fmt::format("Invalid JSON schema: {}", e.what())));
  }
  valijson::Validator validator;
  valijson::adapters::NlohmannJsonAdapter value_adapter(plain_value);
  return validator.validate(parsed, value_adapter, nullptr);
#else
  throw RuntimeError("JSON Schema validation is not available in this build");
#endif
}

}  // namespace omblen
