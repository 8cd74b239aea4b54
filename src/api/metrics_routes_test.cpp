// The metrics routes over HTTP with a store the test fills.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/metrics_params.h"
#include "api/router.h"
#include "http/http_server.h"
#include "metrics/store.h"
#include "stacks/manager.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "util/rfc3339.h"

namespace norvak::api {
namespace {

using Json = nlohmann::json;
using std::chrono::hours;
using std::chrono::seconds;

// Drives the metrics endpoints end to end: a raw loopback socket sends each GET to an HttpServer
// on its own thread, which hands it to a Router reading a MetricsStore in a temporary directory.
// The fixture fills that store backwards from one clock reading while the server uses its own
// later now, so bucket counts are mostly checked as narrow ranges. The empty-store case calls a
// second Router directly, and the last test checks parseTimeRange and parseResolution against a
// fixed now with no server at all.
struct Answer {
  int status = 0;
  Json body;
  std::vector<std::string> dataKeys;  // in the order sent
};

// One GET over a fresh connection ("Connection: close"; the answer ends at EOF).
Answer httpGet(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Answer out;
  // ADD_FAILURE marks the test failed but does not stop it, so the caller still gets an Answer,
  // with status 0 that no status check accepts.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    ADD_FAILURE() << "connect";
    return out;
  }
  // The target goes out byte for byte, so a caller must percent-encode whatever the test wants to
  // arrive encoded.
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 bytes and its code starts at offset 9, so this size check keeps the
  // substr below within the text.
  if (end == std::string::npos || raw.size() < 12) {
    ADD_FAILURE() << "no answer to " << target;
    return out;
  }
  out.status = std::stoi(raw.substr(9, 3));
  EXPECT_NE(raw.substr(0, end).find("Content-Type: application/json"), std::string::npos) << target;
  out.body = Json::parse(raw.substr(end + 4));
  // Parsed a second time because nlohmann::json sorts object keys by name and would lose the order
  // in which they were sent.
  auto ordered = util::OrderedJson::parse(raw.substr(end + 4));
  // The summary's data is an array and an error has none; both leave dataKeys empty.
  if (ordered.contains("data") && ordered["data"].is_object())
    for (auto it = ordered["data"].begin(); it != ordered["data"].end(); ++it) out.dataKeys.push_back(it.key());
  return out;
}

// floor rounds towards the past on both sides of 1970: half a second before the epoch gives -1,
// not 0.
int64_t unix(util::TimePoint t) { return std::chrono::floor<seconds>(t.time_since_epoch()).count(); }

// Each part is built on the ones declared above it, and the router gets a plain pointer to the
// store. Members are destroyed in reverse order, so the server goes before the router its handler
// calls, and the router before the store; keep that order when adding fields.
class MetricsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Paths.StacksDir = (tmp_.path() / "stacks").string();
    cfg_.Paths.DataDir = (tmp_.path() / "data").string();
    cfg_.Customer.Domain = "example.test";
    cfg_.Stacks.ComposeCommand = "docker compose";
    std::filesystem::create_directories(cfg_.Paths.StacksDir);
    auto mgr = stacks::Manager::NewManager(cfg_, logger_, runner_);
    ASSERT_TRUE(mgr) << mgr.error().text();
    mgr_ = std::move(*mgr);
    auto store = metrics::MetricsStore::NewMetricsStore((tmp_.path() / "m.db").string(), logger_);
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
    fill();
    router_ = std::make_unique<Router>(cfg_, *mgr_, nullptr, nullptr, logger_, nullptr, store_.get());
    // Port 0 lets the system pick a free port, which get() reads back through Port(), so tests
    // running side by side do not collide.
    server_ = std::make_unique<http::HttpServer>(
        http::HttpServerOptions{.listen = "127.0.0.1:0"},
        [this](const http::Request& r) { return router_->ServeHTTP(r); }, &logger_);
    // Listening comes before the thread starts, so no test asks for the port or connects before
    // the socket is set up.
    ASSERT_TRUE(server_->Listen());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // An ASSERT that fails before the server is made leaves server_ null, and then there is no
    // thread to join. Otherwise Shutdown comes first so that Serve can return; a std::thread
    // destroyed while still joinable would end the process.
    if (server_) {
      (void)server_->Shutdown(std::chrono::seconds(5));
      serving_.join();
    }
  }

  // A sample every minute for the last two hours (used memory 2048 MB, CPU the
  // minute's index), one three days ago; containers "web", "a b" and "café/1".
  void fill() {
    // Read once, so the samples lie exactly 60 s apart: i = 0 is now_ and i = 119 is now_ - 7140.
    now_ = unix(util::Clock::now());
    for (int i = 0; i < 120; ++i) {
      const int64_t ts = now_ - 60 * i;
      metrics::SystemSample s;
      s.Timestamp = ts;
      s.CPUPercent = i;
      s.MemUsedMB = 2048;
      s.MemTotalMB = 8192;
      s.TempCelsius = 40;
      s.LoadAvg1 = 0.25;
      ASSERT_TRUE(store_->InsertSystemMetrics(s));
      std::vector<metrics::ContainerSample> batch;
      for (const char* name : {"web", "a b", "café/1"}) {
        metrics::ContainerSample c;
        c.Timestamp = ts;
        c.ContainerName = name;
        // The other two containers share 5, so 70 tells the row of "a b" apart in the summary.
        c.CPUPercent = std::string(name) == "a b" ? 70 : 5;
        c.MemUsageMB = 300;
        c.MemLimitMB = 1000;
        batch.push_back(c);
      }
      ASSERT_TRUE(store_->InsertContainerMetrics(batch));
    }
    metrics::SystemSample old;
    // 259200 s back is outside the default 24 hours but inside 7d, and its 1024 MB tells it apart
    // from the 2048 MB of the recent samples.
    old.Timestamp = now_ - 3 * 86400;
    old.MemUsedMB = 1024;
    ASSERT_TRUE(store_->InsertSystemMetrics(old));
  }

  Answer get(const std::string& target) { return httpGet(server_->Port(), target); }

  testing::TempDir tmp_;
  config::Config cfg_;
  std::shared_ptr<util::BufferSink> sink_ = std::make_shared<util::BufferSink>();
  util::Logger logger_{sink_, false};
  std::shared_ptr<testing::FakeRunner> runner_ = std::make_shared<testing::FakeRunner>();
  std::unique_ptr<stacks::Manager> mgr_;
  std::unique_ptr<metrics::MetricsStore> store_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread serving_;
  // Unix seconds from which fill() counts back.
  int64_t now_ = 0;
};

// Gives the number of labels and checks on the way that every other series has the same length,
// since a client pairs them by index. The answer must hold data.labels: a lookup in a const json
// does not create a missing key.
size_t points(const Answer& a) {
  const Json& d = a.body["data"];
  size_t n = d["labels"].size();
  for (auto it = d.begin(); it != d.end(); ++it) EXPECT_EQ(it.value().size(), n) << it.key();
  return n;
}

// The samples span 7140 s, or 16.5 buckets of 432 s, so they touch 17 or 18 depending on where the
// first one falls within its bucket.
TEST_F(MetricsRoutesTest, SystemSeries) {
  auto a = get("/api/metrics/system");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.dataKeys, (std::vector<std::string>{"labels", "cpu", "memory", "temp", "load1"}));
  // 24 h at 200 points: 432 s buckets, so two hours of minutes make 17 or 18.
  EXPECT_GE(points(a), 17u);
  EXPECT_LE(points(a), 18u);
  // Labels are multiples of the bucket width, which means buckets are aligned to the epoch and not
  // to the start of the window.
  EXPECT_EQ(a.body["data"]["labels"][0].get<int64_t>() % 432, 0);
  EXPECT_DOUBLE_EQ(a.body["data"]["memory"][0].get<double>(), 2.0);  // GB
  EXPECT_DOUBLE_EQ(a.body["data"]["temp"][0].get<double>(), 40);
  EXPECT_DOUBLE_EQ(a.body["data"]["load1"][0].get<double>(), 0.25);

  struct Case {
    std::string query;
    size_t min, max;
  };
  // These are written in UTC with a "Z", so they can go into a query as they are; a "+" in an
  // offset would be read as a blank.
  const std::string threeHoursAgo = util::FormatRFC3339Nano(util::Clock::now() - hours(3));
  const std::string tomorrow = util::FormatRFC3339Nano(util::Clock::now() + hours(24));
  // Bounds differ where the clock matters. For 1h, the samples aged 0 to 60 minutes are 61, and
  // the oldest drops out once the server's now has moved on. With resolution 100000, three hours
  // give less than a second per bucket, so samples a minute apart cannot share one.
  const std::vector<Case> cases = {
      {"range=1h", 60, 61},                           // 18 s buckets: one sample each
      {"range=2h", 17, 18},                           // unknown range: 24 hours
      {"range=7d", 2, 201},                           // 3024 s buckets, the old sample included
      {"range=1h&from=2000-01-01T00:00:00Z", 60, 61},  // range wins over from
      {"from=" + threeHoursAgo + "&resolution=100000", 120, 120},  // to is now; each sample its own bucket
      {"from=" + tomorrow, 0, 0},                     // start after the end
      {"from=yesterday&resolution=0", 17, 18},        // unreadable from: 24 h before the end; default points
      {"to=soon&resolution=abc", 17, 18},             // unreadable to: now
      {"resolution=-5", 17, 18},
      {"resolution=1", 1, 1},
      {"from=2000-01-01T00:00:00.5%2B01:00&to=" + tomorrow + "&resolution=1", 1, 1},
  };
  for (const auto& c : cases) {
    auto r = get("/api/metrics/system?" + c.query);
    // Stops at the first refused query, because points() needs a data object to read.
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_GE(points(r), c.min) << c.query;
    EXPECT_LE(points(r), c.max) << c.query;
  }
  // A window the clock cannot hold is refused with 400, on both series.
  for (const char* path : {"/api/metrics/system?from=9999-12-31T23:59:59Z",
                           "/api/metrics/containers/web?from=1677-09-21T00:00:00Z"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body["ok"], false) << path;
  }
  auto week = get("/api/metrics/system?range=7d");
  EXPECT_EQ(week.body["data"]["labels"][0].get<int64_t>() % 3024, 0);
  // The first point is 1024 / 1024 = 1.0 GB: the series runs oldest first, and no recent sample
  // shares the old one's bucket to raise its average.
  EXPECT_DOUBLE_EQ(week.body["data"]["memory"][0].get<double>(), 1.0);  // the old sample
}

TEST_F(MetricsRoutesTest, ContainerSeriesAndSummary) {
  auto a = get("/api/metrics/containers/web?range=1h");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.dataKeys, (std::vector<std::string>{"labels", "cpu", "memory"}));
  // 3600 s over 150 points is 24 s, less than the minute between samples, so each has its own
  // bucket.
  EXPECT_GE(points(a), 60u);  // 24 s buckets
  EXPECT_DOUBLE_EQ(a.body["data"]["memory"][0].get<double>(), 300);  // MB, not converted
  // 24 h at the container default of 150 points: 576 s buckets.
  auto day = get("/api/metrics/containers/web");
  EXPECT_EQ(day.body["data"]["labels"][0].get<int64_t>() % 576, 0);
  // 7140 s is 12.4 buckets of 576 s, so at most 14 are touched.
  EXPECT_LE(points(day), 14u);

  // Names that need encoding arrive decoded.
  for (const char* path : {"/api/metrics/containers/a%20b?range=1h", "/api/metrics/containers/caf%C3%A9%2F1?range=1h",
                           "/api/metrics/containers/café/1?range=1h"}) {
    // The last two paths name the same container, once with an encoded slash and once with a plain
    // one, so the name is the whole rest of the path and not a single segment.
    auto r = get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_GE(points(r), 60u) << path;
  }
  // A container without samples is not an error: the answer is 200 with every series present and
  // empty.
  auto unknown = get("/api/metrics/containers/nope");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, Json::parse(R"({"ok":true,"data":{"labels":[],"cpu":[],"memory":[]}})"));

  // This path has the shape of a container's series, so the route must win over a container called
  // "summary".
  auto summary = get("/api/metrics/containers/summary");
  ASSERT_EQ(summary.status, 200);
  // One row per container, although fill() stored 360 container samples.
  ASSERT_EQ(summary.body["data"].size(), 3u);
  EXPECT_EQ(summary.body["data"][0],
            Json::parse(R"({"name":"a b","cpu_percent":70,"mem_usage_mb":300,"mem_limit_mb":1000})"));
}

TEST_F(MetricsRoutesTest, EmptyAndFailingStore) {
  // An empty store: empty arrays, and an empty summary list.
  auto empty = metrics::MetricsStore::NewMetricsStore((tmp_.path() / "empty.db").string(), logger_);
  ASSERT_TRUE(empty);
  // Called without a server, so the body can be compared byte for byte, including key order and
  // the closing newline.
  Router other(cfg_, *mgr_, nullptr, nullptr, logger_, nullptr, empty->get());
  http::Request r;
  r.method = "GET";
  r.path = "/api/metrics/containers/summary";
  EXPECT_EQ(other.ServeHTTP(r).body, "{\"ok\":true,\"data\":[]}\n");
  r.path = "/api/metrics/system";
  EXPECT_EQ(other.ServeHTTP(r).body,
            "{\"ok\":true,\"data\":{\"labels\":[],\"cpu\":[],\"memory\":[],\"temp\":[],\"load1\":[]}}\n");

  // A store that fails answers 500 with its error.
  ASSERT_TRUE(store_->Close());
  for (const char* path : {"/api/metrics/system", "/api/metrics/containers/web", "/api/metrics/containers/summary"}) {
    auto a = get(path);
    EXPECT_EQ(a.status, 500) << path;
    EXPECT_EQ(a.body, Json::parse(R"({"ok":false,"error":"database is closed"})")) << path;
  }
}

TEST(MetricsParams, TimeRangeAndResolution) {
  const util::TimePoint now = *util::ParseRFC3339("2026-12-23T12:00:00Z");
  // Only rawQuery is set, which shows that the parsers need nothing else from the request and do
  // the percent-decoding themselves.
  auto req = [](std::string q) {
    http::Request r;
    r.rawQuery = std::move(q);
    return r;
  };
  // Turns both outcomes into a pair of texts, "error" and the message or the two ends, so that one
  // form of comparison serves all cases.
  auto window = [&](std::string q) {
    auto w = parseTimeRange(req(q), now);
    if (!w) return std::pair{std::string("error"), w.error().text()};
    auto [from, to] = *w;
    return std::pair{util::FormatRFC3339Nano(from), util::FormatRFC3339Nano(to)};
  };
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(window(""), (P{"2026-12-22T12:00:00Z", "2026-12-23T12:00:00Z"}));
  EXPECT_EQ(window("range=1h"), (P{"2026-12-23T11:00:00Z", "2026-12-23T12:00:00Z"}));
  EXPECT_EQ(window("range=6h"), (P{"2026-12-23T06:00:00Z", "2026-12-23T12:00:00Z"}));
  EXPECT_EQ(window("range=7d"), (P{"2026-12-16T12:00:00Z", "2026-12-23T12:00:00Z"}));
  EXPECT_EQ(window("range=30d"), (P{"2026-11-23T12:00:00Z", "2026-12-23T12:00:00Z"}));
  // Range names are case-sensitive: "30D" is unknown and falls back to 24 hours.
  EXPECT_EQ(window("range=30D"), (P{"2026-12-22T12:00:00Z", "2026-12-23T12:00:00Z"}));
  // An empty range counts as missing, so "from" still applies.
  EXPECT_EQ(window("range=&from=2026-12-23T09:00:00Z"), (P{"2026-12-23T09:00:00Z", "2026-12-23T12:00:00Z"}));
  // The default start is counted from "to", not from now, and the fraction of a second is kept.
  EXPECT_EQ(window("to=2026-12-01T00:00:00.25Z"), (P{"2026-11-30T00:00:00.25Z", "2026-12-01T00:00:00.25Z"}));
  EXPECT_EQ(window("from=2026-12-24T00:00:00Z"), (P{"2026-12-24T00:00:00Z", "2026-12-23T12:00:00Z"}));
  // 13:00+01:00 is 12:00 UTC, and the unreadable "from" becomes 24 hours before that.
  EXPECT_EQ(window("from=bad&to=2026-12-23T13:00:00%2B01:00"), (P{"2026-12-22T12:00:00Z", "2026-12-23T12:00:00Z"}));
  // Well-formed times the clock cannot hold are refused, not wrapped into a window
  // elsewhere in time; the edges of its years still read.
  for (const char* q : {"from=9999-12-31T23:59:59Z", "from=1677-09-21T00:12:44Z", "to=2262-04-12T00:00:00Z",
                        "to=0000-01-01T00:00:00Z&from=2026-01-01T00:00:00Z"}) {
    auto w = window(q);
    EXPECT_EQ(w.first, "error") << q;
    EXPECT_NE(w.second.find("outside the years 1678 to 2262"), std::string::npos) << q << ": " << w.second;
  }
  EXPECT_EQ(window("from=1678-01-01T00:00:00Z"), (P{"1678-01-01T00:00:00Z", "2026-12-23T12:00:00Z"}));
  // The last whole second that a signed 64-bit count of nanoseconds from 1970 can hold; the next
  // day is refused above.
  EXPECT_EQ(window("from=2262-04-11T23:47:16Z"), (P{"2262-04-11T23:47:16Z", "2026-12-23T12:00:00Z"}));

  // Text that is no whole number above 0 gives the default of 150. "%2B7" decodes to "+7" and
  // reads as 7, 99999999999 shows that values beyond 32 bits are kept, and twenty nines exceed
  // int64_t and fall back instead of wrapping.
  for (auto [q, want] : std::vector<std::pair<std::string, int64_t>>{{"", 150},
                                                                      {"resolution=0", 150},
                                                                      {"resolution=abc", 150},
                                                                      {"resolution=-3", 150},
                                                                      {"resolution=2.5", 150},
                                                                      {"resolution=%2B7", 7},
                                                                      {"resolution=+7", 150},  // "+" is a blank
                                                                      {"resolution=99999999999", 99999999999},
                                                                      {"resolution=99999999999999999999", 150}}) {
    EXPECT_EQ(parseResolution(req(q), 150), want) << q;
  }
}

}  // namespace
}  // namespace norvak::api
