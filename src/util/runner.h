#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"

namespace norvak::util {

// One child-process run: an argument vector (never a shell), an environment, a
// working directory, and limits.
struct Command {
  std::string program;                 // a name looked up on PATH, or a path
  std::vector<std::string> args;       // arguments after the program name
  // "NAME=value" entries; when a name occurs more than once the child sees the last
  // occurrence only. Absent: the controller's own environment.
  std::optional<std::vector<std::string>> env;
  std::string dir;                     // working directory; empty: the controller's
  // Standard output is streamed into this file (created 0600, truncated) instead of
  // being captured. Standard error is captured either way.
  std::string stdoutFile;
  // With stdoutFile: the output passes through the controller on its way into the
  // file, and each piece is handed to this function once it is written (a check
  // that reads the bytes as they come, so nothing reads the file again). A write
  // to the file that fails ends the run (outputError says why).
  std::function<void(std::string_view)> stdoutTap;
  // Standard input is read from this file; empty: /dev/null.
  std::string stdinFile;
  // Killed (its whole process group) when the limit passes or the context is done.
  std::optional<std::chrono::milliseconds> timeout;
  Context ctx;
  // How a run is ended at its limit or cancel. 0: the group's SIGKILL at once.
  // Otherwise this signal goes to the group first (restic removes its lock on
  // SIGINT), and the SIGKILL follows only when the child has not exited within
  // stopGrace.
  int stopSignal = 0;
  std::chrono::milliseconds stopGrace{0};
};

struct ProcessResult {
  bool started = false;      // false: the program could not be started (startError says why)
  std::string startError;    // e.g. `exec: "docker-compose": executable file not found in $PATH`
  int exitStatus = -1;       // the exit status when it exited normally, else -1
  int signal = 0;            // the signal that ended it, else 0
  bool timedOut = false;     // killed because the time limit passed
  // With timedOut after a start: the limit that ended the run (the command's
  // timeout, or the limit the context's deadline was set from).
  std::optional<std::chrono::nanoseconds> limit;
  bool cancelled = false;    // killed because the context was cancelled
  std::string out;           // captured standard output (empty when streamed to a file)
  std::string err;           // captured standard error
  std::string outputError;   // writing the tapped output into stdoutFile failed (the run was killed)
  double seconds = 0;        // wall-clock run time

  bool ok() const { return started && signal == 0 && exitStatus == 0 && outputError.empty(); }
  // The exit code in compose-runner terms: the exit status, or -1 when the program
  // did not start or a signal ended it.
  int exitCode() const { return (started && signal == 0) ? exitStatus : -1; }
  // The cause as the Go runtime words it: "exit status 1", "signal: killed" (also
  // after a kill for the limit or a cancel: timedOut / cancelled tell those apart),
  // the start error ("context canceled" / "context deadline exceeded" when the
  // context was done before the start, or when the program still ended well
  // after the limit came). Empty on success.
  std::string errorText() const;
  // errorText(), except that a run killed at its limit says "timed out after 30s"
  // (the limit in FormatDuration's form).
  std::string failureText() const;
};

// Runs outside programs. Implementations must be safe to call from many threads.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual ProcessResult Run(const Command& cmd) = 0;
};

// The real runner: a vfork-style clone with a new process group, pipes read with
// poll, descriptors from 3 up closed in the child, signal mask and dispositions
// reset. A child dies with the controller (SIGKILL as its parent-death signal), so
// no dump, load or restic run goes on after the controller is gone.
class SystemRunner : public Runner {
 public:
  ProcessResult Run(const Command& cmd) override;
};

// The process-wide real runner.
std::shared_ptr<Runner> DefaultRunner();

// The full path of a program on PATH (or the name itself when it contains a
// slash and is executable); nullopt when not found.
std::optional<std::string> LookPath(const std::string& name);

// The controller's own environment as "NAME=value" entries, in its order.
std::vector<std::string> Environ();

}  // namespace norvak::util
