#include "system/cpu.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace norvak::system {
namespace {

TEST(ReadCPUStat, CountersOfTheFirstLine) {
  testing::TempDir root;
  struct Case {
    std::string stat;
    uint64_t idle, total;
  };
  for (const Case& c : std::vector<Case>{
           // guest and guest_nice are not counted; idle includes iowait
           {"cpu  10 20 30 40 50 60 70 80 90 100\ncpu0 1 2 3 4 5 6 7 8\n", 90, 360},
           {"cpu 1 1 1 1 1 1 1 1", 2, 8},
           // numbers are read from their digits alone
           {"cpu 1x0 0 0 4-0 0 0 0 0\r\n", 40, 50},
       }) {
    root.Write("proc/stat", c.stat);
    auto t = readCPUStat(root.str());
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->idle, c.idle) << c.stat;
    EXPECT_EQ(t->total, c.total) << c.stat;
  }
}

TEST(ReadCPUStat, Errors) {
  testing::TempDir root;
  EXPECT_FALSE(readCPUStat(root.str()));  // no file
  struct Case {
    std::string stat, error;
  };
  for (const Case& c : std::vector<Case>{
           {"", "empty /proc/stat"},
           {"intr 1 2 3\n", "unexpected /proc/stat first line: intr 1 2 3"},
           {"cpu0 1 2 3 4 5 6 7 8\n", "unexpected /proc/stat first line: cpu0 1 2 3 4 5 6 7 8"},
           {"cpu 1 2 3 4 5 6 7\n", "/proc/stat has too few fields: 8"},
           {std::string("cpu ") + std::string(70000, '1'), "empty /proc/stat"},
       }) {
    root.Write("proc/stat", c.stat);
    auto t = readCPUStat(root.str());
    ASSERT_FALSE(t) << c.stat;
    EXPECT_EQ(t.error().text(), c.error);
  }
}

// Lets the test step the sampling loop: each wait of the loop blocks until the test
// releases it.
class Gate {
 public:
  bool Wait(std::chrono::nanoseconds, std::stop_token stop) {
    std::unique_lock l(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(l, stop, [&] { return released_ >= arrived_; });
    if (stop.stop_requested()) {
      stopped_ = true;
      cv_.notify_all();
    }
    return !stop.stop_requested();
  }
  // Waits until a wait of the loop has ended by the loop's stop.
  void AwaitStop() {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(10), [&] { return stopped_; }));
  }
  // Waits until the loop has entered its n-th wait.
  void AwaitWait(int n) {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(10), [&] { return arrived_ >= n; }));
  }
  void Release() {
    std::lock_guard l(mu_);
    ++released_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int arrived_ = 0;
  int released_ = 0;
  bool stopped_ = false;
};

TEST(CPUCollector, WindowsKeepTheLastValueWhenReadingsFail) {
  testing::TempDir root;
  Gate gate;
  CPUCollector c(std::chrono::seconds(5), root.str(),
                 [&](std::chrono::nanoseconds d, std::stop_token st) { return gate.Wait(d, st); });
  std::stop_source parent;
  root.Write("proc/stat", "cpu 100 0 100 800 0 0 0 0\n");
  c.Start({parent.get_token(), std::nullopt});

  gate.AwaitWait(1);  // first reading taken
  EXPECT_EQ(c.CPUPercent(), 0);
  root.Write("proc/stat", "cpu 150 0 150 890 10 0 0 0\n");  // +200 total, +100 idle
  gate.Release();
  gate.AwaitWait(2);  // value stored, next window's first reading taken
  EXPECT_DOUBLE_EQ(c.CPUPercent(), 50);

  // the same total: no new value
  root.Write("proc/stat", "cpu 140 0 150 900 10 0 0 0\n");
  gate.Release();
  gate.AwaitWait(3);
  EXPECT_DOUBLE_EQ(c.CPUPercent(), 50);

  // a second reading with seven numbers: the window is dropped, a new one starts
  // at once, and its first reading fails too, so the loop pauses
  root.Write("proc/stat", "cpu 1 2 3 4 5 6 7\n");
  gate.Release();
  gate.AwaitWait(4);
  EXPECT_DOUBLE_EQ(c.CPUPercent(), 50);

  root.Write("proc/stat", "cpu 0 0 0 1000 0 0 0 0\n");
  gate.Release();
  gate.AwaitWait(5);
  root.Write("proc/stat", "cpu 75 0 0 1025 0 0 0 0\n");  // +100 total, +25 idle
  gate.Release();
  gate.AwaitWait(6);
  EXPECT_DOUBLE_EQ(c.CPUPercent(), 75);

  // idle going backwards (iowait may) does not push the value out of 0..100
  root.Write("proc/stat", "cpu 300 0 0 900 0 0 0 0\n");  // +100 total, -125 idle
  gate.Release();
  gate.AwaitWait(7);
  EXPECT_DOUBLE_EQ(c.CPUPercent(), 100);

  parent.request_stop();  // the parent context ends the loop at its wait
  gate.AwaitStop();
}

TEST(CPUCollector, StopEndsTheLoop) {
  testing::TempDir root;
  root.Write("proc/stat", "cpu 1 0 0 1 0 0 0 0\n");
  CPUCollector c(std::chrono::milliseconds(1), root.str());
  c.Stop();  // before Start: nothing
  c.Start({});
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  c.Stop();
  EXPECT_EQ(c.CPUPercent(), 0);  // total never changed

  // Stop itself (not the destructor) ends the loop at its wait.
  Gate gate;
  CPUCollector gated(std::chrono::seconds(5), root.str(),
                     [&](std::chrono::nanoseconds d, std::stop_token st) {
                       return gate.Wait(d, st);
                     });
  gated.Start({});
  gate.AwaitWait(1);
  gated.Stop();
  gate.AwaitStop();
}  // the destructors join the ended loops

}  // namespace
}  // namespace norvak::system
