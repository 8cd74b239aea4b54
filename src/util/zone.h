#pragma once

#include <absl/time/time.h>

namespace norvak::util {

// The controller's fixed zone, whatever the server's own: daily job times are
// read in it and the pages print times in it. "Europe/Budapest" from the system's
// zone database, UTC when that zone cannot be loaded (loaded once).
absl::TimeZone ControllerZone();

}  // namespace norvak::util
