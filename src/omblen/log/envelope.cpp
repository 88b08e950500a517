/*
 * Builds the JSON envelope of one log record. getEnvelope turns the record's extra mapping into a
 * LogExtra variant, settles the version and creates an EnvelopeV1, whose constructor fills the
 * header from record and config, attaches the host and payload parts, and last merges the extra
 * fields over them. Plain values pass through parseVal on their way into a LogData, so getJSON
 * only has to flatten the nested parts with getDict and write the text. Parts are held by shared
 * pointer, so a payload changed after it was attached still shows in the output. The host address
 * is looked up once and shared by all envelopes.
 */
#include "omblen/log/envelope.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/os.hpp"
#include "omblen/platform.hpp"
#include "omblen/time.hpp"

namespace omblen::log {

namespace {

Logger& logger() { return get_logger("omblen.log.envelope"); }

bool contains(LogData::Names names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One line of the envelope: spaced, pure ASCII; bytes that are not UTF-8 become
// U+FFFD and non-finite numbers NaN, Infinity and -Infinity, so that the record
// still gets out. The writer is iterative: no depth exhausts the stack.
std::string json_text(const Json& v) { return dumps(v, {false, true, true}); }

// Text form of a number: decimal; floats as their shortest round-trip text.
std::string number_text(const Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  }
  return dumps(v);
}

bool is_number(const Json& v) { return v.is_number() || is_big_integer(v); }

// Accepts one optional sign and then digits only, so "+-5", " 5" and "" are refused. `text` is the
// whole input and serves only the error message, while `part` is the piece being parsed.
std::int64_t parse_whole(std::string_view part, std::string_view text, std::string_view what) {
  std::string_view digits = part;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  std::int64_t value = 0;
  // all_of is true for an empty range, so the emptiness test is what refuses "" and a lone sign.
  // It also makes part.front() below valid.
  bool ok = !digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (ok) {
    // from_chars takes a leading '-' but not a '+', hence the skipped character. A number too
    // large for 64 bits comes back as an error code and ends in the same ValueError.
    auto res = std::from_chars(part.data() + (part.front() == '+' ? 1 : 0), part.data() + part.size(), value);
    ok = res.ec == std::errc() && res.ptr == part.data() + part.size();
  }
  if (!ok) throw ValueError(fmt::format("Invalid {} '{}'", what, text));
  return value;
}

// Gives one part more than there are separators, keeping empty ones: "1..0" yields "1", "" and
// "0", and empty text yields one empty part. Callers can therefore check the shape by counting.
// The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = text.find(sep, start);
    parts.push_back(text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return parts;
    start = p + 1;
  }
}

std::string role_text(const Json& role) { return role.is_string() ? role.get<std::string>() : role.dump(); }

}  // namespace

// ---- LogData ---------------------------------------------------------------

LogData::LogData(const LogRecord* record) {
  // A virtual call in a base constructor reaches only LogData::load. Subclasses that fill fields
  // from the record therefore leave this argument out and call load in their own constructor.
  if (record) load(*record);
}

void LogData::check_name(std::string_view field) const {
  if (!freefields_ && !contains(fields(), field)) throw ValueError(fmt::format("No such field '{}'", field));
}

void LogData::store(std::string_view field, Value value) {
  for (auto& [name, v] : data_)
    if (name == field) {
      v = std::move(value);
      return;
    }
  data_.emplace_back(std::string(field), std::move(value));
}

// The name is checked before anything is stored, so a refused field leaves the mapping as it was.
LogData& LogData::set(std::string_view field, Json value) {
  check_name(field);
  parseVal(field, value);
  store(field, std::move(value));
  return *this;
}

LogData& LogData::set(std::string_view field, std::shared_ptr<LogData> value) {
  check_name(field);
  store(field, std::move(value));
  return *this;
}

// A missing field and a stored null look the same to the caller. A nested part is returned as a
// fresh mapping, so changing the result does not change the part.
Json LogData::get(std::string_view field) const {
  for (const auto& [name, v] : data_)
    if (name == field) {
      if (const Json* j = std::get_if<Json>(&v)) return *j;
      const auto& part = std::get<std::shared_ptr<LogData>>(v);
      return part ? part->getDict() : Json();
    }
  return Json();
}

Json LogData::get() const { return getDict(); }

std::shared_ptr<LogData> LogData::part(std::string_view field) const {
  for (const auto& [name, v] : data_)
    if (name == field) {
      if (const auto* p = std::get_if<std::shared_ptr<LogData>>(&v)) return *p;
      return nullptr;
    }
  return nullptr;
}

void LogData::load(const LogRecord& record) { record_ = &record; }

void LogData::parseVal(std::string_view field, Json& value) const {
  // Mappings are walked with an explicit stack: an extra mapping of any depth
  // costs no stack.
  std::vector<std::pair<std::string_view, Json*>> todo{{field, &value}};
  // The entry is copied out before pop_back because the emplace_back below may reallocate the
  // stack. The Json pointers stay valid since values are replaced in place and no key is added or
  // removed. For example, {"a": 1.5, "b": {"c": [1, 2]}} becomes {"a": "1.5", "b": {"c": "[1,
  // 2]"}}.
  while (!todo.empty()) {
    const auto [name, v] = todo.back();
    todo.pop_back();
    if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) todo.emplace_back(it.key(), &it.value());
      continue;
    }
    // The name tested is the entry's own key at whatever depth, so in a payload a nested "lineno"
    // also stays a number. A mapping under a raw name never gets here: it was opened above and its
    // entries are judged by their own keys.
    if (contains(raw_fields(), name) || v->is_null() || name == "process_time" || v->is_boolean()) continue;
    // Text must leave here, because json_text would wrap it in quotes.
    if (v->is_string()) continue;
    *v = is_number(*v) ? number_text(*v) : json_text(*v);
  }
}

Json LogData::getDict() const {
  Json out = Json::object();
  for (const auto& [name, v] : data_) {
    if (const Json* j = std::get_if<Json>(&v)) {
      out[name] = *j;
    } else {
      const auto& part = std::get<std::shared_ptr<LogData>>(v);
      out[name] = part ? part->getDict() : Json();
    }
  }
  return out;
}

std::string LogData::getJSON() const { return json_text(getDict()); }

// ---- parts -----------------------------------------------------------------

ConfigLogData::ConfigLogData() {
  set("type", DEFAULT_TYPE);
  set("sub_type", DEFAULT_SUB_TYPE);
  set("datacenter", DEFAULT_DATACENTER);
  set("environment", DEFAULT_ENVIRONMENT);
}

PayloadLogData::PayloadLogData(const LogRecord* record) {
  // Must come before load: this class does not override fields(), so the list of allowed names is
  // empty and the first set would throw.
  freefields_ = true;
  if (record) load(*record);
}

void PayloadLogData::load(const LogRecord& r) {
  LogData::load(r);
  set("msg", r.message);
  set("pathname", r.pathname);
  set("class_name", Json());
  set("module", r.module);
  set("filename", r.filename);
  set("func_name", r.func_name);
  set("lineno", r.lineno);
  set("version", DATA_SCHEMA_VERSION);
  // Without exception info the key "strace" is absent rather than null.
  if (r.exc_info) set("strace", r.exc_info->trace);
}

ServiceLogData::ServiceLogData(const LogRecord* record) {
  if (record) load(*record);
}

void ServiceLogData::load(const LogRecord& r) {
  LogData::load(r);
  // An empty SYSLOG_IDENT counts as unset and falls back to the process name. HOSTNAME in
  // HostLogData differs: there an empty value is kept and only an unset one becomes null.
  const char* ident = std::getenv("SYSLOG_IDENT");
  set("name", ident && *ident ? std::string(ident) : r.process_name);
  set("thread", std::to_string(r.thread));
}

HostLogData::HostLogData(const LogRecord* record) {
  if (record) load(*record);
}

void HostLogData::load(const LogRecord& r) {
  LogData::load(r);
  const char* host = std::getenv("HOSTNAME");
  set("hostname", host ? Json(std::string(host)) : Json());
  set("ip", IP());
  set("service", std::make_shared<ServiceLogData>(&r));
}

EnvelopeRole::EnvelopeRole(std::string_view role) { set(ROLE_FIELD, role); }

std::string EnvelopeRole::str() const { return role_text(get(ROLE_FIELD)); }

// raw_fields() names all three fields, so parseVal leaves them as integers. Otherwise they would
// be stored as text such as "1" and the integer getters could not read them.
EnvelopeVersion::EnvelopeVersion(std::int64_t major, std::int64_t minor, std::int64_t patch) {
  set("major", major);
  set("minor", minor);
  set("patch", patch);
}

// "1.2.3" gives 1, 2 and 3, while "1.2" fails on the count of parts. Signs and leading zeros are
// accepted, so str() need not repeat the input: "+1.02.0" comes back as "1.2.0".
EnvelopeVersion EnvelopeVersion::fromString(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.size() != 3) throw ValueError(fmt::format("Invalid envelope version '{}'", text));
  return EnvelopeVersion(parse_whole(parts[0], text, "envelope version"),
                         parse_whole(parts[1], text, "envelope version"),
                         parse_whole(parts[2], text, "envelope version"));
}

std::int64_t EnvelopeVersion::major_version() const { return get("major").get<std::int64_t>(); }
std::int64_t EnvelopeVersion::minor_version() const { return get("minor").get<std::int64_t>(); }
std::int64_t EnvelopeVersion::patch_version() const { return get("patch").get<std::int64_t>(); }

std::string EnvelopeVersion::str() const {
  return fmt::format("{}.{}.{}", major_version(), minor_version(), patch_version());
}

EnvelopeDataSchema::EnvelopeDataSchema(std::string name, std::int64_t major, std::int64_t minor,
                                       std::int64_t patch) {
  set("name", std::move(name));
  set("major", major);
  set("minor", minor);
  set("patch", patch);
}

EnvelopeDataSchema EnvelopeDataSchema::fromString(std::string_view text) {
  // Only the first character of each separator is used for splitting, while str() writes the whole
  // constant, so both must stay one character long. A minus sign in a number also counts as a
  // separator, so "default--1.0.0" has three pieces and is refused.
  auto halves = split(text, NAME_VERSION_SEPARATOR[0]);
  if (halves.size() != 2) throw ValueError(fmt::format("Invalid data schema '{}'", text));
  auto parts = split(halves[1], VERSION_SEPARATOR[0]);
  if (parts.size() != 3) throw ValueError(fmt::format("Invalid data schema '{}'", text));
  return EnvelopeDataSchema(std::string(halves[0]), parse_whole(parts[0], text, "data schema"),
                            parse_whole(parts[1], text, "data schema"),
                            parse_whole(parts[2], text, "data schema"));
}

std::string EnvelopeDataSchema::str() const {
  return fmt::format("{}{}{}{}{}{}{}", get("name").get<std::string>(), NAME_VERSION_SEPARATOR,
                     get("major").get<std::int64_t>(), VERSION_SEPARATOR, get("minor").get<std::int64_t>(),
                     VERSION_SEPARATOR, get("patch").get<std::int64_t>());
}

// ---- extra -----------------------------------------------------------------

LogExtra::LogExtra(const Json& fields) { set(fields); }

// The role entry is skipped because the variant's constructor writes it. Passing "role" here never
// changes the variant's own role.
void LogExtra::set(const Json& fields) {
  if (!fields.is_object()) throw TypeError("Extra log fields must be a mapping");
  for (auto it = fields.begin(); it != fields.end(); ++it)
    if (it.key() != EnvelopeRole::ROLE_FIELD) setField(it.key(), it.value());
}

void LogExtra::setField(std::string_view field, Json value) { extra_[std::string(field)] = std::move(value); }

Json LogExtra::get(std::string_view field) const {
  auto it = extra_.find(std::string(field));
  return it == extra_.end() ? Json() : *it;
}

Json LogExtra::get() const {
  Json out = Json::object();
  out[std::string(EXTRA_FIELD)] = extra_;
  return out;
}

// The base constructor has already copied the other fields without the role, so this line alone
// decides it. The two variants below work the same way.
DevLogExtra::DevLogExtra(const Json& fields) : LogExtra(fields) {
  setField(EnvelopeRole::ROLE_FIELD, EnvelopeRole::ROLE_DEVELOPMENT);
}
BALogExtra::BALogExtra(const Json& fields) : LogExtra(fields) {
  setField(EnvelopeRole::ROLE_FIELD, EnvelopeRole::ROLE_BUSINESS_ANALYTICS);
}
PerfLogExtra::PerfLogExtra(const Json& fields) : LogExtra(fields) {
  setField(EnvelopeRole::ROLE_FIELD, EnvelopeRole::ROLE_PERFORMANCE);
}

// Only a missing role means DEVELOPMENT. A role that is present but null, not text, or in other
// letter case, such as "performance", matches no variant and throws.
std::unique_ptr<LogExtra> LogExtra::getLogExtra(const Json& fields) {
  if (!fields.is_object()) throw TypeError("Extra log fields must be a mapping");
  auto it = fields.find(std::string(EnvelopeRole::ROLE_FIELD));
  const Json role = it == fields.end() ? Json(EnvelopeRole::ROLE_DEVELOPMENT) : *it;
  auto is = [&role](std::string_view word) {
    return role.is_string() && role.get_ref<const std::string&>() == word;
  };
  if (is(EnvelopeRole::ROLE_DEVELOPMENT)) return std::make_unique<DevLogExtra>(fields);
  if (is(EnvelopeRole::ROLE_BUSINESS_ANALYTICS)) return std::make_unique<BALogExtra>(fields);
  if (is(EnvelopeRole::ROLE_PERFORMANCE)) return std::make_unique<PerfLogExtra>(fields);
  throw ValueError("Invalid role " + role_text(role));
}

// ---- envelopes -------------------------------------------------------------

std::unique_ptr<Envelope> Envelope::getEnvelope(const LogRecord& record, const ConfigLogData& config,
                                                std::optional<EnvelopeVersion> version) {
  // A record without extra fields gets an empty mapping and thus still a development variant. An
  // extra value that is not a mapping is passed over, and `extra` stays null.
  const Json fields = record.extra ? *record.extra : Json::object();
  std::unique_ptr<LogExtra> extra;
  if (fields.is_object()) {
    try {
      extra = LogExtra::getLogExtra(fields);
    } catch (const std::exception& e) {
      // An unusable role costs the record all its extra fields, but not the envelope: with `extra`
      // null the default version applies and loadExtra returns at once.
      logger().error("Unable to process extra log fields: {}", e.what());
    }
  }
  // A version given by the caller wins, and the extra field is then not read. This block is
  // outside the try above, so a malformed requested version reaches the caller as an exception,
  // unlike a bad role.
  if (!version) {
    version = EnvelopeVersion();
    if (extra) {
      Json requested = extra->get(ENVELOPE_VERSION_FIELD);
      if (!requested.is_null()) {
        if (!requested.is_string())
          throw TypeError(fmt::format("Invalid envelope version {}", requested.dump()));
        version = EnvelopeVersion::fromString(requested.get<std::string>());
      }
    }
  }
  // Only the major number selects the class: 1.7.3 builds an EnvelopeV1 that reports "1.7.3".
  if (version->major_version() == 1)
    return std::make_unique<EnvelopeV1>(record, *version, config, std::move(extra));
  logger().error("Unknown log envelope major version {}. Using default version", version->major_version());
  // Recurses at most once, since the default major is 1. Passing the version explicitly keeps the
  // second call from reading the unknown one from the extra fields again.
  return getEnvelope(record, config, EnvelopeVersion());
}

// The order of the set calls is the order of the keys in the output, which is not that of FIELDS.
// Brand and session are set to null to hold their place until an extra field replaces them. Only a
// pointer to `config` is kept, though its four values are copied into the fields here.
EnvelopeV1::EnvelopeV1(const LogRecord& record, EnvelopeVersion version, const ConfigLogData& config,
                       std::unique_ptr<LogExtra> extra)
    : version_(std::move(version)), config_(&config), extra_(std::move(extra)) {
  LogData::load(record);
  set(ENVELOPE_VERSION_FIELD, version_.str());
  set(BRAND_ID_FIELD, Json());
  // The request being handled when the record was made; an extra request_id
  // still replaces it.
  set(REQUEST_ID_FIELD, record.request_id.empty() ? Json() : Json(record.request_id));
  set(ROLE_FIELD, EnvelopeRole().str());
  set(SESSION_ID_FIELD, Json());
  set(DATACENTER_FIELD, config.get("datacenter"));
  set(ENVIRONMENT_FIELD, config.get("environment"));
  set(SUB_TYPE_FIELD, config.get("sub_type"));
  set(TYPE_FIELD, config.get("type"));
  set(TIMESTAMP_FIELD, canonical_text(record.created));
  set(SEVERITY_FIELD, record.levelname);
  set(HOST_FIELD, std::make_shared<HostLogData>(&record));
  // payload_ and the "data" field share one object, so what loadExtra writes through payload_
  // appears in the envelope. It must exist before loadExtra runs, which uses it without a check.
  payload_ = std::make_shared<PayloadLogData>(&record);
  set(PAYLOAD_FIELD, std::shared_ptr<LogData>(payload_));
  loadExtra();
}

// Sorts each extra field into one of three places: dropped, written over a header field, or added
// to the payload. The role of the LogExtra variant arrives this way too and replaces the default
// set by the constructor.
void EnvelopeV1::loadExtra() {
  if (!extra_) return;
  try {
    const Json& fields = extra_->extra();
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      const std::string& name = it.key();
      if (contains(EXTRA_IGNORE_FIELDS, name)) continue;
      // Must be tested before the modifiable names, which also contain "data": a plain set would
      // replace the payload part with the given mapping and lose the message and source location.
      // Here the entries are merged one by one, so {"data": {"msg": "x"}} changes only "msg".
      if (name == PAYLOAD_FIELD) {
        if (!it.value().is_object()) throw ValueError("Payload is not of type 'dict'");
        for (auto d = it.value().begin(); d != it.value().end(); ++d) payload_->set(d.key(), d.value());
      } else if (contains(EXTRA_MODIFIABLE_FIELDS, name)) {
        set(name, it.value());
      } else {
        // Header names that may not be changed end up here as well: an extra "severity" is added
        // to the payload while the envelope's own severity stays. Values are normalised on the
        // way, so 42 is stored as "42".
        payload_->set(name, it.value());
      }
    }
  } catch (const std::exception& e) {
    // The first failure ends the merge, so fields that come after the failing one are not added.
    logger().error("Unable to process extra log fields: {}", e.what());
  }
}

// ---- host address ----------------------------------------------------------

bool is_private_ipv4(std::string_view address) {
  std::uint32_t ip = 0;
  // Text that does not parse as an address counts as not private.
  if (!os::parse_ipv4(std::string(address), ip)) return false;
  auto in = [ip](std::uint32_t net, int bits) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0 bits. With 12 bits
    // the mask is 0xFFF00000, which keeps the upper half of the second octet: 20 becomes 16, so
    // 172.20 falls in 172.16/12. `net` must have no bits set below the mask, or it can never
    // match.
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (ip & mask) == net;
  };
  // The unsigned parameters matter: 192 << 24 does not fit in a signed 32-bit int. The first octet
  // goes into the top byte, and `ip` has to use the same layout.
  auto quad = [](std::uint32_t a1, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return (a1 << 24) | (b << 16) | (c << 8) | d;
  };
  // These two lie inside 192.0.0/24, so they have to be ruled out before the block list below is
  // consulted.
  if (in(quad(192, 0, 0, 9), 32) || in(quad(192, 0, 0, 10), 32)) return false;  // globally reachable
  return in(quad(0, 0, 0, 0), 8) || in(quad(10, 0, 0, 0), 8) || in(quad(100, 64, 0, 0), 10) ||
         in(quad(127, 0, 0, 0), 8) || in(quad(169, 254, 0, 0), 16) || in(quad(172, 16, 0, 0), 12) ||
         in(quad(192, 0, 0, 0), 24) || in(quad(192, 0, 2, 0), 24) || in(quad(192, 168, 0, 0), 16) ||
         in(quad(198, 18, 0, 0), 15) || in(quad(198, 51, 100, 0), 24) || in(quad(203, 0, 113, 0), 24) ||
         in(quad(240, 0, 0, 0), 4);
}

// The order of the input decides between candidates of the same kind: the first private address
// wins even if a public one precedes it. rfind with position 0 is a test for the prefix only.
std::optional<std::string> pick_host_address(const std::vector<std::string>& addresses) {
  std::vector<std::string> left;
  for (const auto& a : addresses)
    if (a.rfind("127.", 0) != 0) left.push_back(a);
  if (left.empty()) return std::nullopt;
  for (const auto& a : left)
    if (is_private_ipv4(a)) return a;
  return left.front();
}

std::string getIP(const std::function<std::optional<std::vector<std::string>>()>& resolve_host,
                  const std::function<std::optional<std::string>()>& eth0_address) {
  // A lookup reports failure by returning nothing, which moves on to the next step. An exception
  // instead ends the search: if resolve_host throws, eth0 is not tried and the loopback address is
  // returned.
  try {
    if (auto addresses = resolve_host())
      if (auto picked = pick_host_address(*addresses)) return *picked;
    if (auto eth0 = eth0_address()) return *eth0;
  } catch (...) {
  }
  return "127.0.0.1";
}

std::string getIP() {
  return getIP(resolve_host_name, [] { return interface_ipv4("eth0"); });
}

const std::string& IP() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for the lookup. The result is kept for the life of the process, so a later change
  // of address is not noticed.
  static const std::string ip = getIP();
  return ip;
}

}  // namespace omblen::log
