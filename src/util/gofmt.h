#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/error.h"

namespace norvak::util {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
// The zero time (printed "0001-01-01T00:00:00Z"): a default-constructed TimePoint.
inline bool IsZeroTime(TimePoint t) { return t == TimePoint{}; }

// Go's Duration.String(): "0s", "250ms", "1.234s", "30s", "2m0s", "1h0m0s",
// "1.5µs", "-5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's time.ParseDuration: "90s", "1h30m", "-1.5h", "300ms", "2us", "2µs", "0".
// Errors read as Go's: `time: invalid duration "abc"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Go's %q of a string: double quotes, with \" \\ \n \t \r \a \b \f \v escapes,
// \xNN for invalid UTF-8 bytes and \u/\U for non-printable runes.
std::string Quote(std::string_view s);

// Text from outside for a log line: as it is, or quoted (as Quote) when it holds a
// control character, so that a line feed in it cannot start a forged line.
std::string LogSafe(std::string_view s);

// RFC 3339 with fractional seconds, trailing zeros dropped (Go's RFC3339Nano), in
// UTC ("2026-12-23T11:18:48.123Z"); the zero time is "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(TimePoint t);
// The same in the local zone with its offset ("2026-12-23T12:18:48.5+01:00").
std::string FormatRFC3339NanoLocal(TimePoint t);
// RFC 3339 without fraction, in the local zone ("2026-12-23T12:18:48+01:00").
std::string FormatRFC3339Local(TimePoint t);

// Byte counts for people in 1024-based steps: "%.1f GB", "%.1f MB", "%.1f KB" or "%d B".
// The whole unsigned range reads as a size (2^64-1 is "17179869184.0 GB"); a
// negative count of a signed type prints as it is ("-5 B").
std::string FormatBytes(uint64_t bytes);
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, uint64_t> && !std::is_same_v<T, bool>)
std::string FormatBytes(T bytes) {
  if constexpr (std::is_signed_v<T>)
    if (bytes < 0) return std::to_string(bytes) + " B";
  return FormatBytes(static_cast<uint64_t>(bytes));
}

}  // namespace norvak::util
