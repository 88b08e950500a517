/*
 * Converts between microsecond time points, calendar fields and fixed-width text. Writers break a
 * moment into fields with one shared splitter and differ only in the fraction, the trailing "Z"
 * and an optional zone shift. Reading goes the other way in two stages: the text's shape is
 * checked first, then its digits become numbers that the calendar constructor checks. No state is
 * kept between calls.
 */
#include "omblen/time.hpp"

#include <fmt/format.h>

#include "omblen/errors.hpp"

namespace omblen {

namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::microseconds;

struct Fields {
  int year, month, day, hour, minute, second, microsecond;
};

Fields split(DateTime dt) {
  // Flooring, not truncating, keeps the remainder non-negative before 1970. One microsecond before
  // the epoch floors to 1969-12-31 and leaves us = 86'399'999'999, which splits into 23:59:59 and
  // 999999.
  auto day_point = floor<days>(dt);
  std::chrono::year_month_day ymd{day_point};
  std::int64_t us = (dt - day_point).count();  // 0 .. one day, also before 1970
  return Fields{static_cast<int>(ymd.year()),
                static_cast<int>(static_cast<unsigned>(ymd.month())),
                static_cast<int>(static_cast<unsigned>(ymd.day())),
                static_cast<int>(us / 3'600'000'000),
                static_cast<int>(us / 60'000'000 % 60),
                static_cast<int>(us / 1'000'000 % 60),
                static_cast<int>(us % 1'000'000)};
}

std::string date_and_time(const Fields& f) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", f.year, f.month, f.day, f.hour, f.minute,
                     f.second);
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Expects ASCII digits inside the text and checks neither; parse_canonical calls it only after
// has_canonical_shape has settled both.
int digits_value(std::string_view text, std::size_t pos, std::size_t count) {
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) v = v * 10 + (text[i] - '0');
  return v;
}

}  // namespace

// The system clock may tick finer than a microsecond; the cast drops the excess.
DateTime utcnow() { return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now()); }

DateTime make_datetime(int year, int month, int day, int hour, int minute, int second, int microsecond) {
  // The range of the date-times the records were written with: years 1..9999.
  if (year < 1 || year > 9999) throw ValueError(fmt::format("year {} is out of range", year));
  if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day < 0 ? 0 : day)}};
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 throws.
  if (day < 1 || !ymd.ok()) throw ValueError("day is out of range for month");
  if (hour < 0 || hour > 23) throw ValueError("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw ValueError("minute must be in 0..59");
  if (second < 0 || second > 59) throw ValueError("second must be in 0..59");
  if (microsecond < 0 || microsecond > 999'999) throw ValueError("microsecond must be in 0..999999");
  return DateTime{std::chrono::sys_days{ymd}} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         std::chrono::seconds{second} + microseconds{microsecond};
}

std::string iso8601_utc(DateTime dt, std::optional<TimeZone> tz, bool microseconds) {
  if (!tz) throw ValueError("`tz` param must be provided if datetime object is naive");
  // Local time minus its offset is UTC: 12:00 at +02:00 is written as 10:00. The full std::chrono
  // name is needed because the bool parameter `microseconds` hides the using-declaration here.
  Fields f = split(dt - duration_cast<std::chrono::microseconds>(tz->offset));
  if (microseconds) return fmt::format("{}.{:06d}Z", date_and_time(f), f.microsecond);
  return date_and_time(f) + "Z";
}

std::string canonical_text(DateTime dt) {
  Fields f = split(dt);
  return fmt::format("{}.{:06d}Z", date_and_time(f), f.microsecond);
}

std::string isoformat(DateTime dt) {
  Fields f = split(dt);
  // Neither form ends in "Z", so parse_canonical refuses the text made here.
  if (f.microsecond == 0) return date_and_time(f);
  return fmt::format("{}.{:06d}", date_and_time(f), f.microsecond);
}

bool has_canonical_shape(std::string_view text) noexcept {
  // YYYY-MM-DDTHH:MM:SS.ffffffZ, 'd' standing for an ASCII digit.
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  // Equal lengths make the indexing below valid for both strings.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !is_digit(text[i]) : text[i] != shape[i]) return false;
  }
  return true;
}

DateTime parse_canonical(std::string_view text) {
  if (!has_canonical_shape(text))
    throw ValueError(
        fmt::format("time data '{}' does not match format '{}'", text, CANONICAL_TIMESTRING_FORMAT));
  // The offsets are those of the 27-character shape. Shape alone is not enough:
  // "2024-02-30T00:00:00.000000Z" gets this far and make_datetime then throws for the day.
  return make_datetime(digits_value(text, 0, 4), digits_value(text, 5, 2), digits_value(text, 8, 2),
                       digits_value(text, 11, 2), digits_value(text, 14, 2), digits_value(text, 17, 2),
                       digits_value(text, 20, 6));
}

// For 1969-12-31T23:59:58.500000, which is -1.5 s, the result is -1; floor would give -2.
std::int64_t datetime_to_epoch_seconds(DateTime t) {
  // duration_cast truncates towards zero, which is the rule here (not floor).
  return duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace omblen
