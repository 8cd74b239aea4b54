#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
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
#include "web/templates.h"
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
namespace norvak::scheduler {
class Scheduler;
}

namespace norvak::web {

// The session cookie's name.
inline constexpr char kSessionCookie[] = "norvak_session";
// A session lives this long from its login, whatever the activity.
inline constexpr auto kSessionLifetime = std::chrono::hours(24);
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
  // Password checks that may run at once; 0: the number of cores.
  unsigned maxPasswordChecks = 0;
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
  // cpuCollector, backupMgr and scheduler may be null (no stacks, no CPU figure,
  // no backup state). Fails only when the built-in templates do not load, which
  // start-up treats as fatal.
  [[nodiscard]] static util::Result<std::unique_ptr<Server>> NewServer(
      const config::Config& cfg, stacks::Manager* stackMgr, system::CPUCollector* cpuCollector,
      backup::Manager* backupMgr, scheduler::Scheduler* scheduler, util::Logger& logger,
      std::string version, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The page router: the decoded path alone chooses the page, the static file or
  // the not-found answer. Every answer carries the page security headers.
  http::Response ServeHTTP(const http::Request& r);

  // Wraps next with the login check: with no password hash configured everything
  // passes; otherwise "/api/health", the login page's style sheet and logo pass,
  // "/login" and "/logout" are answered here, and any other request needs a valid
  // session cookie (else 401 JSON for "/api/" paths, 302 to "/login" for the rest).
  http::Handler RequireAuth(http::Handler next);

  // A new session's token (64 lowercase hex characters), valid for 24 hours.
  std::string createSession();
  // Whether token names a live session: present, not expired, equal in constant time.
  bool isValidSession(std::string_view token) const;
  // Removes the sessions that have expired; returns how many.
  size_t removeExpiredSessions();
  size_t sessionCount() const;

  const TemplateSet& templates() const { return tmpl_; }

 private:
  Server(const config::Config& cfg, stacks::Manager* stackMgr, system::CPUCollector* cpuCollector,
         backup::Manager* backupMgr, scheduler::Scheduler* scheduler, util::Logger& logger,
         std::string version, ServerOptions opts);

  struct session {
    std::string token;
    util::TimePoint expiresAt;
  };

  http::Response handleLogin(const http::Request& r);
  http::Response handleLogout(const http::Request& r);
  http::Response renderLogin(const std::string& message);
  void cleanupSessions(std::stop_token stop);

  // Renders a page template; on failure logs and answers 500.
  http::Response render(const std::string& name, const ctemplate::TemplateDictionary& dict);
  // The not-found answer of the pages: 404 with a page in the layout.
  http::Response notFoundPage();

  // The last rendering of a page and the key of the view it came from (ViewKey).
  struct pageCache {
    std::mutex mu;
    std::string key;  // guarded by mu
    std::shared_ptr<const std::string> body;  // guarded by mu; null: none yet
  };
  // Renders the page of a view (View::Fill, View::Key), or reuses the last
  // rendering when the view's key is the same.
  template <class View>
  http::Response renderView(const std::string& name, const View& view, pageCache& cache);

  // Page handlers.
  http::Response dashboardHandler();
  http::Response stacksHandler();
  http::Response appDetailHandler(const std::string& slug);
  http::Response logsHandler(const http::Request& r, const std::string& name);
  http::Response deployHandler(const std::string& name);
  http::Response monitoringHandler();
  http::Response backupsHandler();
  // The host reading of the dashboard and the monitoring page.
  system::SystemInfo systemInfo() const;

  // Static files.
  http::Response serveCSSHandler() const;
  http::Response serveChartJSHandler() const;
  http::Response serveLogoHandler() const;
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
  [[maybe_unused]] backup::Manager* backupMgr_;
  [[maybe_unused]] scheduler::Scheduler* scheduler_;
  util::Logger& logger_;
  std::string version_;
  ServerOptions opts_;
  TemplateSet tmpl_;
  PasswordChecker passwords_;

  pageCache dashboardCache_, stacksCache_;

  mutable std::shared_mutex sessionsMu_;
  std::map<std::string, session, std::less<>> sessions_;

  std::jthread cleanup_;
};

// The not-found answer of the static files: 404, "404 page not found\n" as plain
// text.
http::Response NotFound();

// The headers every answer of the web interface carries: X-Content-Type-Options
// "nosniff", Referrer-Policy "same-origin" and X-Frame-Options "DENY".
void AddPageHeaders(http::Response& w);

}  // namespace norvak::web
