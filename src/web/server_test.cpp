#include "web/server.h"
#include "web/pages.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <crypt.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <gtest/gtest.h>

#include "backup/recovery_key.h"

#include "backup/manager.h"

#include "http/cookies.h"
#include "stacks/test_fixture.h"
#include "testing/temp_dir.h"
#include "util/strings.h"

namespace norvak::web {
namespace {

// The space and the accented letter make the form decoding matter: a browser sends this as
// "titkos+jelsz%C3%B3", with + for the space and two UTF-8 bytes for ó.
constexpr char kPassword[] = "titkos jelszó";
constexpr char kAuthBody[] = R"({"ok":false,"error":"authentication required"})";

// Makes a real bcrypt hash with a fresh salt on each call: with a null pointer and length 0 the
// library draws the random bytes itself. Cost 4 is the lowest bcrypt accepts and keeps the tests
// quick. A failure gives "", which a Server takes as no password set, so login tests would then
// fail on their status checks.
std::string bcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt)) return "";
  crypt_data data{};
  const char* out = crypt_rn(password.c_str(), salt, &data, sizeof data);
  return out ? out : "";
}

// A wall clock that moves only when told to.
struct FakeClock {
  // Atomic because the server's clean-up task can read the time while a test moves it.
  std::atomic<int64_t> ns{absl::ToUnixNanos(absl::FromCivil(absl::CivilSecond(2026, 12, 24, 12, 0, 0), absl::UTCTimeZone()))};
  util::TimePoint Now() const {
    // The cast goes to the clock's own tick. A tick coarser than a nanosecond would drop the
    // single nanosecond that the expiry test adds.
    return util::TimePoint(std::chrono::duration_cast<util::Clock::duration>(std::chrono::nanoseconds(ns.load())));
  }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

constexpr char kOwnOrigin[] = "https://ctl.example.test";

// A request as a browser on this server's own pages sends it: over TLS to
// "ctl.example.test", state-changing ones with the page's Origin.
http::Request req(std::string method, std::string path, std::string cookie = "", std::string form = "") {
  http::Request r;
  r.method = std::move(method);
  r.path = path;
  r.rawPath = path;
  r.target = path;
  r.remoteAddr = "192.0.2.7:51234";
  r.secure = true;
  r.headers["host"] = "ctl.example.test";
  if (r.method != "GET" && r.method != "HEAD") r.headers["origin"] = kOwnOrigin;
  if (!cookie.empty()) r.headers["cookie"] = std::string(kSessionCookie) + "=" + cookie;
  if (!form.empty() || r.method == "POST") {
    r.headers["content-type"] = "application/x-www-form-urlencoded";
    r.body = form;
  }
  return r;
}

// Compares names without regard to case and returns the first match. A missing header and an empty
// one both give "".
std::string header(const http::Response& w, std::string_view name) {
  for (auto& [k, v] : w.headers)
    if (util::AsciiLower(k) == util::AsciiLower(name)) return v;
  return "";
}

// Collects each cookie header separately, since header() stops at the first match and would hide a
// second cookie.
std::vector<std::string> setCookies(const http::Response& w) {
  std::vector<std::string> out;
  for (auto& [k, v] : w.headers)
    if (k == "Set-Cookie") out.push_back(v);
  return out;
}

struct Fixture {
  explicit Fixture(std::string hash, ServerOptions opts = {}, stacks::Manager* mgr = nullptr,
                   std::vector<std::string> trustedProxies = {},
                   std::function<void(config::Config&)> backupSetup = nullptr)
      : sink(std::make_shared<util::BufferSink>()), logger(sink, false) {
    if (backupSetup) {
      cfg.Backup.Enabled = true;
      backupSetup(cfg);
      restic = std::make_unique<backup::ResticManager>(cfg, logger);
      pinger = std::make_unique<monitor::Pinger>("http://127.0.0.1:9", logger, false);
      backupMgr = std::make_unique<backup::Manager>(cfg, *restic, logger, *pinger);
    }
    cfg.Web.TrustedProxies = std::move(trustedProxies);
    cfg.Customer.Name = "Teszt Ügyfél";
    cfg.Customer.Domain = "example.test";
    cfg.Web.PasswordHash = std::move(hash);
    opts.now = [this] { return clock.Now(); };
    opts.steadyNow = [this] { return LoginLimiter::Clock::time_point(std::chrono::nanoseconds(clock.ns.load())); };
    opts.verify = [this](std::string_view hash, std::string_view pw) {
      ++verified;
      return BcryptMatches(hash, pw);
    };
    auto s = Server::NewServer(cfg, mgr, nullptr, backupMgr.get(), logger, "1.2.3", std::move(opts));
    if (!s) throw std::runtime_error(s.error().text());
    server = std::move(*s);
    handler = server->RequireAuth([this](const http::Request& r) {
      ++passed;
      return server->ServeHTTP(r);
    });
  }
  // A login POST as the login page's form sends it: with the pre-session cookie
  // and the form's token that GET /login handed out.
  http::Request loginReq(const std::string& form, http::Request base = req("POST", "/login")) {
    auto page = handler(req("GET", "/login"));
    std::string cookie;
    for (const auto& c : setCookies(page))
      if (c.starts_with(std::string(kLoginCookie) + "=")) cookie = c.substr(0, c.find(';'));
    std::smatch m;
    std::regex_search(page.body, m, std::regex("name=\"csrf_token\" value=\"([0-9a-f]+)\""));
    EXPECT_FALSE(cookie.empty());
    EXPECT_EQ(m.size(), 2u);
    base.headers["cookie"] = cookie;
    base.headers["content-type"] = "application/x-www-form-urlencoded";
    base.body = form + "&csrf_token=" + (m.size() == 2 ? m[1].str() : "");
    return base;
  }
  // A state-changing request of a logged-in page: the session's cookie and token.
  http::Request withSession(std::string method, std::string path, const std::string& session, std::string body = "") {
    http::Request r = req(std::move(method), std::move(path), session);
    r.headers["x-csrf-token"] = server->csrfTokenOf(session);
    r.headers["content-type"] = "application/json";
    r.body = std::move(body);
    return r;
  }
  // Logs in with the right password and returns the token.
  std::string login() {
    auto w = handler(loginReq("password=titkos+jelsz%C3%B3"));
    EXPECT_EQ(w.status, 302);
    auto cookies = setCookies(w);
    if (cookies.empty()) return "";
    std::string c = cookies[0];
    return c.substr(c.find('=') + 1, 64);
  }

  config::Config cfg;
  std::shared_ptr<util::BufferSink> sink;
  util::Logger logger;
  std::unique_ptr<backup::ResticManager> restic;
  std::unique_ptr<monitor::Pinger> pinger;
  std::unique_ptr<backup::Manager> backupMgr;
  FakeClock clock;
  std::unique_ptr<Server> server;
  http::Handler handler;
  std::atomic<int> passed{0};
  std::atomic<int> verified{0};  // bcrypt comparisons run
};

// Without a session, paths under /api/ get 401 with a JSON body, and other protected paths get a
// redirect to the login page. The few open paths are matched exactly: "/api/health" passes but
// "/api/health/" does not.
TEST(RequireAuth, WithoutASessionPagesRedirectAndTheAPIRefuses) {
  Fixture f(bcryptHash(kPassword));
  struct Case {
    const char* method;
    const char* path;
    int status;
    bool passes;  // reaches the wrapped handler
  };
  const Case cases[] = {
      // Passed on to the page router here, which knows no API path.
      {"GET", "/api/health", 404, true},
      {"POST", "/api/health", 404, true},
      {"GET", "/api/health/", 401, false},
      {"GET", "/api/stacks", 401, false},
      {"DELETE", "/api/stacks/web", 401, false},
      {"GET", "/static/style.css", 200, true},
      {"GET", "/static/norvak-logo.svg", 200, true},
      {"GET", "/static/chart.min.js", 302, false},
      {"GET", "/static/assets/web-logo.svg", 302, false},
      {"GET", "/", 302, false},
      {"GET", "/stacks", 302, false},
      {"POST", "/stacks", 302, false},
      {"GET", "/nope", 302, false},
      {"GET", "/login", 200, false},
      {"HEAD", "/login", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The cases share one fixture, so the counter starts again for each.
    f.passed = 0;
    auto w = f.handler(req(c.method, c.path));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(f.passed.load(), c.passes ? 1 : 0);
    if (c.status == 401) {
      // The whole body is compared, so a change of spacing or key order in the JSON fails here
      // too.
      EXPECT_EQ(w.body, kAuthBody);
      EXPECT_EQ(header(w, "Content-Type"), "application/json");
    }
    if (c.status == 302) EXPECT_EQ(header(w, "Location"), "/login");
  }
  // Cookies that name no session change nothing.
  for (std::string bad : {std::string(64, 'a'), std::string("x"), std::string()}) {
    // The 64 letters have the shape of a token that was never issued. The empty case is sent as a
    // pair of quotes, because req() leaves the header out for an empty string.
    auto w = f.handler(req("GET", "/stacks", bad.empty() ? "\"\"" : bad));
    EXPECT_EQ(w.status, 302) << bad;
  }
}

TEST(RequireAuth, WithoutAPasswordHashEverythingPassesAndLoginIsUnknown) {
  Fixture f("");
  for (const char* path : {"/", "/stacks", "/api/stacks", "/static/chart.min.js", "/login", "/logout"}) {
    f.passed = 0;
    auto w = f.handler(req("GET", path));
    EXPECT_EQ(f.passed.load(), 1) << path;
    if (std::string_view(path) == "/login" || std::string_view(path) == "/logout") {
      EXPECT_EQ(w.status, 404);
      EXPECT_NE(w.body.find("<h1>Az oldal nem található</h1>"), std::string::npos);
    }
  }
  EXPECT_EQ(f.handler(req("POST", "/login", "", "password=x")).status, 404);
}

TEST(Login, MessagesLogLinesAndTheCookie) {
  Fixture f(bcryptHash(kPassword));

  auto empty = f.handler(f.loginReq("password="));
  EXPECT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("<div class=\"alert alert-error\">Kérjük adja meg a jelszót</div>"), std::string::npos);
  EXPECT_EQ(header(empty, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(f.sink->Text().find("Login"), std::string::npos);

  auto wrong = f.handler(f.loginReq("password=titkos"));
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("<div class=\"alert alert-error\">Hibás jelszó</div>"), std::string::npos);
  EXPECT_TRUE(setCookies(wrong).empty());
  EXPECT_TRUE(f.sink->Contains("[WARN] Failed login from 192.0.2.7:51234\n"));

  // The plain login page has no error box.
  auto page = f.handler(req("GET", "/login"));
  EXPECT_EQ(page.body.find("alert-error"), std::string::npos);

  f.sink->Clear();
  auto ok = f.handler(f.loginReq("password=titkos+jelsz%C3%B3"));
  EXPECT_EQ(ok.status, 302);
  EXPECT_EQ(header(ok, "Location"), "/");
  auto cookies = setCookies(ok);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_TRUE(std::regex_match(cookies[0], std::regex("norvak_session=[0-9a-f]{64}; Path=/; Max-Age=86400; "
                                                      "HttpOnly; Secure; SameSite=Strict")))
      << cookies[0];
  EXPECT_TRUE(f.sink->Contains("[INFO] Login from 192.0.2.7:51234\n"));
  EXPECT_EQ(f.server->sessionCount(), 1u);

  // The query string never supplies the password.
  auto r = f.loginReq("");
  r.rawQuery = "password=titkos+jelsz%C3%B3";
  EXPECT_NE(f.handler(r).body.find("Kérjük adja meg a jelszót"), std::string::npos);

  // A login form is small: a larger body is refused whole, and the listener is
  // told to refuse it before reading (only for POST /login).
  const size_t plainSize = f.loginReq("password=titkos").body.size();
  const std::string fill(kLoginBodyLimit - plainSize - 1, 'a');  // with its "&": the limit exactly
  auto atLimit = f.loginReq(fill + "&password=titkos");
  ASSERT_EQ(atLimit.body.size(), kLoginBodyLimit);
  EXPECT_EQ(f.handler(atLimit).status, 200);  // read: a wrong password
  EXPECT_EQ(f.handler(f.loginReq("a" + fill + "&password=titkos")).status, 413);
  EXPECT_EQ(RequestBodyLimit("POST", "/login"), kLoginBodyLimit);
  EXPECT_EQ(RequestBodyLimit("GET", "/login"), 0u);
  EXPECT_EQ(RequestBodyLimit("POST", "/api/stacks/x/deploy"), 0u);
}

TEST(Login, TheCookieOpensPagesAndTheAPIUntilLogout) {
  Fixture f(bcryptHash(kPassword));
  std::string token = f.login();
  ASSERT_EQ(token.size(), 64u);

  for (const char* path : {"/", "/stacks", "/api/stacks", "/static/chart.min.js"}) {
    f.passed = 0;
    f.handler(req("GET", path, token));
    EXPECT_EQ(f.passed.load(), 1) << path;
  }
  // The login page still shows to a logged-in browser.
  auto page = f.handler(req("GET", "/login", token));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<form method=\"POST\" action=\"/login\">"), std::string::npos);

  // A second login makes a second session; the first stays.
  std::string second = f.login();
  EXPECT_NE(second, token);
  EXPECT_EQ(f.server->sessionCount(), 2u);

  // Logout only by POST, with the session's token.
  EXPECT_EQ(f.handler(req("GET", "/logout", token)).status, 405);
  EXPECT_TRUE(f.server->isValidSession(token));
  auto out = f.handler(f.withSession("POST", "/logout", token));
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(header(out, "Location"), "/login");
  EXPECT_EQ(setCookies(out), std::vector<std::string>{"norvak_session=; Path=/; Max-Age=0"});
  EXPECT_EQ(f.server->sessionCount(), 1u);
  EXPECT_EQ(f.handler(req("GET", "/stacks", token)).status, 302);
  EXPECT_EQ(f.handler(req("GET", "/api/stacks", token)).status, 401);
  EXPECT_FALSE(f.server->isValidSession(token));
  EXPECT_TRUE(f.server->isValidSession(second));

  // Without a cookie the logout still expires it.
  auto bare = f.handler(req("POST", "/logout"));
  EXPECT_EQ(bare.status, 302);
  EXPECT_EQ(setCookies(bare), std::vector<std::string>{"norvak_session=; Path=/; Max-Age=0"});
  EXPECT_EQ(f.server->sessionCount(), 1u);
}

TEST(Login, AnUnusableConfiguredHashIsAWrongPassword) {
  for (std::string hash : {std::string("titkos"), std::string("$2b$04$short"), std::string("ab"),
                           std::string("$1$saltsalt$abcdefghijklmnopqrstuv")}) {
    Fixture f(hash);
    for (std::string pw : {std::string("titkos"), std::string("ab"), std::string("x")}) {
      auto w = f.handler(f.loginReq("password=" + pw));
      EXPECT_EQ(w.status, 200) << hash;
      EXPECT_NE(w.body.find("Hibás jelszó"), std::string::npos) << hash;
      EXPECT_TRUE(setCookies(w).empty());
    }
    EXPECT_TRUE(f.sink->Contains("[WARN] Failed login from 192.0.2.7:51234"));
    EXPECT_EQ(f.server->sessionCount(), 0u);
  }
}

TEST(Sessions, TokensAndExpiry) {
  // Sessions are created directly here, so the hash is never checked; it only has to be non-empty
  // for the handler to ask for a session.
  Fixture f("x");
  std::string a = f.server->createSession(), b = f.server->createSession();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(a, b);
  EXPECT_TRUE(f.server->isValidSession(a));
  EXPECT_FALSE(f.server->isValidSession(a.substr(0, 63)));
  // Changes just the last hex digit, so the token keeps its length and alphabet and differs in one
  // place.
  EXPECT_FALSE(f.server->isValidSession(a.substr(0, 63) + (a[63] == '0' ? "1" : "0")));
  EXPECT_FALSE(f.server->isValidSession(""));

  // Valid through its 24th hour, refused right after, whatever the activity.
  f.clock.Advance(std::chrono::hours(23));
  // This check at 23 hours must not extend the session: one more hour brings it to exactly 24,
  // still valid, and one nanosecond more ends it.
  EXPECT_TRUE(f.server->isValidSession(a));
  f.clock.Advance(std::chrono::hours(1));
  EXPECT_TRUE(f.server->isValidSession(a));
  f.clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(f.server->isValidSession(a));
  EXPECT_EQ(f.handler(req("GET", "/stacks", a)).status, 302);
  EXPECT_EQ(f.handler(req("GET", "/api/stacks", a)).status, 401);
  // The entry stays until the clean-up.
  EXPECT_EQ(f.server->sessionCount(), 2u);
  std::string c = f.server->createSession();
  // Both a and b are past 24 hours and go, while c was created after the clock moved and stays.
  EXPECT_EQ(f.server->removeExpiredSessions(), 2u);
  EXPECT_EQ(f.server->sessionCount(), 1u);
  EXPECT_TRUE(f.server->isValidSession(c));
}

// Two clocks are at work: the task wakes by real time, but judges expiry by the fixture's clock.
TEST(Sessions, TheCleanUpTaskRemovesExpiredSessionsOnItsTick) {
  ServerOptions opts;
  opts.cleanupInterval = std::chrono::milliseconds(20);
  Fixture f("x", opts);
  f.server->createSession();
  // 80 ms leaves room for about four ticks of 20 ms, so the session has to survive real clean-up
  // runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(f.server->sessionCount(), 1u);  // not expired yet
  f.clock.Advance(std::chrono::hours(25));
  // Polls for up to 200 × 10 ms = 2 seconds and stops as soon as the count is zero, so a slow
  // machine does not fail the test.
  for (int i = 0; i < 200 && f.server->sessionCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.server->sessionCount(), 0u);
  // Destroying the server ends the task (the test would hang otherwise).
  f.server.reset();
}

TEST(ServeHTTP, RoutingTableAndNotFound) {
  stacks::testfix::Env env;
  env.addStack("web", "display_name: Webes Oldal\nslug: webes\n");
  auto& mgr = env.make();
  ASSERT_TRUE(mgr.ScanStacks());
  Fixture f("", {}, &mgr);
  struct Case {
    const char* path;
    int status;
    const char* contains;
  };
  const Case cases[] = {
      {"/", 200, "<title>Vezérlőpult — Norvak</title>"},
      {"/dashboard", 200, "<title>Vezérlőpult — Norvak</title>"},
      {"/stacks", 200, "<title>Alkalmazások — Norvak</title>"},
      {"/backups", 200, "<title>Biztonsági mentés — Norvak</title>"},
      {"/monitoring", 200, "<title>Rendszermonitor — Norvak</title>"},
      {"/stacks/web/logs", 200, "<title>Webes Oldal — Naplók — Norvak</title>"},
      {"/stacks/web/deploy", 200, "<title>Webes Oldal — Telepítés — Norvak</title>"},
      {"/apps/webes", 200, "<title>Webes Oldal — Norvak</title>"},
      // Pages that are not there: a page in the layout, in Hungarian.
      {"/stacks/web", 404, "<h1>Az oldal nem található</h1>"},
      {"/stacks/nope/logs", 404, "<h1>Az oldal nem található</h1>"},
      {"/apps/web", 404, "<h1>Az oldal nem található</h1>"},
      {"/apps/", 404, "<h1>Az oldal nem található</h1>"},
      {"/Stacks", 404, "<h1>Az oldal nem található</h1>"},
      {"/login", 404, "<h1>Az oldal nem található</h1>"},
      {"/backups/recovery-key", 404, "<h1>Az oldal nem található</h1>"},  // no backup module
      // Static files that are not there: plain text.
      {"/static/", 404, "404 page not found\n"},
      {"/static/style.css/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = f.server->ServeHTTP(req("GET", c.path));
    EXPECT_EQ(w.status, c.status);
    EXPECT_NE(w.body.find(c.contains), std::string::npos) << w.body.substr(0, 300);
    EXPECT_EQ(header(w, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(w, "Referrer-Policy"), "same-origin");
    EXPECT_EQ(header(w, "X-Frame-Options"), "DENY");
    EXPECT_EQ(header(w, "Content-Security-Policy"), kPageCSP);
    EXPECT_NE(header(w, "Content-Type").find("charset=utf-8"), std::string::npos);
    if (c.status == 404 && std::string_view(c.path).starts_with("/static/")) {
      EXPECT_EQ(w.body, "404 page not found\n");
      EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
    } else if (c.status == 404) {
      EXPECT_NE(w.body.find("class=\"sidebar"), std::string::npos) << "not in the layout";
      EXPECT_EQ(header(w, "Content-Type"), "text/html; charset=utf-8");
    }
  }
  // The method and the query string play no part.
  auto post = req("POST", "/stacks/web/logs");
  post.rawQuery = "x=1";
  EXPECT_EQ(f.server->ServeHTTP(post).status, 200);
  // Logs and deploy pages mark no navigation entry; the app page marks "Alkalmazások".
  EXPECT_EQ(f.server->ServeHTTP(req("GET", "/stacks/web/logs")).body.find("class=\"active\""), std::string::npos);
  EXPECT_NE(f.server->ServeHTTP(req("GET", "/apps/webes")).body.find("<a href=\"/stacks\" class=\"active\">"),
            std::string::npos);
}

TEST(ServeHTTP, BuiltInStaticFiles) {
  Fixture f("");
  auto css = f.server->ServeHTTP(req("GET", "/static/style.css"));
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(header(css, "Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(header(css, "Cache-Control"), "public, max-age=3600");
  // Both fonts, latin and latin-ext, are inside the style sheet; nothing is fetched elsewhere.
  EXPECT_EQ(css.body.find("@font:"), std::string::npos);
  size_t fonts = 0;
  for (size_t at = css.body.find("url(data:font/woff2;base64,"); at != std::string::npos;
       at = css.body.find("url(data:font/woff2;base64,", at + 1))
    ++fonts;
  EXPECT_EQ(fonts, 4u);
  EXPECT_EQ(css.body.find("http://"), std::string::npos);
  EXPECT_EQ(css.body.find("https://"), std::string::npos);
  EXPECT_EQ(css.body.find("@import"), std::string::npos);

  auto js = f.server->ServeHTTP(req("GET", "/static/chart.min.js"));
  EXPECT_EQ(header(js, "Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(header(js, "Cache-Control"), "public, max-age=86400");
  EXPECT_NE(js.body.find("Chart.js v4.4.7"), std::string::npos);

  // The pages' shared script, asked again on every page load so that an upgrade
  // never meets a stale copy.
  auto app = f.server->ServeHTTP(req("GET", "/static/norvak.js"));
  EXPECT_EQ(app.status, 200);
  EXPECT_EQ(header(app, "Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(header(app, "Cache-Control"), "no-cache");
  EXPECT_NE(app.body.find("X-CSRF-Token"), std::string::npos);
  auto again = req("GET", "/static/norvak.js");
  again.headers["if-modified-since"] = header(app, "Last-Modified");
  EXPECT_EQ(f.server->ServeHTTP(again).status, 304);

  auto logo = f.server->ServeHTTP(req("GET", "/static/norvak-logo.svg"));
  EXPECT_EQ(header(logo, "Content-Type"), "image/svg+xml");
  EXPECT_EQ(header(logo, "Cache-Control"), "public, max-age=86400");
  EXPECT_TRUE(logo.body.starts_with("<svg"));
}

// A page references an application image only when its file is there: the SVG
// logo, else the PNG one, else the initial; screenshots only as far as they exist.
TEST(ServeHTTP, PagesReferenceOnlyImagesThatExist) {
  stacks::testfix::Env env;
  env.addStack("web", "display_name: Webes Oldal\nslug: webes\n");
  env.addStack("wiki", "display_name: wiki\nslug: wiki\n");
  env.addStack("blog", "display_name: Blog\nslug: blog\n");
  auto& mgr = env.make();
  ASSERT_TRUE(mgr.ScanStacks());
  testing::TempDir tmp;
  tmp.Write("assets/webes-logo.png", "PNG");
  tmp.Write("assets/webes-screenshot-2.webp", "WEBP");
  tmp.Write("assets/blog-logo.svg", "<svg/>");
  tmp.Write("assets/blog-logo.png", "PNG");
  ServerOptions opts;
  opts.assetsDir = (tmp.path() / "assets").string();
  Fixture f("", opts, &mgr);

  const std::string list = f.server->ServeHTTP(req("GET", "/stacks")).body;
  EXPECT_NE(list.find(R"(<img class="stack-logo" src="/static/assets/webes-logo.png" alt="">)"), std::string::npos);
  EXPECT_NE(list.find(R"(<img class="stack-logo" src="/static/assets/blog-logo.svg" alt="">)"), std::string::npos);
  EXPECT_NE(list.find(R"(<span class="stack-logo stack-logo-initial" aria-hidden="true">W</span>)"), std::string::npos);
  for (const char* missing : {"webes-logo.svg", "wiki-logo", "blog-logo.png", "data-png"})
    EXPECT_EQ(list.find(missing), std::string::npos) << missing;

  const std::string app = f.server->ServeHTTP(req("GET", "/apps/webes")).body;
  EXPECT_NE(app.find("/static/assets/webes-screenshot-2.webp"), std::string::npos);
  EXPECT_EQ(app.find("webes-screenshot-1"), std::string::npos);
  EXPECT_EQ(app.find("webes-screenshot-3"), std::string::npos);
  EXPECT_EQ(app.find("onerror"), std::string::npos);
}

// The app page lists the stored settings; a secret's value is not in the page and
// comes only from the reveal answer, after the web password was given again.
TEST(StoredSettings, SecretsAreMaskedAndShownOnlyWithThePassword) {
  stacks::testfix::Env env;
  env.addStack("web",
               "display_name: Web\nslug: web\ndeploy_fields:\n"
               "  - {env_var: ADMIN_PASS, label: Admin, type: password}\n"
               "  - {env_var: API_KEY, label: Kulcs, type: text, generate: hex32}\n"
               "  - {env_var: TITLE, label: Cím, type: text}\n",
               "deployed: true\nenv:\n  ADMIN_PASS: pw-111\n  API_KEY: key-222\n  TITLE: Hello\n  DB_SECRET: s-333\n");
  auto& mgr = env.make();
  ASSERT_TRUE(mgr.ScanStacks());
  Fixture f(bcryptHash(kPassword), {}, &mgr);
  const std::string cookie = f.login();
  const std::string page = f.handler(req("GET", "/apps/web", cookie)).body;
  EXPECT_NE(page.find("Tárolt beállítások"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"mono stored-value\">Hello</span>"), std::string::npos);
  for (const char* secret : {"pw-111", "key-222", "s-333"}) EXPECT_EQ(page.find(secret), std::string::npos) << secret;
  EXPECT_NE(page.find(R"(<script src="/static/app-settings.js"></script>)"), std::string::npos);

  auto reveal = [&](const std::string& form) {
    auto r = req("POST", "/stacks/web/settings/reveal", cookie, form);
    r.headers["x-csrf-token"] = f.server->csrfTokenOf(cookie);
    return f.handler(r);
  };
  auto ok = reveal("key=ADMIN_PASS&password=titkos+jelsz%C3%B3");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true,\"data\":{\"key\":\"ADMIN_PASS\",\"value\":\"pw-111\"}}\n");
  EXPECT_EQ(header(ok, "Cache-Control"), "no-store");
  const struct {
    const char* form;
    int status;
  } refused[] = {{"key=ADMIN_PASS&password=titkos", 403}, {"key=ADMIN_PASS", 403}, {"key=NOPE&password=titkos+jelsz%C3%B3", 404}};
  for (const auto& c : refused) {
    auto w = reveal(c.form);
    EXPECT_EQ(w.status, c.status) << c.form;
    EXPECT_EQ(w.body.find("pw-111"), std::string::npos) << c.form;
  }
  EXPECT_FALSE(f.sink->Contains("pw-111"));
  // Like every state-changing request: without the session's token, refused.
  EXPECT_EQ(f.handler(req("POST", "/stacks/web/settings/reveal", cookie, "key=ADMIN_PASS&password=titkos+jelsz%C3%B3"))
                .status,
            403);

  stacks::Metadata meta;
  EXPECT_TRUE(IsSecretSetting("SMTP_Password", meta));
  EXPECT_TRUE(IsSecretSetting("client_secret", meta));
  EXPECT_FALSE(IsSecretSetting("SMTP_HOST", meta));
}

TEST(ServeAsset, ServesOnlyFilesDirectlyInsideTheFolder) {
  testing::TempDir tmp;
  auto dir = tmp.path() / "assets";
  tmp.Write("assets/web-logo.png", "PNGDATA");
  tmp.Write("assets/web-logo.svg", "<svg/>");
  tmp.Write("assets/sub/inner.webp", "inner");
  tmp.Write("assets/web-shot.WEBP", "WEBPDATA");
  tmp.Write("assets/page.html", "<script>alert(1)</script>");
  tmp.Write("assets/notes.txt", "text");
  tmp.Write("assets/web-logo", "no extension");
  tmp.Write("outside.txt", "secret outside");
  std::filesystem::create_symlink(tmp.path() / "outside.txt", dir / "out-link.png");
  std::filesystem::create_symlink("../assets/web-logo.png", dir / "in-link.png");
  std::filesystem::create_symlink("/etc/passwd", dir / "passwd");

  ServerOptions opts;
  opts.assetsDir = dir.string();
  Fixture f("", opts);
  struct Case {
    std::string name;  // as the decoded path has it ("%00" is a NUL)
    int status;
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"web-logo.png", 200, "PNGDATA", "image/png"},
      {"web-logo.svg", 200, "<svg/>", "image/svg+xml"},
      {"a/b/web-logo.png", 200, "PNGDATA", "image/png"},   // the last element only
      {"../web-logo.png", 200, "PNGDATA", "image/png"},
      {"in-link.png", 200, "PNGDATA", "image/png"},        // a link that stays inside
      {"sub/inner.webp", 404, nullptr, nullptr},           // names "inner.webp" in the folder
      {"sub", 404, nullptr, nullptr},                      // a folder
      {"", 404, nullptr, nullptr},
      {".", 404, nullptr, nullptr},
      {"..", 404, nullptr, nullptr},
      {"x/..", 404, nullptr, nullptr},
      {"../outside.txt", 404, nullptr, nullptr},
      {"out-link.png", 404, nullptr, nullptr},
      {"passwd", 404, nullptr, nullptr},
      {"missing.png", 404, nullptr, nullptr},
      {"web-shot.WEBP", 200, "WEBPDATA", "image/webp"},  // the extension in any case
      // Only images: a page, a text or a name without extension is not served.
      {"page.html", 404, nullptr, nullptr},
      {"notes.txt", 404, nullptr, nullptr},
      {"web-logo", 404, nullptr, nullptr},
      // A control character anywhere in the name is refused outright.
      {std::string("web-logo.png\0.html", 18), 400, nullptr, nullptr},
      {"a\nb/web-logo.png", 400, nullptr, nullptr},
      {"web-logo\x7f.png", 400, nullptr, nullptr},
      {"web-logo.png\t", 400, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = f.server->ServeHTTP(req("GET", "/static/assets/" + c.name));
    EXPECT_EQ(w.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.body, c.body);
      EXPECT_EQ(header(w, "Content-Type"), c.type);
      EXPECT_EQ(header(w, "Cache-Control"), "public, max-age=86400");
      EXPECT_FALSE(header(w, "Last-Modified").empty());
      EXPECT_EQ(header(w, "X-Content-Type-Options"), "nosniff");
      // An SVG opened by itself is sandboxed; the other images carry the pages' policy.
      EXPECT_EQ(header(w, "Content-Security-Policy"),
                std::string_view(c.type) == "image/svg+xml" ? std::string("sandbox") : std::string(kPageCSP));
    } else if (c.status == 400) {
      EXPECT_EQ(w.body, "400 bad request\n");
    } else {
      EXPECT_EQ(w.body, "404 page not found\n");
    }
    EXPECT_EQ(w.body.find("secret outside"), std::string::npos);
  }

  // Conditional and range requests.
  auto first = f.server->ServeHTTP(req("GET", "/static/assets/web-logo.png"));
  auto cond = req("GET", "/static/assets/web-logo.png");
  cond.headers["if-modified-since"] = header(first, "Last-Modified");
  auto notModified = f.server->ServeHTTP(cond);
  EXPECT_EQ(notModified.status, 304);
  EXPECT_TRUE(notModified.body.empty());
  auto ranged = req("GET", "/static/assets/web-logo.png");
  ranged.headers["range"] = "bytes=3-";
  auto part = f.server->ServeHTTP(ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "DATA");
  EXPECT_EQ(header(part, "Content-Range"), "bytes 3-6/7");

  // A file time outside the clock's years is clamped, never wrapped into the past:
  // a date of 2000 is then older than the file.
  struct timespec times[2] = {{13569465600, 0}, {13569465600, 0}};  // 2400-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "web-logo.svg").c_str(), times, 0), 0);
  auto future = f.server->ServeHTTP(req("GET", "/static/assets/web-logo.svg"));
  EXPECT_EQ(header(future, "Last-Modified"), "Fri, 11 Apr 2262 23:47:16 GMT");
  auto since2000 = req("GET", "/static/assets/web-logo.svg");
  since2000.headers["if-modified-since"] = "Sat, 01 Jan 2000 00:00:00 GMT";
  EXPECT_EQ(f.server->ServeHTTP(since2000).status, 200);

  // A missing folder serves nothing.
  ServerOptions none;
  none.assetsDir = (tmp.path() / "nope").string();
  Fixture g("", none);
  EXPECT_EQ(g.server->ServeHTTP(req("GET", "/static/assets/web-logo.png")).status, 404);
}


// The forged requests of the customer's other sites: a page on another port of
// the same host, a sibling subdomain, a form or no-cors fetch without the token,
// a JSON body sent as text/plain. Each is refused before the handler runs; the
// page's own request passes.
TEST(CSRF, StateChangingRequestsNeedTheOwnOriginAndTheSessionsToken) {
  Fixture f(bcryptHash(kPassword));
  const std::string session = f.login();
  ASSERT_EQ(session.size(), 64u);
  const std::string token = f.server->csrfTokenOf(session);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_NE(token, session);
  struct Case {
    const char* name;
    std::function<void(http::Request&)> change;
    int status;  // 0: reaches the handler
  };
  const Case cases[] = {
      {"own page", [](http::Request&) {}, 0},
      {"no token", [](http::Request& r) { r.headers.erase("x-csrf-token"); }, 403},
      {"wrong token", [](http::Request& r) { r.headers["x-csrf-token"] = std::string(64, 'a'); }, 403},
      {"session token as CSRF token", [&](http::Request& r) { r.headers["x-csrf-token"] = session; }, 403},
      {"other port", [](http::Request& r) { r.headers["origin"] = "https://ctl.example.test:8443"; }, 403},
      {"sibling subdomain", [](http::Request& r) { r.headers["origin"] = "https://notes.example.test"; }, 403},
      {"plain http origin", [](http::Request& r) { r.headers["origin"] = "http://ctl.example.test"; }, 403},
      {"opaque origin", [](http::Request& r) { r.headers["origin"] = "null"; }, 403},
      {"no origin, same-site fetch",
       [](http::Request& r) {
         r.headers.erase("origin");
         r.headers["sec-fetch-site"] = "same-site";
       },
       403},
      {"no origin, no fetch metadata", [](http::Request& r) { r.headers.erase("origin"); }, 403},
      {"no origin, same-origin fetch",
       [](http::Request& r) {
         r.headers.erase("origin");
         r.headers["sec-fetch-site"] = "same-origin";
       },
       0},
      {"text/plain JSON body", [](http::Request& r) { r.headers["content-type"] = "text/plain"; }, 415},
      {"form body on the API",
       [&](http::Request& r) {
         r.headers.erase("x-csrf-token");
         r.headers["content-type"] = "application/x-www-form-urlencoded";
         r.body = "csrf_token=" + token;
       },
       403},
      {"JSON with charset", [](http::Request& r) { r.headers["content-type"] = "application/json; charset=utf-8"; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.passed = 0;
    f.sink->Clear();
    http::Request r = f.withSession("POST", "/api/stacks/web/stop", session, R"({"WATCH_DIR":"/"})");
    c.change(r);
    auto w = f.handler(r);
    EXPECT_EQ(f.passed.load(), c.status == 0 ? 1 : 0);
    if (c.status == 0) continue;
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(header(w, "Content-Type"), "application/json");
    if (c.status == 403) {
      EXPECT_EQ(w.body, R"({"ok":false,"error":"request refused: missing or wrong CSRF token"})");
      EXPECT_TRUE(f.sink->Contains("[WARN] Refused POST /api/stacks/web/stop from 192.0.2.7:51234: missing or wrong CSRF token (origin "))
          << f.sink->Text();
    }
  }
  // Every method but GET, HEAD and OPTIONS is checked; those pass without a token.
  for (const char* m : {"PUT", "DELETE", "PATCH"}) {
    auto r = f.withSession(m, "/api/stacks/web", session);
    r.headers.erase("x-csrf-token");
    EXPECT_EQ(f.handler(r).status, 403) << m;
  }
  for (const char* m : {"GET", "HEAD", "OPTIONS"}) {
    f.passed = 0;
    f.handler(req(m, "/api/stacks", session));
    EXPECT_EQ(f.passed.load(), 1) << m;
  }
  // A page form carries the token as a field.
  f.passed = 0;
  f.handler(req("POST", "/stacks", session, "csrf_token=" + token));
  EXPECT_EQ(f.passed.load(), 1);
  EXPECT_EQ(f.handler(req("POST", "/stacks", session, "csrf_token=")).status, 403);
}

// Every page gets its session's token in the head; a page rendered for one session
// is never handed to another (the dashboard's rendering is cached).
TEST(CSRF, PagesCarryTheirSessionsToken) {
  Fixture f(bcryptHash(kPassword));
  const std::string a = f.login(), b = f.login();
  for (const char* path : {"/", "/stacks", "/monitoring", "/backups"}) {
    for (const std::string& s : {a, b, a}) {
      auto w = f.handler(req("GET", path, s));
      EXPECT_NE(w.body.find("<meta name=\"csrf-token\" content=\"" + f.server->csrfTokenOf(s) + "\">"),
                std::string::npos)
          << path;
    }
  }
}

// A sibling subdomain may plant "norvak_session=junk; Path=/api", which browsers
// send first: every session cookie of the request is tried, and cookie fields
// given twice are joined by the listener (see the HTTP server's test).
TEST(CSRF, APlantedSessionCookieDoesNotHideTheRealOne) {
  Fixture f(bcryptHash(kPassword));
  const std::string session = f.login();
  auto get = req("GET", "/api/stacks");
  get.headers["cookie"] = "norvak_session=junk; norvak_session=" + session;
  f.passed = 0;
  f.handler(get);
  EXPECT_EQ(f.passed.load(), 1);
  auto post = f.withSession("POST", "/api/stacks/web/start", session);
  post.headers["cookie"] = "norvak_session=" + std::string(64, 'b') + "; norvak_session=" + session;
  f.passed = 0;
  f.handler(post);
  EXPECT_EQ(f.passed.load(), 1);
  // Logout ends every session the request names.
  auto out = f.withSession("POST", "/logout", session);
  out.headers["cookie"] = "norvak_session=junk; norvak_session=" + session;
  EXPECT_EQ(f.handler(out).status, 302);
  EXPECT_FALSE(f.server->isValidSession(session));
}

// Login CSRF: the form's token must belong to the pre-session cookie of this
// browser, and the form must come from the own origin.
TEST(CSRF, TheLoginFormNeedsItsTokenAndTheOwnOrigin) {
  Fixture f(bcryptHash(kPassword));
  const std::string pw = "password=titkos+jelsz%C3%B3";
  auto good = f.loginReq(pw);
  auto page = f.handler(req("GET", "/login"));
  ASSERT_EQ(setCookies(page).size(), 1u);
  EXPECT_TRUE(std::regex_match(setCookies(page)[0],
                               std::regex("norvak_login=[0-9a-f]{32}\\.[0-9]+; Path=/login; Max-Age=86400; HttpOnly; "
                                          "Secure; SameSite=Strict")))
      << setCookies(page)[0];
  struct Case {
    const char* name;
    std::function<void(http::Request&)> change;
  };
  const Case cases[] = {
      {"no token", [](http::Request& r) { r.body = r.body.substr(0, r.body.find("&csrf_token=")); }},
      {"no cookie", [](http::Request& r) { r.headers.erase("cookie"); }},
      {"another browser's cookie",
       [&](http::Request& r) { r.headers["cookie"] = setCookies(page)[0].substr(0, setCookies(page)[0].find(';')); }},
      {"forged cookie", [](http::Request& r) { r.headers["cookie"] = "norvak_login=" + std::string(32, 'a') + ".99999999999"; }},
      {"sibling subdomain", [](http::Request& r) { r.headers["origin"] = "https://notes.example.test"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = good;
    c.change(r);
    auto w = f.handler(r);
    EXPECT_EQ(w.status, 403);
    EXPECT_TRUE(setCookies(w).empty());
  }
  EXPECT_EQ(f.verified.load(), 0);
  EXPECT_EQ(f.server->sessionCount(), 0u);
  // An expired pre-session cookie no longer signs a form.
  f.clock.Advance(std::chrono::hours(25));
  EXPECT_EQ(f.handler(good).status, 403);
  EXPECT_EQ(f.handler(f.loginReq(pw)).status, 302);
  // The logout form is checked the same way.
  EXPECT_EQ(f.handler([] {
              auto r = req("POST", "/logout");
              r.headers["origin"] = "http://ctl.example.test:8080";
              return r;
            }()).status,
            403);
}

// After five failures in fifteen minutes each attempt waits 2^n seconds (429,
// Retry-After, no bcrypt); a success clears the address; ten failures in ten
// minutes are logged once.
// The recovery key: only after the web password was entered again, with the
// session's token, never cached, rate-limited as the login; shown once, the
// "not saved" notice goes away. No secret reaches the log or another page.
TEST(RecoveryKey, ShownOnlyAfterThePasswordNeverCachedAndRecordedAsShown) {
  testing::TempDir tmp;
  const std::string pw = "Lq3xw7-local-repo-password-abcdefghijklmnop=";
  Fixture f(bcryptHash(kPassword), {}, nullptr, {}, [&](config::Config& c) {
    c.Paths.DataDir = tmp.str();
    c.FilePath = "/etc/norvak/it's controller.yaml";
    c.Backup.ResticRepo = "/srv/backups/restic-repo";
    c.Backup.ResticPasswordFile = tmp.Write("restic-password", pw).string();
    c.Backup.Remote.Repo = "rest:https://norvak:remote-pass-77@vault.example/r";
    c.Backup.Remote.PasswordFile = c.Backup.ResticPasswordFile;
    c.Backup.Remote.EnvFile = tmp.Write("remote.env", "AWS_SECRET_ACCESS_KEY=s3-it's-secret\n").string();
  });
  const std::string session = f.login();
  auto backups = f.handler(req("GET", "/backups", session));
  ASSERT_EQ(backups.status, 200);
  EXPECT_NE(backups.body.find("A helyreállítási kulcs még nincs elmentve."), std::string::npos);
  EXPECT_NE(backups.body.find("action=\"/backups/recovery-key\""), std::string::npos);

  auto post = [&](const std::string& form, bool token = true) {
    http::Request r = req("POST", "/backups/recovery-key", session, form);
    r.headers["content-type"] = "application/x-www-form-urlencoded";
    if (token) r.body += "&csrf_token=" + f.server->csrfTokenOf(session);
    return f.handler(r);
  };
  const std::string secrets[] = {pw, "remote-pass-77", "s3-it"};
  auto holdsNoSecret = [&](const std::string& text) {
    for (const auto& s : secrets)
      if (text.find(s) != std::string::npos) return false;
    return true;
  };

  EXPECT_EQ(post("password=titkos+jelsz%C3%B3", false).status, 403);  // no token: refused before the check
  auto wrong = post("password=rossz");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_NE(wrong.body.find("Hibás jelszó"), std::string::npos);
  EXPECT_TRUE(holdsNoSecret(wrong.body));
  EXPECT_TRUE(f.sink->Contains("[WARN] Wrong password for the recovery key from 192.0.2.7"));
  EXPECT_FALSE(backup::RecoveryKeyShown(f.cfg));
  EXPECT_EQ(f.handler(req("GET", "/backups/recovery-key", session)).status, 302);

  auto shown = post("password=titkos+jelsz%C3%B3");
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(header(shown, "Cache-Control"), "no-store");
  EXPECT_NE(shown.body.find(pw), std::string::npos);
  EXPECT_NE(shown.body.find("rest:https://norvak:remote-pass-77@vault.example/r"), std::string::npos);
  // The one command of a new machine, the configuration's path quoted for the
  // shell (the escaped page shows &#39;); the env file's lines as they are.
  EXPECT_NE(shown.body.find("norvak-controller --recover --config &#39;/etc/norvak/it&#39;\\&#39;&#39;s "
                            "controller.yaml&#39;"),
            std::string::npos)
      << shown.body;
  EXPECT_NE(shown.body.find("AWS_SECRET_ACCESS_KEY=s3-it&#39;s-secret"), std::string::npos) << shown.body;
  EXPECT_NE(shown.body.find(f.cfg.Backup.ResticPasswordFile), std::string::npos);
  EXPECT_TRUE(backup::RecoveryKeyShown(f.cfg));
  EXPECT_TRUE(f.sink->Contains("[INFO] Recovery key shown to 192.0.2.7"));
  EXPECT_TRUE(holdsNoSecret(f.sink->Text())) << f.sink->Text();

  backups = f.handler(req("GET", "/backups", session));
  EXPECT_EQ(backups.body.find("még nincs elmentve"), std::string::npos);
  EXPECT_TRUE(holdsNoSecret(backups.body));

  // Failures here count for the login limiter of the address, and the other way round.
  for (int i = 0; i < 4; ++i) post("password=rossz");
  auto limited = post("password=titkos+jelsz%C3%B3");
  EXPECT_EQ(limited.status, 429);
  EXPECT_TRUE(holdsNoSecret(limited.body));
}

TEST(LoginFlood, FailuresSlowTheAddressDownWithoutBcrypt) {
  Fixture f(bcryptHash(kPassword));
  auto attempt = [&](const std::string& pw) { return f.handler(f.loginReq("password=" + pw)); };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("rossz").status, 200);
  EXPECT_EQ(f.verified.load(), 5);
  auto w = attempt(kPassword);  // even the right password waits
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(header(w, "Retry-After"), "2");
  EXPECT_NE(w.body.find("Túl sok sikertelen próbálkozás. Próbáld újra 2 másodperc múlva."), std::string::npos);
  EXPECT_EQ(f.verified.load(), 5);
  // Waits double with each further failure: 2, 4, 8, 16, 32 s.
  for (int n = 1; n <= 5; ++n) {
    f.clock.Advance(std::chrono::seconds(int64_t(1) << n));
    EXPECT_EQ(attempt("rossz").status, 200) << n;
    EXPECT_EQ(header(attempt("rossz"), "Retry-After"), std::to_string(2 << n)) << n;
  }
  const std::string flood = "[WARN] Login flood from 192.0.2.7: 10 failed logins within 10 minutes";
  const std::string text = f.sink->Text();
  EXPECT_NE(text.find(flood), std::string::npos) << text;
  EXPECT_EQ(text.find(flood), text.rfind(flood));
  // Another address is not held up.
  auto other = f.loginReq("password=titkos+jelsz%C3%B3");
  other.remoteAddr = "192.0.2.8:4000";
  EXPECT_EQ(f.handler(other).status, 302);
  // A success clears the count.
  f.clock.Advance(std::chrono::seconds(64));
  EXPECT_EQ(attempt("titkos+jelsz%C3%B3").status, 302);
  EXPECT_EQ(attempt("rossz").status, 200);
  EXPECT_EQ(attempt("rossz").status, 200);
}

// Over plain HTTP from another machine no session is made (the browser would
// drop its Secure cookie); from this machine, over TLS, or from a trusted proxy
// that received HTTPS it is.
TEST(LoginFlood, PlainHTTPFromTheLANMakesNoSession) {
  Fixture f(bcryptHash(kPassword), {}, nullptr, {"192.0.2.1"});
  const std::string pw = "password=titkos+jelsz%C3%B3";
  auto plainReq = [](const std::string& peer, const std::string& host) {
    auto r = req("POST", "/login");
    r.secure = false;
    r.remoteAddr = peer;
    r.headers["host"] = host;
    r.headers["origin"] = "http://" + host;
    return r;
  };
  auto lan = f.handler(f.loginReq(pw, plainReq("192.0.2.7:5000", "192.0.2.2:8080")));
  EXPECT_EQ(lan.status, 200);
  EXPECT_NE(lan.body.find("Ez a kapcsolat nem titkosított, ezért a böngésző nem tudja megőrizni a bejelentkezést. "
                          "Nyisd meg a vezérlőt HTTPS-en."),
            std::string::npos);
  EXPECT_TRUE(setCookies(lan).empty());
  EXPECT_EQ(f.server->sessionCount(), 0u);
  EXPECT_EQ(f.verified.load(), 0);
  for (const char* peer : {"127.0.0.1:5000", "127.3.4.5:5000", "[::1]:5000"}) {
    auto w = f.handler(f.loginReq(pw, plainReq(peer, "localhost:8080")));
    EXPECT_EQ(w.status, 302) << peer;
  }
  // A trusted proxy that received HTTPS: its origin is the https one, and the
  // client behind it is the one whose failures count.
  auto viaProxy = [&](const std::string& form) {
    auto r = plainReq("192.0.2.1:7000", "ctl.example.test");
    r.headers["origin"] = kOwnOrigin;
    r.headers["x-forwarded-proto"] = "https";
    r.headers["x-forwarded-for"] = "203.0.113.9, 198.51.100.4";
    return f.handler(f.loginReq(form, r));
  };
  EXPECT_EQ(viaProxy(pw).status, 302);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(viaProxy("password=rossz").status, 200);
  EXPECT_EQ(viaProxy(pw).status, 429);
  // The same proxy without X-Forwarded-Proto: plain HTTP from the LAN.
  auto r = plainReq("192.0.2.1:7000", "ctl.example.test");
  EXPECT_NE(f.handler(f.loginReq(pw, r)).body.find("nem titkosított"), std::string::npos);
}

// With no password: the Host must name this controller (DNS rebinding), and
// state-changing requests must still come from its own origin.
TEST(OpenAccess, RebindingHostsAndOtherOriginsAreRefused) {
  Fixture f("");
  f.cfg.Web.AllowedHosts = {"nas.lan"};
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case hosts[] = {
      {"127.0.0.1:8080", true},        {"[::1]:8080", true},          {"192.0.2.5", true},
      {"localhost:8080", true},        {"example.test", true},        {"ctl.example.test", true},
      {"CTL.Example.Test.:8080", true}, {"nas.lan", true},             {"NAS.lan:8080", true},
      {"rebind.attacker.example", false}, {"example.test.attacker.example", false},
      {"attackerexample.test", false}, {"sub.nas.lan", false},        {"", false},
      {"[::1", false},                 {"localhost.attacker.example", false},
  };
  for (const auto& c : hosts) {
    SCOPED_TRACE(c.host);
    f.passed = 0;
    auto r = req("GET", "/api/stacks");
    r.headers["host"] = c.host;
    auto w = f.handler(r);
    EXPECT_EQ(f.passed.load(), c.allowed ? 1 : 0);
    if (!c.allowed) {
      EXPECT_EQ(w.status, 421);
      EXPECT_EQ(header(w, "Content-Type"), "application/json");
    }
  }
  auto page = req("GET", "/stacks");
  page.headers["host"] = "rebind.attacker.example";
  EXPECT_EQ(f.handler(page).status, 421);

  auto forged = req("POST", "/api/stacks/web/stop");
  forged.headers["origin"] = "https://ctl.example.test:3000";
  EXPECT_EQ(f.handler(forged).status, 403);
  auto textPlain = req("POST", "/api/stacks/web/deploy");
  textPlain.headers["content-type"] = "text/plain";
  textPlain.body = R"({"WATCH_DIR":"/"})";
  EXPECT_EQ(f.handler(textPlain).status, 415);
  // The page's own fetch, with no body and so no type, passes.
  auto own = req("POST", "/api/stacks/web/stop");
  own.headers.erase("content-type");
  f.passed = 0;
  f.handler(own);
  EXPECT_EQ(f.passed.load(), 1);
}

}  // namespace
}  // namespace norvak::web
