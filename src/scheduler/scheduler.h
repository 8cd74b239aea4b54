#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "util/context.h"
#include "util/error.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/zone.h"

namespace norvak::scheduler {

// The time source of the scheduler: wall-clock time for daily times and LastRun,
// a monotonic time for tickers and elapsed times, and an interruptible sleep.
// Tests replace it with a clock that moves only when told to.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual util::TimePoint Now() = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() = 0;
  // Sleeps for d (at once when d <= 0) or until stop is requested. Returns false
  // when stop was requested, true when the time has passed.
  virtual bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};

// The system clocks; sleeps wait on a condition variable with the stop token.
std::shared_ptr<Clock> RealClock();

// What a job does: gets the scheduler's context, returns success or an error.
using JobFunc = std::function<util::Status(util::Context)>;

// One registered job. Jobs() hands out copies of these records.
struct Job {
  std::string Name;
  JobFunc Fn;
  std::chrono::nanoseconds Interval{0};  // periodic jobs; zero for daily ones
  std::string Schedule;                  // daily jobs: "HH:MM"; empty for periodic ones
  util::TimePoint LastRun{};             // end of the last run; zero before the first
  std::optional<util::Error> LastErr;    // result of the last run; "panic: ..." after a crash
  bool Running = false;                  // true while a run is in progress
};

struct DailyTime {
  int hour = 0;
  int minute = 0;
};

// Reads "HH:MM" the way a scanf of "%d:%d" would: blanks before each number are
// skipped, a sign is allowed, anything after the minute is ignored ("02:30pm" is
// 02:30, "7:5" is 07:05). Fails with `expected HH:MM format, got "..."` when a
// number or the colon is missing, and `invalid time "...": hour must be 0-23,
// minute 0-59` when out of range.
[[nodiscard]] util::Result<DailyTime> parseDailyTime(std::string_view text);

// The next occurrence of a daily time in util::ControllerZone(): today's when still strictly
// ahead of now, otherwise today's plus exactly 24 elapsed hours (so around a
// daylight-saving change it lands an hour off the wall-clock time). Never fails:
// an invalid text gives now + 24 h.
util::TimePoint nextDailyRun(std::string_view text, util::TimePoint now);
util::TimePoint nextDailyRun(std::string_view text);  // now = system clock

// Runs the registered jobs, one worker thread per job: periodic jobs every
// interval (first run one interval after Start), daily jobs at their time in
// util::ControllerZone(). A job never runs twice at once; failures and crashes are logged and the
// worker goes on. The job list and every job's LastRun, LastErr and Running are
// guarded by one mutex, never held while a job function runs.
class Scheduler {
 public:
  explicit Scheduler(util::Logger& logger, std::shared_ptr<Clock> clock = RealClock());
  // Cancels the workers; unless the last Stop gave up on them, also waits for them
  // like Stop (bounded), without logging. Workers abandoned after the time limit keep their
  // own copy of the logger (sharing its sink), so they may outlive the one given.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers a periodic job. An interval of zero or less registers a job that
  // never runs. Call before Start: jobs registered later are never started.
  void Every(const std::string& name, std::chrono::nanoseconds interval, JobFunc fn);
  // Registers a daily job at "HH:MM"; an invalid time is logged as an error and
  // nothing is registered. Call before Start.
  void Daily(const std::string& name, const std::string& schedule, JobFunc fn);

  // Starts one worker per registered job and returns at once. The workers end when
  // ctx is cancelled or Stop is called. A second call does nothing.
  void Start(const util::Context& ctx);
  // Cancels the workers' context and waits for them at most the stop timeout
  // (30 s); workers still running then are abandoned with a warning.
  void Stop();

  // Copies of the registered jobs in registration order.
  std::vector<Job> Jobs() const;

  // How long Stop waits; 30 s unless a test shortens it.
  void SetStopTimeout(std::chrono::nanoseconds d) { stop_timeout_ = d; }

  struct Shared;  // state shared with the worker threads

 private:
  std::shared_ptr<Shared> shared_;
  std::chrono::nanoseconds stop_timeout_ = std::chrono::seconds(30);
  bool gaveUp_ = false;  // the last Stop hit its time limit
};

}  // namespace norvak::scheduler
