/*
 * Checks content types, date reading and writing, and the status, body and headers ServeContent
 * gives for conditional and range requests. Most tests run a table of inputs through one call, and
 * the same instant, 2025-12-24 11:00:00 UTC (1766574000), serves as file time and as the current
 * time. Requests are built by get and answers are read through header.
 */
#include "http/static_file.h"

#include <gtest/gtest.h>

#include "util/rfc3339.h"

namespace norvak::http {
namespace {

// Header keys must be given in lower case, since Request::Header looks them up exactly as stored.
Request get(std::map<std::string, std::string> headers = {}) {
  Request r;
  r.method = "GET";
  r.headers = std::move(headers);
  return r;
}

// Gives "" for a missing header, so expecting "" also asserts that the header was not sent. Names
// are compared with case, as ServeContent spells them.
std::string header(const Response& w, const std::string& name) {
  for (auto& [k, v] : w.headers)
    if (k == name) return v;
  return "";
}

TEST(StaticFile, ContentTypes) {
  // Besides plain lookups, the table covers an upper-case extension, a dot that belongs to a
  // directory, and a name that is nothing but its extension.
  const std::pair<const char*, const char*> cases[] = {
      {"a-logo.svg", "image/svg+xml"},   {"a-logo.PNG", "image/png"},
      {"s-screenshot-1.webp", "image/webp"}, {"x.css", "text/css; charset=utf-8"},
      {"x.js", "text/javascript; charset=utf-8"}, {"x.woff2", "font/woff2"},
      {"noext", "application/octet-stream"}, {"x.exe", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"}, {".svg", "image/svg+xml"},
  };
  for (auto [name, want] : cases) EXPECT_EQ(ContentTypeByExtension(name), want) << name;
}

TEST(StaticFile, DatesRoundTrip) {
  auto t = util::TimePoint(std::chrono::seconds(1766574000));
  EXPECT_EQ(FormatHTTPDate(t), "Wed, 24 Dec 2025 11:00:00 GMT");
  EXPECT_EQ(ParseHTTPDate("Wed, 24 Dec 2025 11:00:00 GMT"), t);
  // The fourth character is neither a comma nor a blank, so this text goes down the RFC 850 branch
  // and fails at the weekday name.
  EXPECT_EQ(ParseHTTPDate("yesterday"), std::nullopt);
}

TEST(StaticFile, TheThreeDateFormsWithTheirWeekdayAndYearChecks) {
  // Passed to ParseHTTPDate in the table loop, so the two-digit years give the same result
  // whatever day the test runs.
  const auto now = util::TimePoint(std::chrono::seconds(1766574000));  // 2025-12-24
  const auto t1994 = util::TimePoint(std::chrono::seconds(784111777));  // 1994-11-06 08:49:37
  struct Case {
    const char* text;
    // nullopt means the text must be refused.
    std::optional<util::TimePoint> want;
  };
  // The two-digit rows sit on both sides of the 50-year limit: with now in 2025 the last year kept
  // is 2075, so 76 becomes 1976 while 70 and 50 stay 2070 and 2050.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t1994},   // RFC 850
      {"Sun Nov  6 08:49:37 1994", t1994},         // asctime
      {"Sun Nov 06 08:49:37 1994", t1994},
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},   // not that date's weekday
      {"Monday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Mon Nov  6 08:49:37 1994", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sat, 01 Jan 10000 00:00:00 GMT", std::nullopt},  // no year past 9999
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      // A two-digit year more than 50 years ahead is the century before.
      {"Thursday, 01-Jan-76 00:00:00 GMT", util::TimePoint(std::chrono::seconds(189302400))},
      {"Wednesday, 01-Jan-70 00:00:00 GMT", util::TimePoint(std::chrono::seconds(3155760000))},
      {"Saturday, 01-Jan-50 00:00:00 GMT", util::TimePoint(std::chrono::seconds(2524608000))},
      // Outside the clock's years: clamped, not wrapped.
      {"Fri, 31 Dec 9999 23:59:59 GMT", util::MaxClockTime()},
      {"Sat, 01 Jan 1600 00:00:00 GMT", util::MinClockTime()},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHTTPDate(c.text, now), c.want) << c.text;

  // A conditional request dated in the year 9999 is a date after any file's, one
  // dated in 1600 before any.
  const auto mod = util::TimePoint(std::chrono::seconds(1766574000));
  // The year 9999 is clamped to the clock's maximum, which is still after mod. If it wrapped
  // instead, the date could land before mod and the answer would be 200.
  EXPECT_EQ(ServeContent(get({{"if-modified-since", "Fri, 31 Dec 9999 23:59:59 GMT"}}), "text/plain", mod, "x").status,
            304);
  EXPECT_EQ(ServeContent(get({{"if-modified-since", "Sat, 01 Jan 1600 00:00:00 GMT"}}), "text/plain", mod, "x").status,
            200);
  // ServeContent passes no time of its own, so this year is read against the real clock; 25 means
  // 2025 for any current year from 2000 to 2099.
  EXPECT_EQ(ServeContent(get({{"if-modified-since", "Wednesday, 24-Dec-25 11:00:00 GMT"}}), "text/plain", mod, "x")
                .status,
            304);
}

TEST(StaticFile, ConditionalAndRangeRequests) {
  // The extra half second shows that file times are compared in whole seconds: the 11:00:00 row
  // must still give 304.
  const auto mod = util::TimePoint(std::chrono::seconds(1766574000)) + std::chrono::milliseconds(500);
  const std::string body = "0123456789";
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
    // Empty when the answer must carry no Content-Range, as with 200 and 304.
    std::string contentRange;
  };
  // The body is 10 bytes whose digits equal their offsets, so an expected "234" reads directly as
  // bytes 2 to 4. Position 10 is the first one past the end and gives 416.
  const Case cases[] = {
      {{}, 200, body, ""},
      {{{"if-modified-since", "Wed, 24 Dec 2025 11:00:00 GMT"}}, 304, "", ""},  // same second
      {{{"if-modified-since", "Wed, 24 Dec 2025 10:59:59 GMT"}}, 200, body, ""},
      {{{"if-modified-since", "garbage"}}, 200, body, ""},
      {{{"range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {{{"range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {{{"range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {{{"range", "bytes=-30"}}, 206, body, "bytes 0-9/10"},
      {{{"range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
      {{{"range", "bytes=0-1,4-5"}}, 200, body, ""},
      {{{"range", "bytes=10-"}}, 416, "invalid range\n", "bytes */10"},
      {{{"range", "bytes=4-2"}}, 416, "invalid range\n", "bytes */10"},
      {{{"range", "lines=1-2"}}, 416, "invalid range\n", "bytes */10"},
      {{{"range", "bytes=2-4"}, {"if-range", "Tue, 23 Dec 2025 11:00:00 GMT"}}, 200, body, ""},
      {{{"range", "bytes=2-4"}, {"if-range", "Wed, 24 Dec 2025 11:00:00 GMT"}}, 206, "234", "bytes 2-4/10"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its first header value in map order; where both are given,
    // "if-range" sorts before "range", so the date is shown.
    SCOPED_TRACE(c.headers.empty() ? "plain" : c.headers.begin()->second);
    Response w = ServeContent(get(c.headers), "image/png", mod, body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(header(w, "Content-Range"), c.contentRange);
    // Holds for every row, 304 and 416 included, because ServeContent sets Last-Modified before it
    // can return.
    EXPECT_EQ(header(w, "Last-Modified"), "Wed, 24 Dec 2025 11:00:00 GMT");
    // Left out for the other statuses: a 304 drops the type and a 416 replaces it with text/plain.
    if (c.status == 200 || c.status == 206) EXPECT_EQ(header(w, "Content-Type"), "image/png");
  }
}

}  // namespace
}  // namespace norvak::http
