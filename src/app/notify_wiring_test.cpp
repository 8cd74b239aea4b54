// Each notification from its real source, wired as start-up wires it: a container
// killed on the real engine and started again, a real restic that fails, a
// fixture host over its thresholds, failed logins at the real login page, and
// what the dashboard card and the API show of it.

#include "app/notify_wiring.h"

#include <crypt.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/router.h"
#include "backup/manager.h"
#include "backup/restic.h"
#include "monitor/healthcheck.h"
#include "monitor/pinger.h"
#include "notify/notifier.h"
#include "stacks/manager.h"
#include "testing/engine.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "util/log.h"
#include "util/runner.h"
#include "web/server.h"

namespace norvak::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class RecordingChannel : public notify::Channel {
 public:
  util::Status Send(const notify::Outgoing& m, std::stop_token) override {
    std::lock_guard lock(mu_);
    sent_.push_back(m);
    return {};
  }
  std::vector<notify::Outgoing> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<notify::Outgoing> sent_;
};

// A Notifier that sends every event at once to a recording webhook.
struct Notifications {
  testing::TempDir tmp;
  config::Config cfg;
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger{sink, false};
  std::shared_ptr<RecordingChannel> hook = std::make_shared<RecordingChannel>();
  std::unique_ptr<notify::Notifier> notifier;

  Notifications() {
    cfg.Customer.ID = "c-1";
    cfg.Customer.Domain = "example.test";
    cfg.Paths.DataDir = tmp.str() + "/data";
    cfg.Paths.StacksDir = tmp.str() + "/stacks";
    cfg.Notifications.OperatorWebhookURL = "http://hook.invalid/";
    for (const char* e : config::kNotificationEvents) cfg.Notifications.OperatorEvents.push_back(e);
    cfg.Monitoring.Thresholds = {80, 90, 36, 90, 85, 75};
  }
  notify::Notifier& Start() {
    notify::NotifierOptions opts;
    opts.gatherWindow = 0ms;
    opts.channels = {{"webhook", hook}};
    notifier = std::make_unique<notify::Notifier>(cfg, logger, opts);
    notifier->Start();
    return *notifier;
  }
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const auto& h : notifier->Recent(50)) out.insert(out.begin(), h.event + (h.resolved ? "/resolved" : ""));
    return out;
  }
};

util::ProcessResult run(const std::string& program, std::vector<std::string> args, const std::string& dir = "") {
  util::Command c;
  c.program = program;
  c.args = std::move(args);
  c.dir = dir;
  c.timeout = 60s;
  return util::DefaultRunner()->Run(c);
}

// A container of a deployed stack killed behind the controller's back is app_down
// on the second refresh, app_recovered when it runs again; a stop by the user,
// the controller's own start and restart, and an update never are.
TEST(NotifySourcesTest, AppDownFromARealKilledContainer) {
  NORVAK_REQUIRE_ENGINE();
  Notifications n;
  const std::string name = fmt::format("nvk-notify-{}", ::getpid());
  n.cfg.Stacks.ComposeCommand = "docker-compose";
  const std::string dir = n.cfg.Paths.StacksDir + "/" + name;
  n.tmp.Write("stacks/" + name + "/docker-compose.yml",
              fmt::format("version: \"2.4\"\nservices:\n  app:\n    image: {}\n    network_mode: none\n"
                          "    stop_grace_period: 1s\n    command: [\"sh\", \"-c\", \"trap 'exit 0' TERM; sleep 300 & wait\"]\n",
                          testing::TestPullImage()));
  n.tmp.Write("stacks/" + name + "/.norvak.yml", "display_name: Fotók\n");
  n.tmp.Write("stacks/" + name + "/app.yaml", "deployed: true\n");
  struct Down {
    std::string dir;
    ~Down() { run("docker-compose", {"down", "-t", "1"}, dir); }
  } down{dir};
  auto m = stacks::Manager::NewManager(n.cfg, n.logger);
  ASSERT_TRUE(m) << m.error().text();
  stacks::Manager& mgr = **m;
  notify::Notifier& notifier = n.Start();
  ConnectStacks(mgr, notifier);

  ASSERT_TRUE(mgr.ScanStacks());  // deployed but not started: once down
  ASSERT_TRUE(mgr.StartStack(name)) << n.sink->Text();
  ASSERT_TRUE(mgr.RestartStack(name)) << n.sink->Text();
  ASSERT_TRUE(mgr.RefreshStatus());
  ASSERT_TRUE(mgr.RefreshStatus());
  EXPECT_TRUE(n.Events().empty());

  ASSERT_TRUE(run("docker", {"kill", name + "_app_1"}).ok());
  ASSERT_TRUE(mgr.RefreshStatus());
  EXPECT_EQ(mgr.GetStack(name)->State, stacks::kStateStopped);  // its one container exited
  EXPECT_TRUE(n.Events().empty());  // once is not yet down
  ASSERT_TRUE(mgr.RefreshStatus());
  ASSERT_THAT(n.Events(), ElementsAre("app_down"));
  EXPECT_THAT(notifier.Recent()[0].text, HasSubstr("A Fotók alkalmazás "));
  ASSERT_TRUE(mgr.RefreshStatus());
  EXPECT_THAT(n.Events(), ElementsAre("app_down"));  // never again while it lasts

  ASSERT_TRUE(run("docker", {"start", name + "_app_1"}).ok());
  ASSERT_TRUE(mgr.RefreshStatus());
  EXPECT_THAT(n.Events(), ElementsAre("app_down", "app_recovered"));

  ASSERT_TRUE(mgr.UpdateStack(name)) << n.sink->Text();
  ASSERT_TRUE(mgr.StopStack(name));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(mgr.RefreshStatus());
  EXPECT_THAT(n.Events(), ElementsAre("app_down", "app_recovered", "update_done"));
  const auto sent = [&] { return n.hook->Sent().size() >= 3; };
  for (int i = 0; i < 2000 && !sent(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sent());
  EXPECT_THAT(n.hook->Sent()[0].json, HasSubstr("\"event\":\"app_down\""));
  EXPECT_THAT(n.hook->Sent()[0].json, HasSubstr(fmt::format("\"stack\":\"{}\"", name)));
}

// restic failing on a repository it cannot open: backup_failed with its reason.
TEST(NotifySourcesTest, BackupFailedFromAFailingRestic) {
  Notifications n;
  n.cfg.Backup.Enabled = true;
  n.cfg.Backup.ResticRepo = n.tmp.str() + "/repo";
  n.cfg.Backup.ResticPasswordFile = n.tmp.Write("restic-password", "pw\n").string();
  ::chmod(n.cfg.Backup.ResticPasswordFile.c_str(), 0600);
  n.tmp.Write("repo/config", "not a repository config");
  n.tmp.Write("stacks/app/docker-compose.yml", "services: {}\n");
  n.cfg.Paths.DBDumpDir = n.tmp.str() + "/dumps";
  backup::ResticManager restic(n.cfg, n.logger);
  monitor::Pinger pinger("", n.logger, false);
  backup::Manager backups(n.cfg, restic, n.logger, pinger);
  notify::Notifier& notifier = n.Start();
  ConnectBackups(backups, notifier);
  ASSERT_FALSE(backups.RunBackup({}));
  ASSERT_THAT(n.Events(), ElementsAre("backup_failed"));
  EXPECT_THAT(notifier.Recent()[0].operatorText, HasSubstr("[c-1] backup_failed: backup: restic backup failed"));
  EXPECT_THAT(notifier.Recent()[0].operatorText, HasSubstr("Fatal"));  // restic's own words
}

// A fixture host over and then back under the thresholds, through the health check.
TEST(NotifySourcesTest, ThresholdsFromAFixtureHost) {
  Notifications n;
  testing::TempDir host;
  auto writeHost = [&](int memUsedPercent, int milliCelsius) {
    const int64_t total = 8192000;
    host.Write("proc/meminfo", fmt::format("MemTotal: {} kB\nMemAvailable: {} kB\n", total,
                                           total * (100 - memUsedPercent) / 100));
    host.Write("sys/class/thermal/thermal_zone0/temp", fmt::format("{}\n", milliCelsius));
  };
  testing::FakeRunner engine;
  engine.SetHandler([](const util::Command&) { return testing::FakeRunner::Ok("24.0.7\n"); });
  monitor::HealthCheckEnv env;
  env.runner = &engine;
  env.root = host.str();
  notify::Notifier& notifier = n.Start();
  auto check = [&] { notifier.ObserveHost(HostReadingOf(monitor::RunHealthCheck(n.cfg, nullptr, env))); };

  n.cfg.Monitoring.Thresholds.DiskWarnPercent = 1;  // the temp directory's disk is above 1 %
  n.cfg.Monitoring.Thresholds.DiskCritPercent = 101;
  writeHost(90, 81000);
  check();
  check();
  EXPECT_THAT(n.Events(), ElementsAre("disk_warning", "memory_warning", "temperature_warning"));
  n.cfg.Monitoring.Thresholds.DiskWarnPercent = 100;
  writeHost(40, 50000);
  check();
  EXPECT_THAT(n.Events(), ElementsAre("disk_warning", "memory_warning", "temperature_warning",
                                      "disk_warning/resolved", "memory_warning/resolved",
                                      "temperature_warning/resolved"));
  EXPECT_EQ(notifier.Recent()[0].text, "A szerver hőmérséklete ismét rendben van (50°C) — megoldódott.");
}

std::string bcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt)) return "";
  crypt_data data{};
  const char* out = crypt_rn(password.c_str(), salt, &data, sizeof data);
  return out ? out : "";
}

http::Request request(std::string method, std::string path, std::string body = "",
                      std::string from = "198.51.100.9:40000") {
  http::Request r;
  r.method = std::move(method);
  r.path = path;
  r.rawPath = path;
  r.target = path;
  r.remoteAddr = std::move(from);
  r.secure = true;
  r.headers["host"] = "ctl.example.test";
  if (r.method == "POST") {
    r.headers["origin"] = "https://ctl.example.test";
    r.headers["content-type"] = "application/x-www-form-urlencoded";
    r.body = std::move(body);
  }
  return r;
}

// A wrong password posted as the login page's form sends it, from address from.
http::Request wrongLogin(const http::Handler& pages, const std::string& from) {
  auto page = pages(request("GET", "/login", "", from));
  std::string cookie;
  for (const auto& [k, v] : page.headers)
    if (k == "Set-Cookie" && v.starts_with(std::string(web::kLoginCookie) + "=")) cookie = v.substr(0, v.find(';'));
  std::smatch m;
  std::regex_search(page.body, m, std::regex("name=\"csrf_token\" value=\"([0-9a-f]+)\""));
  http::Request r = request("POST", "/login", "password=rossz&csrf_token=" + (m.size() == 2 ? m[1].str() : ""), from);
  r.headers["cookie"] = cookie;
  return r;
}

// Ten wrong passwords at the login page tell login_failures; the dashboard's card
// and GET /api/notifications show the event with its delivery, and the test route
// answers each channel's result.
TEST(NotifySourcesTest, LoginFailuresCardAndAPI) {
  Notifications n;
  n.cfg.Web.PasswordHash = bcryptHash("jo-jelszo");
  notify::Notifier& notifier = n.Start();
  web::ServerOptions opts;
  opts.onLoginFailed = [&](const std::string& a) { notifier.LoginFailed(a); };
  opts.notifications = [&] {
    std::vector<web::NotificationItem> items;
    for (const auto& e : notifier.Recent(10)) items.push_back({e.time, e.text, e.delivery});
    return items;
  };
  auto server = web::Server::NewServer(n.cfg, nullptr, nullptr, nullptr, n.logger, "1", opts);
  ASSERT_TRUE(server) << server.error().text();
  http::Handler pages = (*server)->RequireAuth([&](const http::Request& r) { return (*server)->ServeHTTP(r); });
  // From ten addresses, one failure each: the limiter of each address never steps
  // in, and the ten together are the event.
  for (int i = 1; i <= 10; ++i) {
    auto w = pages(wrongLogin(pages, fmt::format("198.51.100.{}:40000", i)));
    EXPECT_THAT(w.body, HasSubstr("Hibás jelszó"));
  }
  ASSERT_THAT(n.Events(), ElementsAre("login_failures"));
  EXPECT_THAT(notifier.Recent()[0].operatorText,
              HasSubstr("10 failed logins within 10m0s from 198.51.100.1, 198.51.100.10, 198.51.100.2"));
  for (int i = 0; i < 2000 && notifier.Recent()[0].delivery != "sent"; ++i) std::this_thread::sleep_for(10ms);

  // The card, rendered by the real template.
  n.cfg.Web.PasswordHash.clear();
  auto open = web::Server::NewServer(n.cfg, nullptr, nullptr, nullptr, n.logger, "1", opts);
  ASSERT_TRUE(open);
  const std::string page = (*open)->ServeHTTP(request("GET", "/")).body;
  EXPECT_THAT(page, HasSubstr("<h2>Értesítések</h2>"));
  EXPECT_THAT(page, HasSubstr("data-delivery=\"sent\""));
  EXPECT_THAT(page, HasSubstr("kézbesítve"));
  EXPECT_THAT(page, HasSubstr("rossz jelszóval"));

  // The API.
  n.cfg.Stacks.ComposeCommand = "docker-compose";
  auto mgr = stacks::Manager::NewManager(n.cfg, n.logger, std::make_shared<testing::FakeRunner>());
  ASSERT_TRUE(mgr) << mgr.error().text();
  api::Router router(n.cfg, **mgr, nullptr, nullptr, n.logger);
  router.SetNotifier(&notifier);
  auto got = nlohmann::json::parse(router.ServeHTTP(request("GET", "/api/notifications")).body);
  ASSERT_TRUE(got["ok"].get<bool>());
  ASSERT_EQ(got["data"]["events"].size(), 1u);
  EXPECT_EQ(got["data"]["events"][0]["event"], "login_failures");
  EXPECT_EQ(got["data"]["events"][0]["delivered"], true);
  ASSERT_EQ(got["data"]["channels"].size(), 5u);
  EXPECT_EQ(got["data"]["channels"][4]["channel"], "webhook");
  EXPECT_EQ(got["data"]["channels"][4]["configured"], true);
  EXPECT_EQ(got["data"]["channels"][0]["configured"], false);  // no customer e-mail
  auto test = nlohmann::json::parse(router.ServeHTTP(request("POST", "/api/notifications/test")).body);
  ASSERT_EQ(test["data"]["results"].size(), 1u);
  EXPECT_EQ(test["data"]["results"][0]["channel"], "webhook");
  EXPECT_EQ(test["data"]["results"][0]["ok"], true);
  EXPECT_THAT(n.hook->Sent().back().json, HasSubstr("\"event\":\"test\""));
}

// The update transaction's outcomes as start-up wires them: a version that held is
// update_done, a roll-back update_rolled_back (the customer told whether the app
// still runs); nothing changed and a safety point that stopped it tell nothing.
TEST(NotifySourcesTest, UpdateOutcomesBecomeUpdateEvents) {
  Notifications n;
  n.cfg.Notifications.CustomerEvents = {"update_done", "update_rolled_back"};
  n.cfg.Customer.Email = "owner@example.test";
  notify::Notifier& notifier = n.Start();
  n.tmp.Write("stacks/photos/docker-compose.yml", "services: {}\n");
  n.tmp.Write("stacks/photos/.norvak.yml", "display_name: Fotók\n");
  auto m = stacks::Manager::NewManager(n.cfg, n.logger, std::make_shared<testing::FakeRunner>());
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE((*m)->ScanStacks());
  updates::TransactionOptions opts = UpdateNotifications(**m, notifier);
  ASSERT_TRUE(opts.afterUpdate);
  struct Case {
    const char* outcome;
    const char* event;  // "": none
    const char* customerText;
  };
  const Case cases[] = {
      {updates::kUpdateUnchanged, "", ""},
      {updates::kUpdateNotStarted, "", ""},
      {updates::kUpdateHeld, "update_done", "A Fotók alkalmazás frissítése elkészült."},
      {updates::kUpdateRolledBack, "update_rolled_back", "az előző változat fut tovább"},
      {updates::kUpdateRollbackFailed, "update_rolled_back", "ezért leállítottuk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    const size_t before = notifier.Recent(50).size();
    updates::UpdateOutcome out;
    // The roll-back that failed on another stack: the hourly limit per event and
    // stack would hold back a second update_rolled_back of the same one.
    out.Stack = std::string(c.outcome) == updates::kUpdateRollbackFailed ? "notes" : "photos";
    out.Outcome = c.outcome;
    if (std::string(c.event) == "update_rolled_back")
      out.Error = util::Error("update of " + out.Stack + " failed (container app_1 exited); rolled back to the previous version");
    opts.afterUpdate(out);
    auto recent = notifier.Recent(50);
    if (std::string(c.event).empty()) {
      EXPECT_EQ(recent.size(), before);
      continue;
    }
    ASSERT_EQ(recent.size(), before + 1);
    EXPECT_EQ(recent[0].event, c.event);
    EXPECT_THAT(recent[0].text, HasSubstr(c.customerText));
    if (out.Error) EXPECT_THAT(recent[0].operatorText, HasSubstr("container app_1 exited"));
  }
}

}  // namespace
}  // namespace norvak::app
