#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "util/context.h"
#include "util/mutex.h"

namespace norvak::util {

// One background thread with a stop source of its own that is also stopped when a
// parent context is cancelled. Start, RequestStop and Join are guarded by mu_.
// The owner stops and joins it before the state its function uses goes away.
class LinkedWorker {
 public:
  LinkedWorker() = default;
  ~LinkedWorker() { Stop(); }
  LinkedWorker(const LinkedWorker&) = delete;
  LinkedWorker& operator=(const LinkedWorker&) = delete;

  // Runs fn(stop) on a new thread; a second call does nothing.
  void Start(const Context& parent, std::function<void(std::stop_token)> fn) {
    util::MutexLock lock(mu_);
    if (cancel_) return;
    cancel_.emplace();
    std::stop_token stop = cancel_->get_token();
    if (parent.stop.stop_possible()) {
      std::stop_source* src = &*cancel_;
      link_.emplace(parent.stop, std::function<void()>([src] { src->request_stop(); }));
    }
    thread_ = std::thread([fn = std::move(fn), stop] { fn(stop); });
  }
  // Asks the function to end; does nothing before Start.
  void RequestStop() {
    util::MutexLock lock(mu_);
    if (cancel_) cancel_->request_stop();
  }
  // Asks the function to end and waits for the thread.
  void Stop() {
    util::MutexLock lock(mu_);
    if (cancel_) cancel_->request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  util::Mutex mu_;
  std::optional<std::stop_source> cancel_ ABSL_GUARDED_BY(mu_);
  std::optional<std::stop_callback<std::function<void()>>> link_ ABSL_GUARDED_BY(mu_);
  std::thread thread_ ABSL_GUARDED_BY(mu_);
};

}  // namespace norvak::util
