/*
 * Pins down which listen addresses count as loopback, and that the warning needs both an empty
 * hash and an address that does not.
 */
#include "app/open_access.h"

#include <gtest/gtest.h>

namespace norvak::app {
namespace {

TEST(IsLoopbackListen, OnlyAddressesThatThisMachineAloneReaches) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:8080", true},   {"127.1.2.3:80", true},      {"localhost:8080", true},
      {"LocalHost:8080", true},   {"[::1]:8080", true},        {"[::ffff:127.0.0.1]:80", true},
      {":8080", false},           {"0.0.0.0:8080", false},     {"[::]:8080", false},
      {"192.168.1.10:8080", false}, {"128.0.0.1:8080", false}, {"[::ffff:10.0.0.1]:80", false},
      {"", false},                {"example.com:8080", false}, {"localhost.example:80", false},
      {"[::1:8080", false},       {"127.0.0.1.evil:80", false},
  };
  for (const auto& [listen, want] : cases) EXPECT_EQ(IsLoopbackListen(listen), want) << listen;
}

// Starts from the one combination that warns, then changes one condition at a time; either change
// alone must silence it.
TEST(OpenAccessWarning, OnlyForAnEmptyHashOnANetworkAddress) {
  config::Config cfg;
  cfg.Web.Listen = ":8080";
  EXPECT_EQ(OpenAccessWarning(cfg),
            "[WARN] web.password_hash is empty and web.listen :8080 is not a loopback address: "
            "anyone on the network can use the web interface and the API and read the apps' "
            "saved passwords");
  // Only being non-empty matters here; OpenAccessWarning does not check the form of the hash.
  cfg.Web.PasswordHash = "$2b$12$abcdefghijklmnopqrstuuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01";
  EXPECT_EQ(OpenAccessWarning(cfg), "");
  cfg.Web.PasswordHash.clear();
  cfg.Web.Listen = "127.0.0.1:8080";
  EXPECT_EQ(OpenAccessWarning(cfg), "");
}

}  // namespace
}  // namespace norvak::app
