/*
 * Keeps host and container samples in an SQLite database, returns them as series reduced to time
 * buckets or as a current summary, and deletes old rows. Inserts and pruning share one writer
 * connection under writeMu_. Queries borrow a connection from a pool that poolMu_ and poolCv_
 * guard and that grows on demand up to opts_.readConnections; with that set to 0 they use the
 * writer. NewMetricsStore prepares the writer and the schema before a store exists. Close turns
 * new queries away, waits for running ones and then shuts the writer, after which calls report
 * "database is closed".
 */
#include "metrics/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include "metrics/store_sql.h"

namespace norvak::metrics {

namespace {

constexpr int64_t kDefaultPoints = 200;

// The connection's last error, with the system error behind it when there is one
// ("unable to open database file: no such file or directory").
util::Error dbError(sqlite3* db, int rc) {
  // Without a connection there is no stored message, only the text of the code. With one, the
  // message must be fetched before a further call on that connection replaces it, so callers build
  // the error before they finalize, roll back or close.
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // Extended codes keep the primary code in the low byte: SQLITE_CANTOPEN_ISDIR is 526, and 526 &
  // 0xff is 14, SQLITE_CANTOPEN.
  if (db && (rc & 0xff) == SQLITE_CANTOPEN) {
    int sys = sqlite3_system_errno(db);
    if (sys != 0) text += ": " + util::SystemError(sys).text();
  }
  return util::Error(text);
}

util::Error closedError() { return util::Error("database is closed"); }

// A statement finalized on every way out.
struct Stmt {
  // Stays null when prepare fails; finalizing null does nothing, so that path needs no special
  // case.
  sqlite3_stmt* s = nullptr;
  Stmt() = default;
  // A copy would finalize the same statement twice.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s); }
};

util::Status prepare(sqlite3* db, const char* sql, Stmt& out, unsigned flags = 0) {
  // The text is read up to its terminating zero, but just its first statement is compiled and the
  // rest is not reported. Each string passed here must therefore hold a single statement.
  int rc = sqlite3_prepare_v3(db, sql, -1, flags, &out.s, nullptr);
  if (rc != SQLITE_OK) return util::Fail(dbError(db, rc));
  return {};
}

// Runs a statement without rows to the end.
util::Status stepDone(sqlite3* db, sqlite3_stmt* s) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return util::Fail(dbError(db, rc));
  return {};
}

util::Status exec(sqlite3* db, const char* sql) {
  Stmt st;
  if (auto p = prepare(db, sql, st); !p) return p;
  // The result, with any error text, is built before st is finalized on return.
  return stepDone(db, st.s);
}

int64_t unixSeconds(util::TimePoint t) {
  // Rounds down rather than towards zero, so times before 1970 fall in the right second as well:
  // -0.5 s becomes -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An average read as a whole number, fraction dropped; 0 for NULL.
int64_t wholeColumn(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return 0;
  double v = std::trunc(sqlite3_column_double(s, i));
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // As a double this literal is 2^63, one more than int64_t can hold, so equality must be caught
  // too. Casting a value out of range is undefined; such values are held at the limits instead.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

double realColumn(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return 0;
  return sqlite3_column_double(s, i);
}

std::string textColumn(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  if (!t) return {};
  // The length is asked for after the text, since fetching the text may convert the value. Using
  // it instead of the terminating zero keeps names with embedded zero bytes whole.
  return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, i)));
}

// The bucket width of a window: its length over the points, at least 1 second.
int64_t bucketWidth(int64_t from, int64_t to, int64_t resolution) {
  int64_t points = resolution > 0 ? resolution : kDefaultPoints;
  // A day over 200 points gives 86400 / 200 = 432 seconds. The division rounds down, so a window
  // can span more buckets than points: 1000 seconds over 300 points gives a width of 3 and about
  // 334 buckets. 100 seconds over 200 points would give 0, hence the minimum of 1. Callers have
  // already ruled out windows of zero or negative length.
  int64_t width = (to - from) / points;
  return width == 0 ? 1 : width;
}

}  // namespace

// One open connection with its cached query statements (prepared on first use,
// reset after each).
struct MetricsStore::Conn {
  // Null before open and after a successful close.
  sqlite3* db = nullptr;
  sqlite3_stmt* querySystem = nullptr;
  sqlite3_stmt* queryContainer = nullptr;
  sqlite3_stmt* querySummary = nullptr;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { close(); }

  util::Status close() {
    // Statements go first, because sqlite3_close refuses with SQLITE_BUSY while any is left.
    // Clearing the slots makes a repeated close harmless.
    for (sqlite3_stmt** s : {&querySystem, &queryContainer, &querySummary}) {
      sqlite3_finalize(*s);
      *s = nullptr;
    }
    if (!db) return {};
    int rc = sqlite3_close(db);
    // A failed close leaves the connection open, so db is kept: the message can still be read from
    // it, and the destructor tries again.
    if (rc != SQLITE_OK) return util::Fail(dbError(db, rc));
    db = nullptr;
    return {};
  }

  // The cached statement for sql, reset and unbound when the caller is done.
  util::Result<sqlite3_stmt*> statement(sqlite3_stmt*& slot, const char* sql) {
    // Once the slot is filled, sql is no longer looked at, so a slot must be used with one and the
    // same text.
    if (!slot) {
      // The flag tells SQLite that the statement will be kept for long, which affects where it
      // takes its memory from.
      int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(slot);
        // An empty slot makes the next call prepare again, so one failure does not disable the
        // query for good.
        slot = nullptr;
        return util::Fail(dbError(db, rc));
      }
    }
    return slot;
  }

  static util::Result<std::unique_ptr<Conn>> open(const std::string& path) {
    // The database and its -wal and -shm files (which SQLite creates with the
    // database's mode) are for this user alone: made 0600 before SQLite opens it,
    // and an older, wider file is narrowed.
    if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
      ::fchmod(fd, 0600);
      ::close(fd);
    }
    // These files exist only if an earlier run left them; for a missing one chmod fails and the
    // result is ignored.
    for (const char* suffix : {"-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);
    auto c = std::make_unique<Conn>();
    // SQLITE_OPEN_NOMUTEX means that a connection must not be used by two threads at once.
    // writeMu_ ensures this for the writer and the exclusive loan from the pool for the readers.
    int rc = sqlite3_open_v2(path.c_str(), &c->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually hands out a connection even when opening fails. It carries the message, so
      // the error is taken first and the connection closed afterwards.
      util::Error e = util::Wrap(dbError(c->db, rc), "open sqlite");
      (void)c->close();
      return util::Fail(e);
    }
    sqlite3_extended_result_codes(c->db, 1);
    for (const char* p : sql::kPragmas) {
      if (auto st = exec(c->db, p); !st) {
        util::Error e = util::Wrap(st.error(), "pragma {}", util::Quote(p));
        (void)c->close();
        return util::Fail(e);
      }
    }
    return c;
  }
};

namespace {

// Resets a cached statement (and drops its bindings) on every way out.
struct Borrowed {
  sqlite3_stmt* s;
  ~Borrowed() {
    // An unfinished query also holds its read transaction open; the reset ends it, so an error
    // midway does not pin an old snapshot on a pooled connection.
    sqlite3_reset(s);
    // QueryContainerMetrics binds a pointer to its caller's string, which must not stay in the
    // cached statement after the query.
    sqlite3_clear_bindings(s);
  }
};

}  // namespace

// The keys carry no units: ts is in Unix seconds, the memory figures are in MB, and the disk and
// HDD figures are in GB.
util::OrderedJson ToJSON(const SystemSample& s) {
  util::OrderedJson j;
  j["ts"] = s.Timestamp;
  j["cpu"] = s.CPUPercent;
  j["mem_used"] = s.MemUsedMB;
  j["mem_total"] = s.MemTotalMB;
  j["temp"] = s.TempCelsius;
  j["load1"] = s.LoadAvg1;
  j["load5"] = s.LoadAvg5;
  j["load15"] = s.LoadAvg15;
  j["disk_used"] = s.DiskUsedGB;
  j["disk_total"] = s.DiskTotalGB;
  j["hdd_used"] = s.HDDUsedGB;
  j["hdd_total"] = s.HDDTotalGB;
  return j;
}

util::OrderedJson ToJSON(const ContainerSample& s) {
  util::OrderedJson j;
  j["ts"] = s.Timestamp;
  j["name"] = s.ContainerName;
  j["cpu"] = s.CPUPercent;
  j["mem_usage"] = s.MemUsageMB;
  j["mem_limit"] = s.MemLimitMB;
  j["net_rx"] = s.NetRxBytes;
  j["net_tx"] = s.NetTxBytes;
  j["blk_read"] = s.BlockReadBytes;
  j["blk_write"] = s.BlockWriteBytes;
  return j;
}

// Uses other keys than ContainerSample for the same figures, such as cpu_percent in place of cpu,
// and has no time. Readers of the two forms cannot share their key names.
util::OrderedJson ToJSON(const ContainerCurrentStats& s) {
  util::OrderedJson j;
  j["name"] = s.ContainerName;
  j["cpu_percent"] = s.CPUPercent;
  j["mem_usage_mb"] = s.MemUsageMB;
  j["mem_limit_mb"] = s.MemLimitMB;
  return j;
}

// Opens nothing; writer_ is still empty until NewMetricsStore moves the prepared connection in.
MetricsStore::MetricsStore(std::string path, util::Logger& logger, StoreOptions opts)
    : path_(std::move(path)), logger_(logger), opts_(opts) {}

MetricsStore::~MetricsStore() { (void)Close(); }

util::Result<std::unique_ptr<MetricsStore>> MetricsStore::NewMetricsStore(const std::string& dbPath,
                                                                          util::Logger& logger,
                                                                          StoreOptions opts) {
  auto conn = Conn::open(dbPath);
  if (!conn) return util::Fail(conn.error());
  // Runs at each opening, so the statements must also succeed on a database that already has its
  // tables.
  for (const char* s : sql::kSchema) {
    if (auto st = exec((*conn)->db, s); !st) {
      util::Error e = util::Wrap(st.error(), "schema");
      (void)(*conn)->close();
      return util::Fail(e);
    }
  }
  std::unique_ptr<MetricsStore> store(new MetricsStore(dbPath, logger, opts));
  store->writer_ = std::move(*conn);
  return store;
}

// Returns the first error but carries on closing the rest. A second call finds nothing left to
// close and succeeds, so the destructor may follow an explicit Close. The two mutexes are taken
// one after the other and never held together.
util::Status MetricsStore::Close() {
  util::Status result;
  {
    std::unique_lock lock(poolMu_);
    closed_ = true;
    // Set under the same lock, closed_ already stops new loans, so busy_ can only fall. The wait
    // releases poolMu_, which readers need to give their connections back.
    poolCv_.wait(lock, [this] { return busy_ == 0; });
    for (auto& c : idle_) {
      if (auto st = c->close(); !st && result) result = st;
    }
    idle_.clear();
    open_ = 0;
  }
  std::lock_guard lock(writeMu_);
  if (writer_) {
    if (auto st = writer_->close(); !st && result) result = st;
    // An empty writer_ is what inserts, pruning and pool-less queries take as the sign of a closed
    // store.
    writer_.reset();
  }
  return result;
}

// Lends a connection to fn for the length of one call and returns what fn returns. The return type
// is fn's own, so fn must return a Result that can also carry the errors raised here.
template <typename Fn>
auto MetricsStore::withReader(Fn&& fn) -> decltype(fn(std::declval<Conn&>())) {
  // Without a pool, queries take turns with inserts and pruning on the writer connection.
  if (opts_.readConnections == 0) {
    std::lock_guard lock(writeMu_);
    if (!writer_) return util::Fail(closedError());
    return fn(*writer_);
  }
  std::unique_ptr<Conn> conn;
  bool openNew = false;
  {
    std::unique_lock lock(poolMu_);
    // With readConnections at 2, two queries run at once; a third waits here until one gives its
    // connection back or the store is closed.
    poolCv_.wait(lock, [this] {
      return closed_ || !idle_.empty() || open_ < opts_.readConnections;
    });
    if (closed_) return util::Fail(closedError());
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else {
      // The place is taken under the lock but the connection is opened outside it. Others can thus
      // go on meanwhile, and their check of open_ still keeps the pool within its limit.
      ++open_;
      openNew = true;
    }
    // Counted before the connection is opened, so Close also waits for a query that is still
    // opening one.
    ++busy_;
  }
  // Gives the connection back (or the place of one that failed to open).
  auto giveBack = [this](std::unique_ptr<Conn> c) {
    std::lock_guard lock(poolMu_);
    --busy_;
    // After closing has begun, a returned connection must not go back to idle_. It is shut here
    // under the lock, so Close does not proceed until that is done.
    if (c && !closed_) {
      idle_.push_back(std::move(c));
    } else {
      --open_;
      if (c) (void)c->close();
    }
    // Waiting queries and Close share this condition; waking just one could pick a waiter whose
    // condition is still false.
    poolCv_.notify_all();
  };
  if (openNew) {
    auto opened = Conn::open(path_);
    if (!opened) {
      giveBack(nullptr);
      return util::Fail(opened.error());
    }
    conn = std::move(*opened);
  }
  auto result = fn(*conn);
  giveBack(std::move(conn));
  return result;
}

util::Status MetricsStore::InsertSystemMetrics(const SystemSample& s) {
  std::lock_guard lock(writeMu_);
  if (!writer_) return util::Fail(closedError());
  sqlite3* db = writer_->db;
  Stmt st;
  if (auto p = prepare(db, sql::kInsertSystem, st); !p) return p;
  // The positions must follow the parameters of kInsertSystem; a swapped pair of the same type
  // would be stored without any error.
  sqlite3_bind_int64(st.s, 1, s.Timestamp);
  sqlite3_bind_double(st.s, 2, s.CPUPercent);
  sqlite3_bind_int64(st.s, 3, s.MemUsedMB);
  sqlite3_bind_int64(st.s, 4, s.MemTotalMB);
  sqlite3_bind_double(st.s, 5, s.TempCelsius);
  sqlite3_bind_double(st.s, 6, s.LoadAvg1);
  sqlite3_bind_double(st.s, 7, s.LoadAvg5);
  sqlite3_bind_double(st.s, 8, s.LoadAvg15);
  sqlite3_bind_double(st.s, 9, s.DiskUsedGB);
  sqlite3_bind_double(st.s, 10, s.DiskTotalGB);
  sqlite3_bind_double(st.s, 11, s.HDDUsedGB);
  sqlite3_bind_double(st.s, 12, s.HDDTotalGB);
  return stepDone(db, st.s);
}

util::Status MetricsStore::InsertContainerMetrics(const std::vector<ContainerSample>& samples) {
  // Succeeds even on a closed store, since nothing needs writing.
  if (samples.empty()) return {};
  std::lock_guard lock(writeMu_);
  if (!writer_) return util::Fail(closedError());
  sqlite3* db = writer_->db;
  // One transaction for the batch, so that readers see all its rows or none.
  if (auto st = exec(db, "BEGIN"); !st) return st;
  // In a lambda of its own so that the statement is finalized before COMMIT or ROLLBACK runs.
  util::Status result = [&]() -> util::Status {
    Stmt st;
    if (auto p = prepare(db, sql::kInsertContainer, st); !p) return p;
    for (const auto& s : samples) {
      // A statement that has run must be reset before it accepts new values; on the first round
      // this changes nothing.
      sqlite3_reset(st.s);
      sqlite3_bind_int64(st.s, 1, s.Timestamp);
      sqlite3_bind_text(st.s, 2, s.ContainerName.data(), static_cast<int>(s.ContainerName.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_double(st.s, 3, s.CPUPercent);
      sqlite3_bind_double(st.s, 4, s.MemUsageMB);
      sqlite3_bind_double(st.s, 5, s.MemLimitMB);
      sqlite3_bind_int64(st.s, 6, s.NetRxBytes);
      sqlite3_bind_int64(st.s, 7, s.NetTxBytes);
      sqlite3_bind_int64(st.s, 8, s.BlockReadBytes);
      sqlite3_bind_int64(st.s, 9, s.BlockWriteBytes);
      if (auto d = stepDone(db, st.s); !d) return d;
    }
    return {};
  }();
  if (!result) {
    // A failed statement may already have ended the transaction; the rollback
    // then has nothing to do.
    if (!sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
    return result;
  }
  if (auto st = exec(db, "COMMIT"); !st) {
    // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
    // then fail.
    if (!sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
    return st;
  }
  return {};
}

util::Result<std::vector<SystemSample>> MetricsStore::QuerySystemMetrics(util::TimePoint from,
                                                                         util::TimePoint to,
                                                                         int64_t resolution) {
  const int64_t f = unixSeconds(from), t = unixSeconds(to);
  // The comparison is in whole seconds, so a window inside a single second is empty too. This
  // returns before any connection is borrowed, even on a closed store.
  if (t - f <= 0) return std::vector<SystemSample>{};
  const int64_t width = bucketWidth(f, t, resolution);
  return withReader([&](Conn& c) -> util::Result<std::vector<SystemSample>> {
    auto st = c.statement(c.querySystem, sql::kQuerySystem);
    if (!st) return util::Fail(st.error());
    Borrowed b{*st};
    // The statement takes the width at positions 1, 2 and 5, around the window bounds at 3 and 4.
    sqlite3_bind_int64(b.s, 1, width);
    sqlite3_bind_int64(b.s, 2, width);
    sqlite3_bind_int64(b.s, 3, f);
    sqlite3_bind_int64(b.s, 4, t);
    sqlite3_bind_int64(b.s, 5, width);
    std::vector<SystemSample> out;
    int rc;
    while ((rc = sqlite3_step(b.s)) == SQLITE_ROW) {
      SystemSample s;
      s.Timestamp = sqlite3_column_int64(b.s, 0);
      s.CPUPercent = realColumn(b.s, 1);
      s.MemUsedMB = wholeColumn(b.s, 2);
      s.MemTotalMB = wholeColumn(b.s, 3);
      s.TempCelsius = realColumn(b.s, 4);
      s.LoadAvg1 = realColumn(b.s, 5);
      s.LoadAvg5 = realColumn(b.s, 6);
      s.LoadAvg15 = realColumn(b.s, 7);
      s.DiskUsedGB = realColumn(b.s, 8);
      s.DiskTotalGB = realColumn(b.s, 9);
      s.HDDUsedGB = realColumn(b.s, 10);
      s.HDDTotalGB = realColumn(b.s, 11);
      out.push_back(s);
    }
    // The loop also ends on an error; the rows read so far are then discarded, so a caller never
    // gets a shortened series as a success.
    if (rc != SQLITE_DONE) return util::Fail(dbError(c.db, rc));
    return out;
  });
}

util::Result<std::vector<ContainerSample>> MetricsStore::QueryContainerMetrics(const std::string& name,
                                                                               util::TimePoint from,
                                                                               util::TimePoint to,
                                                                               int64_t resolution) {
  const int64_t f = unixSeconds(from), t = unixSeconds(to);
  if (t - f <= 0) return std::vector<ContainerSample>{};
  const int64_t width = bucketWidth(f, t, resolution);
  return withReader([&](Conn& c) -> util::Result<std::vector<ContainerSample>> {
    auto st = c.statement(c.queryContainer, sql::kQueryContainer);
    if (!st) return util::Fail(st.error());
    Borrowed b{*st};
    sqlite3_bind_int64(b.s, 1, width);
    sqlite3_bind_int64(b.s, 2, width);
    // SQLite keeps just the pointer. That is enough because name outlives the call and Borrowed
    // unbinds it before withReader returns.
    sqlite3_bind_text(b.s, 3, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(b.s, 4, f);
    sqlite3_bind_int64(b.s, 5, t);
    sqlite3_bind_int64(b.s, 6, width);
    std::vector<ContainerSample> out;
    int rc;
    while ((rc = sqlite3_step(b.s)) == SQLITE_ROW) {
      ContainerSample s;
      s.Timestamp = sqlite3_column_int64(b.s, 0);
      s.ContainerName = textColumn(b.s, 1);
      s.CPUPercent = realColumn(b.s, 2);
      s.MemUsageMB = realColumn(b.s, 3);
      s.MemLimitMB = realColumn(b.s, 4);
      s.NetRxBytes = wholeColumn(b.s, 5);
      s.NetTxBytes = wholeColumn(b.s, 6);
      s.BlockReadBytes = wholeColumn(b.s, 7);
      s.BlockWriteBytes = wholeColumn(b.s, 8);
      out.push_back(std::move(s));
    }
    if (rc != SQLITE_DONE) return util::Fail(dbError(c.db, rc));
    return out;
  });
}

util::Result<std::vector<ContainerCurrentStats>> MetricsStore::QueryContainerSummary() {
  return withReader([&](Conn& c) -> util::Result<std::vector<ContainerCurrentStats>> {
    auto st = c.statement(c.querySummary, sql::kQuerySummary);
    if (!st) return util::Fail(st.error());
    // Declared before the rows are read, so the statement is reset before the connection goes back
    // to the pool, where another thread may take it.
    Borrowed b{*st};
    std::vector<ContainerCurrentStats> out;
    int rc;
    while ((rc = sqlite3_step(b.s)) == SQLITE_ROW) {
      ContainerCurrentStats s;
      s.ContainerName = textColumn(b.s, 0);
      s.CPUPercent = realColumn(b.s, 1);
      s.MemUsageMB = realColumn(b.s, 2);
      s.MemLimitMB = realColumn(b.s, 3);
      out.push_back(std::move(s));
    }
    if (rc != SQLITE_DONE) return util::Fail(dbError(c.db, rc));
    return out;
  });
}

PruneOutcome MetricsStore::Prune(std::chrono::seconds olderThan) {
  // Counts back from the system clock, not from the newest sample: 720 hours put the cutoff
  // 2592000 seconds before now.
  const int64_t cutoff = unixSeconds(util::Clock::now()) - olderThan.count();
  PruneOutcome out;
  std::lock_guard lock(writeMu_);
  if (!writer_) {
    out.status = util::Fail(closedError());
    return out;
  }
  sqlite3* db = writer_->db;
  // Each table is pruned in its own transaction. If the second delete fails, the first one stands,
  // and deleted still reports its rows beside the error.
  for (const char* text : {sql::kPruneSystem, sql::kPruneContainer}) {
    Stmt st;
    if (auto p = prepare(db, text, st); !p) {
      out.status = p;
      return out;
    }
    sqlite3_bind_int64(st.s, 1, cutoff);
    if (auto d = stepDone(db, st.s); !d) {
      out.status = d;
      return out;
    }
    // SQLite reports the count of the latest completed change only, so it is added up after each
    // delete.
    out.deleted += sqlite3_changes64(db);
  }
  return out;
}

}  // namespace norvak::metrics
