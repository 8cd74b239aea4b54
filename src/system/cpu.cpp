/*
 * Turns two snapshots of the kernel's cumulative tick counters into a busy percentage. The worker
 * thread runs loop, which calls readCPUStat before and after a wait and stores the result under
 * mu_, where CPUPercent reads it from other threads. File reads and waits happen outside the lock,
 * so a reader is held up only for one assignment.
 */
#include "system/cpu.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <string_view>
#include <vector>

#include "system/parse.h"
#include "util/fs.h"

namespace norvak::system {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// The predicate is constantly false, so a spurious wakeup cannot shorten the sample; only the
// timeout or a stop request ends the wait.
bool defaultWait(std::chrono::nanoseconds d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

util::Result<CPUTimes> readCPUStat(const std::string& root) {
  auto text = util::ReadFile((std::filesystem::path(root) / "proc" / "stat").string());
  if (!text) return util::Fail(text.error());
  std::string_view line;
  if (!firstLine(*text, kMaxLine, line)) return util::Fail(util::Error("empty /proc/stat"));
  // The blank after the label rejects per-core lines such as "cpu0 ...".
  if (!line.starts_with("cpu ")) {
    return util::Fail(util::Errorf("unexpected /proc/stat first line: {}", line));
  }
  const std::vector<std::string_view> fields = splitFields(line);
  // The label and eight counters make nine fields. Later guest columns are ignored because the
  // kernel already counts them in user and nice.
  if (fields.size() < 9) {
    return util::Fail(util::Errorf("/proc/stat has too few fields: {}", fields.size()));
  }
  uint64_t counters[8];
  for (size_t i = 0; i < 8; ++i) counters[i] = digitsOnly(fields[i + 1]);
  CPUTimes t;
  t.idle = counters[3] + counters[4];
  for (uint64_t c : counters) t.total += c;
  return t;
}

// A zero or negative rate becomes five seconds, since the loop would otherwise spin without
// pausing.
CPUCollector::CPUCollector(std::chrono::nanoseconds sampleRate, std::string root, WaitFn wait)
    : sampleRate_(sampleRate > std::chrono::nanoseconds::zero() ? sampleRate
                                                                 : std::chrono::seconds(5)),
      root_(std::move(root)),
      wait_(wait ? std::move(wait) : WaitFn(defaultWait)) {}

CPUCollector::~CPUCollector() {
  worker_.Stop();
}

void CPUCollector::Start(const util::Context& ctx) {
  worker_.Start(ctx, [this](std::stop_token stop) { loop(stop); });
}

void CPUCollector::Stop() {
  worker_.RequestStop();
}

double CPUCollector::CPUPercent() const {
  util::ReaderLock lock(mu_);
  return percent_;
}

// Each window starts with a fresh first reading; when that fails the loop pauses
// one sample rate, when the second fails it starts over at once.
void CPUCollector::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto first = readCPUStat(root_);
    if (!first) {
      if (!wait_(sampleRate_, stop)) return;
      continue;
    }
    if (!wait_(sampleRate_, stop)) return;
    auto second = readCPUStat(root_);
    if (!second) continue;
    // A total that did not grow gives no value. The kernel's iowait count may go
    // backwards, so the busy share is kept within 0 to 100.
    if (second->total <= first->total) continue;
    const double totalDelta = static_cast<double>(second->total - first->total);
    // Converted before subtracting, because idle may shrink and an unsigned difference would wrap.
    // With total up 200 and idle up 100, the share is (200 - 100) / 200 * 100 = 50.
    const double idleDelta =
        static_cast<double>(second->idle) - static_cast<double>(first->idle);
    const double percent = std::clamp((totalDelta - idleDelta) / totalDelta * 100, 0.0, 100.0);
    util::WriterLock lock(mu_);
    percent_ = percent;
  }
}

}  // namespace norvak::system
