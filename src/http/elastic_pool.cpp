#include "http/elastic_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace norvak::http {

struct ElasticPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // guarded by mu, as are the counters
  size_t maxThreads = 1;
  std::chrono::milliseconds idleKeep{0};
  size_t threads = 0;
  size_t idle = 0;
  size_t busy = 0;
  bool closed = false;
};

namespace {

void workerLoop(std::shared_ptr<ElasticPool::State> st) {
  std::unique_lock lock(st->mu);
  for (;;) {
    while (st->queue.empty()) {
      if (st->closed) {
        --st->threads;
        return;
      }
      ++st->idle;
      bool woke = st->cv.wait_for(lock, st->idleKeep,
                                  [&] { return !st->queue.empty() || st->closed; });
      --st->idle;
      if (!woke) {
        --st->threads;
        return;
      }
    }
    auto task = std::move(st->queue.front());
    st->queue.pop_front();
    ++st->busy;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; a stray exception must not end the worker.
    }
    task = nullptr;  // release captured state outside the lock
    lock.lock();
    --st->busy;
  }
}

}  // namespace

ElasticPool::ElasticPool(size_t maxThreads, std::chrono::milliseconds idleKeep)
    : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
  state_->idleKeep = idleKeep;
}

ElasticPool::~ElasticPool() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
}

bool ElasticPool::Submit(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  if (state_->closed) return false;
  state_->queue.push_back(std::move(task));
  // Idle workers that are already woken but have not taken their task yet still
  // count as idle, so compare against the queue length, not just "any idle".
  if (state_->idle >= state_->queue.size()) {
    state_->cv.notify_one();
    return true;
  }
  if (state_->threads < state_->maxThreads) {
    ++state_->threads;
    lock.unlock();
    try {
      std::thread(workerLoop, state_).detach();
    } catch (...) {
      // Out of threads: the task stays queued for a running worker.
      std::lock_guard relock(state_->mu);
      --state_->threads;
    }
  }
  return true;
}

size_t ElasticPool::Busy() const {
  std::lock_guard lock(state_->mu);
  return state_->busy;
}

size_t ElasticPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

}  // namespace norvak::http
