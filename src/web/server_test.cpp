#include "web/server.h"
#include "web/pages.h"

#include <crypt.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <gtest/gtest.h>

#include "http/cookies.h"
#include "stacks/test_fixture.h"
#include "testing/temp_dir.h"
#include "util/strings.h"

namespace norvak::web {
namespace {

constexpr char kPassword[] = "titkos jelszó";
constexpr char kAuthBody[] = R"({"ok":false,"error":"authentication required"})";

std::string bcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt)) return "";
  crypt_data data{};
  const char* out = crypt_rn(password.c_str(), salt, &data, sizeof data);
  return out ? out : "";
}

// A wall clock that moves only when told to.
struct FakeClock {
  std::atomic<int64_t> ns{absl::ToUnixNanos(absl::FromCivil(absl::CivilSecond(2026, 12, 24, 12, 0, 0), absl::UTCTimeZone()))};
  util::TimePoint Now() const {
    return util::TimePoint(std::chrono::duration_cast<util::Clock::duration>(std::chrono::nanoseconds(ns.load())));
  }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

http::Request req(std::string method, std::string path, std::string cookie = "", std::string form = "") {
  http::Request r;
  r.method = std::move(method);
  r.path = path;
  r.rawPath = path;
  r.target = path;
  r.remoteAddr = "192.0.2.7:51234";
  if (!cookie.empty()) r.headers["cookie"] = std::string(kSessionCookie) + "=" + cookie;
  if (!form.empty() || r.method == "POST") {
    r.headers["content-type"] = "application/x-www-form-urlencoded";
    r.body = form;
  }
  return r;
}

std::string header(const http::Response& w, std::string_view name) {
  for (auto& [k, v] : w.headers)
    if (util::AsciiLower(k) == util::AsciiLower(name)) return v;
  return "";
}

std::vector<std::string> setCookies(const http::Response& w) {
  std::vector<std::string> out;
  for (auto& [k, v] : w.headers)
    if (k == "Set-Cookie") out.push_back(v);
  return out;
}

struct Fixture {
  explicit Fixture(std::string hash, ServerOptions opts = {}, stacks::Manager* mgr = nullptr)
      : sink(std::make_shared<util::BufferSink>()), logger(sink, false) {
    cfg.Customer.Name = "Teszt Ügyfél";
    cfg.Customer.Domain = "example.test";
    cfg.Web.PasswordHash = std::move(hash);
    opts.now = [this] { return clock.Now(); };
    auto s = Server::NewServer(cfg, mgr, nullptr, nullptr, nullptr, logger, "1.2.3", std::move(opts));
    if (!s) throw std::runtime_error(s.error().text());
    server = std::move(*s);
    handler = server->RequireAuth([this](const http::Request& r) {
      ++passed;
      return server->ServeHTTP(r);
    });
  }
  // Logs in with the right password and returns the token.
  std::string login() {
    auto w = handler(req("POST", "/login", "", std::string("password=") + "titkos+jelsz%C3%B3"));
    EXPECT_EQ(w.status, 302);
    auto cookies = setCookies(w);
    if (cookies.empty()) return "";
    std::string c = cookies[0];
    return c.substr(c.find('=') + 1, 64);
  }

  config::Config cfg;
  std::shared_ptr<util::BufferSink> sink;
  util::Logger logger;
  FakeClock clock;
  std::unique_ptr<Server> server;
  http::Handler handler;
  std::atomic<int> passed{0};
};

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
    f.passed = 0;
    auto w = f.handler(req(c.method, c.path));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(f.passed.load(), c.passes ? 1 : 0);
    if (c.status == 401) {
      EXPECT_EQ(w.body, kAuthBody);
      EXPECT_EQ(header(w, "Content-Type"), "application/json");
    }
    if (c.status == 302) EXPECT_EQ(header(w, "Location"), "/login");
  }
  // Cookies that name no session change nothing.
  for (std::string bad : {std::string(64, 'a'), std::string("x"), std::string()}) {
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

  auto empty = f.handler(req("POST", "/login", "", "password="));
  EXPECT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("<div class=\"alert alert-error\">Kérjük adja meg a jelszót</div>"), std::string::npos);
  EXPECT_EQ(header(empty, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(f.sink->Text().empty());

  auto wrong = f.handler(req("POST", "/login", "", "password=titkos"));
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("<div class=\"alert alert-error\">Hibás jelszó</div>"), std::string::npos);
  EXPECT_TRUE(setCookies(wrong).empty());
  EXPECT_TRUE(f.sink->Contains("[WARN] Failed login from 192.0.2.7:51234\n"));

  // The plain login page has no error box.
  auto page = f.handler(req("GET", "/login"));
  EXPECT_EQ(page.body.find("alert-error"), std::string::npos);

  f.sink->Clear();
  auto ok = f.handler(req("POST", "/login", "", "password=titkos+jelsz%C3%B3"));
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
  auto r = req("POST", "/login");
  r.rawQuery = "password=titkos+jelsz%C3%B3";
  EXPECT_NE(f.handler(r).body.find("Kérjük adja meg a jelszót"), std::string::npos);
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

  auto out = f.handler(req("GET", "/logout", token));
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
      auto w = f.handler(req("POST", "/login", "", "password=" + pw));
      EXPECT_EQ(w.status, 200) << hash;
      EXPECT_NE(w.body.find("Hibás jelszó"), std::string::npos) << hash;
      EXPECT_TRUE(setCookies(w).empty());
    }
    EXPECT_TRUE(f.sink->Contains("[WARN] Failed login from 192.0.2.7:51234"));
    EXPECT_EQ(f.server->sessionCount(), 0u);
  }
}

TEST(Sessions, TokensAndExpiry) {
  Fixture f("x");
  std::string a = f.server->createSession(), b = f.server->createSession();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(a, b);
  EXPECT_TRUE(f.server->isValidSession(a));
  EXPECT_FALSE(f.server->isValidSession(a.substr(0, 63)));
  EXPECT_FALSE(f.server->isValidSession(a.substr(0, 63) + (a[63] == '0' ? "1" : "0")));
  EXPECT_FALSE(f.server->isValidSession(""));

  // Valid through its 24th hour, refused right after, whatever the activity.
  f.clock.Advance(std::chrono::hours(23));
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
  EXPECT_EQ(f.server->removeExpiredSessions(), 2u);
  EXPECT_EQ(f.server->sessionCount(), 1u);
  EXPECT_TRUE(f.server->isValidSession(c));
}

TEST(Sessions, TheCleanUpTaskRemovesExpiredSessionsOnItsTick) {
  ServerOptions opts;
  opts.cleanupInterval = std::chrono::milliseconds(20);
  Fixture f("x", opts);
  f.server->createSession();
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(f.server->sessionCount(), 1u);  // not expired yet
  f.clock.Advance(std::chrono::hours(25));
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
    return f.handler(req("POST", "/stacks/web/settings/reveal", cookie, form));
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
  tmp.Write("outside.txt", "secret outside");
  std::filesystem::create_symlink(tmp.path() / "outside.txt", dir / "out-link.png");
  std::filesystem::create_symlink("../assets/web-logo.png", dir / "in-link.png");
  std::filesystem::create_symlink("/etc/passwd", dir / "passwd");

  ServerOptions opts;
  opts.assetsDir = dir.string();
  Fixture f("", opts);
  struct Case {
    const char* name;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = f.server->ServeHTTP(req("GET", std::string("/static/assets/") + c.name));
    EXPECT_EQ(w.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.body, c.body);
      EXPECT_EQ(header(w, "Content-Type"), c.type);
      EXPECT_EQ(header(w, "Cache-Control"), "public, max-age=86400");
      EXPECT_FALSE(header(w, "Last-Modified").empty());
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

  // A missing folder serves nothing.
  ServerOptions none;
  none.assetsDir = (tmp.path() / "nope").string();
  Fixture g("", none);
  EXPECT_EQ(g.server->ServeHTTP(req("GET", "/static/assets/web-logo.png")).status, 404);
}

}  // namespace
}  // namespace norvak::web
