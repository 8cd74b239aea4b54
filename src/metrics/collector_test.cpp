/*
 * Checks the size and column parsers as plain functions, then runs a MetricsCollector against a
 * real SQLite store in a temporary directory. Host figures come from a small /proc and /sys tree
 * written by the fixture, and container figures from a FakeRunner whose handler supplies the
 * "docker stats" text, so the expected numbers are fixed. Results are judged by rows read back
 * over a separate connection and by warnings in the captured log. Later tests run the sampling
 * loop in the background to cover its timing, its stop and its work beside queries and pruning;
 * the last one needs a Docker engine.
 */
#include "metrics/collector.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/engine.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace norvak::metrics {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(CollectorParsers, Sizes) {
  struct Case {
    const char* text;
    double mb;
    int64_t bytes;
  };
  // The byte figure drops its fraction: 12.34 MiB is 12939427.84 bytes, so 12939427. The MB figure
  // takes kB, MB and GB by thousands, so 1.2kB is 0.0012, but divides a plain B by 1048576. "12XB"
  // ends in the suffix B and leaves "12X", which is no number. NaN and infinity must give 0 as
  // well, or they would reach the stored rows.
  const Case cases[] = {
      {"1.5GiB", 1536, 1610612736},
      {"12.34MiB", 12.34, 12939427},
      {"512KiB", 0.5, 524288},
      {"2.5GB", 2500, 2500000000},
      {"300MB", 300, 300000000},
      {"3KB", 0.003, 3000},
      {"1.2kB", 0.0012, 1200},
      {"648B", 648.0 / 1048576, 648},
      {"0B", 0, 0},
      {" 7 MiB ", 7, 7340032},
      {"512", 512, 512},
      {"--", 0, 0},
      {"", 0, 0},
      {"12XB", 0, 0},
      {"NaNMiB", 0, 0},
      {"infGB", 0, 0},
      {"1e3B", 1000.0 / 1048576, 1000},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(parseSizeToMB(c.text), c.mb) << c.text;
    EXPECT_EQ(parseSizeToBytes(c.text), c.bytes) << c.text;
  }
}

TEST(CollectorParsers, Columns) {
  EXPECT_DOUBLE_EQ(parsePercent("12.34%"), 12.34);
  EXPECT_DOUBLE_EQ(parsePercent(" 0.00% "), 0);
  EXPECT_DOUBLE_EQ(parsePercent("150.3%"), 150.3);
  EXPECT_DOUBLE_EQ(parsePercent("--"), 0);
  // One percent sign is dropped and the remaining "5%" is no number.
  EXPECT_DOUBLE_EQ(parsePercent("5%%"), 0);

  auto [use, limit] = parseMemUsage("12.34MiB / 1.944GiB");
  EXPECT_DOUBLE_EQ(use, 12.34);
  // The limit is in MB whatever unit the listing used: 1.944 * 1024 = 1990.656.
  EXPECT_DOUBLE_EQ(limit, 1990.656);
  // Here there are two parts and neither parses; in the next two cases the number of parts is
  // wrong, which discards even the readable values.
  EXPECT_EQ(parseMemUsage("-- / --"), (std::pair<double, double>{0, 0}));
  EXPECT_EQ(parseMemUsage("1MiB"), (std::pair<double, double>{0, 0}));
  EXPECT_EQ(parseMemUsage("1MiB / 2MiB / 3MiB"), (std::pair<double, double>{0, 0}));

  EXPECT_EQ(parseIOPair("1.2kB / 648B"), (std::pair<int64_t, int64_t>{1200, 648}));
  EXPECT_EQ(parseIOPair("0B / 0B"), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(parseIOPair("2.5GB / 300MB"), (std::pair<int64_t, int64_t>{2500000000, 300000000}));
  EXPECT_EQ(parseIOPair(""), (std::pair<int64_t, int64_t>{0, 0}));
  // The slash makes two parts, the second one empty, so the first count is kept and only the
  // second is 0.
  EXPECT_EQ(parseIOPair("5kB/"), (std::pair<int64_t, int64_t>{5000, 0}));
}

// Gives each test a fresh store, a captured log and a scripted runner. Members are destroyed in
// reverse order, so the store goes before the logger it was given and before the directory that
// holds its file; keep tmp first and store last.
struct CollectorTest : ::testing::Test {
  void SetUp() override {
    auto s = MetricsStore::NewMetricsStore((tmp.path() / "metrics.db").string(), logger);
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
    // A host of 4 GiB with 1 GiB available, load 1.5, one 47.5 °C zone.
    tmp.Write("root/proc/meminfo", "MemTotal: 4194304 kB\nMemAvailable: 1048576 kB\n");
    tmp.Write("root/proc/loadavg", "1.50 1.00 0.50 1/100 42\n");
    // The kernel reports a zone's temperature in thousandths of a degree, so 47500 is 47.5 °C.
    tmp.Write("root/sys/class/thermal/thermal_zone0/temp", "47500\n");
  }

  // Leaves now unset, so samples carry the system time, and keeps the default interval of 60
  // seconds unless the test changes it.
  CollectorOptions options() {
    CollectorOptions o;
    o.root = (tmp.path() / "root").string();
    o.runner = runner;
    return o;
  }

  // Reads the first column of the first row over its own read-only connection, so it sees only
  // committed rows and can run while a collector writes. Without a row the result is -1, which
  // cannot pass for an expected 0. A fractional value is cut to a whole number.
  int64_t count(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((tmp.path() / "metrics.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    int64_t n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  testing::TempDir tmp;
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger{sink, false};
  std::shared_ptr<testing::FakeRunner> runner = std::make_shared<testing::FakeRunner>();
  std::unique_ptr<MetricsStore> store;
};

TEST_F(CollectorTest, ContainerRowsFromTheListing) {
  runner->SetHandler([](const util::Command&) {
    // Blank lines and the line "short", which has four columns, yield no row. "odd" has all five
    // columns with unreadable or empty values and is kept with zeros; the columns after the fifth
    // in "db_1" are ignored. That leaves three rows.
    return testing::FakeRunner::Ok(
        "\n"
        "web_app_1\t0.15%\t12.34MiB / 1.944GiB\t1.2kB / 648B\t0B / 0B\n"
        "odd\t--\t-- / --\t\t\n"
        "short\t1%\t1MiB / 2MiB\t0B / 0B\n"
        "db_1\t150.3%\t1.5GiB / 7.7GiB\t2.5GB / 300MB\t4.5MB / 12kB\textra\tcolumns\n"
        "\n");
  });
  MetricsCollector c(*store, nullptr, "", logger, options());
  auto rows = c.sampleContainers();
  auto calls = runner->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "docker");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{
                               "stats", "--no-stream", "--format",
                               "{{.Name}}\t{{.CPUPerc}}\t{{.MemUsage}}\t{{.NetIO}}\t{{.BlockIO}}"}));
  EXPECT_EQ(calls[0].timeout, milliseconds(30000));

  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ContainerName, "web_app_1");
  EXPECT_DOUBLE_EQ(rows[0].CPUPercent, 0.15);
  EXPECT_DOUBLE_EQ(rows[0].MemUsageMB, 12.34);
  EXPECT_DOUBLE_EQ(rows[0].MemLimitMB, 1990.656);
  EXPECT_EQ(rows[0].NetRxBytes, 1200);
  EXPECT_EQ(rows[0].NetTxBytes, 648);
  EXPECT_EQ(rows[1].ContainerName, "odd");
  EXPECT_EQ(rows[1].CPUPercent, 0);
  EXPECT_EQ(rows[1].MemLimitMB, 0);
  EXPECT_EQ(rows[1].BlockWriteBytes, 0);
  EXPECT_EQ(rows[2].ContainerName, "db_1");
  EXPECT_DOUBLE_EQ(rows[2].CPUPercent, 150.3);
  EXPECT_EQ(rows[2].NetRxBytes, 2500000000);
  EXPECT_EQ(rows[2].BlockReadBytes, 4500000);
  EXPECT_EQ(rows[2].BlockWriteBytes, 12000);
  // One time for the whole listing is what lets the rows of a pass be recognised as a batch.
  for (const auto& r : rows) EXPECT_EQ(r.Timestamp, rows[0].Timestamp);
}

TEST_F(CollectorTest, PassWritesTheSystemRowEvenWhenTheListingFails) {
  runner->SetHandler([](const util::Command&) {
    return testing::FakeRunner::Exit(1, "", "Cannot connect to the Docker daemon");
  });
  MetricsCollector c(*store, nullptr, "", logger, options());
  c.sample();
  EXPECT_TRUE(sink->Contains("[WARN] docker stats failed: exec docker stats --no-stream --format "))
      << sink->Text();
  EXPECT_TRUE(sink->Contains("Cannot connect to the Docker daemon"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM container_metrics"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM system_metrics"), 1);

  // The host row is the fixture's: 3072 of 4096 MB used, load 1.5, 47.5 °C.
  SystemSample s = c.sampleSystem();
  // The tree gives 4194304 kB in total, which is 4096 MB. Used is total less available: 4194304 -
  // 1048576 = 3145728 kB, or 3072 MB.
  EXPECT_EQ(s.MemTotalMB, 4096);
  EXPECT_EQ(s.MemUsedMB, 3072);
  EXPECT_DOUBLE_EQ(s.LoadAvg1, 1.5);
  EXPECT_DOUBLE_EQ(s.LoadAvg15, 0.5);
  EXPECT_DOUBLE_EQ(s.TempCelsius, 47.5);
  // The collector was built with an empty HDD path and a null CPU collector, so both figures are
  // 0.
  EXPECT_EQ(s.HDDTotalGB, 0);
  EXPECT_EQ(s.CPUPercent, 0);
  const int64_t now = std::chrono::floor<seconds>(util::Clock::now().time_since_epoch()).count();
  // The clock is read after the sample, so a second boundary may lie between the two; two seconds
  // of slack absorb that.
  EXPECT_LE(std::abs(s.Timestamp - now), 2);
}

TEST_F(CollectorTest, StoreFailuresAreLoggedAndThePassGoesOn) {
  // The listing must yield a row: InsertContainerMetrics returns success for an empty batch before
  // it looks at whether the store is closed, and the second warning would never appear.
  runner->SetHandler([](const util::Command&) { return testing::FakeRunner::Ok("a\t1%\t1MiB / 2MiB\t0B / 0B\t0B / 0B\n"); });
  MetricsCollector c(*store, nullptr, "", logger, options());
  ASSERT_TRUE(store->Close());
  c.sample();
  EXPECT_TRUE(sink->Contains("[WARN] Failed to store system metrics: database is closed"));
  // This second warning proves that the failed system insert did not end the pass.
  EXPECT_TRUE(sink->Contains("[WARN] Failed to store container metrics: database is closed"));
}

TEST_F(CollectorTest, FirstPassAtOnceThenOnTheInterval) {
  runner->SetHandler([](const util::Command&) { return testing::FakeRunner::Ok("a\t1%\t1MiB / 2MiB\t0B / 0B\t0B / 0B\n"); });
  auto opts = options();
  // With an hour between passes, all rows seen here come from the first pass, so exact counts can
  // be expected.
  opts.interval = std::chrono::hours(1);
  system::CPUCollector* noCPU = nullptr;
  MetricsCollector c(*store, noCPU, "", logger, opts);
  std::stop_source parent;
  c.Start(util::Context{parent.get_token(), std::nullopt});
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  // Waits for the container row because a pass stores it after the system row; once it is there,
  // both counts below are settled.
  while (count("SELECT COUNT(*) FROM container_metrics") < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(count("SELECT COUNT(*) FROM system_metrics"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM container_metrics"), 1);
  EXPECT_EQ(count("SELECT MAX(cpu_percent) FROM system_metrics"), 0);
  // Cancelling the parent context ends the hour's wait at once.
  const auto t0 = std::chrono::steady_clock::now();
  // The loop is now asleep until its next tick an hour away. Only a wait that the parent's token
  // can interrupt lets Stop return within the two seconds.
  parent.request_stop();
  c.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(2));
  EXPECT_EQ(count("SELECT COUNT(*) FROM system_metrics"), 1);

  // A short interval: passes keep coming.
  auto fast = options();
  fast.interval = milliseconds(20);
  MetricsCollector f(*store, nullptr, "", logger, fast);
  f.Start({});
  // Until six passes have written (up to a minute on a loaded machine).
  for (int i = 0; i < 6000 && count("SELECT COUNT(*) FROM system_metrics") < 6; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  f.Stop();
  // The store still holds the row of the first collector, so six rows mean at least five passes of
  // this one.
  EXPECT_GE(count("SELECT COUNT(*) FROM system_metrics"), 6);
  EXPECT_FALSE(sink->Contains("[WARN]")) << sink->Text();
}

TEST_F(CollectorTest, StopCutsOffAHungListing) {
  // Stands in for a listing that never ends by itself: it returns only when the context is done,
  // with the result of a process killed on cancellation.
  runner->SetHandler([](const util::Command& c) {
    while (!c.ctx.Done()) std::this_thread::sleep_for(milliseconds(5));
    util::ProcessResult r;
    r.started = true;
    r.signal = 9;
    r.cancelled = true;
    return r;
  });
  MetricsCollector c(*store, nullptr, "", logger, options());
  c.Start({});
  while (runner->Calls().empty()) std::this_thread::sleep_for(milliseconds(5));
  // Reached only after the runner has recorded a call, so the time measured is that of stopping
  // during a listing and not before it.
  const auto t0 = std::chrono::steady_clock::now();
  c.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(2));
  // The system row was stored before the listing began and so survives the cut.
  EXPECT_EQ(count("SELECT COUNT(*) FROM system_metrics"), 1);
  // A listing ended by cancellation is a normal stop and must not leave a warning.
  EXPECT_FALSE(sink->Contains("docker stats failed")) << sink->Text();
}

// The collector writes every few milliseconds while 8 threads read series and the
// summary and another prunes: no caller sees an error ("database is locked" above
// all) and every sample time holds a whole batch.
TEST_F(CollectorTest, WritesReadsAndPruneRunTogether) {
  constexpr int kContainers = 20;
  std::string listing;
  for (int i = 0; i < kContainers; ++i)
    listing += fmt::format("c{}\t{}%\t{}MiB / 1GiB\t1kB / 2kB\t3MB / 4MB\n", i, i, 10 + i);
  runner->SetHandler([listing](const util::Command&) { return testing::FakeRunner::Ok(listing); });
  // Sample times start 31 days back and move half an hour per reading, so the
  // prune finds old rows while new ones arrive and the newest outlive it.
  const auto start = util::Clock::now() - std::chrono::hours(31 * 24);
  // Atomic because the loop thread advances it while the test thread polls it.
  std::atomic<int64_t> tick{0};
  auto opts = options();
  opts.interval = milliseconds(2);
  // A pass reads the time twice, so it moves the sample clock on by an hour. The prune limit of
  // 720 hours is 30 days, one day after the start, so about the first 24 passes are old enough to
  // be deleted.
  opts.now = [&] { return start + seconds(1800 * tick.fetch_add(1)); };
  MetricsCollector collector(*store, nullptr, "", logger, opts);
  collector.Start({});

  std::atomic<bool> stop{false};
  std::atomic<int64_t> queries{0}, pruned{0};
  // Guards errors, which the eight readers and the pruning thread may all append to.
  std::mutex errMu;
  std::vector<std::string> errors;
  auto fail = [&](std::string e) {
    std::lock_guard lock(errMu);
    errors.push_back(std::move(e));
  };
  std::vector<std::thread> threads;
  // Each thread reads its own container, c0 to c7. t is captured by value because the loop changes
  // it while the threads run.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      while (!stop) {
        // An empty summary is allowed until the first batch is committed. After that any size
        // other than 20 means that a reader saw part of a transaction.
        auto summary = store->QueryContainerSummary();
        if (!summary) fail(summary.error().text());
        else if (!summary->empty() && summary->size() != kContainers)
          fail(fmt::format("torn batch: {} rows", summary->size()));
        auto series = store->QueryContainerMetrics(fmt::format("c{}", t), start, util::Clock::now(), 150);
        if (!series) fail(series.error().text());
        auto sys = store->QuerySystemMetrics(start, util::Clock::now(), 200);
        if (!sys) fail(sys.error().text());
        queries += 3;
      }
    });
  threads.emplace_back([&] {
    while (!stop) {
      auto out = store->Prune(std::chrono::hours(720));
      if (!out.status) fail(out.status.error().text());
      pruned += out.deleted;
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  // Until every party has done a fair share of its work (at least 1.5 s, at most
  // a minute on a loaded machine).
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 6000; ++i) {
    // The same thresholds are asserted after the threads end, so running out of time here shows as
    // a failed test.
    bool enough = queries > 100 && pruned > 0 && tick.load() > 100 &&
                  std::chrono::steady_clock::now() - began >= milliseconds(1500);
    if (enough) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  stop = true;
  // Once the threads are joined, errors can be read without its mutex. The collector is stopped
  // next, so the final counts are taken with no writer left.
  for (auto& t : threads) t.join();
  collector.Stop();

  // The streamed text is evaluated only when the expectation fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(errors.empty()) << errors.size() << " errors, first: " << errors.front();
  EXPECT_FALSE(sink->Contains("[WARN]")) << sink->Text();
  EXPECT_GT(queries, 100);
  EXPECT_GT(pruned, 0);
  EXPECT_GT(tick.load(), 100);  // readings: two per pass
  EXPECT_GT(count("SELECT COUNT(*) FROM container_metrics"), 0);
  // Counts the sample times that hold some other number of rows than 20. None may remain, whether
  // from a partial insert or a partial prune.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM (SELECT ts FROM container_metrics GROUP BY ts "
                              "HAVING COUNT(*) != {})",
                              kContainers)),
            0);
}

// Two busybox containers on the real engine: the rows carry their names and
// plausible figures.
TEST(CollectorEngine, RealStatistics) {
  NORVAK_REQUIRE_ENGINE();
  auto real = util::DefaultRunner();
  auto docker = [&](std::vector<std::string> args) {
    util::Command c;
    c.program = "docker";
    c.args = std::move(args);
    c.timeout = milliseconds(60000);
    return real->Run(c);
  };
  // The process id keeps the names of concurrent test runs on one engine apart.
  const std::string base = fmt::format("nvk-metrics-{}", ::getpid());
  const std::vector<std::string> names = {base + "-a", base + "-b"};
  for (const auto& n : names) {
    // The options fix what can be asserted later: no network means zero traffic, and 64m gives a
    // limit of exactly 64 MB.
    auto r = docker({"run", "-d", "--name", n, "--network", "none", "--memory", "64m",
                     testing::TestImage(), "sleep", "300"});
    ASSERT_TRUE(r.ok()) << r.err;
  }
  testing::TempDir tmp;
  auto sink = std::make_shared<util::BufferSink>();
  util::Logger logger(sink, false);
  auto store = MetricsStore::NewMetricsStore((tmp.path() / "m.db").string(), logger);
  ASSERT_TRUE(store);
  MetricsCollector c(**store, nullptr, "", logger);
  auto rows = c.sampleContainers();
  // Removed right after the listing and before the checks, so a failed check leaves no containers
  // behind.
  for (const auto& n : names) docker({"rm", "-f", n});

  int found = 0;
  for (const auto& r : rows) {
    // The engine may be running other containers, whose rows are of no interest here; for the same
    // reason the summary below is checked for at least two.
    if (r.ContainerName != names[0] && r.ContainerName != names[1]) continue;
    ++found;
    EXPECT_GE(r.CPUPercent, 0);
    EXPECT_GT(r.MemUsageMB, 0);
    EXPECT_LT(r.MemUsageMB, 64);
    EXPECT_DOUBLE_EQ(r.MemLimitMB, 64);
    EXPECT_EQ(r.NetRxBytes, 0);  // no network
    EXPECT_GE(r.BlockReadBytes, 0);
  }
  EXPECT_EQ(found, 2) << sink->Text();
  ASSERT_TRUE((*store)->InsertContainerMetrics(rows));
  auto summary = (*store)->QueryContainerSummary();
  ASSERT_TRUE(summary);
  EXPECT_GE(summary->size(), 2u);
}

}  // namespace
}  // namespace norvak::metrics
