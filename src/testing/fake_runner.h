/*
 * Lets tests run code that launches commands without starting a process. A test installs a handler
 * with SetHandler, the code under test calls Run, and Calls then shows what was asked for. The
 * static helpers build the results a handler can return.
 */
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "util/mutex.h"
#include "util/runner.h"

namespace norvak::testing {

// A Runner that records every command and answers from a handler (default: success
// with empty output). Thread-safe.
class FakeRunner : public util::Runner {
 public:
  using Handler = std::function<util::ProcessResult(const util::Command&)>;

  util::ProcessResult Run(const util::Command& cmd) override {
    Handler h;
    {
      // The command is recorded before the handler runs, so a handler that looks at Calls finds
      // its own command there. The handler is copied and called after the lock is released, so it
      // may use this object without deadlock; concurrent runs can therefore be inside it together.
      util::MutexLock lock(mu_);
      calls_.push_back(cmd);
      h = handler_;
    }
    if (h) return h(cmd);
    return Ok("");
  }

  void SetHandler(Handler h) {
    util::MutexLock lock(mu_);
    handler_ = std::move(h);
  }
  // Returns a copy, so later runs do not disturb a caller still iterating.
  std::vector<util::Command> Calls() const {
    util::MutexLock lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    util::MutexLock lock(mu_);
    calls_.clear();
  }

  static util::ProcessResult Ok(std::string out, std::string err = "") {
    util::ProcessResult r;
    r.started = true;
    r.exitStatus = 0;
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
  }
  static util::ProcessResult Exit(int status, std::string out = "", std::string err = "") {
    util::ProcessResult r = Ok(std::move(out), std::move(err));
    r.exitStatus = status;
    return r;
  }
  static util::ProcessResult NotStarted(const std::string& program) {
    util::ProcessResult r;
    r.started = false;
    r.startError = "exec: \"" + program + "\": executable file not found in $PATH";
    return r;
  }

 private:
  mutable util::Mutex mu_;
  std::vector<util::Command> calls_ ABSL_GUARDED_BY(mu_);
  Handler handler_ ABSL_GUARDED_BY(mu_);
};

}  // namespace norvak::testing
