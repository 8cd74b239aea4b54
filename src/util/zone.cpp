/*
 * Keeps the zone in a static local: concurrent first calls load it once, and a UTC fallback stays
 * until restart.
 */
#include "util/zone.h"

namespace norvak::util {

absl::TimeZone ControllerZone() {
  static const absl::TimeZone zone = [] {
    absl::TimeZone tz;
    if (!absl::LoadTimeZone("Europe/Budapest", &tz)) return absl::UTCTimeZone();
    return tz;
  }();
  return zone;
}

}  // namespace norvak::util
