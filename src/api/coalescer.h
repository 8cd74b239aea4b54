#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "util/mutex.h"

namespace norvak::api {

// Shares one computation among callers that arrive while it runs, without ever
// answering with a result that was started before the caller arrived: each caller
// gets the result of the first computation that began after its call (or a later
// one). Under load one computation serves a whole batch of waiting callers.
// mu_ guards every member.
template <typename T>
class Coalescer {
 public:
  // The result of compute, run by this caller or by another one that started it
  // after this call began. An exception of compute reaches the caller that ran it;
  // the callers waiting for that run start a new one.
  std::shared_ptr<const T> Get(const std::function<T()>& compute) {
    util::MutexLock lock(mu_);
    const uint64_t need = started_ + 1;
    while (finished_ < need) {
      if (running_) {
        ++waiting_;
        cv_.wait(lock);
        --waiting_;
        continue;
      }
      running_ = true;
      const uint64_t mine = ++started_;
      lock.unlock();
      std::shared_ptr<const T> result;
      try {
        result = std::make_shared<const T>(compute());
      } catch (...) {
        lock.lock();
        running_ = false;
        cv_.notify_all();
        throw;
      }
      lock.lock();
      last_ = std::move(result);
      finished_ = mine;
      running_ = false;
      cv_.notify_all();
    }
    return last_;
  }

  // How many callers wait for a computation that another one runs (for tests).
  int Waiting() {
    util::MutexLock lock(mu_);
    return waiting_;
  }

 private:
  util::Mutex mu_;
  std::condition_variable_any cv_;
  uint64_t started_ ABSL_GUARDED_BY(mu_) = 0;   // computations begun
  uint64_t finished_ ABSL_GUARDED_BY(mu_) = 0;  // the number of the computation whose result is last_
  bool running_ ABSL_GUARDED_BY(mu_) = false;
  int waiting_ ABSL_GUARDED_BY(mu_) = 0;
  std::shared_ptr<const T> last_ ABSL_GUARDED_BY(mu_);
};

}  // namespace norvak::api
