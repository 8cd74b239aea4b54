// Benchmark of the metrics store on a full database: 50 containers with a sample
// every minute for 30 days (plus the host's rows), generated here.
//
//   metrics_bench [--days 30] [--containers 50] [--dir DIR] [--keep]
//
// 1. Series and summary queries through the store against the same SQL run by the
//    sqlite3 shell on the same file (both in this run): ratio at most 1.1.
// 2. One minute's batch of container rows: median at most 2 ms; a series query
//    started during that write is not delayed by more than that. Measured with
//    reader connections of their own and with every statement on one connection.
// 3. Database size after the days, and what daily prunes do to it.
// Exits 1 when a target is missed.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "metrics/store.h"
#include "metrics/store_sql.h"
#include "util/log.h"
#include "util/runner.h"

namespace {

namespace fs = std::filesystem;
namespace metrics = norvak::metrics;
namespace util = norvak::util;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// The steady clock cannot be set back or forward, so a wall-clock adjustment during the run does
// not distort an interval. The result keeps fractions: 1500 us gives 1.5.
double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes its own copy, so sorting leaves the caller's samples in the order they were taken. An even
// count gives the upper of the two middle values: {1, 2, 3, 4} gives v[2] = 3. An empty input
// gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
// Picks an existing sample instead of interpolating: 200 values at p = 0.99 give index 198, the
// second largest. The min keeps p = 1 on the last element.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int64_t unixNow() { return std::chrono::floor<seconds>(util::Clock::now().time_since_epoch()).count(); }

// Both the generated rows and the queried name come from here, so they match exactly. The number
// is padded to two digits: 7 gives stack-07_app_1.
std::string containerName(int i) { return fmt::format("stack-{:02d}_app_1", i); }

int64_t pragmaInt(const std::string& path, const char* pragma) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, pragma, -1, &st, nullptr);
  int64_t v = -1;
  if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

// A file that cannot be read counts as 0 instead of throwing; the size report needs this for the
// WAL file, which may not exist.
std::uintmax_t fileSize(const std::string& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Gives every container one row with the same timestamp. The caller's generator moves on with each
// call, so CPU and memory differ from minute to minute while the names stay the same.
std::vector<metrics::ContainerSample> minuteBatch(int containers, int64_t ts, std::mt19937& rng) {
  std::uniform_real_distribution<double> cpu(0, 100), mem(20, 900);
  std::vector<metrics::ContainerSample> batch;
  for (int c = 0; c < containers; ++c) {
    metrics::ContainerSample s;
    s.Timestamp = ts;
    s.ContainerName = containerName(c);
    s.CPUPercent = cpu(rng);
    s.MemUsageMB = mem(rng);
    s.MemLimitMB = 1990.656;
    // The counters follow the timestamp, so they rise like real ones: a minute later the received
    // bytes are 60 * 1000 = 60000 higher and the sent bytes 30000. Adding c keeps the containers
    // apart.
    s.NetRxBytes = ts * 1000 + c;
    s.NetTxBytes = ts * 500 + c;
    s.BlockReadBytes = ts * 10;
    s.BlockWriteBytes = ts * 20;
    batch.push_back(std::move(s));
  }
  return batch;
}

// Only the CPU value is random. Used memory runs through 6000 to 6999 with the timestamp, and the
// rest is constant.
metrics::SystemSample systemRow(int64_t ts, std::mt19937& rng) {
  std::uniform_real_distribution<double> cpu(0, 100);
  metrics::SystemSample s;
  s.Timestamp = ts;
  s.CPUPercent = cpu(rng);
  s.MemUsedMB = 6000 + ts % 1000;
  s.MemTotalMB = 16000;
  s.TempCelsius = 45;
  s.LoadAvg1 = s.LoadAvg5 = s.LoadAvg15 = 1.5;
  s.DiskUsedGB = 100;
  s.DiskTotalGB = 500;
  return s;
}

// Fills [from, to) with one system row and one batch per minute, a day per
// transaction, through a connection of the generator's own (fast path; the store's
// statements).
void generate(const std::string& path, int containers, int64_t from, int64_t to, std::mt19937& rng) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // The setting belongs to this connection alone, so the store's own connections are not affected
  // by it.
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt *sys = nullptr, *cont = nullptr;
  // The statements compile only if the tables exist, which is why main opens and closes a store on
  // this path before it calls generate.
  sqlite3_prepare_v2(db, metrics::sql::kInsertSystem, -1, &sys, nullptr);
  sqlite3_prepare_v2(db, metrics::sql::kInsertContainer, -1, &cont, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  // The end is excluded, so main can later insert from that minute on without repeating one. 30
  // days are 43200 minutes, which at 50 containers makes 2160000 container rows.
  for (int64_t ts = from; ts < to; ts += 60) {
    // A day is 1440 minutes, so with 50 containers a transaction holds 1440 * 51 = 73440 rows. The
    // second condition avoids committing an empty transaction on the first minute.
    if ((ts - from) % 86400 == 0 && ts != from) {
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    }
    auto s = systemRow(ts, rng);
    // SQLite refuses new bindings on a statement that has been stepped and not reset. On the first
    // pass the reset does nothing.
    sqlite3_reset(sys);
    sqlite3_bind_int64(sys, 1, s.Timestamp);
    sqlite3_bind_double(sys, 2, s.CPUPercent);
    sqlite3_bind_int64(sys, 3, s.MemUsedMB);
    sqlite3_bind_int64(sys, 4, s.MemTotalMB);
    // Parameters 5 to 12 all get 1.5; of the sample, only the timestamp, CPU and memory fields are
    // written here.
    for (int i = 5; i <= 12; ++i) sqlite3_bind_double(sys, i, 1.5);
    sqlite3_step(sys);
    for (const auto& c : minuteBatch(containers, ts, rng)) {
      sqlite3_reset(cont);
      sqlite3_bind_int64(cont, 1, c.Timestamp);
      // SQLite copies the name, because the binding outlives the batch, which is destroyed at the
      // end of this minute.
      sqlite3_bind_text(cont, 2, c.ContainerName.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(cont, 3, c.CPUPercent);
      sqlite3_bind_double(cont, 4, c.MemUsageMB);
      sqlite3_bind_double(cont, 5, c.MemLimitMB);
      sqlite3_bind_int64(cont, 6, c.NetRxBytes);
      sqlite3_bind_int64(cont, 7, c.NetTxBytes);
      sqlite3_bind_int64(cont, 8, c.BlockReadBytes);
      sqlite3_bind_int64(cont, 9, c.BlockWriteBytes);
      // A failed insert ends the program, since timings on a partly filled database would mean
      // nothing. Status 2 keeps this apart from 1, a missed target.
      if (sqlite3_step(cont) != SQLITE_DONE) {
        fmt::print(stderr, "generate: {}\n", sqlite3_errmsg(db));
        std::exit(2);
      }
    }
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // Statements have to be finalized first: sqlite3_close refuses to close a connection that still
  // has any.
  sqlite3_finalize(sys);
  sqlite3_finalize(cont);
  // Moves all rows from the WAL into the main file and empties the WAL, so that the file size and
  // the plain file copy made in main cover the whole data set.
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// One query as the shell runs it: the same text with its parameters set by
// ".parameter set".
struct ShellQuery {
  std::string sql;
  // Text values bring their own single quotes, as in 'stack-07_app_1'.
  std::vector<std::string> params;  // SQL literals for ?1, ?2, ...
};

// Mean wall time of one statement in the sqlite3 shell: the shell run with reps
// copies minus the shell run with none (start-up, opening, parameters), over reps.
double shellMeanMs(const std::string& db, const std::string& dir, const ShellQuery& q, int reps) {
  // Writes a script with n copies of the query and returns the wall time of the whole shell
  // process. With n = 0 that is the overhead to subtract.
  auto run = [&](int n) {
    const std::string script = dir + "/bench.sql";
    {
      // The stream lives in a block of its own so that it is closed, and the script fully written,
      // before the shell reads it.
      std::ofstream f(script);
      // Result rows go to /dev/null, so the runner has no query output to collect while the time
      // is taken.
      f << ".output /dev/null\n";
      // SQLite numbers parameters from 1, hence i + 1. A first parameter of 17280 becomes:
      // .parameter set ?1 "17280".
      for (size_t i = 0; i < q.params.size(); ++i) f << ".parameter set ?" << i + 1 << " \"" << q.params[i] << "\"\n";
      for (int i = 0; i < n; ++i) f << q.sql << ";\n";
    }
    util::Command c;
    c.program = "sqlite3";
    c.args = {db, ".read " + script};
    c.timeout = std::chrono::milliseconds(600000);
    auto t0 = Clock::now();
    auto r = util::DefaultRunner()->Run(c);
    double ms = msSince(t0);
    if (!r.ok()) {
      fmt::print(stderr, "sqlite3 shell failed: {} {}\n", r.errorText(), r.err);
      std::exit(2);
    }
    return ms;
  };
  std::vector<double> base, full;
  // Runs with and without the query alternate, so a slow change in machine load falls on both
  // sides of the subtraction.
  for (int i = 0; i < 3; ++i) {
    base.push_back(run(0));
    full.push_back(run(reps));
  }
  // With medians of 250 ms for the full script and 10 ms for the empty one, 20 reps give (250 -
  // 10) / 20 = 12 ms per query.
  return (median(full) - median(base)) / reps;
}

// Both times are milliseconds per single query, so their ratio is free of the repetition count.
struct Row {
  std::string what;
  double ours, shell;
};

}  // namespace

// Returns 0 when all targets are met, 1 when one is missed and 2 for bad arguments or a failed
// set-up or insert. Part 2 changes the database, so part 3 starts again from a copy taken right
// after generation.
int main(int argc, char** argv) {
  int days = 30, containers = 50;
  std::string dir;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The bound on i + 1 sends an option without its value to the usage message. The ++i consumes
    // the value so that it is not read as an option.
    if (a == "--days" && i + 1 < argc) days = std::stoi(argv[++i]);
    else if (a == "--containers" && i + 1 < argc) containers = std::stoi(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--keep") keep = true;
    else {
      fmt::print(stderr, "usage: metrics_bench [--days N] [--containers N] [--dir DIR] [--keep]\n");
      return 2;
    }
  }
  // Remembers whether the directory was created here; one given with --dir is not removed at the
  // end.
  bool tmpDir = dir.empty();
  if (tmpDir) {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/metrics-bench-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  const std::string path = dir + "/metrics.db";
  // Descriptor 2 is stderr, which keeps log lines out of the tables on stdout.
  auto sink = std::make_shared<util::FdSink>(2);
  util::Logger logger(sink, false);
  // A fixed seed makes the random draws repeat from run to run.
  std::mt19937 rng(42);
  bool pass = true;

  // Rounded down to a whole minute: 125 s becomes 120. All generated timestamps are then multiples
  // of 60.
  const int64_t now = std::chrono::floor<seconds>(util::Clock::now().time_since_epoch()).count() / 60 * 60;
  const int64_t start = now - int64_t{days} * 86400;
  {
    // This store is closed again at the end of the block, before the generator opens its own
    // connection to the file.
    auto store = metrics::MetricsStore::NewMetricsStore(path, logger);
    if (!store) {
      fmt::print(stderr, "{}\n", store.error().text());
      return 2;
    }
  }
  auto t0 = Clock::now();
  generate(path, containers, start, now, rng);
  const int64_t rows = pragmaInt(path, "SELECT COUNT(*) FROM container_metrics");
  fmt::print("generated {} container rows and {} system rows ({} containers x {} days of minutes) in {:.1f} s\n",
             rows, pragmaInt(path, "SELECT COUNT(*) FROM system_metrics"), containers, days, msSince(t0) / 1000);
  const int64_t pageSize = pragmaInt(path, "PRAGMA page_size");
  const std::string fresh = dir + "/fresh.db";
  // Copied while no store is open and after the WAL was emptied, so the single file is complete.
  fs::copy_file(path, fresh);
  fmt::print("database: {:.1f} MB ({} pages of {} bytes, {} free)\n\n", fileSize(path) / 1048576.0,
             pragmaInt(path, "PRAGMA page_count"), pageSize, pragmaInt(path, "PRAGMA freelist_count"));

  // ---- 1. queries against the shell ----
  auto store = std::move(*metrics::MetricsStore::NewMetricsStore(path, logger));
  // Index 7 has rows only when at least eight containers were generated.
  const std::string name = containerName(7);
  const auto tNow = util::TimePoint(seconds(now));
  struct Q {
    std::string what;
    std::function<void()> ours;
    ShellQuery shell;
    int reps;
  };
  // Seconds per point: 30 days over 150 points give 2592000 / 150 = 17280, and 24 hours give 576.
  // The lower limit of 1 keeps a span shorter than the number of points from giving 0.
  auto widthOf = [](int64_t span, int64_t points) { return std::max<int64_t>(1, span / points); };
  const int64_t d30 = 30 * 86400, d1 = 86400;
  // Each entry pairs a store call with the same SQL and window for the shell. The lambdas refer to
  // the store variable itself, so they may run only until it is reset in part 2.
  const std::vector<Q> queries = {
      {"container series, 30 days, 150 points",
       [&] { (void)store->QueryContainerMetrics(name, tNow - seconds(d30), tNow, 150); },
       {metrics::sql::kQueryContainer,
        {std::to_string(widthOf(d30, 150)), std::to_string(widthOf(d30, 150)), "'" + name + "'",
         std::to_string(now - d30), std::to_string(now), std::to_string(widthOf(d30, 150))}},
       20},
      {"container series, 24 hours, 150 points",
       [&] { (void)store->QueryContainerMetrics(name, tNow - seconds(d1), tNow, 150); },
       {metrics::sql::kQueryContainer,
        {std::to_string(widthOf(d1, 150)), std::to_string(widthOf(d1, 150)), "'" + name + "'",
         std::to_string(now - d1), std::to_string(now), std::to_string(widthOf(d1, 150))}},
       200},
      {"container summary", [&] { (void)store->QueryContainerSummary(); }, {metrics::sql::kQuerySummary, {}}, 2000},
      {"system series, 30 days, 200 points",
       [&] { (void)store->QuerySystemMetrics(tNow - seconds(d30), tNow, 200); },
       {metrics::sql::kQuerySystem,
        {std::to_string(widthOf(d30, 200)), std::to_string(widthOf(d30, 200)), std::to_string(now - d30),
         std::to_string(now), std::to_string(widthOf(d30, 200))}},
       100},
  };
  std::vector<Row> table;
  for (const auto& q : queries) {
    for (int i = 0; i < 3; ++i) q.ours();  // warm
    std::vector<double> oursRounds, shellRounds;
    // Store and shell take turns, so both see similar machine conditions. Each shell figure costs
    // six shell processes, three with the query and three without.
    for (int round = 0; round < 3; ++round) {
      auto t = Clock::now();
      for (int i = 0; i < q.reps; ++i) q.ours();
      oursRounds.push_back(msSince(t) / q.reps);
      shellRounds.push_back(shellMeanMs(path, dir, q.shell, q.reps));
    }
    table.push_back({q.what, median(oursRounds), median(shellRounds)});
  }
  fmt::print("| query | store | sqlite3 shell | ratio | target | result |\n|---|---|---|---|---|---|\n");
  for (const auto& r : table) {
    // 1.05 ms against 1.00 ms gives 1.05 and passes; 1.15 ms fails. One failed row keeps pass
    // false for the rest of the run.
    const double ratio = r.ours / r.shell;
    const bool ok = ratio <= 1.1;
    pass = pass && ok;
    fmt::print("| {} | {:.3f} ms | {:.3f} ms | {:.2f} | <= 1.1 | {} |\n", r.what, r.ours, r.shell, ratio,
               ok ? "pass" : "FAIL");
  }

  // ---- 2. the minute's batch, and a query started during it ----
  fmt::print("\n| connections | batch of {} rows p50 / p90 | 24 h series alone p50 | delay of a series started "
             "during the batch p50 / p99 | same during a daily prune p50 / max (prune time) | target | result |\n"
             "|---|---|---|---|---|---|---|\n",
             containers);
  // Starts at the first minute the generator left out and moves on with each batch in both
  // configurations, so no container gets the same minute twice.
  int64_t nextTs = now;
  // Kept outside the loop so that the second configuration prunes days the first one has left in
  // place.
  int prunedDays = 0;
  for (size_t readers : {size_t{4}, size_t{0}}) {
    store.reset();
    auto s = std::move(*metrics::MetricsStore::NewMetricsStore(path, logger, {.readConnections = readers}));
    auto series = [&] { (void)s->QueryContainerMetrics(name, tNow - seconds(d1), tNow, 150); };
    std::vector<double> batch;
    // The rows are built before the clock starts, so only the insert is timed.
    for (int i = 0; i < 300; ++i) {
      auto rowsOf = minuteBatch(containers, nextTs, rng);
      nextTs += 60;
      auto t = Clock::now();
      if (auto st = s->InsertContainerMetrics(rowsOf); !st) {
        fmt::print(stderr, "insert: {}\n", st.error().text());
        return 2;
      }
      batch.push_back(msSince(t));
    }
    std::vector<double> alone;
    for (int i = 0; i < 200; ++i) {
      auto t = Clock::now();
      series();
      alone.push_back(msSince(t));
    }
    const double aloneMs = median(alone);
    // The writer starts a write; the reader starts its query 50 us later. The
    // baseline is the same query right after the same kind of write has ended (a
    // reader's page cache is dropped by any commit of another connection), so the
    // difference is the time spent waiting for the writer.
    struct Delay {
      std::vector<double> during, after;
      // With medians of 3.0 ms during and 1.2 ms after a write, the delay is 1.8 ms. A negative
      // difference is noise and counts as 0.
      double p50() const { return std::max(0.0, median(during) - median(after)); }
      // Needs at least one sample, because max_element of an empty range cannot be dereferenced.
      double worst() const {
        return std::max(0.0, *std::max_element(during.begin(), during.end()) - median(after));
      }
      double p99() const { return std::max(0.0, pct(during, 0.99) - median(after)); }
    };
    // Each round calls write twice, once beside the query and once before the baseline, so n = 200
    // means 400 batches and n = 2 means four prunes.
    auto measure = [&](const std::function<void()>& write, int n) {
      Delay d;
      for (int i = 0; i < n; ++i) {
        std::atomic<bool> go{false};
        std::thread w([&] {
          go = true;
          write();
        });
        // Spins until the writer thread is really running, so that thread start-up is not taken
        // for part of the write.
        while (!go) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        auto t = Clock::now();
        series();
        d.during.push_back(msSince(t));
        // The join comes before the second write so that the two do not overlap, and before go
        // leaves scope while the thread could still use it.
        w.join();
        write();
        t = Clock::now();
        series();
        d.after.push_back(msSince(t));
      }
      return d;
    };
    auto delays = measure(
        [&] {
          // This runs on the writer thread during the first write of a round. The generator and
          // nextTs need no lock because the measuring thread leaves them alone until the join.
          auto rowsOf = minuteBatch(containers, nextTs, rng);
          nextTs += 60;
          (void)s->InsertContainerMetrics(rowsOf);
        },
        200);
    // A daily prune: the oldest day's rows per run.
    std::vector<double> pruneMs;
    auto pruneDelays = measure(
        [&] {
          // The count is raised first, so the first cutoff is start + 86400 and each later one
          // lies a day further on. The call below turns it into an age relative to the present.
          const int64_t cutoff = start + 86400 * ++prunedDays;
          auto t = Clock::now();
          (void)s->Prune(seconds(unixNow() - cutoff));
          pruneMs.push_back(msSince(t));
        },
        2);
    const double batchP50 = median(batch);
    // Only the two medians decide the result; p90, p99 and the prune figures are printed for
    // information.
    const bool ok = batchP50 <= 2.0 && delays.p50() <= 2.0;
    pass = pass && ok;
    fmt::print("| {} | {:.3f} / {:.3f} ms | {:.3f} ms | {:.3f} / {:.3f} ms | {:.1f} / {:.1f} ms (prune {:.0f} ms) | "
               "batch <= 2 ms, delay <= 2 ms | {} |\n",
               readers ? fmt::format("{} readers + 1 writer", readers) : std::string("one, shared"), batchP50,
               pct(batch, 0.9), aloneMs, delays.p50(), delays.p99(), pruneDelays.p50(), pruneDelays.worst(),
               median(pruneMs), ok ? "pass" : "FAIL");
  }

  // ---- 3. size and the daily prune, on the database as generated ----
  store.reset();
  // Brings back the generated rows and drops everything part 2 inserted or pruned.
  fs::copy_file(fresh, path, fs::copy_options::overwrite_existing);
  // The WAL and shared-memory files belong to the replaced database and must not be combined with
  // the copy. Removing a file that does not exist is no error.
  fs::remove(path + "-wal");
  fs::remove(path + "-shm");
  store = std::move(*metrics::MetricsStore::NewMetricsStore(path, logger));
  fmt::print("\n| step | file | pages | free pages | WAL file | rows |\n|---|---|---|---|---|---|\n");
  // The counts include committed pages still in the WAL while the file size does not, so the page
  // count can run ahead of the file until a checkpoint.
  auto report = [&](const std::string& step) {
    fmt::print("| {} | {:.1f} MB | {} | {} | {:.1f} MB | {} |\n", step, fileSize(path) / 1048576.0,
               pragmaInt(path, "PRAGMA page_count"), pragmaInt(path, "PRAGMA freelist_count"),
               fileSize(path + "-wal") / 1048576.0, pragmaInt(path, "SELECT COUNT(*) FROM container_metrics"));
  };
  report("start");
  // Each simulated day: a day of new minutes, then the 04:00 prune one day later.
  int64_t dayEnd = now;
  int64_t startPages = pragmaInt(path, "PRAGMA page_count");
  for (int d = 1; d <= 3; ++d) {
    // Goes through the store minute by minute, unlike the generator with its transaction per day.
    for (int64_t ts = dayEnd; ts < dayEnd + 86400; ts += 60) {
      (void)store->InsertSystemMetrics(systemRow(ts, rng));
      (void)store->InsertContainerMetrics(minuteBatch(containers, ts, rng));
    }
    // Moved before the prune because the cutoff follows it: after the first day the cutoff is
    // start + 86400, so one day comes in and one goes out.
    dayEnd += 86400;
    report(fmt::format("day {}: +1 day of samples", d));
    auto t = Clock::now();
    // Now is dayEnd in this simulation: keep the last `days` days.
    auto out = store->Prune(seconds(unixNow() - (dayEnd - int64_t{days} * 86400)));
    // The elapsed time is computed while the text is built, before report runs its own counting
    // queries.
    report(fmt::format("day {}: prune ({} rows, {:.0f} ms)", d, out.deleted, msSince(t)));
  }
  // page_count includes free pages, so this shows growth of the file and not of the live data:
  // 1000 to 1010 pages is +1.0 %.
  const int64_t endPages = pragmaInt(path, "PRAGMA page_count");
  fmt::print("\npages after 3 simulated days: {} -> {} ({:+.1f} %)\n", startPages, endPages,
             100.0 * static_cast<double>(endPages - startPages) / static_cast<double>(startPages));
  // Closes the database before its directory may be deleted.
  store.reset();
  if (!keep && tmpDir) fs::remove_all(dir);
  fmt::print("\n{}\n", pass ? "all targets met" : "TARGET MISSED");
  return pass ? 0 : 1;
}
