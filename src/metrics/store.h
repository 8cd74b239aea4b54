#pragma once

// The metrics history: minute samples of the host and of every running container
// in an SQLite database, read back as time series averaged into buckets.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/gofmt.h"
#include "util/json.h"
#include "util/log.h"
#include "util/mutex.h"

struct sqlite3;

namespace norvak::metrics {

// One host sample, or the average of one bucket of them. MB is 1024 kB, GB 2^30
// bytes; Timestamp is seconds since 1970 (a bucket's start for a series).
struct SystemSample {
  int64_t Timestamp = 0;
  double CPUPercent = 0;
  int64_t MemUsedMB = 0;
  int64_t MemTotalMB = 0;
  double TempCelsius = 0;
  double LoadAvg1 = 0;
  double LoadAvg5 = 0;
  double LoadAvg15 = 0;
  double DiskUsedGB = 0;
  double DiskTotalGB = 0;
  double HDDUsedGB = 0;
  double HDDTotalGB = 0;
};

// One container sample, or the average of one bucket of them. The byte counts are
// the engine's running totals.
struct ContainerSample {
  int64_t Timestamp = 0;
  std::string ContainerName;
  double CPUPercent = 0;
  double MemUsageMB = 0;
  double MemLimitMB = 0;
  int64_t NetRxBytes = 0;
  int64_t NetTxBytes = 0;
  int64_t BlockReadBytes = 0;
  int64_t BlockWriteBytes = 0;
};

// The latest figures of one container.
struct ContainerCurrentStats {
  std::string ContainerName;
  double CPUPercent = 0;
  double MemUsageMB = 0;
  double MemLimitMB = 0;
};

// JSON forms: "ts", "cpu", "mem_used", ... for the samples; "name", "cpu_percent",
// "mem_usage_mb", "mem_limit_mb" for the current figures (the API's wire form).
util::OrderedJson ToJSON(const SystemSample& s);
util::OrderedJson ToJSON(const ContainerSample& s);
util::OrderedJson ToJSON(const ContainerCurrentStats& s);

struct StoreOptions {
  // Readers (the series and summary queries) get connections of their own, up to
  // this many kept open at once, so that a query never waits for the collector's
  // transaction, the prune or another query. 0: every statement goes through the
  // one writer connection, one at a time.
  size_t readConnections = 4;
};

// What Prune removed. On a failure of the second delete, deleted still counts the
// rows the first one removed.
struct PruneOutcome {
  int64_t deleted = 0;
  util::Status status;
};

// The store on one database file in write-ahead-log mode. Writes (inserts and the
// prune) go through one writer connection guarded by writeMu_, so a transaction
// never interleaves with another thread's statements; queries borrow a reader
// connection from the pool guarded by poolMu_ (or, without readers, take writeMu_
// too). Every connection has the three pragmas. Safe for use from any number of
// threads; Close waits for the statements in progress.
class MetricsStore {
 public:
  // Opens (creating the file when missing; its directory must exist) and applies
  // the schema. Errors: "open sqlite: <cause>", "pragma \"PRAGMA ...\": <cause>",
  // "schema: <cause>"; the database is closed again on every failure.
  [[nodiscard]] static util::Result<std::unique_ptr<MetricsStore>> NewMetricsStore(
      const std::string& dbPath, util::Logger& logger, StoreOptions opts = {});
  // Close() when it has not run yet.
  ~MetricsStore();
  MetricsStore(const MetricsStore&) = delete;
  MetricsStore& operator=(const MetricsStore&) = delete;

  // Waits for the statements in progress, then closes every connection. Every call
  // after it fails with "database is closed". A second Close succeeds.
  util::Status Close();

  // One row; every column gets a number, none is NULL.
  [[nodiscard]] util::Status InsertSystemMetrics(const SystemSample& sample);
  // All rows in one transaction with one prepared statement: either every row is
  // stored or, on the first failure, none (rolled back, that error returned). An
  // empty list does nothing and succeeds.
  [[nodiscard]] util::Status InsertContainerMetrics(const std::vector<ContainerSample>& samples);

  // The samples with from <= ts <= to (whole seconds) averaged into buckets of
  // (to - from) / resolution seconds (at least 1; resolution <= 0 means 200)
  // counted from 1970, oldest first. A window whose end is not after its start gives
  // an empty list without touching the database. Error: the query's failure.
  [[nodiscard]] util::Result<std::vector<SystemSample>> QuerySystemMetrics(util::TimePoint from,
                                                                           util::TimePoint to,
                                                                           int64_t resolution);
  // The same for one container's rows; an unknown name gives an empty list.
  [[nodiscard]] util::Result<std::vector<ContainerSample>> QueryContainerMetrics(
      const std::string& name, util::TimePoint from, util::TimePoint to, int64_t resolution);
  // The containers of the newest sample time, busiest first; empty when there are no
  // container rows.
  [[nodiscard]] util::Result<std::vector<ContainerCurrentStats>> QueryContainerSummary();

  // Deletes the rows older than now - olderThan (whole seconds) from both tables,
  // system rows first. deleted is the sum of both counts.
  [[nodiscard]] PruneOutcome Prune(std::chrono::seconds olderThan);

  struct Conn;  // one connection with its cached query statements

 private:
  MetricsStore(std::string path, util::Logger& logger, StoreOptions opts);

  // Runs fn with a connection that no other thread uses meanwhile.
  template <typename Fn>
  auto withReader(Fn&& fn) -> decltype(fn(std::declval<Conn&>()));

  const std::string path_;
  [[maybe_unused]] util::Logger& logger_;
  const StoreOptions opts_;

  util::Mutex writeMu_;  // guards writer_ and every statement run on it
  std::unique_ptr<Conn> writer_ ABSL_GUARDED_BY(writeMu_);

  util::Mutex poolMu_;  // guards idle_, open_, busy_, closed_
  std::condition_variable_any poolCv_;
  std::vector<std::unique_ptr<Conn>> idle_ ABSL_GUARDED_BY(poolMu_);
  size_t open_ ABSL_GUARDED_BY(poolMu_) = 0;  // reader connections open (idle or borrowed)
  size_t busy_ ABSL_GUARDED_BY(poolMu_) = 0;  // reader connections borrowed
  bool closed_ ABSL_GUARDED_BY(poolMu_) = false;
};

}  // namespace norvak::metrics
