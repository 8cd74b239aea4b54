#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/types.h"
#include "util/netaddr.h"

namespace norvak::web {

// The checks in front of state-changing requests and the client address, as the
// login check applies them. Pure functions of the request and the settings.

// GET, HEAD and OPTIONS change nothing; every other method does.
bool IsSafeMethod(std::string_view method);

// Where a request came from and how, as far as this server can believe it.
struct ClientView {
  util::IPAddress peer;      // the connection's peer (0.0.0.0 when unreadable)
  bool viaTrustedProxy = false;  // peer is in web.trusted_proxies
  std::string address;       // the client: peer, or from X-Forwarded-For of a trusted proxy
  std::string scheme;        // "https" over TLS or from a trusted proxy's X-Forwarded-Proto, else "http"
  std::string authority;     // Host (or a trusted proxy's X-Forwarded-Host), lower case
};
ClientView ViewClient(const http::Request& r, const std::vector<util::IPNetwork>& trustedProxies);

// Whether the request comes from a page of this server's own origin: its Origin
// header names exactly the scheme, host and port the request was sent to
// (default ports filled in); without an Origin header, Sec-Fetch-Site must be
// "same-origin". A request with neither is not believed to be one.
bool SameOrigin(const http::Request& r, const ClientView& c);

// Whether the host part of authority (a Host header) names this controller: an IP
// literal, "localhost", domain or one of its subdomains, or an entry of
// allowedHosts; compared without case, one trailing dot ignored.
bool HostAllowed(std::string_view authority, std::string_view domain, const std::vector<std::string>& allowedHosts);

// Whether the Content-Type names JSON ("application/json", parameters allowed).
bool IsJSONContentType(std::string_view contentType);

// Failed logins per client address: after kFreeFailures failures within
// kFailureWindow each further attempt must wait 2^n seconds (n counting the
// failures beyond those, at most kMaxWait). A success forgets the address. At most
// kMaxAddresses are tracked (the oldest forgotten first). Thread-safe: mu_ guards
// the table.
class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr auto kFailureWindow = std::chrono::minutes(15);
  static constexpr auto kMaxWait = std::chrono::minutes(5);
  static constexpr int kFloodFailures = 10;
  static constexpr auto kFloodWindow = std::chrono::minutes(10);
  static constexpr size_t kMaxAddresses = 10000;

  explicit LoginLimiter(std::function<Clock::time_point()> now = [] { return Clock::now(); });
  // Whole seconds (rounded up) before the address may try again; 0: now.
  int64_t RetryAfter(const std::string& address);
  // Records a failure. True exactly once per flood: when this failure is the
  // tenth within ten minutes since the address was last clear.
  bool Failure(const std::string& address);
  void Success(const std::string& address);
  size_t Tracked() const;

 private:
  struct entry {
    std::deque<Clock::time_point> failures;  // within kFailureWindow, oldest first
    bool floodReported = false;
  };
  void pruneLocked(entry& e, Clock::time_point now);

  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<std::string, entry> table_;  // guarded by mu_
};

}  // namespace norvak::web
