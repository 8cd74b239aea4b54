/*
 * Pins the exact output of the Go-style text helpers: durations written and read back, quoting,
 * log-safe text, RFC 3339 times and byte sizes. Most tests walk a table of inputs with the
 * expected text or value, so a change of one character in an output fails its row. Where a parse
 * result is read further, an ASSERT on its success or failure comes first, because the value or
 * the error is taken from it next. The local-time test also changes the process's TZ variable,
 * through a guard that puts it back.
 */
#include "util/gofmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace norvak::util {
namespace {

using std::chrono_literals::operator""h;
using std::chrono_literals::operator""min;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""us;
using std::chrono_literals::operator""ns;
using std::chrono::nanoseconds;

// Below one second a single unit is picked by size and may carry a fraction (1500ns gives 1.5µs).
// From one second up the text uses h, m and s: leading zero units are dropped, but zeros after the
// first unit stay, so 2min gives 2m0s and 1h gives 1h0m0s. The INT64_MIN row matters because its
// magnitude, one more than INT64_MAX, has no positive int64 form, so simply negating the count
// would overflow.
TEST(FormatDuration, GoForms) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {1000ns, "1µs"},
      {250ms, "250ms"},
      {1234567ns, "1.234567ms"},
      {1234ms, "1.234s"},
      {30s, "30s"},
      {2min, "2m0s"},
      {15min, "15m0s"},
      {1h, "1h0m0s"},
      {6h, "6h0m0s"},
      {1h + 30min + 5500ms, "1h30m5.5s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {-5s, "-5s"},
      {-1500ns, "-1.5µs"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Zero may stand without a unit, with or without a sign. Units can be chained, and the digits on
// one side of the point may be missing. The count 9223372036854775808 is accepted only behind a
// minus sign; without one it is among the rejected rows below.
TEST(ParseDuration, Accepted) {
  struct Case {
    const char* in;
    nanoseconds want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"15m", 15min},
      {"6h", 6h},
      {"1h30m", 1h + 30min},
      {"-1.5h", -(1h + 30min)},
      {"+5s", 5s},
      {"300ms", 300ms},
      {"2us", 2us},
      {"2µs", 2us},  // micro sign
      {"2μs", 2us},  // Greek mu
      {"10ns", 10ns},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"1.5h", 1h + 30min},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    // Ends the test on failure, since the next line reads the value through r. The error text is
    // evaluated only when the assertion fails.
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

// Three messages are told apart: no readable number, a number without a unit, and a unit that is
// not known. The unit runs on from the number, so the blank in "5 m" is part of the reported unit.
// Non-ASCII bytes are expected as \x escapes here, even in valid UTF-8, whereas Quote keeps
// printable letters. The last row is well formed but too large: 3000000 hours are 1.08e19 ns,
// above the int64 limit of about 9.22e18.
TEST(ParseDuration, Rejected) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"abc", "time: invalid duration \"abc\""},
      {"inf", "time: invalid duration \"inf\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"5 m", "time: unknown unit \" m\" in duration \"5 m\""},
      {"3.5é", "time: unknown unit \"\\xc3\\xa9\" in duration \"3.5\\xc3\\xa9\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// Whatever the formatter writes must be read back to the same count, including the fractional,
// zero and negative forms.
TEST(ParseDuration, RoundTripsFormatted) {
  for (nanoseconds d : std::initializer_list<nanoseconds>{0ns, 1ns, 1500ns, 250ms, 1234ms, 2min, 1h + 30min + 5500ms, -5s}) {
    auto r = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(r) << FormatDuration(d);
    EXPECT_EQ(*r, d);
  }
}

TEST(Quote, GoForms) {
  struct Case {
    // A std::string rather than a char pointer, so that a row can hold a zero byte; that row
    // passes its length of 3 explicitly.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"web", R"("web")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b", 3), R"("\x00\x01\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"árvíztűrő ✓ 日本", "\"árvíztűrő ✓ 日本\""},
      {"\xc2\x85", R"("\u0085")"},                        // C1 control
      {"a\xc2\xa0" "b", R"("a\u00a0b")"},                 // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                    // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},                    // byte order mark
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},               // a real U+FFFD stays
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},            // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},       // emoji
      {"a\xff" "b", R"("a\xffb")"},                       // invalid byte
      {"\xe2\x82", R"("\xe2\x82")"},                      // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                      // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},              // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Builds a time from Unix seconds plus nanoseconds. The nanoseconds always count forwards, so
// at(-1, 500000000) is half a second before 1970. The cast fits the sum to the clock's own tick.
TimePoint at(int64_t unixSeconds, int64_t nanos = 0) {
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(unixSeconds) + nanoseconds(nanos)));
}

// Spaces, slashes and non-ASCII letters pass through unchanged. One control character puts the
// whole text in quoted form, so a line feed inside a name cannot start a new log line.
TEST(LogSafe, QuotesOnlyTextWithControlCharacters) {
  EXPECT_EQ(LogSafe("web"), "web");
  EXPECT_EQ(LogSafe("My App/\xc3\xa4"), "My App/\xc3\xa4");
  EXPECT_EQ(LogSafe("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(LogSafe("del\x7f"), "\"del\\x7f\"");
}

TEST(FormatRFC3339Nano, UTC) {
  struct Case {
    TimePoint t;
    const char* want;
  };
  // TimePoint{} is the same point as at(0), yet year 1 is expected: the clock's zero stands for an
  // unset time, like Go's zero time. Trailing zeros of the fraction are dropped (123000000 gives
  // .123), and a zero fraction disappears with its point. The row before 1970 needs the seconds
  // rounded down, not towards zero, to give 59.5.
  const Case cases[] = {
      {TimePoint{}, "0001-01-01T00:00:00Z"},
      {at(1798024728, 123000000), "2026-12-23T11:18:48.123Z"},
      {at(1798024728), "2026-12-23T11:18:48Z"},
      {at(1798024728, 1), "2026-12-23T11:18:48.000000001Z"},
      {at(951782400), "2000-02-29T00:00:00Z"},
      {at(-1, 500000000), "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
}

// Sets TZ for one test and restores it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied before setenv runs, because the pointer from getenv may no longer be valid once the
    // variable changes.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set before; the destructor then removes the variable, since an empty TZ
  // has a meaning of its own.
  std::optional<std::string> old_;
};

TEST(FormatRFC3339Local, ZoneOffsets) {
  {
    // A POSIX rule string needs no zone database. Its sign is reversed: CET-1 lies one hour east
    // of UTC. Each guard sits in its own block, so one zone is restored before the next is set.
    ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(FormatRFC3339NanoLocal(at(1798024728, 500000000)), "2026-12-23T12:18:48.5+01:00");
    EXPECT_EQ(FormatRFC3339Local(at(1798024728, 500000000)), "2026-12-23T12:18:48+01:00");
    EXPECT_EQ(FormatRFC3339Local(at(1782208728)), "2026-06-23T11:58:48+02:00");  // summer time
    // The unset time keeps its UTC form even in a zone with an offset.
    EXPECT_EQ(FormatRFC3339Local(TimePoint{}), "0001-01-01T00:00:00Z");
  }
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(FormatRFC3339NanoLocal(at(1798024728, 120000000)), "2026-12-23T11:18:48.12Z");
  }
  {
    // The angle brackets allow a sign and digits in the zone name. A positive 3:30 lies west of
    // UTC, so 11:18:48 becomes 07:48:48.
    ScopedTZ tz("<-0330>3:30");
    EXPECT_EQ(FormatRFC3339Local(at(1798024728)), "2026-12-23T07:48:48-03:30");
  }
}

TEST(FormatBytes, Steps) {
  struct Case {
    int64_t in;
    const char* want;
  };
  // Counts below 1024 are exact; larger ones get one decimal. The unit is chosen before rounding,
  // so one byte less than a megabyte is 1023.999 KB and prints as 1024.0 KB. GB is the largest
  // unit, hence 3072.0 GB for 3 << 40.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1024 * 1024 - 1, "1024.0 KB"},
      {1024 * 1024, "1.0 MB"},
      {int64_t{5} * 1024 * 1024 * 1024 + 512 * 1024 * 1024, "5.5 GB"},
      {int64_t{3} << 40, "3072.0 GB"},
      {-5, "-5 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.in), c.want) << c.in;
  // The whole unsigned range is a size ("-1 B" would be 2^64-1 read as signed).
  EXPECT_EQ(FormatBytes(uint64_t{18446744073709551615u}), "17179869184.0 GB");
  // The first value that does not fit in int64_t: 2^63 / 2^30 = 2^33 = 8589934592.
  EXPECT_EQ(FormatBytes(uint64_t{1} << 63), "8589934592.0 GB");
  EXPECT_EQ(FormatBytes(int64_t{-1}), "-1 B");
}

}  // namespace
}  // namespace norvak::util
