#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "util/worker.h"
#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"

namespace norvak::system {

// The aggregate CPU counters of the first line of /proc/stat.
struct CPUTimes {
  uint64_t idle = 0;   // idle + iowait
  uint64_t total = 0;  // user + nice + system + idle + iowait + irq + softirq + steal
};

// Reads root/proc/stat's first line. Fails with "empty /proc/stat",
// "unexpected /proc/stat first line: <line>" or "/proc/stat has too few fields: N"
// (or the open error).
[[nodiscard]] util::Result<CPUTimes> readCPUStat(const std::string& root = "/");

// Keeps a CPU busy percentage up to date in the background: each window reads the
// counters, waits one sample rate, reads them again and stores the busy share of
// the elapsed ticks. Failed readings keep the last value. percent_ is guarded by
// the reader/writer lock mu_; the other members are touched only by Start, Stop
// and the destructor.
class CPUCollector {
 public:
  // How the loop waits: for d, or until stop is requested (then false). Tests pass
  // their own to step the loop.
  using WaitFn = std::function<bool(std::chrono::nanoseconds d, std::stop_token stop)>;

  explicit CPUCollector(std::chrono::nanoseconds sampleRate = std::chrono::seconds(5),
                        std::string root = "/", WaitFn wait = {});
  // Stops the loop and waits for it to end.
  ~CPUCollector();
  CPUCollector(const CPUCollector&) = delete;
  CPUCollector& operator=(const CPUCollector&) = delete;

  // Starts the sampling loop in the background and returns at once; the loop ends
  // when ctx is cancelled or Stop is called. A second call does nothing.
  void Start(const util::Context& ctx);
  // Ends the loop at its next wait. Does nothing before Start.
  void Stop();
  // The last computed percentage (0 to 100); 0 until the first window completes.
  double CPUPercent() const;

 private:
  void loop(std::stop_token stop);

  const std::chrono::nanoseconds sampleRate_;
  const std::string root_;
  WaitFn wait_;

  mutable util::SharedMutex mu_;
  double percent_ ABSL_GUARDED_BY(mu_) = 0;

  util::LinkedWorker worker_;  // the loop thread; declared last, stopped first
};

}  // namespace norvak::system
