// The parts of sessions that do not touch the database: values and rows.
#include "velder/datasource/session.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "omblen/errors.hpp"

namespace velder::datasource {

// Converts between C++ values and the text that PostgreSQL reads and prints. format_timestamp and
// sql_value make parameter text; the accessors of Row find a field by column name and turn its
// text back into JSON, a time or a whole number. They all go through operator[], so an unknown
// column is a LookupError, while a null is an error for text and integer but a null result for
// json and timestamp.
std::string format_timestamp(omblen::DateTime t) {
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss<std::chrono::microseconds> hms{t - days};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

omblen::DateTime parse_timestamp(std::string_view text) {
  const auto fail = [&] { return omblen::ValueError(fmt::format("Not a timestamp: {}", text)); };
  // YYYY-MM-DD HH:MM:SS[.f{1,6}]
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
      text[13] != ':' || text[16] != ':')
    throw fail();
  // Reads a fixed run of digits; a sign or a space fails here, which a general number parser might
  // let through.
  const auto number = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') throw fail();
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  int micro = 0;
  if (text.size() > 19) {
    if (text[19] != '.' || text.size() == 20 || text.size() > 26) throw fail();
    const std::size_t digits = text.size() - 20;
    // The fraction is scaled to microseconds: ".5" gives one digit and 5, and five multiplications
    // by ten make 500000.
    micro = number(20, digits);
    for (std::size_t i = digits; i < 6; ++i) micro *= 10;
  }
  try {
    return omblen::make_datetime(year, month, day, hour, minute, second, micro);
  } catch (const omblen::ValueError&) {
    throw fail();
  }
}

SqlValue sql_value(double v) {
  // fmt would write nan and inf; these are the spellings PostgreSQL prints.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", v);
}

const SqlValue& Row::operator[](std::string_view column) const {
  // The first match wins when a result has two columns of one name.
  for (std::size_t i = 0; i < columns_->size() && i < values_.size(); ++i)
    if ((*columns_)[i] == column) return values_[i];
  throw omblen::LookupError(fmt::format("No column {} in the result", column));
}

const std::string& Row::text(std::string_view column) const {
  const SqlValue& v = (*this)[column];
  if (!v) throw omblen::ValueError(fmt::format("Column {} is null", column));
  return *v;
}

omblen::Json Row::json(std::string_view column) const {
  const SqlValue& v = (*this)[column];
  if (!v) return omblen::Json();
  return omblen::loads(*v);
}

std::optional<omblen::DateTime> Row::timestamp(std::string_view column) const {
  const SqlValue& v = (*this)[column];
  if (!v) return std::nullopt;
  return parse_timestamp(*v);
}

std::int64_t Row::integer(std::string_view column) const {
  const std::string& t = text(column);
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // Both tests are needed: from_chars stops without an error at the "a" of "12a", and reports
  // overflow through ec.
  if (ec != std::errc() || end != t.data() + t.size())
    throw omblen::ValueError(fmt::format("Column {} is not a whole number: {}", column, t));
  return out;
}

}  // namespace velder::datasource
