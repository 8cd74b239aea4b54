#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "util/log.h"

namespace norvak::monitor {

// Timing of the ping client. The defaults are the production values; tests shorten
// them (and may replace the pause) to keep retries fast.
struct PingerOptions {
  // Whole-request limit of every attempt: connect, send, wait and answer together.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(10)};
  // The fixed pause before the second and the third attempt.
  std::chrono::milliseconds retryPause{std::chrono::seconds(2)};
  // How the pause is taken; empty: std::this_thread::sleep_for.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Every trailing "/" of a configured base address removed
// ("https://hc.example/" -> "https://hc.example").
std::string TrimBaseURL(std::string_view base);

// Reports the outcome of an activity to a ping-based monitoring service: a POST to
// baseURL + "/ping/" + uuid (+ "/fail" for a failure) with a plain-text body. Keeps
// no mutable state: safe to use from several threads at once (the health job and a
// backup run).
class Pinger {
 public:
  static constexpr int kAttempts = 3;

  // baseURL is used as given (start-up passes it through TrimBaseURL); enabled is
  // the configuration's monitoring.enabled.
  Pinger(std::string baseURL, util::Logger& logger, bool enabled, PingerOptions opts = {});
  virtual ~Pinger() = default;
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // Sends body (no body when empty) to baseURL + "/ping/" + uuid + suffix, in up to
  // kAttempts attempts with retryPause between them; a 2xx answer is success. Sends
  // nothing and logs nothing when disabled, when uuid is empty or when it begins
  // with "CHANGEME". Never fails its caller: after the last failed attempt it logs
  // "[WARN] Health ping failed after 3 attempts (<uuid>): <last error>" and
  // returns. Blocks until done (at most kAttempts request limits plus the pauses).
  // Virtual so that tests of its callers can record the pings instead.
  virtual void send(std::string_view uuid, std::string_view suffix, std::string_view body) const;

  // The success signal: send with an empty suffix.
  void Ping(std::string_view uuid, std::string_view body) const { send(uuid, "", body); }
  // The failure signal: send with the suffix "/fail".
  void Fail(std::string_view uuid, std::string_view body) const { send(uuid, "/fail", body); }

  const std::string& baseURL() const { return baseURL_; }
  bool enabled() const { return enabled_; }

 private:
  const std::string baseURL_;
  util::Logger& logger_;
  const bool enabled_;
  const PingerOptions opts_;
};

}  // namespace norvak::monitor
