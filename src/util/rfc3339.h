#pragma once

#include <string_view>

#include "util/error.h"
#include "util/gofmt.h"

namespace norvak::util {

// Reads a time in RFC 3339 form, as Go's time.Parse with its RFC3339 layout does:
// "2026-12-23T11:18:48Z", "2026-12-23T12:18:48.123456+01:00" (a fraction of any
// length after "." or ",", kept to the nanosecond). Fields out of range (month 13,
// 31 April, hour 24, second 60, an offset of 24 hours) and anything else are an
// error `parsing time "<text>" as RFC 3339`.
[[nodiscard]] Result<TimePoint> ParseRFC3339(std::string_view text);

}  // namespace norvak::util
