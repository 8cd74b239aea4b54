#pragma once

// The statements of the metrics store, shared with its benchmark (which runs the
// same text in the sqlite3 shell).

namespace norvak::metrics::sql {

// Conn::open runs these in order and names the failing one in its error. The timeout is in
// milliseconds: a statement that meets another connection's lock retries for up to 5 s before it
// fails.
inline constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA busy_timeout=5000",
};

// IF NOT EXISTS lets this run on each start, but also leaves an existing table as it is: a column
// added here would not reach older files. The index on container_name and ts fits the series
// query, one name and a range of times; those on ts alone serve the prune and the newest time.
inline constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS system_metrics (\n"
    "\t\t\tts           INTEGER NOT NULL,\n"
    "\t\t\tcpu_percent  REAL    NOT NULL,\n"
    "\t\t\tmem_used_mb  INTEGER NOT NULL,\n"
    "\t\t\tmem_total_mb INTEGER NOT NULL,\n"
    "\t\t\ttemp_celsius REAL,\n"
    "\t\t\tload_avg_1   REAL,\n"
    "\t\t\tload_avg_5   REAL,\n"
    "\t\t\tload_avg_15  REAL,\n"
    "\t\t\tdisk_used_gb REAL,\n"
    "\t\t\tdisk_total_gb REAL,\n"
    "\t\t\thdd_used_gb  REAL,\n"
    "\t\t\thdd_total_gb REAL\n"
    "\t\t)",
    "CREATE INDEX IF NOT EXISTS idx_system_ts ON system_metrics(ts)",
    "CREATE TABLE IF NOT EXISTS container_metrics (\n"
    "\t\t\tts              INTEGER NOT NULL,\n"
    "\t\t\tcontainer_name  TEXT    NOT NULL,\n"
    "\t\t\tcpu_percent     REAL    NOT NULL,\n"
    "\t\t\tmem_usage_mb    REAL    NOT NULL,\n"
    "\t\t\tmem_limit_mb    REAL,\n"
    "\t\t\tnet_rx_bytes    INTEGER,\n"
    "\t\t\tnet_tx_bytes    INTEGER,\n"
    "\t\t\tblock_read_bytes  INTEGER,\n"
    "\t\t\tblock_write_bytes INTEGER\n"
    "\t\t)",
    "CREATE INDEX IF NOT EXISTS idx_container_ts ON container_metrics(ts)",
    "CREATE INDEX IF NOT EXISTS idx_container_name ON container_metrics(container_name, ts)",
};

inline constexpr const char* kInsertSystem =
    "INSERT INTO system_metrics (ts, cpu_percent, mem_used_mb, mem_total_mb, temp_celsius,\n"
    "\t\t\tload_avg_1, load_avg_5, load_avg_15, disk_used_gb, disk_total_gb, hdd_used_gb, hdd_total_gb)\n"
    "\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

inline constexpr const char* kInsertContainer =
    "INSERT INTO container_metrics (ts, container_name, cpu_percent, mem_usage_mb, mem_limit_mb,\n"
    "\t\t\tnet_rx_bytes, net_tx_bytes, block_read_bytes, block_write_bytes)\n"
    "\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Both operands are integers, so the division drops the fraction: with width 432, ts 1000 gives 2
// and bucket 864, shared by 864 to 1295. The first bucket can therefore start before the window.
// AVG passes over NULLs and gives NULL when it finds nothing else.
inline constexpr const char* kQuerySystem =
    "\n\t\tSELECT\n"
    "\t\t\t(ts / ?) * ? AS bucket_ts,\n"
    "\t\t\tAVG(cpu_percent),\n"
    "\t\t\tAVG(mem_used_mb),\n"
    "\t\t\tAVG(mem_total_mb),\n"
    "\t\t\tAVG(temp_celsius),\n"
    "\t\t\tAVG(load_avg_1),\n"
    "\t\t\tAVG(load_avg_5),\n"
    "\t\t\tAVG(load_avg_15),\n"
    "\t\t\tAVG(disk_used_gb),\n"
    "\t\t\tAVG(disk_total_gb),\n"
    "\t\t\tAVG(hdd_used_gb),\n"
    "\t\t\tAVG(hdd_total_gb)\n"
    "\t\tFROM system_metrics\n"
    "\t\tWHERE ts >= ? AND ts <= ?\n"
    "\t\tGROUP BY ts / ?\n"
    "\t\tORDER BY bucket_ts ASC";

// container_name can be selected without being grouped, because the WHERE clause leaves a single
// name.
inline constexpr const char* kQueryContainer =
    "\n\t\tSELECT\n"
    "\t\t\t(ts / ?) * ? AS bucket_ts,\n"
    "\t\t\tcontainer_name,\n"
    "\t\t\tAVG(cpu_percent),\n"
    "\t\t\tAVG(mem_usage_mb),\n"
    "\t\t\tAVG(mem_limit_mb),\n"
    "\t\t\tAVG(net_rx_bytes),\n"
    "\t\t\tAVG(net_tx_bytes),\n"
    "\t\t\tAVG(block_read_bytes),\n"
    "\t\t\tAVG(block_write_bytes)\n"
    "\t\tFROM container_metrics\n"
    "\t\tWHERE container_name = ? AND ts >= ? AND ts <= ?\n"
    "\t\tGROUP BY ts / ?\n"
    "\t\tORDER BY bucket_ts ASC";

// Takes the one newest time of the whole table, so a container without a row at that time is left
// out, however recent its last one. In an empty table MAX is NULL, which equals nothing, and no
// row comes back.
inline constexpr const char* kQuerySummary =
    "\n\t\tSELECT container_name, cpu_percent, mem_usage_mb, COALESCE(mem_limit_mb, 0)\n"
    "\t\tFROM container_metrics\n"
    "\t\tWHERE ts = (SELECT MAX(ts) FROM container_metrics)\n"
    "\t\tORDER BY cpu_percent DESC";

inline constexpr const char* kPruneSystem = "DELETE FROM system_metrics WHERE ts < ?";
inline constexpr const char* kPruneContainer = "DELETE FROM container_metrics WHERE ts < ?";

}  // namespace norvak::metrics::sql
