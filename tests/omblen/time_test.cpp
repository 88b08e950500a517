/*
 * Checks the conversions between DateTime values and text or epoch seconds, the range checks of
 * make_datetime, and the current time. A DateTime holds wall-clock fields without a zone:
 * iso8601_utc needs one to reach UTC, while canonical_text and datetime_to_epoch_seconds take the
 * fields as UTC already. The canonical form has six fraction digits and a final Z.
 * has_canonical_shape looks at that layout alone, and parse_canonical also refuses moments that do
 * not exist.
 */
#include "omblen/time.hpp"

#include <gtest/gtest.h>

#include "omblen/errors.hpp"

namespace {

using namespace std::chrono_literals;
using omblen::DateTime;
using omblen::make_datetime;
using omblen::TimeZone;

TEST(Iso8601Utc, WritesUtcTextOfWallClockFields) {
  struct Case {
    DateTime dt;
    TimeZone tz;
    bool micros;
    const char* expected;
  };
  // The zone is the offset from UTC and is subtracted: 09:00 at 120 minutes is 07:00 UTC, and
  // 22:00 on 28 February at -330 minutes is 03:30 on the 29th, as 2024 is a leap year.
  const Case cases[] = {
      {make_datetime(2024, 5, 6, 7, 8, 9, 123456), omblen::UTC, true, "2024-05-06T07:08:09.123456Z"},
      {make_datetime(2024, 5, 6, 7, 8, 9, 123456), omblen::UTC, false, "2024-05-06T07:08:09Z"},
      {make_datetime(2024, 5, 6, 7, 8, 9), omblen::UTC, true, "2024-05-06T07:08:09.000000Z"},
      {make_datetime(2024, 5, 6, 9, 0, 0), TimeZone{120min}, true, "2024-05-06T07:00:00.000000Z"},
      // Offsets move the date across day, month and year boundaries.
      {make_datetime(2024, 1, 1, 1, 0, 0, 5), TimeZone{120min}, true, "2023-12-31T23:00:00.000005Z"},
      {make_datetime(2024, 2, 28, 22, 0, 0), TimeZone{-330min}, false, "2024-02-29T03:30:00Z"},
      {make_datetime(5, 1, 2, 3, 4, 5, 6), omblen::UTC, true, "0005-01-02T03:04:05.000006Z"},
      {make_datetime(1969, 12, 31, 23, 59, 59, 999999), omblen::UTC, true, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(omblen::iso8601_utc(c.dt, c.tz, c.micros), c.expected);
}

TEST(Iso8601Utc, NaiveValueWithoutZoneIsRejected) {
  try {
    omblen::iso8601_utc(make_datetime(2024, 5, 6), std::nullopt);
    FAIL() << "no exception";
  } catch (const omblen::ValueError& e) {
    EXPECT_STREQ(e.what(), "`tz` param must be provided if datetime object is naive");
  }
}

TEST(Isoformat, LeavesOutZeroFraction) {
  EXPECT_EQ(omblen::isoformat(make_datetime(2024, 5, 6, 7, 8, 9, 123456)), "2024-05-06T07:08:09.123456");
  EXPECT_EQ(omblen::isoformat(make_datetime(2024, 5, 6, 7, 8, 9, 1)), "2024-05-06T07:08:09.000001");
  EXPECT_EQ(omblen::isoformat(make_datetime(2024, 5, 6, 7, 8, 9)), "2024-05-06T07:08:09");
  // The canonical text keeps the six zeros that isoformat drops, so the two forms cannot stand in
  // for each other.
  EXPECT_EQ(omblen::canonical_text(make_datetime(2024, 5, 6, 7, 8, 9)), "2024-05-06T07:08:09.000000Z");
}

TEST(EpochSeconds, CutsFractionTowardsZero) {
  struct Case {
    DateTime dt;
    std::int64_t expected;
  };
  // The rows before 1970 tell cutting towards zero from rounding down: half a second before the
  // epoch is -0.5 and gives 0, not -1, and -1.5 gives -1, not -2.
  const Case cases[] = {
      {make_datetime(1970, 1, 1), 0},
      {make_datetime(1970, 1, 1, 0, 0, 1, 999000), 1},
      {make_datetime(1969, 12, 31, 23, 59, 59, 500000), 0},
      {make_datetime(1969, 12, 31, 23, 59, 58, 500000), -1},
      {make_datetime(2000, 1, 1), 946684800},
  };
  for (const auto& c : cases) EXPECT_EQ(omblen::datetime_to_epoch_seconds(c.dt), c.expected);
}

TEST(MakeDatetime, RejectsFieldsOutOfRange) {
  struct Case {
    int y, mo, d, h, mi, s, us;
  };
  // Each row breaks one field and keeps the others valid, so a missing check shows up by itself.
  // 1900 has no 29 February because it divides by 100 but not by 400, and second 60 is refused, so
  // leap seconds cannot be expressed.
  const Case bad[] = {
      {0, 1, 1, 0, 0, 0, 0},     {10000, 1, 1, 0, 0, 0, 0},      {2024, 0, 1, 0, 0, 0, 0},
      {2024, 13, 1, 0, 0, 0, 0}, {2024, 1, 0, 0, 0, 0, 0},       {2024, 1, 32, 0, 0, 0, 0},
      {2023, 2, 29, 0, 0, 0, 0}, {1900, 2, 29, 0, 0, 0, 0},      {2024, 4, 31, 0, 0, 0, 0},
      {2024, 1, 1, 24, 0, 0, 0}, {2024, 1, 1, -1, 0, 0, 0},      {2024, 1, 1, 0, 60, 0, 0},
      {2024, 1, 1, 0, 0, 60, 0}, {2024, 1, 1, 0, 0, 0, 1000000}, {2024, 1, 1, 0, 0, 0, -1},
  };
  for (const auto& c : bad)
    EXPECT_THROW(make_datetime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.us), omblen::ValueError)
        << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s << "." << c.us;
  // 2000 divides by 400 and so is a leap year, unlike 1900 above.
  EXPECT_NO_THROW(make_datetime(2000, 2, 29));
  EXPECT_NO_THROW(make_datetime(9999, 12, 31, 23, 59, 59, 999999));
}

TEST(CanonicalShape, MatchesOnlyTheExactForm) {
  struct Case {
    std::string text;
    bool shaped;
  };
  // The form is 27 bytes long with separators at fixed places. In the row with the non-ASCII digit
  // two bytes stand where one digit belongs, making 28, so a digit test must go by ASCII bytes and
  // not by Unicode class.
  const Case cases[] = {
      {"2024-05-06T07:08:09.123456Z", true},
      {"2024-13-45T99:99:99.999999Z", true},  // shape only, not validity
      {"2024-05-06T07:08:09,123456Z", false},
      {"2024-05-06T07:08:09.1234Z", false},
      {"2024-05-06T07:08:09.1234567Z", false},
      {"2024-05-06T07:08:09.123456", false},
      {"2024-05-06T07:08:09.123456z", false},
      {"2024-05-06 07:08:09.123456Z", false},
      {"2024-05-06T07:08:09.123456Z\n", false},
      {" 2024-05-06T07:08:09.123456Z", false},
      {"2024-05-06T07:08:09Z", false},
      {"2024-05-06T07:08:09.123456+00:00", false},
      {"2024-05-06T07:08:09.12345\xd9\xa1Z", false},  // a non-ASCII digit
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(omblen::has_canonical_shape(c.text), c.shaped) << c.text;
}

TEST(ParseCanonical, ReadsFieldsAndRejectsInvalidMoments) {
  EXPECT_EQ(omblen::parse_canonical("2024-05-06T07:08:09.123456Z"),
            make_datetime(2024, 5, 6, 7, 8, 9, 123456));
  EXPECT_EQ(omblen::parse_canonical("1900-02-28T00:00:00.000001Z"), make_datetime(1900, 2, 28, 0, 0, 0, 1));
  // The first seven texts have the right shape and fail on a field's value; the last two fail on
  // shape, with four fraction digits and with no Z.
  for (const char* bad :
       {"2024-13-01T00:00:00.000000Z", "2024-01-32T00:00:00.000000Z", "2024-02-30T00:00:00.000000Z",
        "2024-01-01T24:00:00.000000Z", "2024-01-01T00:60:00.000000Z", "2024-01-01T00:00:60.000000Z",
        "0000-01-01T00:00:00.000000Z", "2024-01-01T00:00:00.0000Z", "2024-01-01T00:00:00.000000"})
    EXPECT_THROW(omblen::parse_canonical(bad), omblen::ValueError) << bad;
}

TEST(ParseCanonical, RoundTripsCanonicalText) {
  // The values take both ends of the year range, a moment before 1970 whose fraction needs leading
  // zeros (.000042), and a leap day.
  const DateTime values[] = {make_datetime(1, 1, 1), make_datetime(9999, 12, 31, 23, 59, 59, 999999),
                             make_datetime(1969, 7, 20, 20, 17, 40, 42), make_datetime(2024, 2, 29, 12)};
  for (DateTime dt : values) EXPECT_EQ(omblen::parse_canonical(omblen::canonical_text(dt)), dt);
  DateTime now = omblen::utcnow();
  // Equality holds because utcnow has nothing finer than microseconds, which six digits write in
  // full.
  EXPECT_EQ(omblen::parse_canonical(omblen::iso8601_utc(now, omblen::UTC)), now);
}

TEST(Utcnow, IsTheSystemClockCutToMicroseconds) {
  auto before = std::chrono::system_clock::now();
  DateTime now = omblen::utcnow();
  auto after = std::chrono::system_clock::now();
  // The lower bound is cut as well, since a cut value can lie before the uncut reading: with both
  // clocks at .1234567, now is .123456. The upper bound needs no cut, as cutting only makes now
  // earlier.
  EXPECT_GE(now, std::chrono::floor<std::chrono::microseconds>(before));
  EXPECT_LE(now, after);
}

}  // namespace
