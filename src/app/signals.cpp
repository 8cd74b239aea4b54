/*
 * Turns SIGINT, SIGTERM and SIGHUP from interruptions into values that one thread picks up: the
 * mask set at start keeps them pending, and the wait loop takes them one at a time.
 */
#include "app/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

namespace norvak::app {

namespace {

sigset_t shutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t set = shutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForShutdownSignal(std::stop_token stop, const std::function<void()>& onHangup) {
  sigset_t set = shutdownSet();
  while (!stop.stop_requested()) {
    // sigtimedwait gives up after 200 ms with -1, which matches neither test below, so the loop
    // comes round and sees a stop request within about that time.
    timespec wait{0, 200 * 1000 * 1000};
    siginfo_t info;
    int sig = sigtimedwait(&set, &info, &wait);
    if (sig == SIGHUP) {
      if (onHangup) onHangup();
      continue;
    }
    if (sig > 0) return sig;
  }
  return 0;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    default: {
      const char* d = sigdescr_np(sig);
      if (!d) return "signal " + std::to_string(sig);
      std::string s = d;
      if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
      return s;
    }
  }
}

}  // namespace norvak::app
