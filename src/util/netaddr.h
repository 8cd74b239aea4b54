#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace norvak::util {

// An IPv4 or IPv6 address. IPv4 addresses (and IPv6 addresses that map one,
// "::ffff:a.b.c.d") are held as IPv4.
struct IPAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4: the first four

  // "192.0.2.1", "2001:db8::1"; nullopt for anything else (no brackets, ports or
  // zone suffixes).
  static std::optional<IPAddress> Parse(std::string_view text);
  bool IsLoopback() const;  // 127.0.0.0/8 or ::1
  std::string ToString() const;
  bool operator==(const IPAddress&) const = default;
};

// An address range: "192.0.2.0/24", "2001:db8::/32", or a single address.
struct IPNetwork {
  IPAddress base;
  int prefix = 0;
  // Error "invalid address or network %q" for anything else.
  [[nodiscard]] static Result<IPNetwork> Parse(std::string_view text);
  bool Contains(const IPAddress& a) const;
};

// Whether a is inside one of the networks.
bool AnyContains(const std::vector<IPNetwork>& nets, const IPAddress& a);

// The host part of a peer address as the HTTP server reports it ("192.0.2.1:5000",
// "[2001:db8::1]:5000"), or of a bare address.
std::string HostOfPeer(std::string_view peer);

}  // namespace norvak::util
