// Time values of the system: zone-less date-times that hold UTC, with
// microsecond resolution, and their canonical text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace omblen {

// A zone-less moment holding UTC, microsecond resolution.
using DateTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
// Durations of the system (visibility timeouts, lease times, delays).
using Duration = std::chrono::microseconds;

inline constexpr std::string_view CANONICAL_TIMESTRING_FORMAT = "%Y-%m-%dT%H:%M:%S.%fZ";
inline constexpr std::string_view CANONICAL_TIMESTRING_FORMAT_NO_MICROSECONDS = "%Y-%m-%dT%H:%M:%SZ";
// The shape the JSON date-time decoder recognises (the "." is a literal full stop).
inline constexpr std::string_view DATETIME_REGEX =
    R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{6})Z$)";

// A fixed UTC offset, the only kind of zone the system attaches to a value.
struct TimeZone {
  std::chrono::minutes offset{0};
  friend bool operator==(const TimeZone&, const TimeZone&) = default;
};
inline constexpr TimeZone UTC{};

// The current UTC time.
DateTime utcnow();

// The UTC wall clock an object reads, given at its construction so that tests
// can move time. An empty one stands for utcnow.
using Clock = std::function<DateTime()>;
inline Clock clock_or_utcnow(Clock clock) { return clock ? std::move(clock) : Clock(utcnow); }

// Builds a DateTime from calendar fields (UTC). Throws ValueError when the
// fields name no valid moment.
DateTime make_datetime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                       int microsecond = 0);

// Canonical text of a moment. `dt` is zone-less; `tz` declares the zone its
// fields are wall-clock time in (absent: ValueError). The result is in UTC.
// For the library's users; this tree writes canonical_text.
std::string iso8601_utc(DateTime dt, std::optional<TimeZone> tz, bool microseconds = true);

// Canonical text with microseconds, the form every JSON writer uses for a
// date-time (no zone conversion).
std::string canonical_text(DateTime dt);

// "YYYY-MM-DDTHH:MM:SS.ffffff", the fraction and its point left out when the
// microseconds are zero (the "received" member of job records).
std::string isoformat(DateTime dt);

// True when `text` has exactly the canonical shape (DATETIME_REGEX).
bool has_canonical_shape(std::string_view text) noexcept;

// Parses canonical text; the whole text must be consumed and name a valid
// moment. Throws ValueError otherwise.
DateTime parse_canonical(std::string_view text);

// Whole seconds from 1970-01-01T00:00:00 to `t`, the fraction cut towards zero.
std::int64_t datetime_to_epoch_seconds(DateTime t);

}  // namespace omblen
