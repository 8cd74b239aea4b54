// The Notifier's rules (who hears of what, once at begin and end, the hourly limit,
// one message per minute), its queue (retries, the drop, a restart with unsent
// messages) over recording channels and a clock the test moves.

#include "notify/notifier.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "testing/temp_dir.h"
#include "util/log.h"

namespace norvak::notify {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Records what it is given; fails while failing is set.
class RecordingChannel : public Channel {
 public:
  util::Status Send(const Outgoing& m, std::stop_token) override {
    std::lock_guard lock(mu_);
    ++attempts_;
    if (failing_) return util::Fail(util::Error("connection refused"));
    sent_.push_back(m);
    return {};
  }
  std::vector<Outgoing> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  void SetFailing(bool f) {
    std::lock_guard lock(mu_);
    failing_ = f;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Outgoing> sent_;
  int attempts_ = 0;
  bool failing_ = false;
};

struct Fixture {
  testing::TempDir tmp;
  config::Config cfg;
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger{sink, false};
  std::shared_ptr<RecordingChannel> email = std::make_shared<RecordingChannel>();
  std::shared_ptr<RecordingChannel> webhook = std::make_shared<RecordingChannel>();
  std::atomic<int64_t> clockNs{0};
  NotifierOptions opts;

  Fixture() {
    cfg.Customer.ID = "c-42";
    cfg.Customer.Email = "owner@example.test";
    cfg.Paths.DataDir = (tmp.path() / "data").string();
    cfg.Notifications.SMTP.Host = "mail.example.test";
    cfg.Notifications.OperatorEmail = "ops@example.test";
    cfg.Notifications.OperatorWebhookURL = "http://hooks.example.test/in";
    cfg.Notifications.CustomerEvents = {"app_down", "app_recovered", "disk_warning", "backup_failed",
                                        "login_failures", "controller_restarted"};
    cfg.Notifications.OperatorEvents = {"app_down", "app_recovered", "disk_warning", "disk_critical",
                                        "backup_failed", "update_done"};
    cfg.Monitoring.Thresholds = {80, 90, 36, 90, 85, 75};
    Set(util::Clock::now());
    opts.now = [this] { return util::TimePoint(std::chrono::nanoseconds(clockNs.load())); };
    opts.gatherWindow = 0ms;  // each event its own message unless a test gathers
    opts.retryDelays = {10ms, 10ms, 10ms};
    opts.channels = {{"email", email}, {"webhook", webhook}};
  }
  void Set(util::TimePoint t) { clockNs = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }
  util::TimePoint Now() const { return util::TimePoint(std::chrono::nanoseconds(clockNs.load())); }
  void Advance(std::chrono::milliseconds d) { Set(Now() + d); }
  std::unique_ptr<Notifier> Make() {
    auto n = std::make_unique<Notifier>(cfg, logger, opts);
    n->Start();
    return n;
  }
  // The messages sent to the customer's address.
  std::vector<std::string> CustomerTexts() const {
    std::vector<std::string> out;
    for (const auto& m : email->Sent())
      if (m.recipient == cfg.Customer.Email) out.push_back(m.text);
    return out;
  }
};

std::vector<std::string> events(const Notifier& n) {
  std::vector<std::string> out;
  for (const auto& h : n.Recent(50)) out.insert(out.begin(), h.event + (h.resolved ? "/resolved" : ""));
  return out;
}

// A condition is told when it begins and when it ends, never while it lasts; the
// customer's end text says "megoldódott".
TEST(NotifierTest, ConditionToldAtBeginAndEndOnly) {
  Fixture f;
  auto n = f.Make();
  for (int i = 0; i < 3; ++i) n->ObserveHost({84, 0, 40, 50, false});
  ASSERT_TRUE(waitFor([&] { return f.CustomerTexts().size() == 1 && f.webhook->Sent().size() == 1; }));
  n->ObserveHost({70, 0, 40, 50, false});
  n->ObserveHost({71, 0, 40, 50, false});
  EXPECT_THAT(events(*n), ElementsAre("disk_warning", "disk_warning/resolved"));
  ASSERT_TRUE(waitFor([&] { return f.CustomerTexts().size() == 2; })) << f.sink->Text();
  auto texts = f.CustomerTexts();
  EXPECT_THAT(texts[0], HasSubstr("84%"));
  EXPECT_THAT(texts[1], HasSubstr("megoldódott"));
  // The operator hears of it by mail and by the webhook, with the customer id.
  ASSERT_TRUE(waitFor([&] { return f.webhook->Sent().size() == 2; }));
  auto hook = nlohmann::json::parse(f.webhook->Sent()[0].json);
  EXPECT_EQ(hook["event"], "disk_warning");
  EXPECT_EQ(hook["customer_id"], "c-42");
  EXPECT_EQ(hook["stack"], "ssd");
  EXPECT_EQ(hook["severity"], "warning");
  EXPECT_THAT(hook["text"].get<std::string>(), HasSubstr("[c-42] disk_warning ssd: SSD disk usage 84%"));
  EXPECT_TRUE(hook["time"].get<std::string>().ends_with("Z"));
}

// One-off events and condition beginnings: at most once per event and stack per
// hour; a condition that comes back within the hour is told once the hour is over.
TEST(NotifierTest, HourlyLimitPerEventAndStack) {
  Fixture f;
  auto n = f.Make();
  n->Report(Event::UpdateDone, {"photos", "Fotók", "", "", {}});
  f.Advance(30min);
  n->Report(Event::UpdateDone, {"photos", "Fotók", "", "", {}});  // within the hour: not told
  n->Report(Event::UpdateDone, {"notes", "Jegyzetek", "", "", {}});  // another stack
  f.Advance(31min);
  n->Report(Event::UpdateDone, {"photos", "Fotók", "", "", {}});  // an hour after the first
  EXPECT_THAT(events(*n), ElementsAre("update_done", "update_done", "update_done"));

  // disk: begins, ends, begins again after 10 minutes: held back until the hour.
  n->ObserveHost({95, 0, 0, 0, false});
  f.Advance(5min);
  n->ObserveHost({50, 0, 0, 0, false});
  f.Advance(5min);
  n->ObserveHost({95, 0, 0, 0, false});
  EXPECT_EQ(n->Recent(50).size(), 3u + 4u);  // warning+critical begin, both resolved
  f.Advance(51min);
  n->ObserveHost({95, 0, 0, 0, false});
  auto all = events(*n);
  EXPECT_THAT(std::vector<std::string>(all.begin() + 3, all.end()),
              ElementsAre("disk_warning", "disk_critical", "disk_warning/resolved", "disk_critical/resolved",
                          "disk_warning", "disk_critical"));
}

// Events of one window go out as one message per channel, the webhook's JSON
// carrying each event.
TEST(NotifierTest, EventsOfOneMinuteGatheredIntoOneMessage) {
  Fixture f;
  f.opts.gatherWindow = 60s;
  auto n = f.Make();
  n->Report(Event::BackupFailed, EventInfo::Reason("backup: restic init failed"));
  f.Advance(20s);
  n->ObserveHost({93, 0, 0, 0, false});  // disk_warning (customer), and disk_critical (operator only)
  f.Advance(20s);
  n->Poke();
  EXPECT_EQ(f.email->Attempts(), 0);  // still inside the window
  f.Advance(21s);
  n->Poke();
  ASSERT_TRUE(waitFor([&] { return f.email->Sent().size() == 2 && f.webhook->Sent().size() == 1; }))
      << f.sink->Text();
  auto texts = f.CustomerTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr("biztonsági mentés nem sikerült"));
  EXPECT_THAT(texts[0], HasSubstr("93%-ban megtelt"));
  auto hook = nlohmann::json::parse(f.webhook->Sent()[0].json);
  ASSERT_EQ(hook["events"].size(), 3u);
  EXPECT_EQ(hook["event"], "backup_failed");  // the first of the most severe
  EXPECT_EQ(hook["severity"], "critical");
  EXPECT_EQ(hook["events"][2]["event"], "disk_critical");
  for (const auto& h : n->Recent()) EXPECT_EQ(h.delivery, "sent") << h.event;
}

// Who hears of what: each audience only its own list; an event in neither list is
// not even recorded.
TEST(NotifierTest, AudiencesFollowTheirLists) {
  Fixture f;
  auto n = f.Make();
  n->Report(Event::LoginFailures, EventInfo::Reason("x"));  // customer only
  n->Report(Event::UpdateDone, {"photos", "", "", "", {}});  // operator only
  n->Report(Event::RestoreDone, {"photos", "", "", "", {}});  // nobody
  EXPECT_THAT(events(*n), ElementsAre("login_failures", "update_done"));
  ASSERT_TRUE(waitFor([&] { return f.email->Sent().size() == 2 && f.webhook->Sent().size() == 1; }));
  for (const auto& m : f.email->Sent()) {
    if (m.recipient == f.cfg.Customer.Email) EXPECT_THAT(m.text, HasSubstr("rossz jelszóval"));
    else EXPECT_THAT(m.text, HasSubstr("update_done photos"));
  }
  EXPECT_EQ(nlohmann::json::parse(f.webhook->Sent()[0].json)["event"], "update_done");
}

// app_down needs two refreshes in a row without an action; an action (running,
// just ended, or a stop) never counts; app_recovered when it runs again.
TEST(NotifierTest, AppDownOnTwoRefreshesWithoutAction) {
  Fixture f;
  auto n = f.Make();
  auto refresh = [&](const std::string& state, bool down, bool byAction = false, bool stopped = false) {
    f.Advance(30s);
    n->ObserveApps({{"photos", "Fotók", state, down, byAction, stopped}});
  };
  refresh("running", false);
  refresh("exited", true);  // once: nothing yet
  refresh("running", false);
  refresh("restarting", true);
  refresh("restarting", true, true);  // a restart by the user in between: counts again
  refresh("restarting", true);
  EXPECT_TRUE(events(*n).empty());
  const auto since = f.Now();  // the last "restarting" refresh: the first of two in a row
  refresh("unhealthy", true);
  refresh("unhealthy", true);
  refresh("unhealthy", true);
  EXPECT_THAT(events(*n), ElementsAre("app_down"));
  EXPECT_EQ(n->Recent()[0].text,
            "A Fotók alkalmazás " + LocalClock(since) +
                " óta nem fut. A vezérlőpulton újraindíthatod; ha nem indul, szólj nekünk.");
  refresh("running", false);
  EXPECT_THAT(events(*n), ElementsAre("app_down", "app_recovered"));
  EXPECT_EQ(n->Recent()[0].text, "A Fotók alkalmazás újra fut — megoldódott.");

  // Stopped by the user: never app_down, also after a restart of the controller.
  refresh("stopped", true, true, true);
  refresh("stopped", true, false, true);
  n->Stop();
  auto again = f.Make();
  for (int i = 0; i < 3; ++i) {
    f.Advance(30s);
    again->ObserveApps({{"photos", "Fotók", "stopped", true, false, false}});
  }
  EXPECT_THAT(events(*again), ElementsAre("app_down", "app_recovered"));
}

// Ten failed logins within ten minutes, whatever the addresses.
TEST(NotifierTest, LoginFailuresTenWithinTenMinutes) {
  Fixture f;
  auto n = f.Make();
  for (int i = 0; i < 9; ++i) {
    n->LoginFailed("192.0.2.1");
    f.Advance(70s);  // nine failures over 10.5 minutes: the first has left the window
  }
  n->LoginFailed("192.0.2.7");
  EXPECT_TRUE(events(*n).empty());
  n->LoginFailed("192.0.2.7");
  ASSERT_THAT(events(*n), ElementsAre("login_failures"));
}

// A receiver that is down: the retries at the given pauses, then the drop with its
// log line; the source's call returns at once all the while.
TEST(NotifierTest, ReceiverDownRetriesThenDrops) {
  Fixture f;
  f.opts.now = nullptr;  // the real clock: the pauses are real
  f.opts.retryDelays = {20ms, 40ms, 60ms};
  f.email->SetFailing(true);
  // The webhook's receiver is down for real: nothing listens on its port.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  f.cfg.Notifications.OperatorWebhookURL = fmt::format("http://127.0.0.1:{}/hook", ntohs(addr.sin_port));
  f.opts.channels.erase("webhook");
  auto n = f.Make();
  const auto t0 = std::chrono::steady_clock::now();
  n->Report(Event::BackupFailed, EventInfo::Reason("backup: boom"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_TRUE(waitFor([&] { return f.sink->Contains("[WARN] Notification dropped after 4 attempts (webhook to operator): Failed to connect to 127.0.0.1 port"); }))
      << f.sink->Text();
  ASSERT_TRUE(waitFor([&] { return f.email->Attempts() == 8; }));  // customer and operator, 4 each
  EXPECT_TRUE(f.sink->Contains("[WARN] Notification failed (email to customer), attempt 1; next in 20ms: connection refused"));
  EXPECT_TRUE(f.sink->Contains("attempt 3; next in 60ms"));
  ASSERT_TRUE(waitFor([&] { return n->QueueSize() == 0; }));
  EXPECT_EQ(n->Recent()[0].delivery, "failed");
  for (const auto& c : n->Channels()) {
    if (!c.configured) continue;
    EXPECT_FALSE(c.lastOK) << c.channel;
    EXPECT_FALSE(c.lastError.empty()) << c.channel;
  }
}

// Unsent messages survive a restart and go out after it; the history stays.
TEST(NotifierTest, RestartKeepsUnsentMessages) {
  Fixture f;
  f.opts.retryDelays = {1h, 1h, 1h};
  f.email->SetFailing(true);
  f.webhook->SetFailing(true);
  {
    auto n = f.Make();
    n->Report(Event::BackupFailed, EventInfo::Reason("backup: boom"));
    ASSERT_TRUE(waitFor([&] { return f.email->Attempts() == 2 && f.webhook->Attempts() == 1; }));
    n->Stop();
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(f.cfg.Paths.DataDir) / kRunningMarker));
  f.email = std::make_shared<RecordingChannel>();
  f.webhook = std::make_shared<RecordingChannel>();
  f.opts.channels = {{"email", f.email}, {"webhook", f.webhook}};
  f.Advance(2h);
  auto n = f.Make();
  EXPECT_TRUE(f.sink->Contains("[INFO] 3 unsent notification(s) kept from the previous run"));
  ASSERT_TRUE(waitFor([&] { return f.email->Sent().size() == 2 && f.webhook->Sent().size() == 1; }));
  ASSERT_TRUE(waitFor([&] { return n->Recent().at(0).delivery == "sent"; }));
  EXPECT_THAT(f.CustomerTexts()[0], HasSubstr("biztonsági mentés"));
  EXPECT_TRUE(events(*n) == std::vector<std::string>{"backup_failed"});  // not told again
}

// A run that did not stop cleanly leaves the marker: the next start tells of it.
TEST(NotifierTest, ControllerRestartedAfterUncleanStop) {
  Fixture f;
  {
    auto n = f.Make();
    EXPECT_TRUE(events(*n).empty());
  }  // a clean stop
  f.tmp.Write("data/" + std::string(kRunningMarker), "1\n");  // as a crash leaves it
  auto n = f.Make();
  EXPECT_THAT(events(*n), ElementsAre("controller_restarted"));
}

// A state file that does not read is set aside; the start is empty.
TEST(NotifierTest, BrokenStateFileSetAside) {
  Fixture f;
  f.tmp.Write("data/notifications.json", "{\"next_id\": ");
  auto n = f.Make();
  EXPECT_TRUE(std::filesystem::exists(f.tmp.path() / "data/notifications.json.broken"));
  EXPECT_TRUE(f.sink->Contains("set aside"));
  n->Report(Event::BackupFailed, EventInfo::Reason("x"));
  EXPECT_THAT(events(*n), ElementsAre("backup_failed"));
}

// The test message goes to every configured channel at once, each answering.
TEST(NotifierTest, SendTestReachesEveryConfiguredChannel) {
  Fixture f;
  f.webhook->SetFailing(true);
  auto n = f.Make();
  auto results = n->SendTest();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].channel + ":" + results[0].audience, "email:customer");
  EXPECT_TRUE(results[0].ok);
  EXPECT_EQ(results[2].channel, "webhook");
  EXPECT_FALSE(results[2].ok);
  EXPECT_EQ(results[2].error, "connection refused");
  EXPECT_TRUE(f.webhook->Sent().empty());
  EXPECT_EQ(f.email->Sent().size(), 2u);
  EXPECT_TRUE(events(*n).empty());  // not an event
}

}  // namespace
}  // namespace norvak::notify
