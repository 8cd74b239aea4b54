#pragma once

// The Notifier: the other components tell it what happened, it decides who hears
// of it (notifications.customer_events / operator_events) and sends the messages
// in the background over the configured channels.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "notify/channels.h"
#include "notify/events.h"
#include "util/mutex.h"
#include "util/error.h"
#include "util/gofmt.h"
#include "util/log.h"

namespace norvak::notify {

// The state file under paths.data_dir: the queue of unsent messages, the recent
// events, the conditions in progress and when each event was last told.
inline constexpr const char* kStateFile = "notifications.json";
// Present while the controller runs; removed by a clean stop.
inline constexpr const char* kRunningMarker = "controller.running";

struct NotifierOptions {
  // Pauses after the 1st, 2nd and 3rd failed attempt of a message; after the last
  // one it is dropped with a log line.
  std::vector<std::chrono::milliseconds> retryDelays = {std::chrono::minutes(1), std::chrono::minutes(5),
                                                        std::chrono::minutes(30)};
  // Events of one audience within this window go out as one message.
  std::chrono::milliseconds gatherWindow = std::chrono::minutes(1);
  // A one-off event, or the beginning of a condition, is told at most once per
  // event and stack within this time.
  std::chrono::milliseconds repeatLimit = std::chrono::hours(1);
  // ten failed logins within ten minutes
  int loginFailureCount = 10;
  std::chrono::milliseconds loginFailureWindow = std::chrono::minutes(10);
  // At most this many unsent messages; a new one beyond it drops the oldest.
  size_t maxQueue = 200;
  // The wall clock; empty: the system clock.
  std::function<util::TimePoint()> now;
  // Channels in place of those the configuration makes (tests); keyed "email",
  // "telegram", "webhook". A kind missing here is made from the configuration.
  std::map<std::string, std::shared_ptr<Channel>> channels;
};

// One deployed stack as a status refresh saw it.
struct AppState {
  std::string stack;
  std::string displayName;
  std::string state;     // the stack's state word
  bool down = false;     // stopped, exited, restarting in a loop or unhealthy
  bool byAction = false;         // a controller or user action is under way or ended since the last refresh
  bool stoppedByAction = false;  // the last action stopped it (kept across restarts by the Notifier)
};

// The host readings the health check judged, with its thresholds.
struct HostReading {
  double diskPercent = 0, hddPercent = 0, memPercent = 0, temperatureCelsius = 0;
  bool hddConfigured = false;
};

// One event as the history keeps it (the dashboard's card and the API).
struct HistoryEntry {
  uint64_t id = 0;
  util::TimePoint time{};
  std::string event;     // the configuration's name
  std::string stack;
  bool resolved = false; // the end of a condition
  std::string severity;
  std::string text;      // the customer's text
  std::string operatorText;
  std::vector<std::string> audiences;
  // "pending" while a message with it is unsent, "sent" when every message went
  // out, "failed" when one was dropped.
  std::string delivery;
};

// One channel towards one audience.
struct ChannelState {
  std::string channel;   // "email", "telegram", "webhook"
  std::string audience;  // "customer", "operator"
  bool configured = false;
  size_t queued = 0;
  util::TimePoint lastAttempt{};
  bool lastOK = false;
  std::string lastError;
};

struct TestResult {
  std::string channel;
  std::string audience;
  bool ok = false;
  std::string error;
};

// All state below is guarded by mu_; the state file is written by the worker, and
// by Stop once the worker has ended (persistMu_ orders the writes). The sources' calls take mu_ for a short update in
// memory and wake the worker: they never wait for a channel or the disk.
class Notifier {
 public:
  // Reads the state file (a missing one is an empty start; a broken one is logged,
  // set aside as notifications.json.broken, and the start is empty).
  Notifier(const config::Config& cfg, util::Logger& logger, NotifierOptions opts = {});
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Tells controller_restarted when the running marker of the previous run is still
  // there, writes the marker and starts the background sender.
  void Start();
  // Gathers what waits for its window into the queue, writes the state file, stops
  // the sender and removes the running marker (a clean stop). Idempotent.
  void Stop();

  // ---- what the sources call ----
  // A one-off event (backup_failed, restore_done, update_done, ...).
  void Report(Event e, EventInfo info);
  // A condition of subject (a stack, "ssd", "hdd", "memory"): told when it begins
  // and once more when it ends.
  void SetCondition(Event e, const std::string& subject, bool active, EventInfo info);
  // Every deployed stack after a status refresh: app_down when one is down on two
  // refreshes in a row without an action, app_recovered when it runs again.
  void ObserveApps(const std::vector<AppState>& apps);
  // The health check's readings against monitoring.thresholds: disk_warning,
  // disk_critical (SSD and HDD), memory_warning, temperature_warning.
  void ObserveHost(const HostReading& r);
  // One failed login; the tenth within the window tells login_failures.
  void LoginFailed(const std::string& address);
  // The sources still to come call these.
  void BackupFailed(const std::string& reason) { Report(Event::BackupFailed, EventInfo::Reason(reason)); }
  void RemoteCopyFailed(const std::string& reason) { Report(Event::RemoteCopyFailed, EventInfo::Reason(reason)); }
  void RestoreDrillFailed(const std::string& reason) { Report(Event::RestoreDrillFailed, EventInfo::Reason(reason)); }
  void RestoreFinished(const std::string& stack, const std::string& displayName, bool ok,
                       const std::string& reason);
  void UpdateDone(const std::string& stack, const std::string& displayName);
  // leftStopped: the roll-back failed too and the stack was stopped.
  void UpdateRolledBack(const std::string& stack, const std::string& displayName, const std::string& reason,
                        bool leftStopped = false);

  // ---- what the pages and the API read ----
  // The newest n events, newest first.
  std::vector<HistoryEntry> Recent(size_t n = 10) const;
  std::vector<ChannelState> Channels() const;
  // Sends a test message to every configured channel now (not queued), waiting for
  // each; the results in the order of Channels().
  std::vector<TestResult> SendTest();
  // Unsent messages (tests).
  size_t QueueSize() const;
  // Wakes the sender (tests that move their clock).
  void Poke();

 private:
  struct Endpoint {
    std::string channel;
    Audience audience;
    std::string recipient;
    std::shared_ptr<Channel> sender;
  };
  struct Message {
    uint64_t id = 0;
    std::string endpoint;  // "email:customer"
    Outgoing out;
    std::vector<uint64_t> events;
    util::TimePoint created{};
    util::TimePoint due{};
    int attempts = 0;
    bool inFlight = false;
  };
  struct Condition {
    bool active = false;
    bool told = false;
    EventInfo info;
  };
  // One told event waiting in a gathering window.
  struct Item {
    uint64_t id = 0;
    std::string event, stack, severity, text, title, operatorText;
    util::TimePoint time{};
  };
  struct Pending {
    std::vector<Item> items;
    util::TimePoint since{};
  };

  util::TimePoint now() const { return opts_.now ? opts_.now() : util::Clock::now(); }
  bool wants(Event e, Audience a) const;
  // Caller holds mu_. Records the event and puts it into the gathering windows of
  // its audiences; false when nobody hears of it.
  bool tellLocked(Event e, const EventInfo& info, bool resolved, util::TimePoint at) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Caller holds mu_: Report's body.
  void reportLocked(Event e, const EventInfo& info, util::TimePoint at) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  const Endpoint* endpoint(const std::string& key) const;
  bool repeatAllowedLocked(const std::string& key, util::TimePoint at) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void conditionLocked(Event begin, Event end, const std::string& subject, bool active, const EventInfo& info,
                       util::TimePoint at) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void flushLocked(Audience a, util::TimePoint at) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void enqueueLocked(Message m) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void updateDeliveryLocked(const std::vector<uint64_t>& events) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void run(std::stop_token stop);
  void persist();
  void load() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::string statePath() const;
  std::string markerPath() const;

  const config::Config& cfg_;
  util::Logger& logger_;
  const NotifierOptions opts_;
  std::vector<Endpoint> endpoints_;  // fixed after construction

  mutable util::Mutex mu_;
  std::condition_variable_any cv_;
  uint64_t nextID_ ABSL_GUARDED_BY(mu_) = 1;
  std::deque<Message> queue_ ABSL_GUARDED_BY(mu_);
  std::deque<HistoryEntry> history_ ABSL_GUARDED_BY(mu_);
  std::map<uint64_t, std::set<std::string>> outstanding_ ABSL_GUARDED_BY(mu_);  // event id -> endpoints not yet sent
  std::map<std::string, Condition> conditions_ ABSL_GUARDED_BY(mu_);            // "<event>/<subject>"
  std::map<std::string, util::TimePoint> lastTold_ ABSL_GUARDED_BY(mu_);        // "<event>/<stack>"
  std::map<std::string, int> downStreak_ ABSL_GUARDED_BY(mu_);                  // stack -> down refreshes in a row
  std::map<std::string, util::TimePoint> downSince_ ABSL_GUARDED_BY(mu_);
  std::set<std::string> stoppedByAction_ ABSL_GUARDED_BY(mu_);  // stacks the controller or the user stopped
  std::deque<std::pair<util::TimePoint, std::string>> loginFailures_ ABSL_GUARDED_BY(mu_);
  Pending pending_[2] ABSL_GUARDED_BY(mu_);
  std::map<std::string, ChannelState> channelStates_ ABSL_GUARDED_BY(mu_);  // "<channel>:<audience>"
  std::set<uint64_t> failed_ ABSL_GUARDED_BY(mu_);                           // events with a dropped message
  bool dirty_ ABSL_GUARDED_BY(mu_) = false;
  bool wake_ ABSL_GUARDED_BY(mu_) = false;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;

  std::mutex persistMu_;
  std::jthread worker_;
};

}  // namespace norvak::notify
