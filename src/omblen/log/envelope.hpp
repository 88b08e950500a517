// The log envelope: one JSON object per record with header fields, a host
// block and a payload. Envelope parts are built per record on the formatting
// thread and thrown away after getJSON(); they hold a pointer to the record
// (which must outlive them) and do no I/O, except the one-time discovery of the
// host address (IP()). Errors found while building are logged on the logger
// "omblen.log.envelope".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "omblen/json.hpp"
#include "omblen/log/record.hpp"

namespace omblen::log {

// The base of every envelope part: an ordered mapping of field names to values
// (the order in which a name was first set is the output order; setting it
// again replaces the value in place). Not synchronised; copyable (parts are
// shared between copies).
class LogData {
 public:
  using Value = std::variant<Json, std::shared_ptr<LogData>>;
  using Names = std::span<const std::string_view>;

  static constexpr std::array<std::string_view, 0> FIELDS{};
  static constexpr std::array<std::string_view, 0> RAW_FIELDS{};

  // Calls load(*record) when a record is given.
  explicit LogData(const LogRecord* record = nullptr);
  virtual ~LogData() = default;
  LogData(const LogData&) = default;
  LogData& operator=(const LogData&) = default;

  // The FIELDS and RAW_FIELDS of the object's class.
  virtual Names fields() const { return FIELDS; }
  virtual Names raw_fields() const { return RAW_FIELDS; }
  bool freefields() const noexcept { return freefields_; }

  // The value stored under `field` (a part as its getDict()), null when none.
  Json get(std::string_view field) const;
  // The whole mapping, as getDict().
  Json get() const;
  // The part stored under `field`, or null.
  std::shared_ptr<LogData> part(std::string_view field) const;

  // Normalises `value` (parseVal) and stores it. Throws ValueError
  // "No such field '{field}'" for a name outside FIELDS when free names are
  // off. Returns *this for chaining.
  LogData& set(std::string_view field, Json value);
  LogData& set(std::string_view field, std::shared_ptr<LogData> value);
  LogData& set(std::string_view field, std::nullptr_t) { return set(field, Json()); }

  // Remembers the record; subclasses fill their fields from it.
  virtual void load(const LogRecord& record);
  const LogRecord* record() const noexcept { return record_; }

  // Normalises `value` in place: a mapping entry by entry (each under its own
  // key); null, booleans, and values of RAW_FIELDS or "process_time" stay as
  // they are; text stays text; numbers become their decimal text (floats in
  // their shortest round-trip form); lists become their JSON text.
  void parseVal(std::string_view field, Json& value) const;

  // A plain mapping with the same keys in the same order, parts replaced by
  // their own getDict().
  Json getDict() const;
  // getDict() as one line of pure-ASCII JSON with ", " and ": " separators;
  // non-finite numbers as NaN, Infinity and -Infinity.
  std::string getJSON() const;

 protected:
  bool freefields_ = false;

 private:
  void check_name(std::string_view field) const;
  void store(std::string_view field, Value value);

  std::vector<std::pair<std::string, Value>> data_;
  const LogRecord* record_ = nullptr;
};

// The deployment's type, sub-type, datacenter and environment.
class ConfigLogData : public LogData {
 public:
  static constexpr std::array<std::string_view, 4> FIELDS{"type", "sub_type", "datacenter", "environment"};
  static constexpr std::string_view DEFAULT_TYPE = "kyx";
  static constexpr std::string_view DEFAULT_SUB_TYPE = "vkyx";
  static constexpr std::string_view DEFAULT_DATACENTER = "local";
  static constexpr std::string_view DEFAULT_ENVIRONMENT = "LOCAL";

  ConfigLogData();
  Names fields() const override { return FIELDS; }
};

// The payload: message, source location and free fields.
class PayloadLogData : public LogData {
 public:
  static constexpr std::array<std::string_view, 1> RAW_FIELDS{"lineno"};
  static constexpr std::string_view DATA_SCHEMA_VERSION = "1.0.0";

  explicit PayloadLogData(const LogRecord* record = nullptr);
  Names raw_fields() const override { return RAW_FIELDS; }
  void load(const LogRecord& record) override;
};

class ServiceLogData : public LogData {
 public:
  static constexpr std::array<std::string_view, 2> FIELDS{"name", "thread"};

  explicit ServiceLogData(const LogRecord* record = nullptr);
  Names fields() const override { return FIELDS; }
  void load(const LogRecord& record) override;
};

class HostLogData : public LogData {
 public:
  static constexpr std::array<std::string_view, 3> FIELDS{"hostname", "ip", "service"};

  explicit HostLogData(const LogRecord* record = nullptr);
  Names fields() const override { return FIELDS; }
  void load(const LogRecord& record) override;
};

class EnvelopeRole : public LogData {
 public:
  static constexpr std::array<std::string_view, 1> FIELDS{"role"};
  static constexpr std::string_view ROLE_FIELD = "role";
  static constexpr std::string_view ROLE_DEVELOPMENT = "DEVELOPMENT";
  static constexpr std::string_view ROLE_PERFORMANCE = "PERFORMANCE";
  static constexpr std::string_view ROLE_BUSINESS_ANALYTICS = "BUSINESS_ANALYTICS";
  static constexpr std::string_view DEFAULT_ROLE = ROLE_DEVELOPMENT;

  explicit EnvelopeRole(std::string_view role = DEFAULT_ROLE);
  Names fields() const override { return FIELDS; }
  // The role word.
  std::string str() const;
};

class EnvelopeVersion : public LogData {
 public:
  static constexpr std::array<std::string_view, 3> FIELDS{"major", "minor", "patch"};
  static constexpr std::int64_t DEFAULT_MAJOR = 1;
  static constexpr std::int64_t DEFAULT_MINOR = 0;
  static constexpr std::int64_t DEFAULT_PATCH = 0;

  explicit EnvelopeVersion(std::int64_t major = DEFAULT_MAJOR, std::int64_t minor = DEFAULT_MINOR,
                           std::int64_t patch = DEFAULT_PATCH);
  Names fields() const override { return FIELDS; }
  Names raw_fields() const override { return FIELDS; }

  // "major.minor.patch". Throws ValueError unless the text is exactly three
  // "."-separated decimal whole numbers.
  static EnvelopeVersion fromString(std::string_view text);
  std::int64_t major_version() const;
  std::int64_t minor_version() const;
  std::int64_t patch_version() const;
  // "1.0.0" for the default.
  std::string str() const;
};

class EnvelopeDataSchema : public LogData {
 public:
  static constexpr std::array<std::string_view, 4> FIELDS{"name", "major", "minor", "patch"};
  static constexpr std::string_view NAME_VERSION_SEPARATOR = "-";
  static constexpr std::string_view VERSION_SEPARATOR = ".";

  explicit EnvelopeDataSchema(std::string name = "default", std::int64_t major = 1, std::int64_t minor = 0,
                              std::int64_t patch = 0);
  Names fields() const override { return FIELDS; }
  Names raw_fields() const override { return FIELDS; }

  // "name-major.minor.patch"; a name with "-" does not parse. Throws
  // ValueError.
  static EnvelopeDataSchema fromString(std::string_view text);
  // "default-1.0.0" for the default.
  std::string str() const;
};

// The extra fields of a record: a mapping stored without normalisation, with
// the role word of its variant under "role".
class LogExtra {
 public:
  static constexpr std::string_view EXTRA_FIELD = "extra";

  // Empty, then set(fields). `fields` must be a JSON object.
  explicit LogExtra(const Json& fields = Json::object());
  virtual ~LogExtra() = default;

  // The variant named by the "role" entry ("DEVELOPMENT" when there is none).
  // Throws ValueError "Invalid role {role}" for any other role.
  static std::unique_ptr<LogExtra> getLogExtra(const Json& fields);

  // Stores every field except "role" through setField.
  void set(const Json& fields);
  void setField(std::string_view field, Json value);
  // The value under `field`, null when none.
  Json get(std::string_view field) const;
  // {"extra": the whole field mapping}.
  Json get() const;
  const Json& extra() const noexcept { return extra_; }

 protected:
  Json extra_ = Json::object();
};

class DevLogExtra : public LogExtra {
 public:
  explicit DevLogExtra(const Json& fields = Json::object());
};
class BALogExtra : public LogExtra {
 public:
  explicit BALogExtra(const Json& fields = Json::object());
};
class PerfLogExtra : public LogExtra {
 public:
  explicit PerfLogExtra(const Json& fields = Json::object());
};

// The base of the envelope versions.
class Envelope : public LogData {
 public:
  static constexpr std::string_view ENVELOPE_VERSION_FIELD = "envelope_version";
  static constexpr std::string_view DATA_SCHEMA_FIELD = "data_schema";

  // The envelope of `record`: the extra object from the record's `extra`
  // mapping, the version from the argument, else from the extra field
  // "envelope_version", else 1.0.0; an unknown major version is logged and
  // replaced by 1.0.0. `config` is read only and must outlive the envelope.
  // Throws when the extra "envelope_version" is not a version text.
  static std::unique_ptr<Envelope> getEnvelope(const LogRecord& record, const ConfigLogData& config,
                                               std::optional<EnvelopeVersion> version = std::nullopt);
};

class EnvelopeV1 : public Envelope {
 public:
  static constexpr std::string_view BRAND_ID_FIELD = "brand_id";
  static constexpr std::string_view DATACENTER_FIELD = "datacenter";
  static constexpr std::string_view ENVIRONMENT_FIELD = "environment";
  static constexpr std::string_view ENVELOPE_VERSION_FIELD = "envelope_version";
  static constexpr std::string_view HOST_FIELD = "host";
  static constexpr std::string_view PAYLOAD_FIELD = "data";
  static constexpr std::string_view REQUEST_ID_FIELD = "request_id";
  static constexpr std::string_view ROLE_FIELD = "role";
  static constexpr std::string_view SESSION_ID_FIELD = "session_id";
  static constexpr std::string_view SEVERITY_FIELD = "severity";
  static constexpr std::string_view SUB_TYPE_FIELD = "sub_type";
  static constexpr std::string_view TIMESTAMP_FIELD = "timestamp";
  static constexpr std::string_view TYPE_FIELD = "type";
  static constexpr std::string_view DEFAULT_ROLE = "DEVELOPMENT";
  static constexpr std::array<std::string_view, 13> FIELDS{
      "envelope_version", "brand_id", "request_id", "role",     "session_id", "datacenter", "environment",
      "sub_type",         "type",     "timestamp",  "severity", "host",       "data"};
  static constexpr std::array<std::string_view, 6> EXTRA_MODIFIABLE_FIELDS{
      "data", "session_id", "brand_id", "sub_type", "request_id", "role"};
  static constexpr std::array<std::string_view, 2> EXTRA_IGNORE_FIELDS{"envelope_version", "data_schema"};

  // Builds the whole envelope, extra fields merged (failures while merging
  // are logged, and the fields merged before them stay).
  EnvelopeV1(const LogRecord& record, EnvelopeVersion version, const ConfigLogData& config,
             std::unique_ptr<LogExtra> extra);
  Names fields() const override { return FIELDS; }

  const EnvelopeVersion& version() const noexcept { return version_; }
  const ConfigLogData& config() const noexcept { return *config_; }
  const LogExtra* extra() const noexcept { return extra_.get(); }
  const std::shared_ptr<PayloadLogData>& payload() const noexcept { return payload_; }

  // Merges the extra object's fields (see the constructor).
  void loadExtra();

 private:
  EnvelopeVersion version_;
  const ConfigLogData* config_;
  std::unique_ptr<LogExtra> extra_;
  std::shared_ptr<PayloadLogData> payload_;
};

// The host address the envelope reports: one IPv4 address of this machine,
// found once by getIP() on first use (the logging set-up asks at start).
const std::string& IP();

// Finds the host address: this machine's host name resolved to IPv4
// addresses, without those beginning "127."; the first in a private
// (non-global) block, else the first one left; when none is left (or the name
// does not resolve) the address of the interface "eth0"; "127.0.0.1" when
// that fails too. Never throws.
std::string getIP();
// The same steps over given lookups (absent: the lookup failed).
std::string getIP(const std::function<std::optional<std::vector<std::string>>()>& resolve_host_name,
                  const std::function<std::optional<std::string>()>& eth0_address);

// Step one of getIP over resolved addresses; absent when none is left.
std::optional<std::string> pick_host_address(const std::vector<std::string>& addresses);
// True for a dotted-quad address in a block of the IANA special-purpose
// registry that is not globally reachable (10/8, 100.64/10, 127/8,
// 169.254/16, 172.16/12, 192.0.0/24 except .9 and .10, 192.0.2/24,
// 192.168/16, 198.18/15, 198.51.100/24, 203.0.113/24, 0/8, 240/4).
bool is_private_ipv4(std::string_view address);

}  // namespace omblen::log
