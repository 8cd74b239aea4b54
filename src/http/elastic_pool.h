#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace norvak::http {

// Runs tasks on worker threads that are created on demand: a task goes to an idle
// worker or, when none is idle, to a new thread, up to maxThreads; beyond that the
// pool is full and the task is refused (never queued behind blocked ones). Workers
// idle for longer than idleKeep exit, and the heap's free memory is handed back to
// the system as they go. Blocking tasks therefore never hold up other tasks.
// The state behind the pool (queue, counters) is guarded by its own mutex and is
// shared with the workers, so a worker may outlive the pool object.
class ElasticPool {
 public:
  explicit ElasticPool(size_t maxThreads,
                       std::chrono::milliseconds idleKeep = std::chrono::seconds(30));
  // Stops taking tasks. Idle workers exit; busy ones finish their current task and
  // whatever was handed to them, then exit. Does not wait for them: a stuck task
  // cannot hold up the caller.
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  enum class Submitted { Ok, Full, Closed };
  // Hands the task to a worker. Full: every one of maxThreads workers is busy (or
  // no thread could be created), Closed: the pool is being destroyed; the task is
  // dropped in both cases.
  Submitted Submit(std::function<void()> task);

  // Tasks currently running.
  size_t Busy() const;
  // Worker threads alive (busy or idle).
  size_t Threads() const;
  size_t MaxThreads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// How many handler threads this machine can hold: the smaller of 1024, half the
// process limit of the user, a quarter of the kernel's thread limit, half the
// control group's task limit and one per MiB of available memory; at least 32.
size_t MachineHandlerLimit();

}  // namespace norvak::http
