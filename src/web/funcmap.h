#pragma once

// The functions the pages use to turn records into texts: state words into
// colours and labels, sizes and times into Hungarian display texts, slugs into
// addresses. Free functions without state; the view models call them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "util/gofmt.h"
#include "util/zone.h"

namespace norvak::web {

// Container state words (running, starting, unhealthy, restarting, exited,
// stopped, paused, not_deployed, unknown) for people.
std::string stateColor(std::string_view state);  // "green", "orange", "yellow", "red", "gray"
std::string stateLabel(std::string_view state);  // "Fut", "Leállítva", ...
std::string stateIcon(std::string_view state);   // "●", "○", "◐", "◑", "◌"
std::string stateStr(std::string_view state);    // the word itself
bool isOperational(std::string_view state);      // running, starting, unhealthy, restarting
// "running", "stopped" or "available" for the applications filter.
std::string filterCategory(std::string_view state, bool deployed);

// Addresses of an application's images and page. The slug is percent-encoded as
// one path segment, so that no slug can change the address's path or scheme.
std::string logoURL(std::string_view slug);                 // "/static/assets/%s-logo.svg"
std::string logoPNGURL(std::string_view slug);              // "/static/assets/%s-logo.png"
std::string appPageURL(std::string_view slug);              // "/apps/%s"
std::string screenshotURL(std::string_view slug, int64_t n);  // "/static/assets/%s-screenshot-%d.webp"
// A text percent-encoded for one path segment (unreserved characters kept).
std::string pathSegmentEscape(std::string_view s);

std::string usageColor(double percent);  // red >= 85, yellow >= 70, else green
std::string tempColor(double celsius);   // red > 75, yellow >= 60, else green

// Host figures that are not finite or not plausible (a percent outside 0–100, a
// negative size, more than kMaxPlausibleGB, a temperature outside -100–200 °C, a
// load outside 0–1e6) print "–", and their bars get no width.
inline constexpr double kMaxPlausibleGB = 1e9;
std::string fmtMB(uint64_t mb);      // "1023 MB", "1.0 GB", "10 GB"
std::string fmtGB(double gb);        // "9.50 GB", "10.0 GB", "100 GB"
std::string fmtTemp(double celsius);  // "%.0f°C"
std::string fmtLoad(double load);     // "%.2f"
bool plausiblePercent(double percent);   // finite and within 0–100 (half a point either side)
std::string percentText(double percent);  // "42%", clamped to 0–100
// A bar's CSS width in percent with 0 or 1 decimals, clamped to 0–100; "0" when
// the figure is implausible.
std::string barWidth(double percent, int decimals);

int64_t subtract(int64_t a, int64_t b);  // a - b (saturating), 0 when negative
std::vector<int64_t> seq(int64_t n);     // 1..n

// Times for people; the zero time prints "–" (en dash). now is the current time.
std::string timeAgo(util::TimePoint t, util::TimePoint now = util::Clock::now());
std::string fmtTime(util::TimePoint t);  // "2026-12-24 15:04" in the display zone
std::string fmtTimeShort(util::TimePoint t, util::TimePoint now = util::Clock::now());
std::string nextRunLabel(util::TimePoint t, util::TimePoint now = util::Clock::now());

std::string pruneLabel(std::string_view schedule);  // "naponta", "vasárnap" or unchanged
std::string nextPruneLabel(std::string_view schedule, util::TimePoint now = util::Clock::now());
std::string dbTypeLabel(std::string_view kind);  // "MariaDB", "PostgreSQL" or unchanged
std::string fmtDuration(std::chrono::nanoseconds d);  // "< 1s", "59s", "62m 5s"
std::string shortID(std::string_view id);  // the first 8 bytes

// The engine's status text of a container in Hungarian: "Up 16 seconds" gives
// "Fut 16 másodperce", "Exited (1) 3 minutes ago" gives "Leállt (1) 3 perce",
// "Up 2 hours (healthy)" gives "Fut 2 órája (egészséges)". A text of another
// form comes back as it is.
std::string containerStatusLabel(std::string_view status);
// A catalog category in Hungarian ("tools" gives "Eszközök"); an unknown one as it is.
std::string categoryLabel(std::string_view category);

}  // namespace norvak::web
