/*
 * Compares the page helper functions with literal Hungarian texts, colour names and addresses, so
 * a changed word or limit fails here. Several tests walk a table of input and expected value, and
 * a failing row is identified by SCOPED_TRACE or by the value streamed after the check. Helpers
 * that depend on the present moment take it as an argument, so the tests pass a fixed one instead
 * of reading a clock. Those moments come from local(), which builds them in the zone the helpers
 * print in.
 */
#include "web/funcmap.h"

#include <gtest/gtest.h>

namespace norvak::web {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Expected wherever a time helper gets a default-constructed time point, which stands for "no
// time".
constexpr char kDash[] = "\xE2\x80\x93";

// A wall-clock time in the display zone.
util::TimePoint local(int y, int mo, int d, int h, int mi) {
  // Seconds are fixed at 0, so cases that need finer steps subtract a duration from the result.
  return absl::ToChronoTime(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, 0), util::ControllerZone()));
}

// One row holds the answers of all the state helpers for one word. Words outside the known set,
// including the empty one, must fall back to the gray "Ismeretlen" answers.
TEST(FuncMap, StateWords) {
  struct Case {
    const char* state;
    const char* color;
    const char* label;
    const char* icon;
    bool operational;
    // The filter group with the deployed flag set; the next field is the group without it. They
    // differ for not_deployed and the unknown words, which become "available" when nothing is
    // deployed.
    const char* filterDeployed;
    const char* filterNotDeployed;
  };
  const Case cases[] = {
      {"running", "green", "Fut", "●", true, "running", "running"},
      {"starting", "orange", "Indulás...", "◐", true, "running", "running"},
      {"unhealthy", "yellow", "Nem egészséges", "◑", true, "running", "running"},
      {"restarting", "yellow", "Újraindítás...", "◐", true, "running", "running"},
      {"exited", "red", "Leállítva", "○", false, "stopped", "stopped"},
      {"stopped", "red", "Leállítva", "○", false, "stopped", "stopped"},
      {"paused", "gray", "Szüneteltetve", "◌", false, "stopped", "stopped"},
      {"not_deployed", "gray", "Nincs telepítve", "◌", false, "stopped", "available"},
      {"unknown", "gray", "Ismeretlen", "◌", false, "stopped", "available"},
      {"", "gray", "Ismeretlen", "◌", false, "stopped", "available"},
      {"Running", "gray", "Ismeretlen", "◌", false, "stopped", "available"},  // exact words only
  };
  for (const auto& c : cases) {
    // EXPECT_EQ does not stop the loop, so the trace is what ties a failure to its state word.
    SCOPED_TRACE(c.state);
    EXPECT_EQ(stateColor(c.state), c.color);
    EXPECT_EQ(stateLabel(c.state), c.label);
    EXPECT_EQ(stateIcon(c.state), c.icon);
    EXPECT_EQ(stateStr(c.state), c.state);
    EXPECT_EQ(isOperational(c.state), c.operational);
    EXPECT_EQ(filterCategory(c.state, true), c.filterDeployed);
    EXPECT_EQ(filterCategory(c.state, false), c.filterNotDeployed);
  }
}

// Plain slugs pass unchanged, while reserved characters are percent-encoded byte by byte. Dots
// stay as they are, since without a bare slash they cannot form a path step of their own.
TEST(FuncMap, AddressesEncodeTheSlugAsOneSegment) {
  EXPECT_EQ(logoURL("nextcloud"), "/static/assets/nextcloud-logo.svg");
  EXPECT_EQ(logoPNGURL("nextcloud"), "/static/assets/nextcloud-logo.png");
  EXPECT_EQ(appPageURL("home-assistant"), "/apps/home-assistant");
  EXPECT_EQ(screenshotURL("jellyfin", 3), "/static/assets/jellyfin-screenshot-3.webp");
  // Nothing in a slug can leave the path segment or name a scheme.
  EXPECT_EQ(logoURL("../x y"), "/static/assets/..%2Fx%20y-logo.svg");
  EXPECT_EQ(appPageURL("javascript:alert(1)"), "/apps/javascript%3Aalert%281%29");
  EXPECT_EQ(appPageURL("/evil.test"), "/apps/%2Fevil.test");
  // A bare ? or # would end the path, and a quote or < could end the attribute that holds the
  // link.
  EXPECT_EQ(appPageURL("a?b#c\"<"), "/apps/a%3Fb%23c%22%3C");
  // One letter of two UTF-8 bytes gives two escapes.
  EXPECT_EQ(appPageURL("ő"), "/apps/%C5%91");
}

// The usage limits 70 and 85 belong to the higher colour. The temperature limits differ: 60 is
// already yellow, but 75 is still yellow and red starts above it.
TEST(FuncMap, ColoursAtTheirThresholds) {
  const std::pair<double, const char*> usage[] = {
      {0, "green"}, {69.9, "green"}, {70, "yellow"}, {84.9, "yellow"}, {85, "red"}, {100, "red"}};
  for (auto [p, want] : usage) EXPECT_EQ(usageColor(p), want) << p;
  const std::pair<double, const char*> temp[] = {
      {59.9, "green"}, {60, "yellow"}, {75, "yellow"}, {75.1, "red"}};
  for (auto [c, want] : temp) EXPECT_EQ(tempColor(c), want) << c;
}

TEST(FuncMap, Sizes) {
  // From 1024 MB the unit changes, with one decimal below 10 GB and none from there. 10188 MB is
  // 9.949 GB and prints 9.9; one MB more would round to 10.0 at one decimal.
  const std::pair<uint64_t, const char*> mb[] = {
      {0, "0 MB"}, {1023, "1023 MB"}, {1024, "1.0 GB"}, {10188, "9.9 GB"}, {10240, "10 GB"}, {16000, "16 GB"}};
  for (auto [v, want] : mb) EXPECT_EQ(fmtMB(v), want) << v;
  // Precision falls as the size grows: two decimals below 10, one below 100, none from 100.
  const std::pair<double, const char*> gb[] = {
      {0, "0.00 GB"}, {9.5, "9.50 GB"}, {10, "10.0 GB"}, {99.94, "99.9 GB"}, {100, "100 GB"}, {931.5, "932 GB"}};
  for (auto [v, want] : gb) EXPECT_EQ(fmtGB(v), want) << v;
  EXPECT_EQ(fmtTemp(45.6), "46°C");
  EXPECT_EQ(fmtTemp(0), "0°C");
  EXPECT_EQ(fmtLoad(0.5), "0.50");
  EXPECT_EQ(fmtLoad(12.345), "12.35");
}

TEST(FuncMap, Arithmetic) {
  EXPECT_EQ(subtract(5, 3), 2);
  // The result stops at zero instead of going negative; the memory bar of the deploy page relies
  // on that.
  EXPECT_EQ(subtract(3, 5), 0);
  EXPECT_EQ(seq(3), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(seq(0).empty());
}

// Ages are cut down to whole units, not rounded: 59 minutes 59 seconds is still 59 minutes.
// "tegnap" covers an elapsed time from 24 up to 48 hours, whatever the calendar day.
TEST(FuncMap, TimeAgo) {
  const util::TimePoint now = local(2026, 12, 24, 15, 0);
  // Each duration is subtracted from now, so a negative one gives a moment in the future. The last
  // row is 239 hours, which is 9 whole days.
  const std::pair<util::Clock::duration, const char*> cases[] = {
      {seconds(0), "most"},
      {seconds(59), "most"},
      {-hours(3), "most"},  // a future time
      {seconds(60), "1 perce"},
      {minutes(59) + seconds(59), "59 perce"},
      {hours(1), "1 órája"},
      {hours(24) - seconds(1), "23 órája"},
      {hours(24), "tegnap"},
      {hours(48) - seconds(1), "tegnap"},
      {hours(48), "2 napja"},
      {hours(24 * 9 + 23), "9 napja"},
  };
  for (auto [ago, want] : cases) EXPECT_EQ(timeAgo(now - ago, now), want) << want;
  EXPECT_EQ(timeAgo(util::TimePoint{}, now), kDash);
  // The ends of the clock differ without overflow.
  EXPECT_EQ(timeAgo(util::TimePoint::min(), util::TimePoint::max()), "213503 napja");
  // The two ends lie 2^64 - 1 nanoseconds apart, about 213503.98 days, hence the number expected
  // above. With the arguments swapped the moment is in the future and counts as now.
  EXPECT_EQ(timeAgo(util::TimePoint::max(), util::TimePoint::min()), "most");
}

TEST(FuncMap, TimesInTheDisplayZone) {
  // 12:00 UTC in summer is 14:00 in Budapest.
  auto utcNoon = absl::ToChronoTime(absl::FromCivil(absl::CivilSecond(2026, 7, 1, 12, 0, 0), absl::UTCTimeZone()));
  EXPECT_EQ(fmtTime(utcNoon), "2026-07-01 14:00");
  EXPECT_EQ(fmtTime(local(2026, 1, 5, 9, 7)), "2026-01-05 09:07");
  EXPECT_EQ(fmtTime(util::TimePoint{}), kDash);

  const util::TimePoint now = local(2026, 12, 24, 10, 0);
  // A time on the same calendar day drops the date, even when it is later than now.
  EXPECT_EQ(fmtTimeShort(local(2026, 12, 24, 23, 59), now), "23:59");
  EXPECT_EQ(fmtTimeShort(local(2026, 12, 23, 15, 30), now), "12-23 15:30");
  EXPECT_EQ(fmtTimeShort(local(2025, 12, 24, 15, 30), now), "12-24 15:30");  // same day, other year
  EXPECT_EQ(fmtTimeShort(util::TimePoint{}, now), kDash);

  // Only today and tomorrow get a word; a later day prints the full date.
  EXPECT_EQ(nextRunLabel(local(2026, 12, 24, 15, 30), now), "ma 15:30");
  EXPECT_EQ(nextRunLabel(local(2026, 12, 25, 2, 30), now), "holnap 02:30");
  EXPECT_EQ(nextRunLabel(local(2026, 12, 27, 3, 0), now), "2026-12-27 03:00");
  EXPECT_EQ(nextRunLabel(util::TimePoint{}, now), kDash);
  // Across the turn of the year the full date is printed.
  EXPECT_EQ(nextRunLabel(local(2027, 1, 1, 3, 0), local(2026, 12, 31, 20, 0)), "2027-01-01 03:00");
}

// pruneLabel ignores case for the words it knows and returns others exactly as written.
TEST(FuncMap, PruneSchedule) {
  EXPECT_EQ(pruneLabel("daily"), "naponta");
  EXPECT_EQ(pruneLabel("DAILY"), "naponta");
  EXPECT_EQ(pruneLabel("Weekly"), "vasárnap");
  EXPECT_EQ(pruneLabel("sunday"), "vasárnap");
  EXPECT_EQ(pruneLabel("Monthly"), "Monthly");

  // 2026-12-26 is a Saturday, 2026-12-27 a Sunday.
  EXPECT_EQ(nextPruneLabel("weekly", local(2026, 12, 27, 3, 59)), "2026-12-27");
  // The Sunday run counts as past from 04:00 on: one minute earlier the same day is still the
  // answer, now it is a week later.
  EXPECT_EQ(nextPruneLabel("weekly", local(2026, 12, 27, 4, 0)), "2027-01-03");
  EXPECT_EQ(nextPruneLabel("weekly", local(2026, 12, 26, 23, 0)), "2026-12-27");
  // A word that is not a daily one is scheduled like "weekly".
  EXPECT_EQ(nextPruneLabel("anything", local(2026, 12, 24, 12, 0)), "2026-12-27");
  EXPECT_EQ(nextPruneLabel("Daily", local(2026, 12, 31, 12, 0)), "2027-01-01");
}

TEST(FuncMap, LabelsAndDurations) {
  EXPECT_EQ(dbTypeLabel("mariadb"), "MariaDB");
  EXPECT_EQ(dbTypeLabel("postgres"), "PostgreSQL");
  EXPECT_EQ(dbTypeLabel("mongo"), "mongo");

  // Parts of a second are dropped, and negative values read as less than one. Minutes do not roll
  // over into hours: 3725 seconds is 62 times 60 plus 5.
  const std::pair<std::chrono::nanoseconds, const char*> d[] = {
      {milliseconds(-5), "< 1s"},      {milliseconds(900), "< 1s"}, {seconds(1), "1s"},
      {milliseconds(59900), "59s"},    {seconds(60), "1m 0s"},      {seconds(3725), "62m 5s"},
  };
  for (auto [v, want] : d) EXPECT_EQ(fmtDuration(v), want) << want;

  EXPECT_EQ(shortID("abcdefgh"), "abcdefgh");
  EXPECT_EQ(shortID("abcdefghi"), "abcdefgh");
  EXPECT_EQ(shortID(""), "");
}

// The engine's container statuses as the pages show them; anything else stays raw.
TEST(ContainerStatusLabel, TheEnginesTextsInHungarian) {
  // A text is translated only when its whole shape is recognised. "Exited (1)" lacks the age and
  // "Up forever" has no known duration, so both come back untouched, as does markup.
  const std::pair<const char*, const char*> cases[] = {
      {"Up 16 seconds", "Fut 16 másodperce"},
      {"Up About a minute", "Fut kb. 1 perce"},
      {"Up 2 hours (healthy)", "Fut 2 órája (egészséges)"},
      {"Up 3 days (unhealthy)", "Fut 3 napja (nem egészséges)"},
      {"Up 5 seconds (health: starting)", "Fut 5 másodperce (indul)"},
      {"Up Less than a second", "Fut kevesebb mint egy másodperce"},
      {"Up An hour (Paused)", "Fut 1 órája (szüneteltetve)"},
      {"Exited (1) 3 minutes ago", "Leállt (1) 3 perce"},
      {"Exited (137) 2 weeks ago", "Leállt (137) 2 hete"},
      {"Restarting (1) 5 seconds ago", "Újraindul (1) 5 másodperce"},
      {"Created", "Létrehozva"},
      {"Up forever", "Up forever"},
      {"Exited (1)", "Exited (1)"},
      {"", ""},
      {"<b>Up</b>", "<b>Up</b>"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(containerStatusLabel(raw), want) << raw;
  EXPECT_EQ(categoryLabel("tools"), "Eszközök");
  EXPECT_EQ(categoryLabel("gardening"), "gardening");
}

}  // namespace
}  // namespace norvak::web
