#pragma once

#include <functional>
#include <stop_token>
#include <string>

namespace norvak::app {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread it creates
// afterwards, so that they stay pending until WaitForShutdownSignal takes them.
// Call at the very start, before any thread exists.
void BlockShutdownSignals();

// Waits for SIGINT or SIGTERM and returns it; 0 when stop is requested first.
// A SIGHUP meanwhile runs onHangup (when given) and the wait goes on.
// Signals that arrive while nobody waits stay pending (at most one of each kind),
// so a second signal during shutdown neither ends the process nor gets lost.
int WaitForShutdownSignal(std::stop_token stop, const std::function<void()>& onHangup = {});

// The signal's name as the usual runtime prints it: "interrupt", "terminated".
std::string SignalName(int sig);

}  // namespace norvak::app
