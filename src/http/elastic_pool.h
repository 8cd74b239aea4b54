#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace norvak::http {

// Runs tasks on worker threads that are created on demand: a task goes to an idle
// worker or, when none is idle, to a new thread, up to maxThreads; beyond the cap it
// waits in a queue. Workers idle for longer than idleKeep exit. Blocking tasks
// therefore never hold up other tasks until the cap is reached.
// The state behind the pool (queue, counters) is guarded by its own mutex and is
// shared with the workers, so a worker may outlive the pool object.
class ElasticPool {
 public:
  explicit ElasticPool(size_t maxThreads,
                       std::chrono::milliseconds idleKeep = std::chrono::seconds(30));
  // Stops taking tasks. Idle workers exit; busy ones finish their current task and
  // whatever is queued, then exit. Does not wait for them: a stuck task cannot
  // hold up the caller.
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Queues the task. Returns false (and drops it) once the pool is closed.
  bool Submit(std::function<void()> task);

  // Tasks currently running.
  size_t Busy() const;
  // Worker threads alive (busy or idle).
  size_t Threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace norvak::http
