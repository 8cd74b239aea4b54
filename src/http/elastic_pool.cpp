#include "http/elastic_pool.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "util/mutex.h"

namespace norvak::http {

struct ElasticPool::State {
  util::Mutex mu;
  std::condition_variable_any cv;
  std::deque<std::function<void()>> queue ABSL_GUARDED_BY(mu);
  size_t maxThreads = 1;                  // set before the first worker
  std::chrono::milliseconds idleKeep{0};  // set before the first worker
  size_t threads ABSL_GUARDED_BY(mu) = 0;
  size_t idle ABSL_GUARDED_BY(mu) = 0;
  size_t busy ABSL_GUARDED_BY(mu) = 0;
  bool closed ABSL_GUARDED_BY(mu) = false;
};

namespace {

void workerLoop(std::shared_ptr<ElasticPool::State> st) {
  util::MutexLock lock(st->mu);
  for (;;) {
    while (st->queue.empty()) {
      if (st->closed) {
        --st->threads;
        return;
      }
      ++st->idle;
      bool woke = st->cv.wait_for(lock, st->idleKeep,
                                  [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(st->mu) { return !st->queue.empty() || st->closed; });
      --st->idle;
      if (!woke) {
        --st->threads;
        // The pool shrinks after a burst: what the burst's answers took from the
        // heap goes back to the system instead of staying with the process. Once,
        // by the last idle worker to go (trimming holds the heap's locks, which
        // other threads then wait for).
        const bool last = st->idle == 0;
        lock.unlock();
        if (last) ::malloc_trim(0);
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

// The first number in a file ("max" and unreadable files give 0).
uint64_t readNumber(const std::string& path) {
  std::ifstream in(path);
  uint64_t v = 0;
  if (!(in >> v)) return 0;
  return v;
}

uint64_t cgroupPidsMax() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("0::")) continue;
    return readNumber("/sys/fs/cgroup" + line.substr(3) + "/pids.max");
  }
  return 0;
}

uint64_t memAvailableMiB() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return kb / 1024;
  }
  return 0;
}

}  // namespace

size_t MachineHandlerLimit() {
  uint64_t cap = 1024;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) cap = std::min<uint64_t>(cap, rl.rlim_cur / 2);
  if (auto v = readNumber("/proc/sys/kernel/threads-max")) cap = std::min<uint64_t>(cap, v / 4);
  if (auto v = cgroupPidsMax()) cap = std::min<uint64_t>(cap, v / 2);
  if (auto v = memAvailableMiB()) cap = std::min<uint64_t>(cap, v);
  return static_cast<size_t>(std::max<uint64_t>(cap, 32));
}

ElasticPool::ElasticPool(size_t maxThreads, std::chrono::milliseconds idleKeep)
    : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
  state_->idleKeep = idleKeep;
}

ElasticPool::~ElasticPool() {
  util::MutexLock lock(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
}

ElasticPool::Submitted ElasticPool::Submit(std::function<void()> task) {
  util::MutexLock lock(state_->mu);
  if (state_->closed) return Submitted::Closed;
  // Idle workers that are already woken but have not taken their task yet still
  // count as idle, so compare against the queue length, not just "any idle".
  if (state_->idle > state_->queue.size()) {
    state_->queue.push_back(std::move(task));
    state_->cv.notify_one();
    return Submitted::Ok;
  }
  if (state_->threads >= state_->maxThreads) return Submitted::Full;
  ++state_->threads;
  try {
    std::thread(workerLoop, state_).detach();
  } catch (...) {
    --state_->threads;  // out of threads: the machine is full
    return Submitted::Full;
  }
  // The new worker takes it (or an idle one that came free meanwhile).
  state_->queue.push_back(std::move(task));
  return Submitted::Ok;
}

size_t ElasticPool::Busy() const {
  util::MutexLock lock(state_->mu);
  return state_->busy;
}

size_t ElasticPool::Threads() const {
  util::MutexLock lock(state_->mu);
  return state_->threads;
}

size_t ElasticPool::MaxThreads() const { return state_->maxThreads; }

}  // namespace norvak::http
