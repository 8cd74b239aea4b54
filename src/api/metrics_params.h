#pragma once

// The query parameters of the metrics series endpoints.

#include <cstdint>
#include <utility>

#include "http/types.h"
#include "util/gofmt.h"

namespace norvak::api {

// The window of a series request, ending at now for "range" ("1h", "6h", "24h",
// "7d", "30d"; any other non-empty text is 24 hours), which overrides "from" and
// "to"; otherwise "to" in RFC 3339 (missing or unreadable: now) and "from" (missing
// or unreadable: 24 hours before the end). A start after the end is returned as it
// is: the store answers it with no samples. A "from" or "to" that is a well-formed
// time outside the clock's years (1678 to 2262) is an error of kind InvalidInput.
util::Result<std::pair<util::TimePoint, util::TimePoint>> parseTimeRange(const http::Request& r,
                                                                         util::TimePoint now);

// "resolution" as a whole number when above 0, else def. No upper bound.
int64_t parseResolution(const http::Request& r, int64_t def);

}  // namespace norvak::api
