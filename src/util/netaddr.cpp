/*
 * Reads IP addresses and networks from text, tests whether an address lies in a network, and cuts
 * the port off a peer address. Parsing stores a mapped IPv6 address as plain IPv4, and Contains
 * relies on this when it compares the families first. Bytes stay in network order, so a prefix can
 * be compared from the first byte on.
 */
#include "util/netaddr.h"

#include <arpa/inet.h>

#include <cstring>

#include "util/gofmt.h"

namespace norvak::util {

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IPAddress a;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(a.bytes.data(), &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kMapped, 12) == 0) {
    std::memcpy(a.bytes.data(), v6.s6_addr + 12, 4);
    return a;
  }
  a.v6 = true;
  std::memcpy(a.bytes.data(), v6.s6_addr, 16);
  return a;
}

bool IPAddress::IsLoopback() const {
  if (!v6) return bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

std::string IPAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

Result<IPNetwork> IPNetwork::Parse(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("invalid address or network {}", Quote(text))); };
  std::string_view addr = text;
  std::optional<int> prefix;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    std::string_view bits = text.substr(slash + 1);
    // With one to three digits and nothing else, stoi cannot throw or meet a sign. A value such as
    // 999 passes here and is refused by the check against max.
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string_view::npos)
      return bad();
    prefix = std::stoi(std::string(bits));
  }
  auto a = IPAddress::Parse(addr);
  if (!a) return bad();
  int max = a->v6 ? 128 : 32;
  if (prefix && *prefix > max) return bad();
  // Without a slash the prefix is the full length, so the network holds just that one address.
  IPNetwork n{*a, prefix.value_or(max)};
  return n;
}

bool IPNetwork::Contains(const IPAddress& a) const {
  if (a.v6 != base.v6) return false;
  int full = prefix / 8, rest = prefix % 8;
  if (std::memcmp(a.bytes.data(), base.bytes.data(), full) != 0) return false;
  // Must come before the masked comparison: for an IPv6 /128, full is 16, one past the end of the
  // array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[full] & mask) == (base.bytes[full] & mask);
}

bool AnyContains(const std::vector<IPNetwork>& nets, const IPAddress& a) {
  for (const auto& n : nets)
    if (n.Contains(a)) return true;
  return false;
}

std::string HostOfPeer(std::string_view peer) {
  if (!peer.empty() && peer.front() == '[') {
    auto end = peer.find(']');
    return std::string(peer.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  auto colon = peer.rfind(':');
  // Exactly one colon means host and port. A bare IPv6 address has at least two and is returned
  // whole.
  if (colon != std::string_view::npos && peer.find(':') == colon) return std::string(peer.substr(0, colon));
  return std::string(peer);
}

}  // namespace norvak::util
