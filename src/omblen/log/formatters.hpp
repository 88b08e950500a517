// The service formatters and the request-logging filter: records as CEE-tagged
// log envelopes, lines with systemd journal priority prefixes, and the copy of
// a web request's id into the record.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "omblen/json.hpp"
#include "omblen/log/envelope.hpp"
#include "omblen/log/filter.hpp"
#include "omblen/log/formatter.hpp"

namespace omblen::log {

inline constexpr int SYSLOG_DEFAULT_PORT = 514;
inline constexpr int SYSLOG_FORMAT_VERSION = 1;
inline constexpr std::string_view COOKIE = "@cee:";
// Level number to journal prefix; CRITICAL (also named FATAL) takes the later
// FATAL entry, "<1>".
inline constexpr std::array<std::pair<int, std::string_view>, 6> PREFIX_MAP{
    {{10, "<7>"}, {20, "<6>"}, {0, "<6>"}, {30, "<4>"}, {40, "<3>"}, {50, "<1>"}}};

// Each record as COOKIE followed by its envelope's JSON: one line, pure ASCII.
// Immutable after construction; safe to share between threads. A record whose
// envelope cannot be built makes format() throw (the handler's error hook).
class TesselServiceStructuredFormatter : public Formatter {
 public:
  // The formatter options are accepted and play no part in the output: a
  // pattern needs only one %(name) placeholder of any name and conversion, a
  // date format is never used (ValueError "Invalid format '{format}' for '%'
  // style" for a pattern without one). The four values are normalised as
  // envelope fields (numbers become text).
  explicit TesselServiceStructuredFormatter(FormatterOptions options = {},
                                            Json log_type = Json(ConfigLogData::DEFAULT_TYPE),
                                            Json log_sub_type = Json(ConfigLogData::DEFAULT_SUB_TYPE),
                                            Json datacenter = Json(ConfigLogData::DEFAULT_DATACENTER),
                                            Json environment = Json(ConfigLogData::DEFAULT_ENVIRONMENT));

  std::string format(const LogRecord& record) const override;
  bool reads_extra() const noexcept override { return true; }
  const ConfigLogData& configLogData() const noexcept { return configLogData_; }

 private:
  ConfigLogData configLogData_;
};

// The ordinary formatter's line behind the journal prefix of the record's
// level number (PREFIX_MAP); other numbers get no prefix.
class TesselServiceSystemdFormatter : public Formatter {
 public:
  using Formatter::Formatter;
  std::string format(const LogRecord& record) const override;
};

// Copies the "x-request-id" header of the web request being handled on the
// calling thread into extra["request_id"]. The service's HTTP layer offers no
// such per-thread request, so here every record passes unchanged. Never drops
// a record.
class TesselServiceRequestLoggingFilter : public Filter {
 public:
  bool filter(LogRecord& record) override;
};

}  // namespace omblen::log
