// The store on real SQLite files in temporary folders.

#include "metrics/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace norvak::metrics {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Tests count in whole seconds since 1970, the unit of the stored timestamps, so bucket borders
// can be written as plain sums.
util::TimePoint at(int64_t unix) { return util::TimePoint(seconds(unix)); }

// A base time on a multiple of 432 s (the 24-hour bucket width at 200 points).
constexpr int64_t kBase = 432LL * 4'000'000;

// Each test gets its own temporary folder and therefore its own database file. Every open() within
// one test uses that same file, which is what lets a test close a store and read its rows back
// through a second one.
struct StoreTest : ::testing::Test {
  // A failed open is recorded as a non-fatal failure and gives nullptr, so a caller that
  // dereferences the result at once would crash after the message is logged.
  std::unique_ptr<MetricsStore> open(StoreOptions opts = {}) {
    auto s = MetricsStore::NewMetricsStore(path(), logger, opts);
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }
  std::string path() const { return (tmp.path() / "metrics.db").string(); }

  // The load, disk and HDD figures not set here stay 0, so they are stored as numbers and never as
  // NULL.
  static SystemSample sys(int64_t ts, int64_t memMB, double cpu = 10) {
    SystemSample s;
    s.Timestamp = ts;
    s.CPUPercent = cpu;
    s.MemUsedMB = memMB;
    s.MemTotalMB = 4096;
    s.TempCelsius = 40;
    s.LoadAvg1 = 0.5;
    return s;
  }
  // The rx argument exists so that a test can follow one integer column through the averaging; the
  // other byte counters stay 0.
  static ContainerSample cont(int64_t ts, std::string name, double cpu, int64_t rx = 0) {
    ContainerSample s;
    s.Timestamp = ts;
    s.ContainerName = std::move(name);
    s.CPUPercent = cpu;
    s.MemUsageMB = 100;
    s.MemLimitMB = 2000;
    s.NetRxBytes = rx;
    return s;
  }

  // Rows of a table by a plain connection of the test's own.
  int64_t count(const std::string& sql) {
    // A separate read-only connection sees committed rows only, so the number proves what the
    // store really committed rather than what its own writer can see. It works while the store is
    // open, because write-ahead logging lets readers run beside the writer. The -1 remains when
    // the query gives no row.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    int64_t n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    // The statement goes first: sqlite3_close refuses to close a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  testing::TempDir tmp;
  // Must stay declared before logger, whose initializer uses it; members are initialized in order
  // of declaration.
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger{sink, false};
};

// One window with its stored rows and the buckets expected back, oldest first. The what text is
// printed by SCOPED_TRACE when a check in that case fails.
struct BucketCase {
  const char* what;
  int64_t from, to, resolution;
  std::vector<std::pair<int64_t, int64_t>> samples;   // ts, used MB
  std::vector<std::pair<int64_t, int64_t>> expected;  // bucket ts, average used MB
};

// Width is (to - from) / resolution in integer division, and a row belongs to the bucket starting
// at ts - ts % width. For 86400 s at 200 points that is 432 s. In the case starting at kBase +
// 400, the rows at +400 and +431 therefore fall into the bucket at kBase, before the window's
// start, and average to 15, while +432 opens the next one.
TEST_F(StoreTest, BucketArithmetic) {
  const std::vector<BucketCase> cases = {
      {"24 h at 200 points: 432 s buckets, seven minutes averaged", kBase, kBase + 86400, 200,
       {{kBase, 1000}, {kBase + 60, 1001}, {kBase + 120, 1002}, {kBase + 180, 1003}, {kBase + 240, 1004},
        {kBase + 300, 1005}, {kBase + 360, 1006}, {kBase + 432, 2000}},
       {{kBase, 1003}, {kBase + 432, 2000}}},
      {"an average of 1000.5 MB is cut to 1000", kBase, kBase + 86400, 200,
       {{kBase + 10, 1000}, {kBase + 70, 1001}}, {{kBase, 1000}}},
      {"resolution 0 means 200", kBase, kBase + 86400, 0,
       {{kBase + 10, 1000}, {kBase + 70, 1001}}, {{kBase, 1000}}},
      {"60 s at 200 points: width 0 becomes 1", kBase, kBase + 60, 200,
       {{kBase + 10, 1000}, {kBase + 11, 1002}}, {{kBase + 10, 1000}, {kBase + 11, 1002}}},
      {"both ends included, outside left out", kBase + 5, kBase + 65, 1000,
       {{kBase + 4, 1}, {kBase + 5, 2}, {kBase + 65, 3}, {kBase + 66, 4}}, {{kBase + 5, 2}, {kBase + 65, 3}}},
      {"buckets counted from 1970, so the first is partial", kBase + 400, kBase + 400 + 86400, 200,
       {{kBase + 400, 10}, {kBase + 431, 20}, {kBase + 432, 30}}, {{kBase, 15}, {kBase + 432, 30}}},
      {"one point: one bucket from 1970", kBase, kBase + 100, 1,
       {{kBase + 1, 10}, {kBase + 99, 30}}, {{kBase, 20}}},
      {"no upper bound on the resolution", kBase, kBase + 3, 1'000'000'000,
       {{kBase, 10}, {kBase + 3, 30}}, {{kBase, 10}, {kBase + 3, 30}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for every case, since all cases use times around kBase and rows left by an
    // earlier one would change the averages.
    testing::TempDir dir;
    auto store = MetricsStore::NewMetricsStore((dir.path() / "m.db").string(), logger);
    ASSERT_TRUE(store) << store.error().text();
    std::vector<ContainerSample> batch;
    for (auto [ts, mem] : c.samples) {
      ASSERT_TRUE((*store)->InsertSystemMetrics(sys(ts, mem)));
      // The container series averages the same way; byte counts lose their fraction.
      ContainerSample s = cont(ts, "web", 1, mem);
      s.MemUsageMB = static_cast<double>(mem);
      batch.push_back(s);
    }
    // The container rows go in as one batch, in contrast to the system rows, which are inserted
    // one at a time above.
    ASSERT_TRUE((*store)->InsertContainerMetrics(batch));

    auto got = (*store)->QuerySystemMetrics(at(c.from), at(c.to), c.resolution);
    ASSERT_TRUE(got) << got.error().text();
    // Only the start and the used memory are compared; the other columns have a test of their own
    // below.
    std::vector<std::pair<int64_t, int64_t>> seen;
    for (const auto& s : *got) seen.emplace_back(s.Timestamp, s.MemUsedMB);
    EXPECT_EQ(seen, c.expected);

    auto cgot = (*store)->QueryContainerMetrics("web", at(c.from), at(c.to), c.resolution);
    ASSERT_TRUE(cgot) << cgot.error().text();
    seen.clear();
    for (const auto& s : *cgot) {
      // NetRxBytes was filled with the same number as the used memory, so one expected list serves
      // both tables, including the cut from 1000.5 to 1000.
      seen.emplace_back(s.Timestamp, s.NetRxBytes);
      EXPECT_EQ(s.ContainerName, "web");
    }
    EXPECT_EQ(seen, c.expected);
  }
}

// Two rows 60 s apart share one 432 s bucket. Columns that are equal in both must come back
// unchanged, and those that differ must come back as the mean: CPU 10 and 20 give 15, temperature
// 40 and 50 give 45. Neighbouring columns hold different values, so a swapped pair in the query or
// the insert would show.
TEST_F(StoreTest, SeriesCarryEveryAverage) {
  auto store = open();
  SystemSample a = sys(kBase, 1000, 10);
  a.LoadAvg5 = 1;
  a.LoadAvg15 = 2;
  a.DiskUsedGB = 10;
  a.DiskTotalGB = 100;
  a.HDDUsedGB = 1;
  a.HDDTotalGB = 2;
  // Copied only after every field of a is set, so the two rows differ in nothing but the three
  // fields changed next.
  SystemSample b = a;
  b.Timestamp = kBase + 60;
  b.CPUPercent = 20;
  b.TempCelsius = 50;
  ASSERT_TRUE(store->InsertSystemMetrics(a));
  ASSERT_TRUE(store->InsertSystemMetrics(b));
  auto got = store->QuerySystemMetrics(at(kBase), at(kBase + 86400), 200);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const SystemSample& s = (*got)[0];
  EXPECT_DOUBLE_EQ(s.CPUPercent, 15);
  EXPECT_DOUBLE_EQ(s.TempCelsius, 45);
  EXPECT_EQ(s.MemTotalMB, 4096);
  EXPECT_DOUBLE_EQ(s.LoadAvg5, 1);
  EXPECT_DOUBLE_EQ(s.LoadAvg15, 2);
  EXPECT_DOUBLE_EQ(s.DiskUsedGB, 10);
  EXPECT_DOUBLE_EQ(s.DiskTotalGB, 100);
  EXPECT_DOUBLE_EQ(s.HDDUsedGB, 1);
  EXPECT_DOUBLE_EQ(s.HDDTotalGB, 2);

  // Another container's rows and an unknown name stay out of a container series.
  ASSERT_TRUE(store->InsertContainerMetrics({cont(kBase, "web", 10), cont(kBase, "db", 90)}));
  // Resolution 0 counts as 200, and 60 / 200 is 0, so the buckets are one second wide and the
  // single "web" row is a bucket of its own.
  auto web = store->QueryContainerMetrics("web", at(kBase), at(kBase + 60), 0);
  ASSERT_TRUE(web);
  ASSERT_EQ(web->size(), 1u);
  // If the "db" row of the same second leaked into the series, this average would be 50 instead of
  // 10.
  EXPECT_DOUBLE_EQ((*web)[0].CPUPercent, 10);
  EXPECT_DOUBLE_EQ((*web)[0].MemLimitMB, 2000);
  auto none = store->QueryContainerMetrics("nope", at(kBase), at(kBase + 60), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The store is closed first, so that a query which still succeeds cannot have reached the
// database.
TEST_F(StoreTest, WindowNotAfterItsStartDoesNotTouchTheDatabase) {
  auto store = open();
  ASSERT_TRUE(store->InsertSystemMetrics(sys(kBase, 1)));
  ASSERT_TRUE(store->Close());
  // A closed store fails every query that reaches the database.
  auto later = store->QuerySystemMetrics(at(kBase), at(kBase + 10), 0);
  // The control: a proper window on the same closed store must fail, otherwise the successes below
  // would prove nothing.
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "database is closed");
  // An empty window and a reversed one; both must give an empty list, not an error.
  for (auto [from, to] : {std::pair{kBase, kBase}, std::pair{kBase + 10, kBase}}) {
    auto s = store->QuerySystemMetrics(at(from), at(to), 0);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(s->empty());
    auto c = store->QueryContainerMetrics("web", at(from), at(to), 0);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_TRUE(c->empty());
  }
  // Fractions are dropped before the comparison: 10.9 s to 10.95 s is no window.
  auto frac = store->QuerySystemMetrics(at(10) + std::chrono::milliseconds(900),
                                        at(10) + std::chrono::milliseconds(950), 0);
  ASSERT_TRUE(frac);
  EXPECT_TRUE(frac->empty());
  EXPECT_TRUE(store->Close());
}

// "gone" has the highest CPU figure but no row at time 160. Its absence shows that the summary
// takes the rows of the single newest time, not the newest row of each container.
TEST_F(StoreTest, SummaryIsTheNewestSampleTimeBusiestFirst) {
  auto store = open();
  auto empty = store->QueryContainerSummary();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(store->InsertContainerMetrics({cont(100, "a", 1), cont(100, "b", 2), cont(100, "gone", 99)}));
  ASSERT_TRUE(store->InsertContainerMetrics({cont(160, "a", 5), cont(160, "b", 50), cont(160, "c", 0.5)}));
  auto got = store->QueryContainerSummary();
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> names;
  for (const auto& s : *got) names.push_back(s.ContainerName);
  // At time 160 the figures are b 50, a 5 and c 0.5, so the order differs from the insertion order
  // a, b, c.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_DOUBLE_EQ((*got)[0].CPUPercent, 50);
  EXPECT_DOUBLE_EQ((*got)[0].MemUsageMB, 100);
  EXPECT_DOUBLE_EQ((*got)[0].MemLimitMB, 2000);
  // The exact text fixes the key names, their order and the form of whole numbers, which are
  // written without a fraction.
  EXPECT_EQ(util::DumpJSON(ToJSON((*got)[0])),
            "{\"name\":\"b\",\"cpu_percent\":50,\"mem_usage_mb\":100,\"mem_limit_mb\":2000}\n");
}

// The samples say what runs on the host: the database and its -wal and -shm
// files are the owner's alone, whatever the umask, and a wider older file is
// narrowed on open.
TEST_F(StoreTest, FilesAreOwnerOnly) {
  // With a umask of 0 nothing is masked off, so a mode of 0600 can only come from the store
  // itself. The old value is put back at the end because the umask belongs to the whole process
  // and would affect later tests.
  const mode_t old = ::umask(0);
  // The mask with 0777 drops the file type bits that st_mode also carries.
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  {
    auto store = open();
    ASSERT_TRUE(store->InsertSystemMetrics(sys(100, 5)));
    // Checked while the store is open, because SQLite normally removes the -wal and -shm files
    // when the last connection closes.
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(path() + suffix), 0600u) << suffix;
  }
  // Widened between two stores, so the second open meets an existing file that others may read and
  // has to narrow it.
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
  {
    auto store = open();
    EXPECT_EQ(mode(path()), 0600u);
  }
  ::umask(old);
}

TEST_F(StoreTest, FailedBatchLeavesNoRowsAndTheNextOneWorks) {
  auto store = open();
  // NaN is stored as NULL, which the NOT NULL column refuses: the third row fails.
  std::vector<ContainerSample> batch = {cont(100, "a", 1), cont(100, "b", 2), cont(100, "c", std::nan(""))};
  // The first two rows are valid and already inserted when the third fails, so the batch has
  // something to roll back.
  auto st = store->InsertContainerMetrics(batch);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("NOT NULL constraint failed: container_metrics.cpu_percent"),
            std::string::npos)
      << st.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM container_metrics"), 0);
  // A transaction left open or a statement left unreset by the failure would make this batch fail
  // as well.
  ASSERT_TRUE(store->InsertContainerMetrics({cont(160, "a", 1), cont(160, "b", 2)}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM container_metrics"), 2);
  EXPECT_TRUE(store->InsertContainerMetrics({}));
  // System rows: every column a number, none NULL.
  ASSERT_TRUE(store->InsertSystemMetrics(sys(100, 5)));
  // Counts the rows that break the rule, hence the expected 0. The typeof test also catches memory
  // stored as a real number, which a NULL check alone would miss.
  EXPECT_EQ(count("SELECT COUNT(*) FROM system_metrics WHERE temp_celsius IS NULL OR load_avg_15 IS NULL "
                  "OR hdd_total_gb IS NULL OR typeof(mem_used_mb) != 'integer'"),
            0);
}

// The limit of 720 hours is 30 days, and the rows lie 31 and 29 days back. A full day on either
// side keeps the result independent of the time that passes between reading the clock here and in
// Prune.
TEST_F(StoreTest, PruneDeletesOnlyOldRowsOfBothTables) {
  auto store = open();
  const int64_t now = std::chrono::floor<seconds>(util::Clock::now().time_since_epoch()).count();
  const int64_t old = now - 31 * 86400, recent = now - 29 * 86400;
  ASSERT_TRUE(store->InsertSystemMetrics(sys(old, 1)));
  ASSERT_TRUE(store->InsertSystemMetrics(sys(recent, 2)));
  ASSERT_TRUE(store->InsertContainerMetrics({cont(old, "a", 1), cont(old, "b", 1), cont(recent, "a", 1)}));
  auto out = store->Prune(hours(720));
  ASSERT_TRUE(out.status) << out.status.error().text();
  // One system row plus the two container rows of the old time.
  EXPECT_EQ(out.deleted, 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM system_metrics"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM container_metrics"), 1);
  // The row count alone would not tell which row was left; the smallest time shows it is the
  // recent one.
  EXPECT_EQ(count("SELECT MIN(ts) FROM container_metrics"), recent);
  EXPECT_EQ(store->Prune(hours(720)).deleted, 0);
}

TEST_F(StoreTest, ReopenKeepsRowsAndEveryConnectionUsesTheLog) {
  {
    auto store = open();
    ASSERT_TRUE(store->InsertSystemMetrics(sys(kBase, 7)));
    ASSERT_TRUE(store->InsertContainerMetrics({cont(kBase, "a", 1)}));
  }
  // Runs the same reads once through the reader pool and once with 0 readers, where queries share
  // the writer connection. Each pass opens the file again and must find the rows of the first
  // store.
  for (size_t readers : {size_t{4}, size_t{0}}) {
    auto store = open({.readConnections = readers});
    auto s = store->QuerySystemMetrics(at(kBase), at(kBase + 60), 0);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 1u);
    EXPECT_EQ((*s)[0].MemUsedMB, 7);
    auto summary = store->QueryContainerSummary();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->size(), 1u);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Opens path as an unprivileged user (root would write any file): the error text,
// or "" when it opened.
std::string openUnprivileged(const std::string& path) {
  // Has a logger of its own, as the function stands outside the fixture. It runs either in this
  // process or in the forked child.
  auto attempt = [&] {
    auto sink = std::make_shared<util::BufferSink>();
    util::Logger lg(sink, false);
    auto s = MetricsStore::NewMetricsStore(path, lg);
    return s ? std::string() : s.error().text();
  };
  // An ordinary user is already bound by the file permissions, so no child process is needed.
  if (geteuid() != 0) return attempt();
  // Carries the error text from the child back to the parent, as the two share no memory after the
  // fork.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string text = "setuid failed";
    // The group has to change first: once the user is no longer root, setgid would be refused.
    if (setgid(65534) == 0 && setuid(65534) == 0) text = attempt();
    (void)!write(fds[1], text.data(), text.size());
    // Ends the child without running destructors or exit handlers, so it cannot clean up the
    // parent's temporary folder or carry on with the test run.
    _exit(0);
  }
  // The parent's copy of the write end must be closed, or the read loop would never see end of
  // file and would hang.
  close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // Reaps the child so that no zombie process remains.
  waitpid(pid, nullptr, 0);
  return text;
}

TEST_F(StoreTest, UnopenablePaths) {
  auto missing = MetricsStore::NewMetricsStore((tmp.path() / "no" / "such" / "m.db").string(), logger);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open sqlite: unable to open database file: no such file or directory");

  const auto junk = tmp.Write("junk.db", std::string(8192, 'x'));
  auto notDB = MetricsStore::NewMetricsStore(junk.string(), logger);
  ASSERT_FALSE(notDB);
  EXPECT_EQ(notDB.error().text(), "pragma \"PRAGMA journal_mode=WAL\": file is not a database");

  // A database file the process may read but not write.
  const auto roDir = tmp.path() / "ro";
  std::filesystem::create_directories(roDir);
  {
    auto s = MetricsStore::NewMetricsStore((roDir / "m.db").string(), logger);
    ASSERT_TRUE(s);
  }
  // The close may have removed both files already; std::filesystem::remove then just returns
  // false.
  std::filesystem::remove(roDir / "m.db-wal");
  std::filesystem::remove(roDir / "m.db-shm");
  ASSERT_EQ(chmod((roDir / "m.db").c_str(), 0444), 0);
  // The folder is made read-only too, so the unprivileged user cannot create the -wal and -shm
  // files beside the database.
  ASSERT_EQ(chmod(roDir.c_str(), 0555), 0);
  // The other user must be able to pass through the parent folder, otherwise the failure would be
  // about reaching the file rather than writing it.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  EXPECT_EQ(openUnprivileged((roDir / "m.db").string()),
            "pragma \"PRAGMA journal_mode=WAL\": attempt to write a readonly database");
  // Deleting m.db needs write permission on its folder, which a run without root would otherwise
  // lack.
  chmod(roDir.c_str(), 0755);
}

TEST_F(StoreTest, CloseWaitsForQueriesAndLaterCallsFail) {
  auto store = open();
  std::vector<ContainerSample> batch;
  // 500 rows one second apart, read at 500 points, give one-second buckets, so every query returns
  // 500 of them and takes noticeable time.
  for (int i = 0; i < 500; ++i) batch.push_back(cont(kBase + i, "web", i));
  ASSERT_TRUE(store->InsertContainerMetrics(batch));
  std::atomic<bool> stop{false};
  std::atomic<int> closedSeen{0}, otherErrors{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      // The readers keep going after the store is closed, so each passes from successful queries
      // to refused ones.
      while (!stop) {
        auto r = store->QueryContainerMetrics("web", at(kBase), at(kBase + 500), 500);
        if (r) continue;
        (r.error().text() == "database is closed" ? closedSeen : otherErrors)++;
      }
    });
  // Gives the readers time to be in the middle of queries when Close is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(store->Close());
  // Gives the readers time to run into the closed store; without it they might stop before any of
  // them sees the error counted below.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(closedSeen, 0);
  // A connection closed under a running query would show up here as some other error text.
  EXPECT_EQ(otherErrors, 0);
  EXPECT_FALSE(store->InsertSystemMetrics(sys(1, 1)));
  EXPECT_FALSE(store->Prune(hours(1)).status);
  EXPECT_TRUE(store->Close());
}

}  // namespace
}  // namespace norvak::metrics
