/*
 * Turns RFC 3339 text into clock times and keeps times inside the clock's range. ParseRFC3339
 * reads the fixed 19-character date and time, then an optional fraction, then the required zone,
 * and reports a year out of range only once the whole text has proved well formed. ClampedTime
 * takes plain numbers and answers with the limit that was passed instead of an error.
 */
#include "util/rfc3339.h"

#include <chrono>

namespace norvak::util {

namespace {

// n decimal digits at s[pos..]; false unless all are digits.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Makes the function usable on text that is too short. After a false result, out may hold part
  // of a number.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

constexpr int64_t kNanosPerSecond = 1000000000;

int64_t secondsOf(std::chrono::sys_days d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d.time_since_epoch()).count();
}

}  // namespace

TimePoint MinClockTime() {
  using namespace std::chrono;
  return TimePoint(seconds(secondsOf(sys_days(std::chrono::year(kMinClockYear) / January / 1))));
}

TimePoint MaxClockTime() {
  // Rounded down to a whole second, so that ClampedTime can compare in seconds alone.
  return TimePoint(std::chrono::floor<std::chrono::seconds>(TimePoint::max().time_since_epoch()));
}

TimePoint ClampedTime(int64_t seconds, int64_t nanos) {
  const TimePoint lo = MinClockTime(), hi = MaxClockTime();
  const int64_t loSecs = std::chrono::duration_cast<std::chrono::seconds>(lo.time_since_epoch()).count();
  const int64_t hiSecs = std::chrono::duration_cast<std::chrono::seconds>(hi.time_since_epoch()).count();
  // Comparing in seconds first keeps the multiplication below from overflowing. The upper test
  // includes hiSecs itself, because added nanoseconds could pass the clock's end within that
  // second.
  if (seconds < loSecs) return lo;
  if (seconds >= hiSecs) return hi;
  // Nanoseconds outside one second are dropped, not carried into the seconds.
  if (nanos < 0 || nanos >= kNanosPerSecond) nanos = 0;
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(seconds * kNanosPerSecond + nanos)));
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time {} as RFC 3339", Quote(s))); };
  int year, month, day, hour, minute, second;
  // The order matters: the length is tested before the first s[...] access, which has no bounds
  // check of its own.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return bad();
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows the length of each month, so 30 February fails here. A leap second written as 60 is
  // refused as well.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  auto outOfRange = [&] {
    return Fail(Errorf(ErrorKind::InvalidInput, "parsing time {} as RFC 3339: outside the years {} to {}",
                       Quote(s), kMinClockYear, kMaxClockYear));
  };
  const bool yearInRange = year >= kMinClockYear && year <= kMaxClockYear;

  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits the scale
    // reaches 0, and further digits are read but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A point or comma needs at least one digit after it.
    if (pos == start) return bad();
  }

  int offsetSeconds = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    // The offset is later subtracted from the local time: 12:00 at +02:00 gives 7200 seconds and
    // so 10:00 UTC.
    offsetSeconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text left over after the zone makes the whole input invalid.
  if (pos != s.size()) return bad();
  if (!yearInRange) return outOfRange();

  // Whole seconds first (small numbers for these years), then the nanosecond count
  // with its overflow checked: the end of 2262 lies beyond the clock.
  const int64_t secs =
      secondsOf(sys_days{ymd}) + hour * 3600 + minute * 60 + second - static_cast<int64_t>(offsetSeconds);
  int64_t ns;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, nanos, &ns))
    return outOfRange();
  return TimePoint(std::chrono::duration_cast<Clock::duration>(nanoseconds(ns)));
}

}  // namespace norvak::util
