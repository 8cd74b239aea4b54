#include "scheduler/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include <absl/time/civil_time.h>

namespace norvak::scheduler {

namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kQuietUpTo = std::chrono::seconds(30);
constexpr nanoseconds kDay = std::chrono::hours(24);

class SystemClock final : public Clock {
 public:
  util::TimePoint Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Monotonic() override {
    return std::chrono::steady_clock::now();
  }
  bool SleepFor(nanoseconds d, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    if (d <= nanoseconds::zero()) return true;
    // Keep the deadline far from overflowing for absurdly long intervals; the
    // callers loop until their own target time is reached.
    d = std::min<nanoseconds>(d, std::chrono::hours(24 * 365));
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// One "%d" of a scanf: blanks skipped, an optional sign, then decimal digits.
// Returns false when there is no number or it does not fit in 64 bits.
bool scanInt(std::string_view s, size_t& pos, int64_t& out) {
  while (pos < s.size() && isBlank(s[pos])) ++pos;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    negative = s[pos] == '-';
    ++pos;
  }
  size_t digits = 0;
  uint64_t value = 0;
  bool overflow = false;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    uint64_t d = static_cast<uint64_t>(s[pos] - '0');
    if (value > (UINT64_MAX - d) / 10) overflow = true;
    value = value * 10 + d;
    ++pos;
    ++digits;
  }
  if (digits == 0 || overflow) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (value > limit) return false;
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

// The instant of a civil time in tz. Inside a skipped hour this is the time read
// with the offset before the change (02:30 on the spring-forward day is 03:30
// summer time); inside a repeated hour it is the second occurrence (02:30 on the
// fall-back day is 02:30 winter time).
absl::Time civilInZone(absl::CivilSecond cs, absl::TimeZone tz) {
  const absl::Time asUTC = absl::FromCivil(cs, absl::UTCTimeZone());
  int offset = tz.At(asUTC).offset;
  absl::Time t = asUTC - absl::Seconds(offset);
  const int actual = tz.At(t).offset;
  if (actual != offset) t = asUTC - absl::Seconds(actual);
  return t;
}

// Go's Duration.Round(time.Millisecond): halves away from zero.
nanoseconds roundToMillisecond(nanoseconds d) {
  constexpr int64_t m = 1'000'000;
  int64_t ns = d.count();
  int64_t r = ns % m;
  if (ns < 0) {
    r = -r;
    return nanoseconds(r + r < m ? ns + r : ns - (m - r));
  }
  return nanoseconds(r + r < m ? ns - r : ns + (m - r));
}

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

util::Result<DailyTime> parseDailyTime(std::string_view text) {
  size_t pos = 0;
  int64_t hour = 0;
  int64_t minute = 0;
  bool ok = scanInt(text, pos, hour);
  if (ok) ok = pos < text.size() && text[pos] == ':';
  if (ok) {
    ++pos;
    ok = scanInt(text, pos, minute);
  }
  if (!ok) return util::Fail(util::Errorf("expected HH:MM format, got {}", util::Quote(text)));
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) {
    return util::Fail(util::Errorf("invalid time {}: hour must be 0-23, minute 0-59",
                                   util::Quote(text)));
  }
  return DailyTime{static_cast<int>(hour), static_cast<int>(minute)};
}

util::TimePoint nextDailyRun(std::string_view text, util::TimePoint now) {
  auto parsed = parseDailyTime(text);
  if (!parsed) return now + kDay;
  const absl::TimeZone tz = util::ControllerZone();
  const absl::Time t = absl::FromChrono(now);
  const absl::CivilDay day = absl::ToCivilDay(t, tz);
  const absl::Time at = civilInZone(
      absl::CivilSecond(day.year(), day.month(), day.day(), parsed->hour, parsed->minute, 0), tz);
  const util::TimePoint candidate =
      std::chrono::time_point_cast<util::TimePoint::duration>(absl::ToChronoTime(at));
  if (candidate > now) return candidate;
  return candidate + kDay;
}

util::TimePoint nextDailyRun(std::string_view text) {
  return nextDailyRun(text, std::chrono::system_clock::now());
}

// Everything the workers touch lives here, so that a worker abandoned by Stop
// keeps it alive after the Scheduler itself is gone; the logger is a copy (it
// shares the sink) for the same reason. mu guards jobs, started and every job's
// LastRun, LastErr and Running; wgMu guards workers.
struct Scheduler::Shared {
  Shared(const util::Logger& l, std::shared_ptr<Clock> c) : logger(l), clock(std::move(c)) {}

  util::Logger logger;
  std::shared_ptr<Clock> clock;

  util::Mutex mu;
  std::vector<std::shared_ptr<Job>> jobs ABSL_GUARDED_BY(mu);
  bool started ABSL_GUARDED_BY(mu) = false;

  std::stop_source cancel;
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
  util::Context ctx;  // set once by Start before any worker exists

  util::Mutex wgMu;
  std::condition_variable_any wgCv;
  int workers ABSL_GUARDED_BY(wgMu) = 0;

  void executeJob(Job& job, bool quiet);
  void runPeriodicJob(Job& job);
  void runDailyJob(Job& job);
};

void Scheduler::Shared::executeJob(Job& job, bool quiet) {
  {
    util::MutexLock lock(mu);
    if (job.Running) {
      lock.unlock();
      logger.Printf("[WARN] Job {} still running, skipping", job.Name);
      return;
    }
    job.Running = true;
  }
  try {
    if (!quiet) logger.Printf("[SCHED] Running job: {}", job.Name);
    const auto start = clock->Monotonic();
    util::Status result = job.Fn(ctx);
    const auto took = roundToMillisecond(clock->Monotonic() - start);
    {
      util::MutexLock lock(mu);
      job.LastRun = clock->Now();
      if (result) {
        job.LastErr.reset();
      } else {
        job.LastErr = result.error();
      }
    }
    if (!result) {
      logger.Printf("[WARN] Job {} failed: {} (took {})", job.Name, result.error().text(),
                    util::FormatDuration(took));
    } else if (!quiet) {
      logger.Printf("[SCHED] Job {} completed (took {})", job.Name, util::FormatDuration(took));
    }
  } catch (...) {
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    {
      util::MutexLock lock(mu);
      job.LastErr = util::Errorf("panic: {}", what);
    }
    logger.Printf("[ERROR] Job {} panicked: {}", job.Name, what);
  }
  util::MutexLock lock(mu);
  job.Running = false;
}

// Ticks fall at start + k * interval. At most one tick waits while a run is in
// progress: when a run overruns, the next one starts as soon as it ends and the
// ticks that fell meanwhile are dropped. A wake-up later than one interval is
// one tick as well.
void Scheduler::Shared::runPeriodicJob(Job& job) {
  const nanoseconds interval = job.Interval;
  const bool quiet = interval <= kQuietUpTo;
  auto next = clock->Monotonic() + interval;
  bool pending = false;
  while (!ctx.Done()) {
    if (!pending) {
      bool stopped = false;
      auto now = clock->Monotonic();
      for (; now < next; now = clock->Monotonic()) {
        if (!clock->SleepFor(next - now, ctx.stop) || ctx.Done()) {
          stopped = true;
          break;
        }
      }
      if (stopped) break;
      next += ((now - next) / interval + 1) * interval;
    }
    executeJob(job, quiet);
    const auto now = clock->Monotonic();
    pending = next <= now;
    if (pending) next += ((now - next) / interval + 1) * interval;
  }
}

// The wait is computed afresh after every run, from the wall clock.
void Scheduler::Shared::runDailyJob(Job& job) {
  while (!ctx.Done()) {
    const util::TimePoint now = clock->Now();
    const nanoseconds wait = std::max<nanoseconds>(nextDailyRun(job.Schedule, now) - now, {});
    if (!clock->SleepFor(wait, ctx.stop) || ctx.Done()) break;
    executeJob(job, false);
  }
}

Scheduler::Scheduler(util::Logger& logger, std::shared_ptr<Clock> clock)
    : shared_(std::make_shared<Shared>(logger, std::move(clock))) {}

Scheduler::~Scheduler() {
  shared_->cancel.request_stop();
  if (gaveUp_) return;  // Stop has waited already; abandoned workers keep shared_ alive
  util::MutexLock lock(shared_->wgMu);
  shared_->wgCv.wait_for(lock, stop_timeout_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(shared_->wgMu) { return shared_->workers == 0; });
}

void Scheduler::Every(const std::string& name, nanoseconds interval, JobFunc fn) {
  auto job = std::make_shared<Job>();
  job->Name = name;
  job->Fn = std::move(fn);
  job->Interval = interval;
  {
    util::MutexLock lock(shared_->mu);
    shared_->jobs.push_back(std::move(job));
  }
  shared_->logger.Printf("[SCHED] Registered periodic job: {} (every {})", name,
                         util::FormatDuration(interval));
}

void Scheduler::Daily(const std::string& name, const std::string& schedule, JobFunc fn) {
  util::MutexLock lock(shared_->mu);
  if (auto parsed = parseDailyTime(schedule); !parsed) {
    shared_->logger.Printf("[ERROR] Daily job {} has invalid schedule {}: {} — job not started",
                           name, util::Quote(schedule), parsed.error().text());
    return;
  }
  auto job = std::make_shared<Job>();
  job->Name = name;
  job->Fn = std::move(fn);
  job->Schedule = schedule;
  shared_->jobs.push_back(std::move(job));
  const absl::Time next = absl::FromChrono(nextDailyRun(schedule, shared_->clock->Now()));
  shared_->logger.Printf("[SCHED] Daily job {} scheduled for {}", name,
                         absl::FormatTime("%Y-%m-%d %H:%M %Z", next, util::ControllerZone()));
}

void Scheduler::Start(const util::Context& parent) {
  {
    util::MutexLock lock(shared_->mu);
    if (shared_->started) return;
    shared_->started = true;
    Shared* s = shared_.get();
    shared_->ctx.stop = shared_->cancel.get_token();
    shared_->ctx.deadline = parent.deadline;
    if (parent.stop.stop_possible()) {
      shared_->parentLink.emplace(parent.stop, std::function<void()>([s] {
                                    s->cancel.request_stop();
                                  }));
    }
    for (const auto& job : shared_->jobs) {
      void (Shared::*loop)(Job&) = nullptr;
      if (job->Interval > nanoseconds::zero()) {
        loop = &Shared::runPeriodicJob;
      } else if (!job->Schedule.empty()) {
        loop = &Shared::runDailyJob;
      } else {
        continue;
      }
      {
        util::MutexLock wg(shared_->wgMu);
        ++shared_->workers;
      }
      try {
        std::thread([sp = shared_, job, loop] {
          ((*sp).*loop)(*job);
          {
            util::MutexLock wg(sp->wgMu);
            --sp->workers;
          }
          sp->wgCv.notify_all();
        }).detach();
      } catch (const std::exception& e) {
        {
          util::MutexLock wg(shared_->wgMu);
          --shared_->workers;
        }
        shared_->logger.Printf("[ERROR] Job {} could not be started: {}", job->Name, e.what());
      }
    }
    // Logged before the lock is released: a worker takes it before its first
    // line, so no job line can come before this one.
    shared_->logger.Printf("[SCHED] Scheduler started with {} jobs", shared_->jobs.size());
  }
}

void Scheduler::Stop() {
  {
    util::MutexLock lock(shared_->mu);
    if (shared_->started) shared_->cancel.request_stop();
  }
  bool done;
  {
    util::MutexLock lock(shared_->wgMu);
    done = shared_->wgCv.wait_for(lock, stop_timeout_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(shared_->wgMu) { return shared_->workers == 0; });
  }
  // Only a Stop that gave up spares the destructor its wait: one that came before
  // Start has waited for nothing.
  gaveUp_ = !done;
  if (done) {
    shared_->logger.Line("[SCHED] All jobs stopped");
  } else {
    shared_->logger.Printf(
        "[WARN] Scheduler stop timed out after {} — some jobs may still be running",
        util::FormatDuration(stop_timeout_));
  }
}

std::vector<Job> Scheduler::Jobs() const {
  util::MutexLock lock(shared_->mu);
  std::vector<Job> out;
  out.reserve(shared_->jobs.size());
  for (const auto& job : shared_->jobs) out.push_back(*job);
  return out;
}

}  // namespace norvak::scheduler
