/*
 * Checks RFC 3339 formatting and parsing against tables of literal instants, then joins the two in
 * a round trip. Expected values are counts of nanoseconds since 1970, negative before it, so each
 * row compares exact integers or exact text. The same leap-day instant runs through most of the
 * tests, which lets the accepted spellings and the digit counts be compared with each other. The
 * last tests cover the whole-second and whole-millisecond conversions and the order of the
 * continuous clock against the steady one.
 */
#include "base/time/time.h"

#include <gtest/gtest.h>

namespace framewell::time {
namespace {

using std::chrono::nanoseconds;

// 2024-02-29T13:45:07.123456789Z, a leap day with every fraction digit set.
constexpr std::int64_t kLeapDayNanos = 1709214307123456789;

SystemTime at_nanos(std::int64_t nanos) {
  return SystemTime{nanoseconds{nanos}};
}

TEST(FormatRfc3339, DigitsAndSuffixes) {
  struct Case {
    std::int64_t nanos;
    int digits;
    UtcSuffix suffix;
    const char* expected;
  };
  // The negative rows matter because plain integer division cuts toward zero and would put -1 ns
  // on 1970-01-01. The row with 365 days before the epoch lands on 1969-01-01 because 1969 has no
  // leap day.
  const Case cases[] = {
      {0, 0, UtcSuffix::PlusZero, "1970-01-01T00:00:00+00:00"},
      {kLeapDayNanos, 0, UtcSuffix::Z, "2024-02-29T13:45:07Z"},
      {kLeapDayNanos, 3, UtcSuffix::Z, "2024-02-29T13:45:07.123Z"},
      {kLeapDayNanos, 6, UtcSuffix::PlusZero, "2024-02-29T13:45:07.123456+00:00"},
      {kLeapDayNanos, 9, UtcSuffix::Z, "2024-02-29T13:45:07.123456789Z"},
      // Truncated, never rounded up.
      {999'999'999, 3, UtcSuffix::Z, "1970-01-01T00:00:00.999Z"},
      {5'000'000, 3, UtcSuffix::Z, "1970-01-01T00:00:00.005Z"},
      // Before 1970 the time of day counts forward from the earlier midnight.
      {-1, 9, UtcSuffix::Z, "1969-12-31T23:59:59.999999999Z"},
      {-500'000'000, 3, UtcSuffix::Z, "1969-12-31T23:59:59.500Z"},
      {-86'400'000'000'000LL * 365, 0, UtcSuffix::Z, "1969-01-01T00:00:00Z"},
      {4'102'444'800'000'000'000LL, 0, UtcSuffix::Z, "2100-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_rfc3339(at_nanos(c.nanos), c.digits, c.suffix), c.expected);
  }
}

TEST(FormatRfc3339Shortest, KeepsOnlyTheDigitsTheInstantNeeds) {
  // The digit count goes up in steps of three: 120 microseconds do not fit in three digits, so six
  // are written with their zeros, ".000120". Half a second still takes three digits, ".500".
  const std::pair<std::int64_t, const char*> cases[] = {
      {1'000'000'000, "1970-01-01T00:00:01Z"},
      {1'500'000'000, "1970-01-01T00:00:01.500Z"},
      {1'000'120'000, "1970-01-01T00:00:01.000120Z"},
      {kLeapDayNanos, "2024-02-29T13:45:07.123456789Z"},
      {-1'000'000, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [nanos, expected] : cases) {
    EXPECT_EQ(format_rfc3339_shortest(at_nanos(nanos), UtcSuffix::Z), expected);
  }
}

TEST(ParseRfc3339, AcceptedForms) {
  struct Case {
    const char* text;
    std::int64_t nanos;
  };
  // A numeric offset is subtracted to reach UTC: 15:45:07+02:00 is 13:45:07, 08:15:07-05:30 is
  // also 13:45:07, and 00:45:07+11:00 on 1 March falls back to 29 February.
  const Case cases[] = {
      {"2024-02-29T13:45:07.123456789Z", kLeapDayNanos},
      {"2024-02-29t13:45:07.123456789z", kLeapDayNanos},
      {"2024-02-29 13:45:07.123456789+00:00", kLeapDayNanos},
      {"2024-02-29T13:45:07.123456789-00:00", kLeapDayNanos},
      {"2024-02-29T15:45:07.123456789+02:00", kLeapDayNanos},
      {"2024-02-29T08:15:07.123456789-05:30", kLeapDayNanos},
      // The offset may cross midnight and month ends.
      {"2024-03-01T00:45:07.123456789+11:00", kLeapDayNanos},
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00.5Z", 500'000'000},
      {"1970-01-01T00:00:00.000001Z", 1'000},
      // More than nine digits are cut to nanoseconds.
      {"1970-01-01T00:00:00.1234567891234Z", 123'456'789},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"1900-01-01T00:00:00Z", -2'208'988'800'000'000'000LL},
      {"2200-01-01T00:00:00+01:00", 7'258'114'800'000'000'000LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    // Stops the test before a failed result is dereferenced below; the rows after it are then not
    // run.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->time_since_epoch().count(), c.nanos);
  }
}

TEST(ParseRfc3339, RejectedForms) {
  const char* cases[] = {
      "",
      "garbage",
      "2024-02-29T13:45:07",        // no offset
      "2024-02-29",                 // no time
      "2024-13-01T00:00:00Z",       // month 13
      "2024-00-10T00:00:00Z",       // month 0
      "2023-02-29T00:00:00Z",       // not a leap year
      "2024-02-30T00:00:00Z",       // Feb 30
      "2024-04-31T00:00:00Z",       // April has 30 days
      "2024-01-01T24:00:00Z",       // hour 24
      "2024-01-01T23:60:00Z",       // minute 60
      "2024-01-01T23:59:60Z",       // second 60
      "2024-01-01X00:00:00Z",       // bad separator
      "2024-01-01T00:00:00.Z",      // dot without digits
      "2024-01-01T00:00:00+0100",   // offset without colon
      "2024-01-01T00:00:00+24:00",  // offset hour out of range
      "2024-01-01T00:00:00+01:60",  // offset minute out of range
      "2024-01-01T00:00:00Z trailing",
      "24-01-01T00:00:00Z",
      "2024-1-01T00:00:00Z",
      "+024-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",  // past what nanoseconds since 1970 can hold
      "0001-01-01T00:00:00Z",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed.has_value());
    // The error has to quote the rejected input, so that a message alone shows which text was bad.
    EXPECT_NE(parsed.error().find(text), std::string::npos) << parsed.error();
  }
}

TEST(Rfc3339, RoundTripsAtEveryPrecision) {
  for (std::int64_t nanos : {kLeapDayNanos, std::int64_t{-1}, std::int64_t{-123'456'789'987}}) {
    for (int digits : {0, 3, 6, 9}) {
      SCOPED_TRACE(testing::Message() << nanos << " with " << digits << " digits");
      const SystemTime time = at_nanos(nanos);
      auto parsed = parse_rfc3339(format_rfc3339(time, digits, UtcSuffix::Z));
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      // The size of the last digit shown, in nanoseconds: three digits leave six factors of ten,
      // so 1,000,000; nine digits leave it at 1.
      std::int64_t unit = 1;
      for (int i = digits; i < 9; ++i) unit *= 10;
      // Formatting keeps the instant floored to the last digit shown.
      const std::int64_t floored = nanos - ((nanos % unit) + unit) % unit;
      // For -123,456,789,987 ns at three digits the remainder is -789,987, which the added unit
      // turns into 210,013; subtracting that gives -123,457,000,000. Without the added unit the
      // negative remainder would round toward 1970.
      EXPECT_EQ(parsed->time_since_epoch().count(), floored);
    }
  }
}

// One nanosecond before 1970 belongs to second -1 and millisecond -1; a division that cuts toward
// zero would return 0 for both.
TEST(UnixTime, FloorsTowardThePast) {
  EXPECT_EQ(unix_seconds(at_nanos(kLeapDayNanos)), 1709214307);
  EXPECT_EQ(unix_millis(at_nanos(kLeapDayNanos)), 1709214307123);
  EXPECT_EQ(unix_seconds(at_nanos(-1)), -1);
  EXPECT_EQ(unix_millis(at_nanos(-1)), -1);
}

TEST(ContinuousNow, IsMonotonicAndAtLeastTheMonotonicClock) {
  const auto first = continuous_now();
  // Read between the two continuous readings on purpose: only the later one can be required to be
  // at least this value, since time passes between the calls.
  const auto monotonic = std::chrono::steady_clock::now().time_since_epoch();
  const auto second = continuous_now();
  EXPECT_LE(first, second);
  // The boot-time clock counts suspend too, so it never trails the monotonic one.
  EXPECT_GE(second, std::chrono::duration_cast<nanoseconds>(monotonic));
}

}  // namespace
}  // namespace framewell::time
