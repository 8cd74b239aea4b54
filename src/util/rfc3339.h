#pragma once

#include <ctime>
#include <string_view>

#include "util/error.h"
#include "util/gofmt.h"

namespace norvak::util {

// Reads a time in RFC 3339 form, as Go's time.Parse with its RFC3339 layout does:
// "2026-12-23T11:18:48Z", "2026-12-23T12:18:48.123456+01:00" (a fraction of any
// length after "." or ",", kept to the nanosecond). Fields out of range (month 13,
// 31 April, hour 24, second 60, an offset of 24 hours) and anything else are an
// error `parsing time "<text>" as RFC 3339`. A well-formed time that the clock
// cannot hold (a year before 1678 or after 2262, see kMinClockYear) is an error of
// kind InvalidInput: `parsing time "<text>" as RFC 3339: outside the years 1678 to 2262`.
[[nodiscard]] Result<TimePoint> ParseRFC3339(std::string_view text);

// The clock counts nanoseconds from 1970 in 64 bits: it holds the years 1678 to
// 2262 (up to 2262-04-11T23:47:16Z). Times outside are refused where they are read
// as text and clamped where a file's time becomes a clock value.
inline constexpr int kMinClockYear = 1678;
inline constexpr int kMaxClockYear = 2262;
// The first and the last whole second of that range.
TimePoint MinClockTime();
TimePoint MaxClockTime();
// A time given as seconds (and nanoseconds) from 1970, clamped to the clock's range.
TimePoint ClampedTime(int64_t seconds, int64_t nanos = 0);
// A file's time as stat gives it (st_mtim), clamped to the clock's range.
inline TimePoint FileTime(const struct timespec& ts) { return ClampedTime(ts.tv_sec, ts.tv_nsec); }

}  // namespace norvak::util
