#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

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
    ASSERT_TRUE(pool.Submit([&, gate] {
      ++started;
      gate.wait();
    }));
  std::promise<void> quick;
  auto done = quick.get_future();
  ASSERT_TRUE(pool.Submit([&] { quick.set_value(); }));
  // The quick task runs while all 40 are still blocked.
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  release.set_value();
  for (int i = 0; i < 1000 && pool.Busy() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(started.load(), 40);
  EXPECT_EQ(pool.Busy(), 0u);
}

TEST(ElasticPool, CapQueuesTheRestAndReusesWorkers) {
  ElasticPool pool(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) pool.Submit([&, gate] {
      gate.wait();
      ++ran;
    });
  EXPECT_LE(pool.Threads(), 2u);
  release.set_value();
  for (int i = 0; i < 1000 && ran.load() < 10; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 10);
  EXPECT_LE(pool.Threads(), 2u);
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
