#pragma once

// The minute sampler: one host row and one row per running container each
// interval, into the MetricsStore.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/worker.h"
#include "metrics/store.h"
#include "util/context.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/runner.h"

namespace norvak::system {
class CPUCollector;
}

namespace norvak::metrics {

// Time limit of the container statistics listing.
inline constexpr std::chrono::seconds kStatsTimeout{30};

struct CollectorOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  // Root of the /proc and /sys trees the host readings come from.
  std::string root = "/";
  // Runs "docker stats"; null: the process's real runner.
  std::shared_ptr<util::Runner> runner;
  // The sample time; null: the system clock.
  std::function<util::TimePoint()> now;
};

// Samples the host and the containers every interval from Start until Stop or the
// end of the context, the first pass at once. Passes stay on the interval grid
// from the start; a pass that runs past a tick is followed by the next one at once,
// further missed ticks are dropped. The loop thread is the only one that samples;
// worker_ guards its own start and stop.
class MetricsCollector {
 public:
  // store must outlive the collector; cpu may be null (CPU figure 0); hddPath may
  // be empty (no HDD figures).
  MetricsCollector(MetricsStore& store, const system::CPUCollector* cpu, std::string hddPath,
                   util::Logger& logger, CollectorOptions opts = {});
  // Stop().
  ~MetricsCollector();
  MetricsCollector(const MetricsCollector&) = delete;
  MetricsCollector& operator=(const MetricsCollector&) = delete;

  // Starts the loop in the background and returns at once; a second call does
  // nothing.
  void Start(const util::Context& ctx);
  // Ends the loop and waits for it: a pass in progress completes its system row;
  // a container listing still running is cut off (that pass stores no container
  // rows). Does nothing before Start.
  void Stop();

  // One pass: the system sample, then the container samples, each stored; a
  // failed insert is logged as a warning and the pass goes on.
  void sample(const util::Context& ctx = {});
  // The host figures of now (never fails: unreadable figures are 0).
  SystemSample sampleSystem();
  // One row per line of the statistics listing, all with the same time; empty when
  // the listing fails (logged as "[WARN] docker stats failed: %v", unless ctx was
  // cancelled) or shows nothing.
  std::vector<ContainerSample> sampleContainers(const util::Context& ctx = {});

 private:
  void loop(std::stop_token stop);
  util::TimePoint now() const { return opts_.now ? opts_.now() : util::Clock::now(); }

  MetricsStore& store_;
  const system::CPUCollector* cpu_;
  const std::string hddPath_;
  util::Logger& logger_;
  CollectorOptions opts_;

  util::LinkedWorker worker_;  // the loop thread; declared last, stopped first
};

// Column parsers of the statistics listing; a value that does not parse is 0.

// "12.34%" is 12.34 (one trailing "%" dropped, blanks trimmed).
double parsePercent(std::string_view text);
// "12.34MiB / 1.944GiB": usage and limit in MB; anything but two parts is (0, 0).
std::pair<double, double> parseMemUsage(std::string_view text);
// "1.2kB / 648B": the two byte counts; anything but two parts is (0, 0).
std::pair<int64_t, int64_t> parseIOPair(std::string_view text);
// A size with one of the suffixes GiB, MiB, KiB, GB, MB, KB, kB, B (tried in that
// order, case-sensitive) in MB; without a suffix the number is taken as MB.
double parseSizeToMB(std::string_view text);
// The same in bytes, fraction dropped; without a suffix the number is bytes.
int64_t parseSizeToBytes(std::string_view text);

}  // namespace norvak::metrics
