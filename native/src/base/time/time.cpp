/*
 * Converts instants to and from RFC 3339 text and reads the system's clocks. Parsing moves one
 * index through the text with read_digits and expect, which advance it only on success, then
 * checks the calendar and range before building the instant; each failure returns through invalid
 * with its reason. Formatting splits the instant into a UTC day and the time since midnight.
 * Instants before 1970 are negative counts, so rounding goes down, not toward zero, throughout.
 */
#include "base/time/time.h"

#include <time.h>

#include <cstdint>

#include <fmt/format.h>

namespace framewell::time {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;

// Reads exactly `count` ASCII digits at `position`, advancing it.
bool read_digits(std::string_view text, std::size_t& position, std::size_t count, int& value) {
  // The unsigned subtraction cannot wrap: the index moves only past characters already checked, so
  // it never exceeds the size.
  if (text.size() - position < count) return false;
  int result = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[position + i];
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  position += count;
  value = result;
  return true;
}

bool expect(std::string_view text, std::size_t& position, char wanted) {
  if (position >= text.size() || text[position] != wanted) return false;
  ++position;
  return true;
}

Result<SystemTime> invalid(std::string_view text, std::string_view why) {
  return fail("Invalid RFC 3339 timestamp \"{}\": {}", text, why);
}

}  // namespace

std::string format_rfc3339(SystemTime time, int fraction_digits, UtcSuffix suffix) {
  // Flooring to the day (not truncating toward zero) keeps instants before 1970 on
  // the right calendar day with a non-negative time of day.
  const auto day = floor<days>(time);
  const std::chrono::year_month_day date{std::chrono::sys_days{day}};
  // One nanosecond before 1970 gives the day 1969-12-31 and a remainder of 23:59:59.999999999.
  const nanoseconds since_midnight = time - day;
  const auto clock = std::chrono::hh_mm_ss<nanoseconds>{since_midnight};

  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (fraction_digits > 0) {
    const std::int64_t nanos = clock.subseconds().count();
    // Cuts the fraction without rounding, for one to nine digits. With three digits the divisor is
    // 1'000'000, so 5'000'000 ns becomes 5, and the zero padding makes it ".005".
    std::int64_t divisor = 1;
    for (int i = fraction_digits; i < 9; ++i) divisor *= 10;
    text += fmt::format(".{:0{}}", nanos / divisor, fraction_digits);
  }
  text += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return text;
}

std::string format_rfc3339_shortest(SystemTime time, UtcSuffix suffix) {
  const std::int64_t since_epoch = time.time_since_epoch().count();
  // % keeps the sign of its left side, so a count before 1970 leaves a negative rest; adding a
  // second and reducing again turns -1 into 999'999'999.
  const std::int64_t fraction = ((since_epoch % 1'000'000'000) + 1'000'000'000) % 1'000'000'000;
  int digits = 9;
  // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing, so 120 ms prints as ".120".
  // Milliseconds are tested before microseconds because every multiple of the first is also one of
  // the second.
  if (fraction == 0) {
    digits = 0;
  } else if (fraction % 1'000'000 == 0) {
    digits = 3;
  } else if (fraction % 1'000 == 0) {
    digits = 6;
  }
  return format_rfc3339(time, digits, suffix);
}

Result<SystemTime> parse_rfc3339(std::string_view text) {
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, at, 4, year) || !expect(text, at, '-') ||
      !read_digits(text, at, 2, month) || !expect(text, at, '-') ||
      !read_digits(text, at, 2, day)) {
    return invalid(text, "expected a date as YYYY-MM-DD");
  }
  if (at >= text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' ')) {
    return invalid(text, "expected 'T' or a blank between date and time");
  }
  ++at;
  if (!read_digits(text, at, 2, hour) || !expect(text, at, ':') ||
      !read_digits(text, at, 2, minute) || !expect(text, at, ':') ||
      !read_digits(text, at, 2, second)) {
    return invalid(text, "expected a time as hh:mm:ss");
  }

  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past nanoseconds are dropped, matching the formatter's truncation.
      if (digits < 9) nanos = nanos * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return invalid(text, "expected digits after '.'");
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 with one digit, and eight more
    // factors of ten give 500'000'000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }

  int offset_minutes = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    int offset_hours = 0, offset_mins = 0;
    if (!read_digits(text, at, 2, offset_hours) || !expect(text, at, ':') ||
        !read_digits(text, at, 2, offset_mins) || offset_hours > 23 || offset_mins > 59) {
      return invalid(text, "expected an offset as +hh:mm or -hh:mm");
    }
    // The sign covers hours and minutes together, so "-05:30" is -330 minutes.
    offset_minutes = sign * (offset_hours * 60 + offset_mins);
  } else {
    return invalid(text, "expected 'Z' or an offset");
  }
  if (at != text.size()) return invalid(text, "unexpected text after the offset");

  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // Digits alone let through 2023-02-29 or month 13; the calendar check refuses them. A leap
  // second, written as :60, is refused by the next line.
  if (!date.ok()) return invalid(text, "no such date");
  if (hour > 23 || minute > 59 || second > 59) return invalid(text, "no such time of day");

  // Local time = UTC + offset, so the instant is local - offset. Counted in seconds
  // first: nanoseconds since 1970 only reach the years 1677 to 2262, and a date
  // outside them must fail rather than wrap around.
  const std::int64_t seconds = std::chrono::sys_days{date}.time_since_epoch().count() * 86'400LL +
                               hour * 3'600LL + minute * 60LL + second - offset_minutes * 60LL;
  // One second less than the largest whole one, which leaves room for a fraction of up to
  // 999'999'999 ns to be added without overflow.
  constexpr std::int64_t kLastWholeSecond = INT64_MAX / 1'000'000'000 - 1;
  if (seconds < -kLastWholeSecond - 1 || seconds > kLastWholeSecond) {
    return invalid(text, "too far from 1970 to represent in nanoseconds");
  }
  // The fraction is added before 1970 as well: 1969-12-31T23:59:59.5Z is -1 s plus 0.5 s.
  return SystemTime{std::chrono::seconds{seconds} + nanoseconds{nanos}};
}

SystemTime system_now() {
  return std::chrono::system_clock::now();
}

// Half a second before 1970 gives -1, not 0, so seconds keep equal length across the epoch.
std::int64_t unix_seconds(SystemTime time) {
  return floor<std::chrono::seconds>(time).time_since_epoch().count();
}

std::int64_t unix_millis(SystemTime time) {
  return floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

// This clock runs on while the system is suspended and is not tied to the calendar, so only
// differences between two readings mean anything.
std::chrono::nanoseconds continuous_now() {
  timespec now{};
  // CLOCK_BOOTTIME cannot fail on Linux with a valid pointer; a zero reading is the
  // harmless fallback should it ever.
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return nanoseconds{0};
  return std::chrono::seconds{now.tv_sec} + nanoseconds{now.tv_nsec};
}

}  // namespace framewell::time
