#include "api/coalescer.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace norvak::api {
namespace {

using namespace std::chrono_literals;

// A computation that numbers its runs and can be held inside its first run.
struct Gate {
  std::atomic<int> runs{0};
  std::atomic<bool> inFirst{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool throwFirst = false;

  int operator()() {
    // The atomic increment gives each run its own number, so only run 1 blocks.
    int n = ++runs;
    if (n == 1) {
      inFirst = true;
      released.wait();
      if (throwFirst) throw std::runtime_error("first run failed");
    }
    return n;
  }
};

void waitFor(const std::atomic<bool>& flag) {
  // Gives up after 2000 sleeps of 1 ms, so a flag that is never set becomes a failure here.
  for (int i = 0; i < 2000 && !flag; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(flag.load());
}

// Waits (up to a minute) until n callers wait for the running computation.
void waitForWaiting(Coalescer<int>& c, int n) {
  for (int i = 0; i < 60000 && c.Waiting() < n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(c.Waiting(), n);
}

TEST(ApiCoalescer, SequentialCallsEachCompute) {
  Coalescer<int> c;
  int n = 0;
  EXPECT_EQ(*c.Get([&] { return ++n; }), 1);
  EXPECT_EQ(*c.Get([&] { return ++n; }), 2);
}

TEST(ApiCoalescer, LateCallersShareTheNextRunNotTheRunningOne) {
  Coalescer<int> c;
  Gate gate;
  std::function<int()> compute = [&] { return gate(); };
  auto first = std::async(std::launch::async, [&] { return *c.Get(compute); });
  waitFor(gate.inFirst);
  // These arrive while run 1 is under way: it must not answer them.
  std::vector<std::future<int>> late;
  for (int i = 0; i < 8; ++i)
    late.push_back(std::async(std::launch::async, [&] { return *c.Get(compute); }));
  waitForWaiting(c, 8);
  gate.release.set_value();
  EXPECT_EQ(first.get(), 1);
  for (auto& f : late) EXPECT_EQ(f.get(), 2);
  EXPECT_EQ(gate.runs.load(), 2);  // one run served all eight
}

TEST(ApiCoalescer, AFailedRunReachesItsCallerAndTheOthersRunAgain) {
  Coalescer<int> c;
  Gate gate;
  gate.throwFirst = true;
  std::function<int()> compute = [&] { return gate(); };
  auto first = std::async(std::launch::async, [&] { return *c.Get(compute); });
  waitFor(gate.inFirst);
  auto late = std::async(std::launch::async, [&] { return *c.Get(compute); });
  waitForWaiting(c, 1);
  gate.release.set_value();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_EQ(late.get(), 2);
}

}  // namespace
}  // namespace norvak::api
