#include "omblen/log/formatters.hpp"

namespace omblen::log {

TesselServiceStructuredFormatter::TesselServiceStructuredFormatter(FormatterOptions options, Json log_type,
                                                                   Json log_sub_type, Json datacenter,
                                                                   Json environment)
    : Formatter(std::move(options)) {
  configLogData_.set("type", std::move(log_type));
  configLogData_.set("sub_type", std::move(log_sub_type));
  configLogData_.set("datacenter", std::move(datacenter));
  configLogData_.set("environment", std::move(environment));
}

std::string TesselServiceStructuredFormatter::format(const LogRecord& record) const {
  std::string text(COOKIE);
  text += Envelope::getEnvelope(record, configLogData_)->getJSON();
  return text;
}

std::string TesselServiceSystemdFormatter::format(const LogRecord& record) const {
  std::string line = Formatter::format(record);
  for (const auto& [number, prefix] : PREFIX_MAP)
    if (number == record.levelno) return std::string(prefix) + line;
  return line;
}

bool TesselServiceRequestLoggingFilter::filter(LogRecord&) { return true; }

}  // namespace omblen::log
