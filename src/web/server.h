#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.h"
#include "system/info.h"
#include "http/types.h"
#include "util/error.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "web/bcrypt.h"
#include "web/guard.h"
#include "web/templates.h"
#include "web/pages.h"
#include "web/views.h"

namespace norvak::stacks {
class Manager;
}
namespace norvak::system {
class CPUCollector;
}
namespace norvak::backup {
class Manager;
}

namespace norvak::web {

// The session cookie's name.
inline constexpr char kSessionCookie[] = "norvak_session";
// The login page's pre-session cookie, to which the login form's token is bound.
inline constexpr char kLoginCookie[] = "norvak_login";
// The header and the form field that carry a request's CSRF token.
inline constexpr char kCSRFHeader[] = "x-csrf-token";
inline constexpr char kCSRFField[] = "csrf_token";
// A session lives this long from its login, whatever the activity.
inline constexpr auto kSessionLifetime = std::chrono::hours(24);
// A login form holds one password: a larger body is refused (413) unread.
inline constexpr size_t kLoginBodyLimit = 8u << 10;
// The body limit of a request below the listener's general one (0: none of its
// own): kLoginBodyLimit for "POST /login".
size_t RequestBodyLimit(std::string_view method, std::string_view path);

// The folder the application images are served from.
inline constexpr char kAssetsDir[] = "/usr/share/norvak/assets";

// Settings a test may change; production uses the defaults.
struct ServerOptions {
  // The wall clock for session expiry.
  std::function<util::TimePoint()> now = [] { return util::Clock::now(); };
  // How often expired sessions are removed (the first time one interval after start).
  std::chrono::milliseconds cleanupInterval = std::chrono::minutes(15);
  std::string assetsDir = kAssetsDir;
  // The host readings of the pages; empty: system::GetInfo and
  // system::GetTotalMemoryMB of this host.
  std::function<system::SystemInfo()> systemInfo;
  std::function<util::Result<int64_t>()> totalMemoryMB;
  // Password checks that may run at once; 0: half the usable cores.
  unsigned maxPasswordChecks = 0;
  // Password checks that may wait for their turn; beyond them a login gets 429.
  size_t maxPasswordWaiting = 64;
  // The monotonic clock of the login limiter.
  std::function<LoginLimiter::Clock::time_point()> steadyNow = [] { return LoginLimiter::Clock::now(); };
  // The bcrypt comparison (tests give a quick one).
  PasswordChecker::Verifier verify = BcryptMatches;
  // Told of every failed login with the client's address; may be empty.
  std::function<void(const std::string& address)> onLoginFailed;
  // The dashboard's "Értesítések" card; empty: no card.
  std::function<std::vector<NotificationItem>()> notifications;
  // The app page's "Utolsó frissítés" of a stack; empty, or nullopt: no card.
  std::function<std::optional<LastUpdateItem>(const std::string& stack)> lastUpdate;
  // The services of a stack with a newer image (the app page's update button).
  std::function<std::vector<UpdateChange>(const std::string& stack)> updateChanges;
  // The dashboard's "Automatikus frissítések" card; empty or nullopt: no card.
  std::function<std::optional<AutoUpdateSummary>()> autoUpdates;
};

// The web interface: the pages, the style sheet, the charting script, the logo and
// the application images, the login check in front of the pages and the API, the
// login and logout, and the in-memory sessions. One per process.
// sessions_ is guarded by sessionsMu_ (read lock for checks, write lock for
// changes), each page's last rendering by its pageCache's mutex (held only to
// compare and swap, never while rendering); the template set and the built-in
// files are read-only after NewServer, so requests run concurrently.
class Server {
 public:
  // Loads the template set and the built-in files and starts the session clean-up
  // task, which runs until the Server is destroyed (with the process). stackMgr,
  // cpuCollector and backupMgr may be null (no stacks, no CPU figure, no backup
  // state). Fails only when the built-in templates do not load, which
  // start-up treats as fatal.
  [[nodiscard]] static util::Result<std::unique_ptr<Server>> NewServer(
      const config::Config& cfg, stacks::Manager* stackMgr, system::CPUCollector* cpuCollector,
      backup::Manager* backupMgr, util::Logger& logger, std::string version, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The page router: the decoded path alone chooses the page, the static file or
  // the not-found answer. Every answer carries the page security headers.
  http::Response ServeHTTP(const http::Request& r);

  // Wraps next with the login check and the forged-request defence.
  // With no password hash configured: a Host header that does not name this
  // controller gets 421; a state-changing request (any method but GET, HEAD and
  // OPTIONS) from another origin gets 403; then everything passes.
  // With a hash: "/api/health", the login page's style sheet and logo pass,
  // "/login" and "/logout" are answered here, and any other request needs a valid
  // session cookie (any of several called norvak_session; else 401 JSON for
  // "/api/" paths, 302 to "/login" for the rest). A state-changing request must
  // also come from this server's own origin and carry its session's CSRF token
  // (header X-CSRF-Token, or field csrf_token of a page form), else 403.
  // A state-changing "/api/" request with a body must be JSON (else 415).
  http::Handler RequireAuth(http::Handler next);

  // A new session's token (64 lowercase hex characters), valid for 24 hours, with
  // a CSRF token of its own.
  std::string createSession();
  // Whether token names a live session: present, not expired, equal in constant time.
  bool isValidSession(std::string_view token) const;
  // The CSRF token of the live session that token names, or empty.
  std::string csrfTokenOf(std::string_view token) const;
  // The CSRF token of the first live session among the request's session
  // cookies, or empty (none, or no password set).
  std::string csrfTokenFor(const http::Request& r) const;
  // The login form's token for a pre-session cookie value (empty when the value
  // is not one this server made or it has expired).
  std::string loginTokenFor(std::string_view cookie) const;
  // Removes the sessions that have expired; returns how many.
  size_t removeExpiredSessions();
  size_t sessionCount() const;

  const TemplateSet& templates() const { return tmpl_; }

 private:
  Server(const config::Config& cfg, stacks::Manager* stackMgr, system::CPUCollector* cpuCollector,
         backup::Manager* backupMgr, util::Logger& logger, std::string version, ServerOptions opts);

  struct session {
    std::string token;
    util::TimePoint expiresAt;
    std::string csrf;
  };

  http::Response handleLogin(const http::Request& r, const ClientView& client);
  // The web password's check for request r, dropped when its client leaves or the
  // server shuts down (Outcome::Cancelled).
  PasswordChecker::Outcome checkPassword(const http::Request& r, std::string_view password);
  http::Response handleLogout(const http::Request& r);
  // The login page with message; status 200 unless given. The page's form gets
  // the token of the request's pre-session cookie, or of a new one set here.
  http::Response renderLogin(const http::Request& r, const std::string& message, int status = 200);
  // The 403 of a forged or tokenless request, with its log line.
  http::Response refuse(const http::Request& r);
  // Whether the request carries one of its live sessions' CSRF tokens.
  bool csrfTokenMatches(const http::Request& r) const;
  // Whether the login form's token matches one of the request's pre-session cookies.
  bool loginTokenMatches(const http::Request& r) const;
  void cleanupSessions(std::stop_token stop);

  // Renders a page template with the request's CSRF token as CSRF_TOKEN (seen by
  // the page and its includes); on failure logs and answers 500.
  http::Response render(const std::string& name, ctemplate::TemplateDictionary& dict, const std::string& csrf);
  // The not-found answer of the pages: 404 with a page in the layout.
  http::Response notFoundPage(const std::string& csrf);

  // The last rendering of a page and the view it came from.
  template <class View>
  struct pageCache {
    util::Mutex mu;
    std::optional<View> view ABSL_GUARDED_BY(mu);  // none: nothing rendered yet
    std::string csrf ABSL_GUARDED_BY(mu);          // the token the rendering holds
    std::shared_ptr<const std::string> body ABSL_GUARDED_BY(mu);
  };
  // Renders the page of a view (View::Fill), or reuses the last rendering when
  // the view compares equal to the one it came from and the CSRF token is the same.
  template <class View>
  http::Response renderView(const std::string& name, const View& view, pageCache<View>& cache,
                            const std::string& csrf);

  // Page handlers; csrf is the request's CSRF token for the page.
  http::Response dashboardHandler(const std::string& csrf);
  http::Response stacksHandler(const std::string& csrf);
  http::Response appDetailHandler(const std::string& slug, const std::string& csrf);
  http::Response logsHandler(const http::Request& r, const std::string& name, const std::string& csrf);
  http::Response deployHandler(const std::string& name, const std::string& csrf);
  http::Response monitoringHandler(const std::string& csrf);
  http::Response backupsHandler(const std::string& csrf);
  // POST /backups/recovery-key: the recovery key after the web password was
  // entered again (rate-limited as the login), never cached; marks it shown.
  http::Response recoveryKeyHandler(const http::Request& r, const std::string& csrf);
  // The host reading of the dashboard and the monitoring page.
  system::SystemInfo systemInfo() const;

  // Static files.
  http::Response serveCSSHandler() const;
  http::Response serveChartJSHandler() const;
  http::Response serveLogoHandler() const;
  http::Response serveScriptHandler(const http::Request& r) const;
  http::Response serveAsset(const http::Request& r, std::string_view name) const;
  http::Response serveSettingsJSHandler() const;
  // POST /stacks/<name>/settings/reveal (form: key, password): one stored value of
  // the stack's app.yaml as JSON, after the web password was given again.
  http::Response revealHandler(const http::Request& r, const std::string& name);
  // Whether the assets folder holds a regular file of that name (no "/" in it).
  bool assetExists(const std::string& file) const;

  LayoutView layoutView(const std::string& page, const std::string& title) const;

  const config::Config& cfg_;
  stacks::Manager* stackMgr_;
  system::CPUCollector* cpuCollector_;
  backup::Manager* backupMgr_;
  util::Logger& logger_;
  std::string version_;
  ServerOptions opts_;
  TemplateSet tmpl_;
  PasswordChecker passwords_;
  LoginLimiter limiter_;
  std::vector<util::IPNetwork> trustedProxies_;  // web.trusted_proxies, parsed
  std::string loginKey_;  // random, for the login form's tokens

  pageCache<DashboardView> dashboardCache_;
  pageCache<StacksView> stacksCache_;

  mutable util::SharedMutex sessionsMu_;
  std::map<std::string, session, std::less<>> sessions_ ABSL_GUARDED_BY(sessionsMu_);

  std::jthread cleanup_;
};

// The not-found answer of the static files: 404, "404 page not found\n" as plain
// text.
http::Response NotFound();

// The Content-Security-Policy of the pages: scripts only from this origin's
// files (no inline script, no event attributes), nothing framed, forms and
// requests only to this origin.
inline constexpr char kPageCSP[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// The headers every answer of the web interface carries: X-Content-Type-Options
// "nosniff", Referrer-Policy "same-origin", X-Frame-Options "DENY" and, unless the
// answer has a policy of its own (an application's SVG image), kPageCSP.
void AddPageHeaders(http::Response& w);

}  // namespace norvak::web
