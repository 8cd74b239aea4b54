/*
 * Decides which events are worth telling, gathers them briefly per audience and delivers them over
 * the configured channels with retries. Reported events and observed conditions pass the repeat
 * rules and reach tellLocked, which adds them to a pending batch; the worker in run turns a batch
 * into one message per endpoint, saves the state and sends. mu_ guards the shared state and is
 * released during sends and state-file writes; methods ending in Locked need it held. The
 * constructor loads the saved state, Start launches the worker, and Stop queues and saves what is
 * left for the next run.
 */
#include "notify/notifier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/fs.h"

namespace norvak::notify {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr size_t kHistoryKept = 50;
// The sender looks at its clock at least this often (a wall clock that jumps).
constexpr auto kMaxWait = std::chrono::seconds(10);

int64_t toNs(util::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
util::TimePoint fromNs(int64_t ns) {
  return util::TimePoint(std::chrono::duration_cast<util::Clock::duration>(std::chrono::nanoseconds(ns)));
}

// Lets flushLocked pick the leading event of a batch; a text it does not know ranks lowest, with
// "info".
int rank(const std::string& severity) {
  if (severity == "critical") return 2;
  if (severity == "warning") return 1;
  return 0;
}

std::string percent(double v) { return fmt::format("{:.0f}%", v); }

std::string label(const std::string& endpoint) {
  // "email:customer" -> "email to customer"
  auto colon = endpoint.find(':');
  if (colon == std::string::npos) return endpoint;
  return endpoint.substr(0, colon) + " to " + endpoint.substr(colon + 1);
}

}  // namespace

Notifier::Notifier(const config::Config& cfg, util::Logger& logger, NotifierOptions opts)
    : cfg_(cfg), logger_(logger), opts_(std::move(opts)) {
  const auto& n = cfg_.Notifications;
  // A sender given in the options for this kind replaces the real one, and make is then not
  // called. It takes effect only for kinds that the configuration turns on below.
  auto channel = [&](const std::string& kind, auto make) -> std::shared_ptr<Channel> {
    auto it = opts_.channels.find(kind);
    if (it != opts_.channels.end()) return it->second;
    return std::shared_ptr<Channel>(make());
  };
  std::shared_ptr<Channel> email, telegram, webhook;
  if (!n.SMTP.Host.empty()) email = channel("email", [&] { return NewEmailChannel(n.SMTP); });
  if (!n.Telegram.BotTokenFile.empty())
    telegram = channel("telegram", [&] { return NewTelegramChannel(n.Telegram); });
  if (!n.OperatorWebhookURL.empty())
    webhook = channel("webhook", [&] { return NewWebhookChannel(n.OperatorWebhookURL); });

  struct Slot {
    const char* channel;
    Audience audience;
    const std::shared_ptr<Channel>* sender;
    std::string recipient;
  };
  const Slot slots[] = {
      {"email", Audience::Customer, &email, cfg_.Customer.Email},
      {"telegram", Audience::Customer, &telegram, cfg_.Customer.TelegramChatID},
      {"email", Audience::Operator, &email, n.OperatorEmail},
      {"telegram", Audience::Operator, &telegram, n.OperatorTelegramChatID},
      {"webhook", Audience::Operator, &webhook, n.OperatorWebhookURL},
  };
  // One sender serves both audiences, so an endpoint is a pair of channel and audience, written
  // "email:customer". Every pair gets a state entry, configured or not, because Channels() looks
  // them all up; only a pair with a sender and a recipient becomes an endpoint.
  for (const auto& s : slots) {
    const std::string key = std::string(s.channel) + ":" + AudienceName(s.audience);
    ChannelState st;
    st.channel = s.channel;
    st.audience = AudienceName(s.audience);
    st.configured = *s.sender && !s.recipient.empty();
    channelStates_[key] = st;
    if (st.configured) endpoints_.push_back(Endpoint{s.channel, s.audience, s.recipient, *s.sender});
  }
  util::MutexLock lock(mu_);  // no other thread sees the Notifier yet; the analysis wants it held
  // Loading comes last because it checks the saved messages against endpoints_.
  load();
}

Notifier::~Notifier() { Stop(); }

std::string Notifier::statePath() const { return (fs::path(cfg_.Paths.DataDir) / kStateFile).string(); }
std::string Notifier::markerPath() const { return (fs::path(cfg_.Paths.DataDir) / kRunningMarker).string(); }

// The pointer stays valid without the lock, because endpoints_ is filled in the constructor and
// not changed afterwards. run relies on this while it sends.
const Notifier::Endpoint* Notifier::endpoint(const std::string& key) const {
  for (const auto& e : endpoints_)
    if (e.channel + ":" + AudienceName(e.audience) == key) return &e;
  return nullptr;
}

bool Notifier::wants(Event e, Audience a) const {
  const auto& list = a == Audience::Customer ? cfg_.Notifications.CustomerEvents : cfg_.Notifications.OperatorEvents;
  return std::find(list.begin(), list.end(), EventName(e)) != list.end();
}

void Notifier::Start() {
  std::error_code ec;
  fs::create_directories(cfg_.Paths.DataDir, ec);
  // The marker is looked for before it is written: one found here was left by a run that did not
  // reach the end of Stop. Written first, it would always be found.
  const bool unclean = fs::exists(markerPath(), ec);
  if (auto st = util::WriteFileAtomic(markerPath(), fmt::format("{}\n", ::getpid()), 0600); !st)
    logger_.Printf("[WARN] Writing the running marker {}: {}", markerPath(), st.error().text());
  if (unclean) {
    logger_.Line("[WARN] The previous run of the controller did not stop cleanly");
    // The event waits in its batch until the worker starts. Report takes mu_ itself, so this call
    // has to stay ahead of the lock below.
    Report(Event::ControllerRestarted, EventInfo::Reason("the previous run did not stop cleanly (running marker left)"));
  }
  util::MutexLock lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Notifier::Stop() {
  {
    util::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // mu_ is free again at this point, as it must be: the worker needs it to leave its loop, and
  // joining with it held would block forever.
  if (worker_.joinable()) {
    worker_.request_stop();
    cv_.notify_all();
    worker_.join();
  }
  bool started = false;
  {
    util::MutexLock lock(mu_);
    const auto at = now();
    // With the worker gone, batches still inside their gathering window become queued messages,
    // and the save below keeps them for the next run.
    flushLocked(Audience::Customer, at);
    flushLocked(Audience::Operator, at);
    for (auto& m : queue_) m.inFlight = false;
    started = started_;
  }
  persist();
  std::error_code ec;
  // The marker goes last, after the state is saved, so a crash before this point still counts as
  // an unclean stop. A Notifier that was not started leaves the marker alone.
  if (started) fs::remove(markerPath(), ec);
}

// ---- sources ----

bool Notifier::repeatAllowedLocked(const std::string& key, util::TimePoint at) const {
  auto it = lastTold_.find(key);
  // A last time that lies in the future also allows the repeat: after the clock was set back, the
  // limit would otherwise last longer by the whole jump.
  return it == lastTold_.end() || at - it->second >= opts_.repeatLimit || at < it->second;
}

// Writes the history entry and adds an item to the batch of each audience that wants the event.
// Returns false, with nothing recorded, when neither does; callers mark an event as told only on
// true.
bool Notifier::tellLocked(Event e, const EventInfo& info, bool resolved, util::TimePoint at) {
  const bool customer = wants(e, Audience::Customer);
  const bool operatorToo = wants(e, Audience::Operator);
  if (!customer && !operatorToo) return false;

  HistoryEntry h;
  h.id = nextID_++;
  h.time = at;
  h.event = EventName(e);
  h.stack = info.stack;
  h.resolved = resolved;
  h.severity = Severity(e, resolved);
  h.text = CustomerText(e, info, resolved, at);
  h.operatorText = OperatorText(e, info, resolved, cfg_.Customer.ID);
  bool anyEndpoint = false;
  for (Audience a : {Audience::Customer, Audience::Operator}) {
    if (!(a == Audience::Customer ? customer : operatorToo)) continue;
    h.audiences.push_back(AudienceName(a));
    bool has = false;
    for (const auto& ep : endpoints_) has = has || ep.audience == a;
    // An audience without a configured channel is still listed in the entry but gets no batch,
    // since a flush would have no endpoint for it. If no audience has one, the entry's delivery is
    // "none".
    if (!has) continue;
    anyEndpoint = true;
    Pending& p = pending_[static_cast<int>(a)];
    // Only the first item sets the start of the window, so a steady stream of events cannot keep
    // putting off the flush.
    if (p.items.empty()) p.since = at;
    p.items.push_back(Item{h.id, h.event, h.stack, h.severity, h.text, CustomerTitle(e, info, resolved),
                           h.operatorText, at});
  }
  h.delivery = anyEndpoint ? "pending" : "none";
  logger_.Printf("[INFO] Notification: {}{}{} ({})", h.event, h.stack.empty() ? "" : " ", util::LogSafe(h.stack),
                 fmt::join(h.audiences, ", "));
  history_.push_front(std::move(h));
  while (history_.size() > kHistoryKept) history_.pop_back();
  dirty_ = true;
  wake_ = true;
  return true;
}

void Notifier::reportLocked(Event e, const EventInfo& info, util::TimePoint at) {
  // The limit is counted per event and stack, so one application's report does not silence
  // another's. An event without a stack has a key such as "backup_failed/".
  const std::string key = std::string(EventName(e)) + "/" + info.stack;
  if (!repeatAllowedLocked(key, at)) return;
  if (tellLocked(e, info, false, at)) lastTold_[key] = at;
}

void Notifier::Report(Event e, EventInfo info) {
  {
    util::MutexLock lock(mu_);
    reportLocked(e, info, now());
  }
  cv_.notify_all();
}

// Follows one lasting condition from beginning to end. It may be called with every reading: once
// the beginning is told, further active calls add nothing, and an inactive call without an entry
// returns at once. The end is told only if the beginning was, so nobody hears of a recovery from a
// fault they were not told of.
void Notifier::conditionLocked(Event begin, Event end, const std::string& subject, bool active,
                               const EventInfo& info, util::TimePoint at) {
  const std::string key = std::string(EventName(begin)) + "/" + subject;
  auto it = conditions_.find(key);
  if (active) {
    if (it == conditions_.end()) {
      // The info of the first active call is kept, so a beginning told later still gives the
      // original start and figures, not the latest ones.
      it = conditions_.emplace(key, Condition{true, false, info}).first;
      dirty_ = true;
    }
    Condition& c = it->second;
    // A beginning held back by the hourly limit is told once the hour has passed,
    // if the condition still lasts.
    if (!c.told && repeatAllowedLocked(key, at) && tellLocked(begin, c.info, false, at)) {
      c.told = true;
      lastTold_[key] = at;
    }
    return;
  }
  if (it == conditions_.end()) return;
  // Conditions whose begin and end are the same event, such as the disk ones, end in its resolved
  // form. For applications the end is an event of its own, AppRecovered, told unresolved. The
  // repeat limit is not applied to an end.
  if (it->second.told) tellLocked(end, info, end == begin, at);
  conditions_.erase(it);
  dirty_ = true;
}

void Notifier::SetCondition(Event e, const std::string& subject, bool active, EventInfo info) {
  {
    util::MutexLock lock(mu_);
    conditionLocked(e, e, subject, active, info, now());
  }
  cv_.notify_all();
}

void Notifier::ObserveApps(const std::vector<AppState>& apps) {
  {
    util::MutexLock lock(mu_);
    const auto at = now();
    std::set<std::string> seen;
    for (const auto& a : apps) {
      seen.insert(a.stack);
      EventInfo info{a.stack, a.displayName, "", a.state, {}};
      // The stop is remembered, and saved, until the stack is seen running again, so it stays
      // excused when later readings no longer carry the flag.
      if (a.stoppedByAction && !stoppedByAction_.count(a.stack)) {
        stoppedByAction_.insert(a.stack);
        dirty_ = true;
      }
      if (!a.down) {
        if (stoppedByAction_.erase(a.stack)) dirty_ = true;
        downStreak_.erase(a.stack);
        downSince_.erase(a.stack);
        info.reason = "running again (state " + a.state + ")";
        conditionLocked(Event::AppDown, Event::AppRecovered, a.stack, false, info, at);
        continue;
      }
      if (a.byAction || stoppedByAction_.count(a.stack)) {
        // Stopped or being changed by the controller or the user: not a failure,
        // and the count starts again after the action.
        downStreak_.erase(a.stack);
        downSince_.erase(a.stack);
        continue;
      }
      // It takes two down readings in a row: the first, say at 14:05, only notes the time, and the
      // second opens the condition with 14:05 as its start. A running reading in between clears
      // the count, so a single bad one is not told.
      int& streak = downStreak_[a.stack];
      if (++streak == 1) downSince_[a.stack] = at;
      if (streak < 2) continue;
      info.since = downSince_[a.stack];
      info.reason = fmt::format("state {} on {} status refreshes in a row since {}", a.state, streak,
                                util::FormatRFC3339Nano(info.since));
      conditionLocked(Event::AppDown, Event::AppRecovered, a.stack, true, info, at);
    }
    // A stack that left the registry (deleted, no longer deployed) ends quietly.
    const std::string prefix = std::string(EventName(Event::AppDown)) + "/";
    for (auto it = conditions_.begin(); it != conditions_.end();) {
      // The key is "app_down/" plus the stack's name, so cutting off the prefix gives the name to
      // look up; conditions of other events do not match and are kept.
      if (it->first.starts_with(prefix) && !seen.count(it->first.substr(prefix.size()))) {
        it = conditions_.erase(it);
        dirty_ = true;
      } else {
        ++it;
      }
    }
    for (auto it = downStreak_.begin(); it != downStreak_.end();)
      it = seen.count(it->first) ? std::next(it) : downStreak_.erase(it);
    for (auto it = stoppedByAction_.begin(); it != stoppedByAction_.end();)
      it = seen.count(*it) ? std::next(it) : stoppedByAction_.erase(it);
  }
  cv_.notify_all();
}

void Notifier::ObserveHost(const HostReading& r) {
  const auto& t = cfg_.Monitoring.Thresholds;
  {
    util::MutexLock lock(mu_);
    const auto at = now();
    // Warning and critical are judged separately: with limits of 80 and 90, a disk at 92 holds
    // both conditions open, and a fall to 85 resolves only the critical one. The unrounded reading
    // is compared, so 89.6 is shown as "90%" yet stays below a limit of 90.
    auto judge = [&](Event e, const std::string& subject, double v, int64_t limit, const std::string& what,
                     const std::string& detail) {
      mu_.AssertHeld();  // called only below, under the lock
      const bool active = v >= static_cast<double>(limit);
      EventInfo info{subject, "", fmt::format("{} {} (limit {})", what, detail, limit), detail, {}};
      conditionLocked(e, e, subject, active, info, at);
    };
    // A reading that could not be taken (0) changes nothing.
    if (r.diskPercent > 0) {
      judge(Event::DiskWarning, "ssd", r.diskPercent, t.DiskWarnPercent, "SSD disk usage", percent(r.diskPercent));
      judge(Event::DiskCritical, "ssd", r.diskPercent, t.DiskCritPercent, "SSD disk usage", percent(r.diskPercent));
    }
    if (r.hddConfigured && r.hddPercent > 0) {
      judge(Event::DiskWarning, "hdd", r.hddPercent, t.DiskWarnPercent, "HDD disk usage", percent(r.hddPercent));
      judge(Event::DiskCritical, "hdd", r.hddPercent, t.DiskCritPercent, "HDD disk usage", percent(r.hddPercent));
    }
    if (r.memPercent > 0)
      judge(Event::MemoryWarning, "memory", r.memPercent, t.MemoryWarnPercent, "memory usage", percent(r.memPercent));
    if (r.temperatureCelsius > 0)
      judge(Event::TemperatureWarning, "temperature", r.temperatureCelsius, t.TemperatureWarnCelsius,
            "temperature", fmt::format("{:.0f}°C", r.temperatureCelsius));
  }
  cv_.notify_all();
}

void Notifier::LoginFailed(const std::string& address) {
  {
    util::MutexLock lock(mu_);
    const auto at = now();
    loginFailures_.emplace_back(at, address);
    while (!loginFailures_.empty() && at - loginFailures_.front().first > opts_.loginFailureWindow)
      loginFailures_.pop_front();
    if (static_cast<int>(loginFailures_.size()) < opts_.loginFailureCount) return;
    std::set<std::string> from;
    for (const auto& [_, a] : loginFailures_) from.insert(util::LogSafe(a));
    EventInfo info;
    info.reason = fmt::format("{} failed logins within {} from {}", loginFailures_.size(),
                              util::FormatDuration(opts_.loginFailureWindow), fmt::join(from, ", "));
    // The count restarts even if the repeat limit then holds the report back: with a count of 5,
    // the next report needs 5 new failures.
    loginFailures_.clear();
    reportLocked(Event::LoginFailures, info, at);
  }
  cv_.notify_all();
}

void Notifier::RestoreFinished(const std::string& stack, const std::string& displayName, bool ok,
                               const std::string& reason) {
  Report(ok ? Event::RestoreDone : Event::RestoreFailed, {stack, displayName, reason, "", {}});
}

void Notifier::UpdateDone(const std::string& stack, const std::string& displayName) {
  Report(Event::UpdateDone, {stack, displayName, "images pulled and containers recreated", "", {}});
}

void Notifier::UpdateRolledBack(const std::string& stack, const std::string& displayName,
                                const std::string& reason, bool leftStopped) {
  // CustomerText compares detail with the word "stopped" to choose its sentence, so the two have
  // to match.
  Report(Event::UpdateRolledBack, {stack, displayName, reason, leftStopped ? "stopped" : "", {}});
}

// ---- gathering and the queue ----

void Notifier::flushLocked(Audience a, util::TimePoint at) {
  // Turns one audience's batch into a single text and queues a copy for each of its endpoints. An
  // empty batch returns early, so Stop can call it unchecked.
  Pending& p = pending_[static_cast<int>(a)];
  if (p.items.empty()) return;
  std::vector<Item> items = std::move(p.items);
  p = Pending{};
  dirty_ = true;

  // The leading event names the subject. The comparison is strict, so the earliest wins among
  // equals: with warning, critical, critical the second leads, and the customer's subject ends in
  // "(és még 2 értesítés)".
  const Item* top = &items.front();
  for (const auto& it : items)
    if (rank(it.severity) > rank(top->severity)) top = &it;
  std::vector<std::string> texts;
  std::vector<uint64_t> ids;
  Json events = Json::array();
  for (const auto& it : items) {
    texts.push_back(a == Audience::Customer ? it.text : it.operatorText);
    ids.push_back(it.id);
    events.push_back({{"event", it.event},
                      {"stack", it.stack},
                      {"text", it.operatorText},
                      {"time", util::FormatRFC3339Nano(it.time)},
                      {"severity", it.severity}});
  }
  Outgoing out;
  if (a == Audience::Customer) {
    out.text = fmt::format("{}", fmt::join(texts, "\n\n"));
    out.subject = items.size() == 1 ? items[0].title
                                    : fmt::format("{} (és még {} értesítés)", top->title, items.size() - 1);
  } else {
    out.text = fmt::format("{}", fmt::join(texts, "\n"));
    out.subject = items.size() == 1 ? items[0].operatorText
                                    : fmt::format("[{}] {} events: {}", cfg_.Customer.ID, items.size(),
                                                  top->operatorText);
    // The top-level fields describe the leading event, while text and events cover the whole
    // batch.
    Json body = {{"event", top->event},
                 {"customer_id", cfg_.Customer.ID},
                 {"stack", top->stack},
                 {"text", out.text},
                 {"time", util::FormatRFC3339Nano(top->time)},
                 {"severity", top->severity},
                 {"events", events}};
    // By default dump throws on bytes that are not valid UTF-8. A reason or name holding such
    // bytes gets replacement characters instead, and the notification still goes out.
    out.json = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  for (const auto& ep : endpoints_) {
    if (ep.audience != a) continue;
    Message m;
    m.id = nextID_++;
    m.endpoint = ep.channel + ":" + AudienceName(a);
    m.out = out;
    m.out.recipient = ep.recipient;
    if (ep.channel != "webhook") m.out.json.clear();
    m.events = ids;
    m.created = at;
    m.due = at;
    // Records which endpoints still owe each event. Two events going out by mail and Telegram make
    // two messages, each listing both ids, and an entry counts as sent only when both messages are
    // through.
    for (uint64_t id : ids) outstanding_[id].insert(m.endpoint);
    enqueueLocked(std::move(m));
  }
}

void Notifier::enqueueLocked(Message m) {
  // Room is made by dropping the oldest message that is not being sent; one in flight has to stay,
  // because the worker looks it up again after Send. If there is nothing to drop, the queue goes
  // over its limit and the new message is still taken.
  while (queue_.size() >= opts_.maxQueue) {
    auto victim = std::find_if(queue_.begin(), queue_.end(), [](const Message& q) { return !q.inFlight; });
    if (victim == queue_.end()) break;
    logger_.Printf("[WARN] Notification queue full: dropped the oldest message ({})", label(victim->endpoint));
    for (uint64_t id : victim->events) {
      failed_.insert(id);
      outstanding_[id].erase(victim->endpoint);
    }
    std::vector<uint64_t> ids = victim->events;
    queue_.erase(victim);
    updateDeliveryLocked(ids);
  }
  queue_.push_back(std::move(m));
  dirty_ = true;
  wake_ = true;
}

// One failed endpoint makes the entry "failed" at once. failed_ keeps the id until the other
// endpoints are through, so a later success there cannot turn it into "sent". For events that have
// left the history only this bookkeeping is cleared.
void Notifier::updateDeliveryLocked(const std::vector<uint64_t>& events) {
  for (uint64_t id : events) {
    auto out = outstanding_.find(id);
    const bool done = out == outstanding_.end() || out->second.empty();
    for (auto& h : history_) {
      if (h.id != id) continue;
      if (failed_.count(id)) h.delivery = "failed";
      else if (done) h.delivery = "sent";
    }
    if (done) {
      if (out != outstanding_.end()) outstanding_.erase(out);
      failed_.erase(id);
    }
  }
}

// Each pass flushes the batches that are ready, then either saves, sends one message or sleeps,
// and starts over with a fresh clock reading. Messages therefore go out one at a time.
void Notifier::run(std::stop_token stop) {
  util::MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    const auto at = now();
    for (Audience a : {Audience::Customer, Audience::Operator}) {
      const Pending& p = pending_[static_cast<int>(a)];
      if (!p.items.empty() && (at - p.since >= opts_.gatherWindow || at < p.since)) flushLocked(a, at);
    }
    if (dirty_) {
      // Cleared before the save, so a change made while mu_ is released sets it again and leads to
      // another save. Saving also comes before sending: after a crash during Send the message is
      // still on disk and is sent again, not lost.
      dirty_ = false;
      lock.unlock();
      persist();
      lock.lock();
      continue;
    }
    auto next = std::find_if(queue_.begin(), queue_.end(),
                             [&](const Message& m) { return !m.inFlight && m.due <= at; });
    if (next != queue_.end()) {
      next->inFlight = true;
      // Send can last as long as the channel's timeout, so it runs without mu_. The worker
      // therefore works on copies and finds the message again by its id, as the queue may have
      // changed meanwhile.
      const uint64_t id = next->id;
      const std::string key = next->endpoint;
      const Outgoing out = next->out;
      const Endpoint* ep = endpoint(key);
      lock.unlock();
      util::Status st = ep ? ep->sender->Send(out, stop)
                           : util::Status(util::Fail(util::Error("channel no longer configured")));
      lock.lock();
      const auto done = now();
      auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Message& m) { return m.id == id; });
      if (it == queue_.end()) continue;  // dropped meanwhile
      it->inFlight = false;
      if (stop.stop_requested() && !st) break;  // cut short by the stop: stays queued
      ChannelState& cs = channelStates_[key];
      cs.lastAttempt = done;
      cs.lastOK = st.has_value();
      cs.lastError = st ? "" : st.error().text();
      std::vector<uint64_t> ids = it->events;
      if (st) {
        for (uint64_t ev : ids) outstanding_[ev].erase(key);
        queue_.erase(it);
        updateDeliveryLocked(ids);
        logger_.Printf("[INFO] Notification sent ({})", label(key));
      } else {
        ++it->attempts;
        // With three retry delays, failures 1 to 3 wait for delays 0 to 2 and the fourth drops the
        // message. The count has already been raised, hence the index attempts - 1 below.
        if (static_cast<size_t>(it->attempts) > opts_.retryDelays.size()) {
          logger_.Printf("[WARN] Notification dropped after {} attempts ({}): {}", it->attempts, label(key),
                         st.error().text());
          for (uint64_t ev : ids) {
            failed_.insert(ev);
            outstanding_[ev].erase(key);
          }
          queue_.erase(it);
          updateDeliveryLocked(ids);
        } else {
          const auto delay = opts_.retryDelays[it->attempts - 1];
          // The delay runs from the end of the attempt, so a slow timeout does not use it up.
          it->due = done + std::chrono::duration_cast<util::Clock::duration>(delay);
          logger_.Printf("[WARN] Notification failed ({}), attempt {}; next in {}: {}", label(key), it->attempts,
                         util::FormatDuration(delay), st.error().text());
        }
      }
      dirty_ = true;
      continue;
    }
    // Sleep until the next window closes or the next message is due.
    util::Clock::duration wait = kMaxWait;
    // A batch begun 2 seconds ago with a 5 second window limits the sleep to 3 seconds. A time
    // already past gives a negative wait, which is raised to zero below.
    for (const auto& p : pending_)
      if (!p.items.empty()) wait = std::min(wait, p.since + opts_.gatherWindow - at);
    for (const auto& m : queue_)
      if (!m.inFlight) wait = std::min(wait, m.due - at);
    if (wait < util::Clock::duration::zero()) wait = util::Clock::duration::zero();
    // New work sets wake_ under mu_, so what arrives during a save or a send is not missed: the
    // predicate is already true and the wait returns at once. A change that only sets dirty_ does
    // not end the sleep; it is saved on the next pass, at most about kMaxWait later.
    cv_.wait_for(lock, stop, wait, [this] {
      mu_.AssertHeld();
      return wake_;
    });
    wake_ = false;
  }
}

std::vector<HistoryEntry> Notifier::Recent(size_t n) const {
  util::MutexLock lock(mu_);
  std::vector<HistoryEntry> out;
  for (const auto& h : history_) {
    if (out.size() >= n) break;
    out.push_back(h);
  }
  return out;
}

std::vector<ChannelState> Notifier::Channels() const {
  util::MutexLock lock(mu_);
  std::vector<ChannelState> out;
  // at() throws for a key that the constructor did not create, so a new pair of channel and
  // audience has to be added in both places.
  for (const char* key : {"email:customer", "telegram:customer", "email:operator", "telegram:operator",
                          "webhook:operator"}) {
    ChannelState s = channelStates_.at(key);
    s.queued = static_cast<size_t>(
        std::count_if(queue_.begin(), queue_.end(), [&](const Message& m) { return m.endpoint == key; }));
    out.push_back(std::move(s));
  }
  return out;
}

size_t Notifier::QueueSize() const {
  util::MutexLock lock(mu_);
  size_t pending = 0;
  // A batch counts as one whatever its number of events or endpoints, so the total can grow when a
  // flush turns it into several messages.
  for (const auto& p : pending_) pending += p.items.empty() ? 0 : 1;
  return queue_.size() + pending;
}

// Makes the worker start another pass, and so read its clock again, without a new event.
void Notifier::Poke() {
  {
    util::MutexLock lock(mu_);
    wake_ = true;
  }
  cv_.notify_all();
}

// Sends on the caller's thread, one endpoint after another, so the call can last as long as the
// channel timeouts added up. Nothing is queued, retried or put in the history; only the channel's
// last result changes. The worker may be using the same sender at that moment, since mu_ is not
// held.
std::vector<TestResult> Notifier::SendTest() {
  std::vector<TestResult> results;
  for (const auto& ep : endpoints_) {
    Outgoing out;
    out.recipient = ep.recipient;
    const auto at = now();
    if (ep.audience == Audience::Customer) {
      out.subject = "Próbaüzenet a vezérlőpultról";
      out.text = "Ez egy próbaüzenet a vezérlőpultról. Ha megkaptad, az értesítések működnek; nincs teendőd.";
    } else {
      out.subject = fmt::format("[{}] test notification", cfg_.Customer.ID);
      out.text = fmt::format("[{}] test notification from the controller", cfg_.Customer.ID);
      out.json = Json{{"event", "test"},
                      {"customer_id", cfg_.Customer.ID},
                      {"stack", ""},
                      {"text", out.text},
                      {"time", util::FormatRFC3339Nano(at)},
                      {"severity", "info"},
                      {"events", Json::array()}}
                     .dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    auto st = ep.sender->Send(out);
    const std::string key = ep.channel + ":" + AudienceName(ep.audience);
    TestResult r{ep.channel, AudienceName(ep.audience), st.has_value(), st ? "" : st.error().text()};
    logger_.Printf("[INFO] Test notification ({}): {}", label(key), r.ok ? "ok" : r.error);
    {
      util::MutexLock lock(mu_);
      ChannelState& cs = channelStates_[key];
      cs.lastAttempt = now();
      cs.lastOK = r.ok;
      cs.lastError = r.error;
    }
    results.push_back(std::move(r));
  }
  return results;
}

// ---- the state file ----

void Notifier::persist() {
  // Held for the snapshot and the write together, so an older snapshot cannot overwrite a newer
  // one. mu_ is taken second and only while the snapshot is built, so callers must not hold it
  // here.
  std::lock_guard plock(persistMu_);
  Json j;
  {
    util::MutexLock lock(mu_);
    j["version"] = 1;
    j["next_id"] = nextID_;
    Json q = Json::array();
    for (const auto& m : queue_)
      q.push_back({{"id", m.id},
                   {"endpoint", m.endpoint},
                   {"recipient", m.out.recipient},
                   {"subject", m.out.subject},
                   {"text", m.out.text},
                   {"json", m.out.json},
                   {"events", m.events},
                   {"created", toNs(m.created)},
                   {"due", toNs(m.due)},
                   {"attempts", m.attempts}});
    j["queue"] = std::move(q);
    Json h = Json::array();
    for (const auto& e : history_)
      h.push_back({{"id", e.id},
                   {"time", toNs(e.time)},
                   {"event", e.event},
                   {"stack", e.stack},
                   {"resolved", e.resolved},
                   {"severity", e.severity},
                   {"text", e.text},
                   {"operator_text", e.operatorText},
                   {"audiences", e.audiences},
                   {"delivery", e.delivery}});
    j["history"] = std::move(h);
    Json out = Json::object();
    // JSON object keys are strings, so the ids are written as text and load turns them back with
    // stoull.
    for (const auto& [id, eps] : outstanding_) out[std::to_string(id)] = eps;
    j["outstanding"] = std::move(out);
    j["failed"] = failed_;
    Json c = Json::object();
    for (const auto& [k, v] : conditions_)
      c[k] = {{"told", v.told},
              {"stack", v.info.stack},
              {"display_name", v.info.displayName},
              {"reason", v.info.reason},
              {"detail", v.info.detail},
              {"since", toNs(v.info.since)}};
    j["conditions"] = std::move(c);
    j["stopped_by_action"] = stoppedByAction_;
    Json told = Json::object();
    const auto at = now();
    // An entry older than the limit would allow a repeat anyway, so leaving it out changes nothing
    // and keeps the file from growing.
    for (const auto& [k, t] : lastTold_)
      if (at - t < opts_.repeatLimit) told[k] = toNs(t);
    j["last_told"] = std::move(told);
    Json pend = Json::array();
    // The batches are written in the order of the Audience values, customer first, and load reads
    // them back by the same position.
    for (const auto& p : pending_) {
      Json items = Json::array();
      for (const auto& it : p.items)
        items.push_back({{"id", it.id},
                         {"event", it.event},
                         {"stack", it.stack},
                         {"severity", it.severity},
                         {"text", it.text},
                         {"title", it.title},
                         {"operator_text", it.operatorText},
                         {"time", toNs(it.time)}});
      pend.push_back({{"since", toNs(p.since)}, {"items", std::move(items)}});
    }
    j["pending"] = std::move(pend);
  }
  std::error_code ec;
  fs::create_directories(cfg_.Paths.DataDir, ec);
  // The file holds recipients and message texts, so it is readable by its owner only. A failed
  // save is logged and not tried again until the next change or Stop.
  if (auto st = util::WriteFileAtomic(statePath(), j.dump(-1, ' ', false, Json::error_handler_t::replace), 0600);
      !st)
    logger_.Printf("[WARN] Saving the notification state to {}: {}", statePath(), st.error().text());
}

void Notifier::load() {
  auto data = util::ReadFile(statePath());
  if (!data) return;  // none yet
  // at() throws on a missing key, and that sends the whole file to the catch block below. A key
  // added later therefore needs a default here, or files saved before it are set aside.
  try {
    Json j = Json::parse(*data);
    nextID_ = j.at("next_id").get<uint64_t>();
    for (const auto& m : j.at("queue")) {
      Message msg;
      msg.id = m.at("id").get<uint64_t>();
      msg.endpoint = m.at("endpoint").get<std::string>();
      msg.out.recipient = m.at("recipient").get<std::string>();
      msg.out.subject = m.at("subject").get<std::string>();
      msg.out.text = m.at("text").get<std::string>();
      msg.out.json = m.at("json").get<std::string>();
      msg.events = m.at("events").get<std::vector<uint64_t>>();
      msg.created = fromNs(m.at("created").get<int64_t>());
      msg.due = fromNs(m.at("due").get<int64_t>());
      msg.attempts = m.at("attempts").get<int>();
      // A channel that is no longer configured gets none of the old messages.
      if (endpoint(msg.endpoint)) queue_.push_back(std::move(msg));
    }
    for (const auto& e : j.at("history")) {
      HistoryEntry h;
      h.id = e.at("id").get<uint64_t>();
      h.time = fromNs(e.at("time").get<int64_t>());
      h.event = e.at("event").get<std::string>();
      h.stack = e.at("stack").get<std::string>();
      h.resolved = e.at("resolved").get<bool>();
      h.severity = e.at("severity").get<std::string>();
      h.text = e.at("text").get<std::string>();
      h.operatorText = e.at("operator_text").get<std::string>();
      h.audiences = e.at("audiences").get<std::vector<std::string>>();
      h.delivery = e.at("delivery").get<std::string>();
      history_.push_back(std::move(h));
    }
    for (const auto& [k, v] : j.at("outstanding").items())
      outstanding_[std::stoull(k)] = v.get<std::set<std::string>>();
    failed_ = j.at("failed").get<std::set<uint64_t>>();
    for (const auto& [k, v] : j.at("conditions").items()) {
      Condition c;
      c.active = true;
      c.told = v.at("told").get<bool>();
      c.info.stack = v.at("stack").get<std::string>();
      c.info.displayName = v.at("display_name").get<std::string>();
      c.info.reason = v.at("reason").get<std::string>();
      c.info.detail = v.at("detail").get<std::string>();
      c.info.since = fromNs(v.at("since").get<int64_t>());
      conditions_[k] = std::move(c);
    }
    for (const auto& [k, v] : j.at("last_told").items()) lastTold_[k] = fromNs(v.get<int64_t>());
    stoppedByAction_ = j.at("stopped_by_action").get<std::set<std::string>>();
    const auto& pend = j.at("pending");
    for (size_t a = 0; a < 2 && a < pend.size(); ++a) {
      pending_[a].since = fromNs(pend[a].at("since").get<int64_t>());
      for (const auto& it : pend[a].at("items"))
        pending_[a].items.push_back(Item{it.at("id").get<uint64_t>(), it.at("event").get<std::string>(),
                                         it.at("stack").get<std::string>(), it.at("severity").get<std::string>(),
                                         it.at("text").get<std::string>(), it.at("title").get<std::string>(),
                                         it.at("operator_text").get<std::string>(),
                                         fromNs(it.at("time").get<int64_t>())});
    }
    // Messages for channels left out of the configuration no longer hold their events.
    for (auto& [id, eps] : outstanding_)
      for (auto it = eps.begin(); it != eps.end();) it = endpoint(*it) ? std::next(it) : eps.erase(it);
    // The ids are collected first because updateDeliveryLocked erases from outstanding_, which
    // would invalidate the iterator of a loop over it.
    std::vector<uint64_t> ids;
    for (const auto& [id, _] : outstanding_) ids.push_back(id);
    updateDeliveryLocked(ids);
    if (!queue_.empty())
      logger_.Printf("[INFO] {} unsent notification(s) kept from the previous run", queue_.size());
  } catch (const std::exception& e) {
    // Renaming keeps the unreadable file for inspection; left in place, it would be overwritten by
    // the next save.
    const std::string aside = statePath() + ".broken";
    std::error_code ec;
    fs::rename(statePath(), aside, ec);
    logger_.Printf("[WARN] Notification state {} does not read ({}); set aside as {}", statePath(), e.what(),
                   aside);
    // The exception can come halfway through, so whatever may already have been filled is reset. A
    // field newly restored above needs its reset here too.
    nextID_ = 1;
    queue_.clear();
    history_.clear();
    outstanding_.clear();
    failed_.clear();
    conditions_.clear();
    lastTold_.clear();
    stoppedByAction_.clear();
    for (auto& p : pending_) p = Pending{};
  }
}

}  // namespace norvak::notify
