/*
 * Pins down the parser and the clamping at the edges of a 64-bit nanosecond clock. Three tables of
 * texts go through ParseRFC3339: accepted ones are compared as nanoseconds from 1970, malformed
 * ones must fail as Internal, and well-formed ones beyond the clock as InvalidInput. The last test
 * also feeds raw seconds to ClampedTime, which must pin to the range where the parser refuses.
 */
#include "util/rfc3339.h"

#include <gtest/gtest.h>

namespace norvak::util {
namespace {

TEST(ParseRFC3339, AcceptsTheLayoutWithFractionsAndOffsets) {
  struct Case {
    const char* text;
    int64_t unixNanos;
  };
  // An offset is subtracted to reach UTC: 12:18:48+01:00 and 06:48:48-04:30 are both 11:18:48Z.
  // Digits past the ninth are cut, not rounded. Before 1970 the fraction still counts forward: -1
  // s + 0.5 s = -500000000.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-23T11:18:48Z", 1798024728'000000000},
      {"2026-12-23T12:18:48+01:00", 1798024728'000000000},
      {"2026-12-23T06:48:48-04:30", 1798024728'000000000},
      {"2026-12-23T11:18:48.5Z", 1798024728'500000000},
      {"2026-12-23T11:18:48,25Z", 1798024728'250000000},
      {"2026-12-23T11:18:48.123456789123Z", 1798024728'123456789},
      {"2024-02-29T00:00:00Z", 1709164800'000000000},
      {"1969-12-31T23:59:59.5Z", -500000000},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count(), c.unixNanos)
        << c.text;
  }
}

TEST(ParseRFC3339, RefusesAnythingElse) {
  for (const char* text : {"", "2026-12-23", "2026-12-23T11:18:48", "2026-12-23 11:18:48Z", "2026-12-23t11:18:48Z",
                           "2026-12-23T11:18:48z", "2026-13-01T00:00:00Z", "2026-04-31T00:00:00Z",
                           "2025-02-29T00:00:00Z", "2026-12-23T24:00:00Z", "2026-12-23T11:60:00Z",
                           "2026-12-23T11:18:60Z", "2026-12-23T11:18:48.Z", "2026-12-23T11:18:48+0100",
                           "2026-12-23T11:18:48+24:00", "2026-12-23T11:18:48Zjunk", "26-12-23T11:18:48Z",
                           "1714000000", "now"}) {
    auto t = ParseRFC3339(text);
    EXPECT_FALSE(t) << text;
    // EXPECT_FALSE lets the loop go on after a failure, so error() is read only when there is one.
    if (!t) {
      EXPECT_EQ(t.error().text(), "parsing time " + Quote(text) + " as RFC 3339");
      EXPECT_EQ(t.error().kind(), ErrorKind::Internal) << text;
    }
  }
}

TEST(ParseRFC3339, TimesOutsideTheClocksYearsAreInvalidInput) {
  // The nanosecond clock holds 1677-09-21T00:12:43.145224192Z to
  // 2262-04-11T23:47:16.854775807Z; readable are the whole years 1678 to 2262 within it.
  for (const char* text : {"9999-12-31T23:59:59Z", "1677-09-21T00:12:44Z", "1677-12-31T23:59:59Z",
                           "2263-01-01T00:00:00Z", "2262-04-11T23:47:17Z", "2262-04-11T23:47:16.854775808Z",
                           "2262-04-12T00:00:00+00:01", "0000-01-01T00:00:00Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().kind(), ErrorKind::InvalidInput) << text;
    EXPECT_EQ(t.error().text(), "parsing time " + Quote(text) + " as RFC 3339: outside the years 1678 to 2262");
  }
  struct Case {
    const char* text;
    TimePoint want;
  };
  // The year limit applies to the year as written, not to the UTC instant:
  // 1678-01-01T00:00:00+01:00 is 1677-12-31T23:00:00Z and passes, while 1677-12-31T23:59:59Z above
  // is refused. MaxClockTime() is a whole second, so a fraction can still reach TimePoint::max().
  const Case edges[] = {
      {"1678-01-01T00:00:00Z", MinClockTime()},
      {"2262-04-11T23:47:16Z", MaxClockTime()},
      {"2262-04-11T23:47:16.854775807Z", TimePoint::max()},
      {"1678-01-01T00:00:00+01:00", MinClockTime() - std::chrono::hours(1)},
  };
  for (const auto& c : edges) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    EXPECT_EQ(*t, c.want) << c.text;
  }
  // File times beyond the range are clamped to it.
  EXPECT_EQ(ClampedTime(INT64_MAX), MaxClockTime());
  EXPECT_EQ(ClampedTime(INT64_MIN, 5), MinClockTime());
  // As nanoseconds this would be about 1.36e19, over the int64 maximum of about 9.22e18, so the
  // clamp has to come before the multiplication.
  EXPECT_EQ(ClampedTime(13569465600), MaxClockTime());  // 2400-01-01
  EXPECT_EQ(ClampedTime(1, 500), TimePoint(std::chrono::nanoseconds(1000000500)));
}

}  // namespace
}  // namespace norvak::util
