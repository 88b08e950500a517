/*
 * Renders records in two service forms: a tagged JSON envelope, or the base formatter's line
 * behind a priority prefix. The structured formatter fixes its four configuration values at
 * construction and passes them with each record to the envelope, so no line pattern takes part. A
 * pattern given to it is still checked before the base class is built. The request filter lets
 * each record through untouched.
 */
#include "omblen/log/formatters.hpp"

#include <fmt/format.h>

#include <cctype>
#include <string_view>

#include "omblen/errors.hpp"

namespace omblen::log {

namespace {

bool is_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || u >= 0x80;  // letters beyond ASCII count as word characters
}

// The framework's own check of a "%" pattern: somewhere a placeholder
// %(name) with optional flags, width and precision and a conversion. Names
// and conversions the line formatter does not fill pass, since this
// formatter never fills them.
bool has_placeholder(std::string_view fmt) {
  // Moves k past a single '*' or a run of digits; having neither is fine, since width and
  // precision are optional.
  const auto digits_or_star = [&](std::size_t& k) {
    if (k < fmt.size() && fmt[k] == '*') {
      ++k;
      return;
    }
    while (k < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[k]))) ++k;
  };
  // The search resumes one byte after a failed "%(", so a broken placeholder does not hide a later
  // one: in "%(a %(b)s" the attempt at 0 stops at the space, and the one at 4 succeeds.
  for (std::size_t i = fmt.find("%("); i != std::string_view::npos; i = fmt.find("%(", i + 1)) {
    std::size_t k = i + 2;
    while (k < fmt.size() && is_word_byte(fmt[k])) ++k;
    if (k == i + 2 || k >= fmt.size() || fmt[k] != ')') continue;
    ++k;
    while (k < fmt.size() && std::string_view("#0+ -").find(fmt[k]) != std::string_view::npos) ++k;
    digits_or_star(k);
    if (k < fmt.size() && fmt[k] == '.') {
      ++k;
      digits_or_star(k);
    }
    constexpr std::string_view CONVERSIONS = "diouxefgcrsa%";
    if (k < fmt.size() && CONVERSIONS.find(fmt[k]) != std::string_view::npos) return true;
  }
  return false;
}

// Runs inside the base initialiser, so a bad pattern throws before anything is built. The style is
// left in place for the base constructor to judge.
FormatterOptions accepted_and_ignored(FormatterOptions options) {
  if (options.format && !has_placeholder(*options.format))
    throw ValueError(fmt::format("Invalid format '{}' for '%' style", *options.format));
  options.format.reset();
  options.datefmt.reset();
  return options;
}

}  // namespace

TesselServiceStructuredFormatter::TesselServiceStructuredFormatter(FormatterOptions options, Json log_type,
                                                                   Json log_sub_type, Json datacenter,
                                                                   Json environment)
    : Formatter(accepted_and_ignored(std::move(options))) {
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
  // Matches the exact number, not a range: 30 gets "<4>", while 35 falls through and the line goes
  // out bare.
  for (const auto& [number, prefix] : PREFIX_MAP)
    if (number == record.levelno) return std::string(prefix) + line;
  return line;
}

bool TesselServiceRequestLoggingFilter::filter(LogRecord&) { return true; }

}  // namespace omblen::log
