#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace norvak::config {

struct CustomerConfig {
  std::string ID;
  std::string Name;
  std::string Domain;
  std::string Email;
  std::string TelegramChatID;
};

struct InfrastructureConfig {
  std::string CFTunnelToken;
  std::string CFAPIToken;
};

struct PathsConfig {
  std::string StacksDir;
  std::string DataDir;
  std::string BackupDir;
  std::string DBDumpDir;
  std::string HDDPath;
};

struct WebConfig {
  std::string Listen;
  std::string PasswordHash;
  std::string SessionSecret;
  // Host names besides IP literals, "localhost" and customer.domain with its
  // subdomains that requests may name in their Host header when no password is
  // set (a request naming any other host is refused).
  std::vector<std::string> AllowedHosts;
  // Addresses or networks ("192.0.2.10", "2001:db8::/64") of reverse proxies
  // whose X-Forwarded-For and X-Forwarded-Proto are believed.
  std::vector<std::string> TrustedProxies;
  // PEM files; when both are set the listener speaks HTTPS only.
  std::string TLSCertFile;
  std::string TLSKeyFile;
  bool TLS() const { return !TLSCertFile.empty() && !TLSKeyFile.empty(); }
};

struct GitConfig {
  std::string RepoURL;
  std::string Branch;
  std::string SyncInterval;
  std::string Username;
  std::string Token;
};

struct StacksConfig {
  std::vector<std::string> Protected;
  // When unattended updates may run, "HH:MM-HH:MM" in Europe/Budapest (the end may
  // lie after midnight: "23:30-01:00").
  std::string UpdateWindow;
  std::string UpdateWatch;  // how long an update's new version is watched (a duration)
  std::string ComposeCommand;
  // How often the registries are asked whether a deployed stack's images changed
  // (a duration, "6h").
  std::string UpdateCheckInterval;
  // The stacks updated unattended in the window: the names of the list, or every
  // deployed stack when the key is the text "all" (AutoUpdateAll). Empty: none.
  std::vector<std::string> AutoUpdate;
  bool AutoUpdateAll = false;
  std::string AutoUpdateText;  // the key given as a text (validated: only "all")
  // True when the stack is one of AutoUpdate (exact name) or AutoUpdateAll.
  bool AutoUpdates(std::string_view name) const;
};

// stacks.update_window read: minutes after midnight of its start and its end.
struct UpdateWindow {
  int startMinute = 0;
  int endMinute = 0;
  // True when the minute of the day (0-1439) lies in [start, end), across midnight
  // when the end is before the start.
  bool Contains(int minuteOfDay) const;
};
// Reads "HH:MM-HH:MM" (hours 0-23, minutes 0-59, two digits each side of the colon
// or one for the hour; start and end differ). Error: `expected "HH:MM-HH:MM", got "..."`.
[[nodiscard]] util::Result<UpdateWindow> ParseUpdateWindow(std::string_view text);

struct RetentionConfig {
  int64_t KeepDaily = 0;
  int64_t KeepWeekly = 0;
  int64_t KeepMonthly = 0;
};

// The off-site copy of the local repository. Empty Repo: no remote.
struct RemoteConfig {
  std::string Repo;            // a restic repository address (sftp:, rest:, s3:, b2:, azure:, gs:, rclone:)
  std::string PasswordFile;    // default: the local repository's password file
  std::string EnvFile;         // KEY=VALUE lines given to restic only through its environment
  std::string SSHKeyFile;      // sftp: the client key
  std::string KnownHostsFile;  // sftp: the only known_hosts file ssh reads
  int64_t UploadLimitKiB = 0;  // restic's --limit-upload; 0: none
};

struct BackupConfig {
  bool Enabled = false;
  std::string ResticRepo;
  std::string ResticPasswordFile;
  std::string DBDumpSchedule;
  std::string ResticSchedule;
  RetentionConfig Retention;
  std::string PruneSchedule;
  // The daily restore drill ("HH:MM"); "05:00" when the key is missing or null,
  // and an explicit empty text turns the drill off.
  std::string RestoreDrillSchedule;
  bool RestoreDrillScheduleSet = false;  // the key was given with a text
  RemoteConfig Remote;
};

struct PingUUIDsConfig {
  std::string DBDump;
  std::string Backup;
  std::string SystemHealth;
  std::string RestoreDrill;
  std::string RemoteCopy;
  std::string AutoUpdate;  // after each night's unattended updates
};

struct ThresholdsConfig {
  int64_t DiskWarnPercent = 0;
  int64_t DiskCritPercent = 0;
  int64_t BackupMaxAgeHours = 0;
  int64_t CPUWarnPercent = 0;
  int64_t MemoryWarnPercent = 0;
  int64_t TemperatureWarnCelsius = 0;
};

struct MonitoringConfig {
  bool Enabled = false;
  std::string HealthchecksBase;
  PingUUIDsConfig PingUUIDs;
  std::string HealthCheckSchedule;
  std::string SystemHealthInterval;
  ThresholdsConfig Thresholds;
};

struct SelfUpdateConfig {
  bool Enabled = false;
  std::string CheckInterval;
  std::string Image;
  bool AutoUpdate = false;
  int64_t HealthTimeoutSeconds = 0;
};

// The mail server the notifications go out through.
struct SMTPConfig {
  std::string Host;          // empty: no e-mail
  int64_t Port = 0;          // 587
  std::string Username;      // empty: no login
  std::string PasswordFile;  // the password, read at each delivery
  std::string From;
  std::string TLS;           // "starttls" (default), "tls" or "none"
  std::string CAFile;        // certificates to trust instead of the system's; empty: the system's
};

struct TelegramConfig {
  std::string BotTokenFile;  // empty: no Telegram
  std::string APIBase;       // "https://api.telegram.org"
};

// The event names of notifications.customer_events and .operator_events.
inline constexpr std::array<const char*, 15> kNotificationEvents = {
    "app_down",          "app_recovered",       "backup_failed", "remote_copy_failed",
    "restore_drill_failed", "disk_warning",     "disk_critical", "memory_warning",
    "temperature_warning", "update_done",       "update_rolled_back", "restore_done",
    "restore_failed",    "login_failures",      "controller_restarted"};

struct NotificationsConfig {
  std::vector<std::string> CustomerEvents;
  std::vector<std::string> OperatorEvents;
  std::string OperatorEmail;
  std::string OperatorTelegramChatID;
  std::string OperatorWebhookURL;
  SMTPConfig SMTP;
  TelegramConfig Telegram;
};

struct LoggingConfig {
  std::string Level;
  std::string File;
  int64_t MaxSizeMB = 0;
  int64_t MaxFiles = 0;
};

struct AssetsConfig {
  std::string SourceURL;
};

struct SystemConfig {
  int64_t ReservedMemoryMB = 0;
};

// The whole configuration. Created once by Load and then shared read-only (no lock:
// nothing writes to it after Load returns).
struct Config {
  CustomerConfig Customer;
  InfrastructureConfig Infrastructure;
  PathsConfig Paths;
  WebConfig Web;
  GitConfig Git;
  StacksConfig Stacks;
  BackupConfig Backup;
  MonitoringConfig Monitoring;
  SelfUpdateConfig SelfUpdate;
  NotificationsConfig Notifications;
  LoggingConfig Logging;
  AssetsConfig Assets;
  SystemConfig System;

  // The configuration file Load read, as an absolute path (empty for a Config
  // made in code). The backups save it.
  std::string FilePath;

  // True when the name equals an entry of stacks.protected under Unicode case
  // folding. False for every name when the list is empty.
  bool IsProtectedStack(std::string_view name) const;
  bool IsDebug() const { return Logging.Level == "debug"; }

  std::string AppLogoURL(std::string_view slug) const;                 // "/static/assets/%s-logo.svg"
  std::string AppLogoPNGURL(std::string_view slug) const;              // "/static/assets/%s-logo.png"
  std::string AppScreenshotURL(std::string_view slug, int index) const;  // "/static/assets/%s-screenshot-%d.webp"
  std::string AppPageURL(std::string_view slug) const;                 // "/apps/%s"
};

// Reads the file, expands environment references, parses the YAML, fills defaults,
// applies the NORVAK_... overrides, makes the relative paths absolute (see
// makePathsAbsolute) and validates. Errors: "reading config file: %w",
// "parsing config file: %w", "config validation: %w".
[[nodiscard]] util::Result<Config> Load(const std::string& path);

// The steps of Load, exposed for tests.
std::string expandEnv(std::string_view text);
void applyDefaults(Config& cfg);
void applyEnvOverrides(Config& cfg);
[[nodiscard]] util::Status validate(const Config& cfg);
// Turns every relative path of the configuration into an absolute one below base
// (the configuration file's folder), so that no outside program (restic, git,
// compose) reads it against its own working folder: the paths section but
// hdd_path (which must be written absolute), backup.restic_repo and
// git.repo_url when they are local paths (no "scheme:" or "host:" in front of the
// first "/"), backup.restic_password_file, logging.file and the web's TLS files.
void makePathsAbsolute(Config& cfg, const std::string& base);

}  // namespace norvak::config
