/*
 * Tests content type lookup, HTTP date conversion and the responses of ServeContent. The last test
 * is table-driven: each row gives request headers with the expected status, body and
 * Content-Range, and all rows share one ten-byte body and one modification time. The two helpers
 * build the request and read headers back from the response.
 */
#include "http/static_file.h"

#include <gtest/gtest.h>

namespace norvak::http {
namespace {

// Header keys must be given in lower case, as ServeContent asks for them by those names.
Request get(std::map<std::string, std::string> headers = {}) {
  Request r;
  r.method = "GET";
  r.headers = std::move(headers);
  return r;
}

// Returns the first value whose name matches exactly, case included. An absent header reads as "",
// which is how table rows state that no Content-Range is expected.
std::string header(const Response& w, const std::string& name) {
  for (auto& [k, v] : w.headers)
    if (k == name) return v;
  return "";
}

TEST(StaticFile, ContentTypes) {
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
  EXPECT_EQ(ParseHTTPDate("yesterday"), std::nullopt);
}

TEST(StaticFile, ConditionalAndRangeRequests) {
  // The extra half second makes the "same second" row depend on ServeContent flooring modTime;
  // without that, the row would get 200 instead of 304.
  const auto mod = util::TimePoint(std::chrono::seconds(1766574000)) + std::chrono::milliseconds(500);
  const std::string body = "0123456789";
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
    std::string contentRange;
  };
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
    // Labels a failure with the value of the first header in map order, so rows with both headers
    // show the If-Range date.
    SCOPED_TRACE(c.headers.empty() ? "plain" : c.headers.begin()->second);
    Response w = ServeContent(get(c.headers), "image/png", mod, body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(header(w, "Content-Range"), c.contentRange);
    EXPECT_EQ(header(w, "Last-Modified"), "Wed, 24 Dec 2025 11:00:00 GMT");
    // Other statuses are left out because a 304 drops Content-Type and a 416 sets its own for the
    // error text.
    if (c.status == 200 || c.status == 206) EXPECT_EQ(header(w, "Content-Type"), "image/png");
  }
}

}  // namespace
}  // namespace norvak::http
