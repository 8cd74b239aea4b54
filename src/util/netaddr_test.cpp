/*
 * Checks parsing, containment and loopback detection for both address families, and the splitting
 * of peer addresses. Networks and addresses go through their parsers first, so the containment
 * rows also cover how mapped addresses are stored.
 */
#include "util/netaddr.h"

#include <gtest/gtest.h>

#include "util/gofmt.h"

namespace norvak::util {
namespace {

TEST(IPNetwork, ParsesAndContains) {
  struct Case {
    const char* net;
    const char* addr;
    bool in;
  };
  // The /9 rows need the comparison of a partial byte. A /0 compares no bytes at all, yet still
  // refuses an address of the other family.
  const Case cases[] = {
      {"192.0.2.0/24", "192.0.2.200", true},   {"192.0.2.0/24", "192.0.3.1", false},
      {"192.0.2.10", "192.0.2.10", true},      {"192.0.2.10", "192.0.2.11", false},
      {"10.0.0.0/9", "10.127.255.255", true},  {"10.0.0.0/9", "10.128.0.0", false},
      {"0.0.0.0/0", "203.0.113.1", true},      {"0.0.0.0/0", "::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true}, {"2001:db8::/32", "2001:db9::1", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},  // a mapped address is the IPv4 one
  };
  for (const auto& c : cases) {
    auto n = IPNetwork::Parse(c.net);
    ASSERT_TRUE(n) << c.net;
    auto a = IPAddress::Parse(c.addr);
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(n->Contains(*a), c.in) << c.net << " " << c.addr;
  }
  for (const char* bad : {"", "192.0.2.0/33", "::/129", "192.0.2.0/", "example.test", "[::1]", "1.2.3.4:80",
                          "192.0.2.0/-1", "192.0.2.0/08x"}) {
    auto n = IPNetwork::Parse(bad);
    ASSERT_FALSE(n) << bad;
    // The message quotes the whole input, even when only the part after the slash is wrong.
    EXPECT_EQ(n.error().text(), "invalid address or network " + Quote(bad));
  }
}

TEST(IPAddress, LoopbackAndPeers) {
  for (const char* a : {"127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(IPAddress::Parse(a)->IsLoopback()) << a;
  // "::2" and "::" differ from the IPv6 loopback address only in the last byte.
  for (const char* a : {"169.254.77.1", "192.0.2.1", "::2", "::"}) EXPECT_FALSE(IPAddress::Parse(a)->IsLoopback()) << a;
  EXPECT_EQ(HostOfPeer("192.0.2.1:5000"), "192.0.2.1");
  EXPECT_EQ(HostOfPeer("[2001:db8::1]:5000"), "2001:db8::1");
  // The last group must not be mistaken for a port.
  EXPECT_EQ(HostOfPeer("2001:db8::1"), "2001:db8::1");
}

}  // namespace
}  // namespace norvak::util
