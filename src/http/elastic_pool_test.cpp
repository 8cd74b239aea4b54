#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "http/elastic_pool.h"

namespace norvak::http {
namespace {

using namespace std::chrono_literals;

TEST(ElasticPool, BlockedTasksDoNotDelayANewOne) {
  ElasticPool pool(256);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(pool.Submit([&, gate] {
      ++started;
      gate.wait();
    }), ElasticPool::Submitted::Ok);
  std::promise<void> quick;
  auto done = quick.get_future();
  ASSERT_EQ(pool.Submit([&] { quick.set_value(); }), ElasticPool::Submitted::Ok);
  // The quick task runs while all 40 are still blocked.
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  release.set_value();
  for (int i = 0; i < 1000 && pool.Busy() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(started.load(), 40);
  EXPECT_EQ(pool.Busy(), 0u);
}

// At the cap a task is refused at once instead of waiting behind blocked ones (the
// server answers 503), and a worker that came free takes the next one.
TEST(ElasticPool, FullPoolRefusesAndReusesWorkers) {
  ElasticPool pool(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(pool.Submit([&, gate] {
      gate.wait();
      ++ran;
    }), ElasticPool::Submitted::Ok);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pool.Submit([&] { ++ran; }), ElasticPool::Submitted::Full);
  EXPECT_EQ(pool.Threads(), 2u);
  release.set_value();
  // A task's last statement runs before its worker counts as idle again: wait for
  // the workers themselves, not just for what the tasks did.
  auto waitIdle = [&] {
    for (int i = 0; i < 2000 && pool.Busy() > 0; ++i) std::this_thread::sleep_for(5ms);
  };
  for (int i = 0; i < 2000 && ran.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  waitIdle();
  EXPECT_EQ(ran.load(), 2);
  // Idle workers take new tasks, many in a row, without new threads.
  for (int i = 0; i < 100; ++i) {
    std::promise<void> done;
    auto f = done.get_future();
    ASSERT_EQ(pool.Submit([&] { done.set_value(); }), ElasticPool::Submitted::Ok) << i;
    f.wait();
    waitIdle();
  }
  EXPECT_LE(pool.Threads(), 2u);
}

// Tasks submitted from many threads at once: each is run exactly once or refused,
// never lost in the queue (which would leave its request unanswered).
TEST(ElasticPool, EveryAcceptedTaskRuns) {
  ElasticPool pool(8);
  std::atomic<int> accepted{0}, ran{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 8; ++t)
    submitters.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (pool.Submit([&] { ++ran; }) == ElasticPool::Submitted::Ok) ++accepted;
    });
  for (auto& t : submitters) t.join();
  for (int i = 0; i < 2000 && ran.load() < accepted.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), accepted.load());
  EXPECT_GT(accepted.load(), 0);
}

TEST(ElasticPool, DestructorDoesNotWaitForAStuckTaskAndIdleWorkersExit) {
  auto stuck = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = stuck->get_future().share();
  std::promise<void> finished;
  auto finishedF = finished.get_future();
  {
    ElasticPool pool(4, 50ms);
    pool.Submit([gate, &finished] {
      gate.wait();
      finished.set_value();
    });
    for (int i = 0; i < 1000 && pool.Busy() == 0; ++i) std::this_thread::sleep_for(1ms);
  }  // returns although the task is still blocked
  stuck->set_value();
  EXPECT_EQ(finishedF.wait_for(10s), std::future_status::ready);

  ElasticPool pool(4, 20ms);
  std::promise<void> one;
  auto oneF = one.get_future();
  pool.Submit([&] { one.set_value(); });
  oneF.wait();
  for (int i = 0; i < 1000 && pool.Threads() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.Threads(), 0u);
}

}  // namespace
}  // namespace norvak::http
