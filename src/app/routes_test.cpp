/*
 * Drives the routing table with hand-made requests, without a listener or a socket. Small handlers
 * answer with a tag in the body and the login middleware puts "auth+" in front, so one comparison
 * shows which slot ran and whether the login check was on the way. The tables of cases cover the
 * borders between the routes, the cleaning of paths, and the test that picks requests for the I/O
 * threads.
 */
#include <gtest/gtest.h>

#include "app/routes.h"

namespace norvak::app {
namespace {

http::Request req(std::string method, std::string path, std::string rawQuery = "") {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  // Read from r.path, because the parameter has just been moved from.
  r.rawPath = r.path;
  r.rawQuery = std::move(rawQuery);
  return r;
}

http::Response tagged(std::string tag) {
  http::Response res;
  res.body = std::move(tag);
  return res;
}

TEST(Routes, EmptySlotsAnswerNotFound) {
  auto h = Routes{}.Build();
  auto api = h(req("GET", "/api/stacks"));
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, "{\"ok\":false,\"error\":\"endpoint not found\"}\n");
  auto page = h(req("GET", "/nope"));
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.body, "404 page not found\n");
  ASSERT_FALSE(page.headers.empty());
  // Relies on PageNotFound setting Content-Type before its other header.
  EXPECT_EQ(page.headers[0].second, "text/plain; charset=utf-8");
}

TEST(Routes, HealthIsExactAnyMethodAndOutsideTheLoginCheck) {
  Routes routes;
  routes.api = [](const http::Request&) { return tagged("api"); };
  routes.web = [](const http::Request&) { return tagged("web"); };
  int checked = 0;
  // Build calls this function twice, for api and for web; the counter sits in the inner handler,
  // so it counts requests and not the wrapping.
  routes.requireAuth = [&checked](http::Handler next) {
    return [&checked, next](const http::Request& r) {
      ++checked;
      auto res = next(r);
      res.body = "auth+" + res.body;
      return res;
    };
  };
  auto h = routes.Build();
  for (const char* m : {"GET", "POST", "DELETE", "PUT", "HEAD", "OPTIONS"}) {
    auto res = h(req(m, "/api/health"));
    EXPECT_EQ(res.status, 200) << m;
    EXPECT_EQ(res.Body(), "{\"ok\":true,\"message\":\"norvak-controller is healthy\"}\n") << m;
  }
  // Six health requests were answered and none went through the wrapper.
  EXPECT_EQ(checked, 0);

  struct Case {
    std::string path;
    std::string body;
  };
  // "/apix" lacks the slash of the "/api/" prefix and goes to web, while "/api/healthz" misses the
  // exact health match and falls to api.
  const Case cases[] = {
      {"/api/health/", "auth+api"},
      {"/api/healthz", "auth+api"},
      {"/api/", "auth+api"},
      {"/api/stacks/x/deploy", "auth+api"},
      {"/", "auth+web"},
      {"/stacks", "auth+web"},
      {"/apix", "auth+web"},
      {"/static/chart.min.js", "auth+web"},
  };
  for (const auto& c : cases) EXPECT_EQ(h(req("GET", c.path)).body, c.body) << c.path;
}

TEST(Routes, UncleanPathsRedirect) {
  auto h = Routes{}.Build();
  struct Case {
    std::string path, query, location;
  };
  // "/a b/..//c" loses "a b" to the ".." and ends as "/c"; "/x y//" keeps one slash, and its space
  // goes out as "%20".
  const Case cases[] = {
      {"//api/health", "", "/api/health"},
      {"/api/../static/x", "a=1", "/static/x?a=1"},
      {"/a/./b/", "", "/a/b/"},
      {"/api", "", "/api/"},
      {"/a b/..//c", "", "/c"},
      {"/x y//", "", "/x%20y/"},
  };
  for (const auto& c : cases) {
    auto res = h(req("GET", c.path, c.query));
    EXPECT_EQ(res.status, 301) << c.path;
    bool found = false;
    for (auto& [k, v] : res.headers)
      if (k == "Location") {
        found = true;
        EXPECT_EQ(v, c.location) << c.path;
      }
    // Without this a response lacking the header would pass, as the loop would compare nothing.
    EXPECT_TRUE(found) << c.path;
  }
}

TEST(Routes, AsteriskTargetIsABadRequest) {
  auto res = Routes{}.Build()(req("OPTIONS", "*"));
  EXPECT_EQ(res.status, 400);
}

TEST(CleanRequestPath, Cases) {
  // "/a/." ends in a dot and not a slash, so the result is "/a"; "/a/../" does end in one, but the
  // root gets no second.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},        {"/", "/"},          {"/a/b", "/a/b"},     {"/a/b/", "/a/b/"},
      {"/../..", "/"},  {"/a/../../b", "/b"}, {"/a/.", "/a"},      {"///", "/"},
      {"/a//b", "/a/b"}, {"/a/..", "/"},      {"/a/../", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanRequestPath(in), want) << in;
}

}  // namespace
}  // namespace norvak::app

namespace norvak::app {
namespace {

// Only the health answer and the API routes that say they answer from memory may
// run on the listener's I/O threads; pages, unclean paths (redirects to be checked
// again) and everything else go to the handler threads.
TEST(Routes, InlineRequestsAreHealthAndTheMemoryOnlyAPIRoutes) {
  Routes routes;
  routes.apiInline = [](const http::Request& r) { return r.path == "/api/stacks"; };
  auto inlineTest = routes.Inline();
  struct Case {
    const char* method;
    const char* path;
    bool inlined;
  };
  // Health is inline although this apiInline would refuse it. "/api//stacks" cleans to a different
  // path, so apiInline is not asked; CONNECT is turned down before it too.
  const Case cases[] = {
      {"GET", "/api/health", true},   {"POST", "/api/health", true},
      {"GET", "/api/stacks", true},   {"GET", "/api//stacks", false},
      {"GET", "/api/stacks/x", false}, {"GET", "/stacks", false},
      {"CONNECT", "/api/stacks", false},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(inlineTest(r), c.inlined) << c.method << " " << c.path;
  }
  http::Request r;
  r.method = "GET";
  r.path = "/api/stacks";
  EXPECT_FALSE(Routes{}.Inline()(r));

  auto busy = BusyAnswer(r);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "{\"ok\":false,\"error\":\"server busy, try again later\"}\n");
  r.path = "/stacks";
  EXPECT_EQ(BusyAnswer(r).body, "503 server busy, try again later\n");
}

}  // namespace
}  // namespace norvak::app
