/*
 * Works out where a request came from, judges its origin and host, and slows down repeated login
 * failures. ViewClient condenses the connection and the headers into a ClientView, believing
 * forwarded headers only from a trusted proxy, and SameOrigin compares the Origin header with that
 * view. These checks keep no state. LoginLimiter does: one table under mu_, where RetryAfter reads
 * the wait before an attempt and Failure or Success records how it ended.
 */
#include "web/guard.h"

#include <algorithm>

#include "util/strings.h"

namespace norvak::web {

namespace {

std::string lower(std::string_view s) { return util::AsciiLower(s); }

// Splits "host:port", "[v6]:port", "host" into host and port (empty when absent).
std::pair<std::string_view, std::string_view> splitAuthority(std::string_view a) {
  // The brackets stay part of the host, which is how HostAllowed recognises an IPv6 literal. An
  // unclosed bracket comes back whole and is refused there.
  if (!a.empty() && a.front() == '[') {
    auto end = a.find(']');
    if (end == std::string_view::npos) return {a, {}};
    std::string_view host = a.substr(0, end + 1);
    std::string_view rest = a.substr(end + 1);
    if (rest.starts_with(":")) return {host, rest.substr(1)};
    return {host, {}};
  }
  auto colon = a.rfind(':');
  // More than one colon without brackets means a bare IPv6 address, so nothing is cut off as a
  // port.
  if (colon == std::string_view::npos || a.find(':') != colon) return {a, {}};
  return {a.substr(0, colon), a.substr(colon + 1)};
}

// "host:port" with the scheme's default port filled in.
std::string withPort(std::string_view authority, std::string_view scheme) {
  // Makes authorities comparable as text: "Example.com" under https becomes "example.com:443". An
  // empty port, as in "host:", counts as absent.
  auto [host, port] = splitAuthority(authority);
  std::string out = lower(host);
  out += ':';
  if (port.empty())
    out += scheme == "https" ? "443" : "80";
  else
    out += port;
  return out;
}

std::string_view trim(std::string_view s) { return util::TrimSpace(s); }

}  // namespace

// The comparison is exact because HTTP methods are case-sensitive; "get" counts as a method that
// changes something.
bool IsSafeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

ClientView ViewClient(const http::Request& r, const std::vector<util::IPNetwork>& trustedProxies) {
  ClientView c;
  std::string peerHost = util::HostOfPeer(r.remoteAddr);
  if (auto ip = util::IPAddress::Parse(peerHost)) c.peer = *ip;
  c.address = peerHost;
  // The peer is parsed again because an unreadable one leaves c.peer at its default, which a
  // configured network might contain.
  c.viaTrustedProxy = !trustedProxies.empty() && util::IPAddress::Parse(peerHost) &&
                      util::AnyContains(trustedProxies, c.peer);
  c.scheme = r.secure ? "https" : "http";
  c.authority = lower(trim(r.Header("host").value_or("")));
  if (c.viaTrustedProxy) {
    // The client is the last address that is not one of the proxies (earlier
    // entries are whatever the client itself claimed).
    if (auto xff = r.Header("x-forwarded-for")) {
      std::vector<std::string_view> hops;
      std::string_view rest = *xff;
      while (true) {
        auto comma = rest.find(',');
        hops.push_back(trim(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      // Walks from the right, since each proxy appends the peer it saw. With "a, b, p" and p a
      // trusted proxy, the client is b, and a is not looked at.
      for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        auto ip = util::IPAddress::Parse(*it);
        if (!ip) break;  // unreadable: the proxy's own peer stays the client
        // Stored before the trust test, so if every hop is a proxy the leftmost one remains as the
        // client.
        c.address = ip->ToString();
        if (!util::AnyContains(trustedProxies, *ip)) break;
      }
    }
    if (auto proto = r.Header("x-forwarded-proto")) {
      std::string p = lower(trim(*proto));
      // Any other value leaves the scheme of the connection itself.
      if (p == "https" || p == "http") c.scheme = p;
    }
    if (auto fh = r.Header("x-forwarded-host"); fh && !trim(*fh).empty()) c.authority = lower(trim(*fh));
  }
  return c;
}

bool SameOrigin(const http::Request& r, const ClientView& c) {
  // When an Origin header is present it alone decides; Sec-Fetch-Site is consulted only without
  // one.
  if (auto origin = r.Header("origin")) {
    std::string_view o = trim(*origin);
    auto sep = o.find("://");
    if (sep == std::string_view::npos) return false;  // "null" and the like
    std::string scheme = lower(o.substr(0, sep));
    std::string_view authority = o.substr(sep + 3);
    // An origin ends after host and port, so a path, query, user part or space means the value is
    // not one.
    if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) return false;
    if (c.authority.empty()) return false;
    return scheme == c.scheme && withPort(authority, scheme) == withPort(c.authority, c.scheme);
  }
  return lower(trim(r.Header("sec-fetch-site").value_or(""))) == "same-origin";
}

bool HostAllowed(std::string_view authority, std::string_view domain, const std::vector<std::string>& allowedHosts) {
  auto [hostPart, port] = splitAuthority(trim(authority));
  std::string host = lower(hostPart);
  if (host.empty()) return false;
  if (host.front() == '[') {
    // A lone "[" also fails here, so the length is at least 2 and the subtraction below cannot
    // wrap.
    if (host.back() != ']') return false;
    auto ip = util::IPAddress::Parse(std::string_view(host).substr(1, host.size() - 2));
    return ip && ip->v6;
  }
  if (host.back() == '.') host.pop_back();
  if (util::IPAddress::Parse(host)) return true;
  if (host == "localhost") return true;
  std::string d = lower(domain);
  if (!d.empty() && d.back() == '.') d.pop_back();
  // The added dot keeps the match on a label boundary: for example.com, "app.example.com" passes
  // and "myexample.com" does not.
  if (!d.empty() && (host == d || host.ends_with("." + d))) return true;
  for (const auto& a : allowedHosts) {
    std::string h = lower(a);
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (host == h) return true;
  }
  return false;
}

bool IsJSONContentType(std::string_view ct) {
  std::string_view media = trim(ct.substr(0, ct.find(';')));
  return lower(media) == "application/json";
}

// ---- LoginLimiter ----

LoginLimiter::LoginLimiter(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

// The caller must hold mu_. Failures are stored oldest first, so dropping from the front is
// enough. The flood flag clears only when no failure is left.
void LoginLimiter::pruneLocked(entry& e, Clock::time_point now) {
  while (!e.failures.empty() && now - e.failures.front() >= kFailureWindow) e.failures.pop_front();
  if (e.failures.empty()) e.floodReported = false;
}

int64_t LoginLimiter::RetryAfter(const std::string& address) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = table_.find(address);
  if (it == table_.end()) return 0;
  pruneLocked(it->second, now);
  const auto& f = it->second.failures;
  if (static_cast<int>(f.size()) < kFreeFailures) return 0;
  // The fifth failure gives n = 1 and a wait of 2 seconds, the sixth 4, the seventh 8. From n = 9
  // on, 512 seconds would pass the cap of 300, so the shift is skipped and cannot overflow.
  const int n = static_cast<int>(f.size()) - kFreeFailures + 1;
  const auto wait = n >= 9 ? std::chrono::seconds(kMaxWait)
                           : std::min<std::chrono::seconds>(std::chrono::seconds(int64_t(1) << n), kMaxWait);
  const auto until = f.back() + wait;
  if (until <= now) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
  // Rounds up, so 1500 ms is reported as 2 seconds and a client that waits that long is not early.
  return (left + 999) / 1000;
}

bool LoginLimiter::Failure(const std::string& address) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  // A known address needs no new slot, so it does not push out another one.
  if (table_.size() >= kMaxAddresses && !table_.contains(address)) {
    // Forget the expired entries, then, if need be, the one whose last failure is oldest.
    for (auto it = table_.begin(); it != table_.end();) {
      pruneLocked(it->second, now);
      it = it->second.failures.empty() ? table_.erase(it) : std::next(it);
    }
    if (table_.size() >= kMaxAddresses) {
      // The pass above erased entries without failures, so back() is valid for all that remain.
      auto oldest = std::min_element(table_.begin(), table_.end(), [](const auto& a, const auto& b) {
        return a.second.failures.back() < b.second.failures.back();
      });
      table_.erase(oldest);
    }
  }
  entry& e = table_[address];
  pruneLocked(e, now);
  e.failures.push_back(now);
  // A run of failures is bounded in memory: the oldest beyond what the waits and
  // the flood report need are dropped (the wait is capped long before).
  while (e.failures.size() > 64) e.failures.pop_front();
  // A flood already reported stays quiet until the address has no failures left or logs in.
  if (e.floodReported) return false;
  const auto recent = std::count_if(e.failures.begin(), e.failures.end(),
                                    [&](auto t) { return now - t < kFloodWindow; });
  if (recent < kFloodFailures) return false;
  e.floodReported = true;
  return true;
}

void LoginLimiter::Success(const std::string& address) {
  std::lock_guard lock(mu_);
  table_.erase(address);
}

size_t LoginLimiter::Tracked() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

}  // namespace norvak::web
