#include "monitor/pinger.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/ping_server.h"
#include "util/log.h"

namespace norvak::monitor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::PingServer;

// A logger into a buffer and a record of the pauses the client asked for (taken
// as 1 ms, so that retry tests stay fast).
struct Fixture {
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger{sink, false};
  std::mutex mu;
  std::vector<std::chrono::milliseconds> pauses;

  PingerOptions options(std::chrono::milliseconds requestTimeout = 2s) {
    PingerOptions o;
    o.requestTimeout = requestTimeout;
    o.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      pauses.push_back(d);
      std::this_thread::sleep_for(1ms);
    };
    return o;
  }
  std::unique_ptr<Pinger> pinger(const std::string& base, bool enabled = true,
                                 std::chrono::milliseconds requestTimeout = 2s) {
    return std::make_unique<Pinger>(TrimBaseURL(base), logger, enabled, options(requestTimeout));
  }
};

TEST(TrimBaseURL, RemovesEveryTrailingSlash) {
  EXPECT_EQ(TrimBaseURL("https://hc.example"), "https://hc.example");
  EXPECT_EQ(TrimBaseURL("https://hc.example/"), "https://hc.example");
  EXPECT_EQ(TrimBaseURL("https://hc.example/base///"), "https://hc.example/base");
  EXPECT_EQ(TrimBaseURL("///"), "");
}

// Success and failure signals reach base + "/ping/" + uuid (+ "/fail") as one POST
// with the text as body; a base configured with trailing slashes gives no doubled
// slash; an empty text is a POST without body. Nothing is logged on success.
TEST(Pinger, PostsTheBodyToThePingPath) {
  PingServer server;
  Fixture f;
  auto p = f.pinger(server.BaseURL() + "//");
  p->Ping("uuid-ok", "Status: OK\nTime: x\n");
  p->Fail("uuid-bad", "ISSUES:\n  - Docker: down\n");
  p->send("uuid-x", "/start", "");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/ping/uuid-ok");
  EXPECT_EQ(reqs[0].body, "Status: OK\nTime: x\n");
  EXPECT_EQ(reqs[1].path, "/ping/uuid-bad/fail");
  EXPECT_EQ(reqs[1].body, "ISSUES:\n  - Docker: down\n");
  EXPECT_EQ(reqs[2].path, "/ping/uuid-x/start");
  EXPECT_EQ(reqs[2].body, "");
  EXPECT_EQ(reqs[2].headers["content-length"], "0");
  EXPECT_TRUE(f.pauses.empty());
  EXPECT_EQ(f.sink->Text(), "");
}

// A body over libcurl's 1 MiB "Expect: 100-continue" threshold is sent at once and
// whole: a server that never answers "100 Continue" would otherwise cost a second
// per ping.
TEST(Pinger, LongBodyIsSentWithoutWaitingForContinue) {
  PingServer server;
  Fixture f;
  std::string body;
  for (int i = 0; i < 80000; ++i) body += "  - line " + std::to_string(i) + "\n";
  auto start = std::chrono::steady_clock::now();
  f.pinger(server.BaseURL())->Ping("u", body);
  auto took = std::chrono::steady_clock::now() - start;

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].headers.count("expect"), 0u);
  EXPECT_LT(took, 900ms);
}

// Nothing is sent, and nothing logged, when pings are switched off or the check is
// not configured (empty UUID, or the "CHANGEME..." placeholder).
TEST(Pinger, DisabledOrUnconfiguredSendsNothing) {
  PingServer server;
  struct Case {
    bool enabled;
    std::string uuid;
  };
  for (const Case& c : std::vector<Case>{{false, "0b3f1c2e-real-uuid"},
                                         {true, ""},
                                         {true, "CHANGEME"},
                                         {true, "CHANGEME-system-health"}}) {
    Fixture f;
    auto p = f.pinger(server.BaseURL(), c.enabled);
    p->Ping(c.uuid, "body");
    p->Fail(c.uuid, "body");
    EXPECT_EQ(f.sink->Text(), "") << c.uuid;
  }
  // "changeme" in lower case is a real (if odd) UUID: it is sent.
  Fixture f;
  f.pinger(server.BaseURL())->Ping("changeme", "body");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/ping/changeme");
}

// Any 2xx ends the ping; any other status is a failed attempt followed by a 2 s
// pause and the next attempt.
TEST(Pinger, StatusCodesAndRetries) {
  struct Case {
    std::vector<int> statuses;
    size_t requests;
    bool warned;
  };
  for (const Case& c : std::vector<Case>{{{204}, 1, false},
                                         {{299}, 1, false},
                                         {{503, 200}, 2, false},
                                         {{500, 404, 201}, 3, false},
                                         {{302}, 3, true},
                                         {{199}, 3, true}}) {
    PingServer server(c.statuses);
    Fixture f;
    f.pinger(server.BaseURL())->Ping("u-1", "b");
    EXPECT_EQ(server.Requests().size(), c.requests) << c.statuses[0];
    EXPECT_EQ(f.pauses.size(), c.requests - 1) << c.statuses[0];
    EXPECT_EQ(f.sink->Contains("[WARN] Health ping failed"), c.warned) << c.statuses[0];
  }
}

// A service answering 500 every time: three POSTs with a 2 s pause before the
// second and the third, then one warning naming the UUID and "HTTP 500"; the
// caller carries on.
TEST(Pinger, ThreeFailuresEndInOneWarning) {
  PingServer server({500});
  Fixture f;
  f.pinger(server.BaseURL())->Fail("uuid-500", "body");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, "/ping/uuid-500/fail");
    EXPECT_EQ(r.body, "body");
  }
  EXPECT_THAT(f.pauses, ElementsAre(2000ms, 2000ms));
  auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("[WARN] Health ping failed after 3 attempts (uuid-500): HTTP 500"));
}

// The real pause: about 2 s before each retry (checked once, on the request times).
TEST(Pinger, RealPauseIsTwoSeconds) {
  PingServer server({500});
  auto sink = std::make_shared<util::BufferSink>();
  util::Logger logger(sink, false);
  PingerOptions o;
  o.requestTimeout = 2s;
  Pinger(server.BaseURL(), logger, true, o).Ping("u", "b");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (int i = 1; i < 3; ++i) {
    auto gap = reqs[i].at - reqs[i - 1].at;
    EXPECT_GE(gap, 1950ms);
    EXPECT_LT(gap, 3s);
  }
}

// A service that takes the request and never answers: each attempt ends at the
// request limit, all three are made, the warning follows, and the call returns.
TEST(Pinger, SilentServiceTimesOutEachAttempt) {
  PingServer server({}, PingServer::Mode::kSilent);
  Fixture f;
  auto start = std::chrono::steady_clock::now();
  f.pinger(server.BaseURL(), true, 300ms)->Ping("uuid-silent", "b");
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[WARN] Health ping failed after 3 attempts (uuid-silent): "));
  EXPECT_THAT(lines[0], HasSubstr("timed out"));
}

// The limit covers the whole request, not just the wait for the first byte: an
// answer that keeps dribbling in is cut at the limit too.
TEST(Pinger, LimitCoversTheWholeRequest) {
  PingServer server({}, PingServer::Mode::kTrickle);
  server.SetTrickleDelay(40ms);  // about 3.5 s for the whole answer
  Fixture f;
  auto start = std::chrono::steady_clock::now();
  f.pinger(server.BaseURL(), true, 300ms)->Ping("uuid-slow", "b");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(f.sink->Contains("[WARN] Health ping failed after 3 attempts (uuid-slow): "));
}

// Nothing listening: each attempt fails at once with the connection error.
TEST(Pinger, UnreachableServiceIsLoggedOnce) {
  int port;
  {
    PingServer gone;
    port = gone.port();
  }
  Fixture f;
  f.pinger("http://127.0.0.1:" + std::to_string(port))->Ping("uuid-gone", "b");
  auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("(uuid-gone): "));
  EXPECT_THAT(lines[0], HasSubstr("127.0.0.1"));
  EXPECT_EQ(f.pauses.size(), 2u);
}

// Only http and https: a base address naming another scheme sends nothing anywhere.
TEST(Pinger, OtherSchemesAreRefused) {
  Fixture f;
  f.pinger("file:///tmp")->Ping("u", "b");
  EXPECT_TRUE(f.sink->Contains("[WARN] Health ping failed after 3 attempts (u): "));
}

// One client used by two threads at once (the health job and a backup run).
TEST(Pinger, SharedByConcurrentCallers) {
  PingServer server;
  Fixture f;
  auto p = f.pinger(server.BaseURL());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) p->Ping("u" + std::to_string(i), "b");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server.Requests().size(), 20u);
  EXPECT_EQ(f.sink->Text(), "");
}

}  // namespace
}  // namespace norvak::monitor
