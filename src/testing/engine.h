#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace norvak::testing {

// The real container engine for tests, started by scripts/test-env.sh, which exports:
//   NORVAK_TEST_ENGINE=1, DOCKER_HOST (the test daemon's socket),
//   NORVAK_TEST_IMAGE    a local busybox image ("norvak-test/busybox:1"),
//   NORVAK_TEST_REGISTRY "127.0.0.1:5000", with the same image pushed as
//   NORVAK_TEST_PULL_IMAGE ("127.0.0.1:5000/test/busybox:1").
// Compose fixtures must use network_mode: none.
inline bool EngineAvailable() {
  const char* v = std::getenv("NORVAK_TEST_ENGINE");
  return v && std::string(v) == "1";
}
inline std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}
inline std::string TestImage() { return EnvOr("NORVAK_TEST_IMAGE", "norvak-test/busybox:1"); }
inline std::string TestPullImage() {
  return EnvOr("NORVAK_TEST_PULL_IMAGE", "127.0.0.1:5000/test/busybox:1");
}

}  // namespace norvak::testing

// Skips a test that needs the real engine when it is not running; under CI
// (CI=true) a missing engine is a failure instead, so CI never passes by skipping.
#define NORVAK_REQUIRE_ENGINE()                                                   \
  do {                                                                            \
    if (!::norvak::testing::EngineAvailable()) {                                  \
      const char* ci = std::getenv("CI");                                         \
      if (ci && std::string(ci) == "true") FAIL() << "real engine not available"; \
      GTEST_SKIP() << "real engine not available (run scripts/test-env.sh)";      \
    }                                                                             \
  } while (0)
