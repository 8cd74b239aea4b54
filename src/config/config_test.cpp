/*
 * Drives the configuration loader from the outside: a test writes YAML text to a temporary file,
 * runs Load over it and compares the resulting fields, or the error text, with literal
 * expectations. The steps that need no file, such as expandEnv, makePathsAbsolute,
 * ParseUpdateWindow and the stack name matching, are called directly. Because the process
 * environment is an input to Load, guards change it for one scope and put it back, and the fixture
 * first removes the override variables so that a test starts from a known state. Many errors are
 * compared word for word, so rewording a message in the loader means changing the expected text
 * here too.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace norvak::config {
namespace {

// Sets (or unsets, with nullopt) an environment variable for one scope and puts the
// previous state back afterwards.
class ScopedEnv {
 public:
  // The previous value is saved before the change. When the variable did not exist, old_ stays
  // nullopt, which is different from a variable that existed with an empty value.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The text is copied into a string at once, because the pointer getenv returns may stop being
    // valid after the next setenv or unsetenv.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    // The last argument 1 makes setenv replace an existing value. An empty string sets the
    // variable to empty and does not remove it; the override tests rely on that difference.
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  // Guards on the same variable nest. With the fixture holding NORVAK_CUSTOMER_ID unset and a test
  // setting it to "env-id", the test's guard dies first and unsets it again, then the fixture's
  // guard brings back what the caller had.
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  // A copy would restore the variable a second time, possibly after another guard had changed it.
  // Deleting the copy operations also leaves the class without a move.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  // nullopt means the variable was not set, so the destructor removes it instead of setting it to
  // empty.
  std::optional<std::string> old_;
};

// The variables the fixture clears before each LoadTest. An override variable missing here would
// reach the loads from the caller's shell and could change the expected values.
const char* const kOverrideVars[] = {
    "NORVAK_CUSTOMER_ID",     "NORVAK_CUSTOMER_DOMAIN",  "NORVAK_WEB_LISTEN",
    "NORVAK_WEB_PASSWORD_HASH", "NORVAK_PATHS_STACKS_DIR", "NORVAK_PATHS_HDD_PATH",
    "NORVAK_LOGGING_LEVEL",   "NORVAK_MONITORING_SYSTEM_HEALTH_INTERVAL",
};

// The two required settings and nothing else. The text ends with a newline at the top level, so a
// test can append further sections directly.
constexpr const char* kMinimal = "customer:\n  id: acme\n  domain: acme.example\n";

// Loads run with none of the override variables set, whatever the caller's
// environment holds.
class LoadTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the variables are cleared before the
  // body runs and restored when the object is destroyed, after the body's own guards are gone.
  LoadTest() {
    for (const char* v : kOverrideVars) cleared_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
  }

  // Runs the whole of Load on the text, including the expansion of "$" references, so a dollar
  // sign in a test's YAML is not taken literally. The file name is the same on each call, and its
  // folder is the base against which relative paths are resolved.
  util::Result<Config> loadText(std::string_view text) {
    return Load(dir_.Write("controller.yaml", text).string());
  }

  norvak::testing::TempDir dir_;
  // Held through pointers because a ScopedEnv can be neither copied nor moved, which a vector of
  // plain objects would need when it grows.
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

// ---- environment references ----

TEST(ExpandEnv, References) {
  ScopedEnv a("NV_A", "alpha");
  // The value itself contains two references to a variable that is set, so a second round of
  // expansion would show up as "balphaalpha".
  ScopedEnv b("NV_B", "b$NV_A${NV_A}");
  ScopedEnv unset1("NV_UNSET", std::nullopt);
  // Kept unset so that "$NV_Ax" gives an empty text. If the name were cut short at NV_A, the
  // result would be "alphax".
  ScopedEnv unset2("NV_Ax", std::nullopt);
  ScopedEnv unset3("NV", std::nullopt);
  // One input and its complete expansion. In "$2a$10$abcdefghijkl", "$2" is a one-character name
  // and vanishes, "a" stays, "$1" vanishes, "0" stays, and "$abcdefghijkl" is one long unset name,
  // which leaves "a0". In the unclosed "a${NV_A" just the two characters "${" are dropped and the
  // rest is kept as text.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"$NV_A", "alpha"},
      {"${NV_A}", "alpha"},
      {"x${NV_A}y", "xalphay"},
      {"$NV_A-suffix", "alpha-suffix"},  // a name stops at the first other character
      {"$NV_A.$NV_A", "alpha.alpha"},
      {"$NV_Ax", ""},                    // longest run of name characters
      {"[$NV_UNSET]", "[]"},
      {"$NV_B", "b$NV_A${NV_A}"},        // inserted values are not expanded again
      {"${NV_A}}", "alpha}"},
      {"${NV A}", ""},                   // braces take anything up to the first '}'
      {"${NV_A-x}", ""},
      // one-character special names, bare or alone in braces
      {"$1abc", "abc"},
      {"$12", "2"},
      {"${1}x", "x"},
      {"${12}", ""},
      {"$$x", "x"},
      {"a$*$#$@$!$?$-b", "ab"},
      {"${*}${#}${$}${@}${!}${?}${-}", ""},
      // empty and unclosed braces
      {"a${}b", "ab"},
      {"a${NV_A", "aNV_A"},
      {"a${", "a"},
      {"${", ""},
      // the dollar sign stays before anything else and at the end
      {"cost: 5$", "cost: 5$"},
      {"$", "$"},
      {"$ x", "$ x"},
      {"$.x $%x $/", "$.x $%x $/"},
      {"$}", "$}"},
      {"$\xc3\xa9", "$\xc3\xa9"},
      // a literal bcrypt hash is torn apart
      {"$2a$10$abcdefghijkl", "a0"},
  };
  // The input is streamed into the message because the cases share one assertion, and the line
  // number alone would not tell which of them failed.
  for (const auto& c : cases) EXPECT_EQ(expandEnv(c.in), c.want) << "input: " << c.in;
}

// ---- loading ----

TEST_F(LoadTest, MinimalFileGetsEveryDefault) {
  // With just the customer given, the other values compared here come from the defaults step.
  // Those expected to be empty, such as the HDD path, the password hash and the repository URL,
  // have no default and must still pass validation.
  auto cfg = loadText(kMinimal);
  // An ASSERT leaves the test at once, so the result is not dereferenced when it holds an error.
  // The later tests use the same pattern.
  ASSERT_TRUE(cfg) << cfg.error().text();
  const Config& c = *cfg;
  EXPECT_EQ(c.Customer.ID, "acme");
  EXPECT_EQ(c.Customer.Domain, "acme.example");
  EXPECT_EQ(c.Customer.Name, "");
  EXPECT_EQ(c.Paths.StacksDir, "/opt/docker/stacks");
  EXPECT_EQ(c.Paths.DataDir, "/opt/docker/norvak-controller/data");
  EXPECT_EQ(c.Paths.BackupDir, "/srv/backups");
  EXPECT_EQ(c.Paths.DBDumpDir, "/srv/backups/db-dumps");
  // Empty stands for "no such disk" and is accepted, whereas a relative path or "/" is refused by
  // validation.
  EXPECT_EQ(c.Paths.HDDPath, "");
  EXPECT_EQ(c.Web.Listen, ":8080");
  EXPECT_EQ(c.Web.PasswordHash, "");
  EXPECT_EQ(c.Git.RepoURL, "");
  EXPECT_EQ(c.Git.Branch, "main");
  // Intervals are kept as the text of the configuration, not converted to a number, so the
  // comparisons are between strings.
  EXPECT_EQ(c.Git.SyncInterval, "15m");
  EXPECT_TRUE(c.Stacks.Protected.empty());
  EXPECT_EQ(c.Stacks.UpdateWindow, "03:00-05:00");
  EXPECT_EQ(c.Stacks.UpdateWatch, "2m");
  EXPECT_EQ(c.Stacks.ComposeCommand, "");
  EXPECT_FALSE(c.Backup.Enabled);
  EXPECT_EQ(c.Backup.ResticRepo, "/srv/backups/restic-repo");
  EXPECT_EQ(c.Backup.ResticPasswordFile, "/opt/docker/norvak-controller/data/restic-password");
  EXPECT_EQ(c.Backup.DBDumpSchedule, "02:30");
  EXPECT_EQ(c.Backup.ResticSchedule, "03:00");
  EXPECT_EQ(c.Backup.Retention.KeepDaily, 7);
  EXPECT_EQ(c.Backup.Retention.KeepWeekly, 4);
  EXPECT_EQ(c.Backup.Retention.KeepMonthly, 6);
  EXPECT_EQ(c.Backup.PruneSchedule, "weekly");
  EXPECT_FALSE(c.Monitoring.Enabled);
  EXPECT_EQ(c.Monitoring.HealthchecksBase, "https://ping.norvak.hu");
  EXPECT_EQ(c.Monitoring.HealthCheckSchedule, "06:00");
  EXPECT_EQ(c.Monitoring.SystemHealthInterval, "5m");
  // The default pair 80 and 90 also matters when a file sets just one of the two, since the
  // warning level must lie below the critical one after the defaults are filled in.
  EXPECT_EQ(c.Monitoring.Thresholds.DiskWarnPercent, 80);
  EXPECT_EQ(c.Monitoring.Thresholds.DiskCritPercent, 90);
  EXPECT_EQ(c.Monitoring.Thresholds.BackupMaxAgeHours, 36);
  EXPECT_EQ(c.Monitoring.Thresholds.CPUWarnPercent, 90);
  EXPECT_EQ(c.Monitoring.Thresholds.MemoryWarnPercent, 85);
  EXPECT_EQ(c.Monitoring.Thresholds.TemperatureWarnCelsius, 75);
  EXPECT_FALSE(c.SelfUpdate.Enabled);
  EXPECT_EQ(c.SelfUpdate.CheckInterval, "6h");
  EXPECT_FALSE(c.SelfUpdate.AutoUpdate);
  EXPECT_EQ(c.SelfUpdate.HealthTimeoutSeconds, 60);
  EXPECT_TRUE(c.Notifications.CustomerEvents.empty());
  EXPECT_EQ(c.Logging.Level, "info");
  EXPECT_FALSE(c.IsDebug());
  EXPECT_EQ(c.Logging.MaxSizeMB, 10);
  EXPECT_EQ(c.Logging.MaxFiles, 3);
  EXPECT_EQ(c.Assets.SourceURL, "https://norvak.hu/assets");
  EXPECT_EQ(c.System.ReservedMemoryMB, 384);
}

// Every key lands in its own field (a misspelt key would silently keep the default).
TEST_F(LoadTest, EveryKeyReachesItsField) {
  // The values differ from the defaults checked above and from those of neighbouring keys, for
  // example 1, 2 and 3 for the retention counts, so a key that is ignored or stored in the wrong
  // field shows up. Load validates as well, so the values must also fit together: 70 lies below
  // 95, the event names are known ones, and the mail login goes with "tls: tls".
  auto cfg = loadText(R"(
customer: {id: c1, name: Kovács Kft., domain: d.example, email: e@x, telegram_chat_id: "-100"}
infrastructure: {cf_tunnel_token: tt, cf_api_token: at}
paths: {stacks_dir: /s, data_dir: /d, backup_dir: /b, db_dump_dir: /dd, hdd_path: /mnt/hdd}
web: {listen: "127.0.0.1:9000", password_hash: h, session_secret: ss}
git: {repo_url: "https://git.example/c.git", branch: dev, sync_interval: 1h30m, username: u, token: tok}
stacks:
  protected: [traefik, norvak]
  update_window: "01:00-02:00"
  compose_command: docker-compose
backup:
  enabled: true
  restic_repo: /r
  restic_password_file: /r/pw
  db_dump_schedule: "01:15"
  restic_schedule: "01:45"
  retention: {keep_daily: 1, keep_weekly: 2, keep_monthly: 3}
  prune_schedule: monthly
monitoring:
  enabled: yes
  healthchecks_base: "https://hc.example"
  ping_uuids: {db_dump: u1, backup: u2, system_health: u3}
  health_check_schedule: "07:00"
  system_health_interval: 90s
  thresholds:
    disk_warn_percent: 70
    disk_crit_percent: 95
    backup_max_age_hours: 48
    cpu_warn_percent: 91
    memory_warn_percent: 92
    temperature_warn_celsius: 80
self_update: {enabled: true, check_interval: 2h, image: img:1, auto_update: true, health_timeout_seconds: 30}
notifications:
  customer_events: [app_down, backup_failed]
  operator_events: [login_failures]
  operator_email: ops@x
  operator_telegram_chat_id: "-200"
  operator_webhook_url: "https://hooks.example/n"
  smtp: {host: smtp.x, port: 465, username: mu, password_file: /pw, from: c@x, tls: tls, ca_file: /ca.pem}
  telegram: {bot_token_file: /tok, api_base: "https://tg.example"}
logging: {level: debug, file: /l.log, max_size_mb: 5, max_files: 2}
assets: {source_url: "https://assets.example"}
system: {reserved_memory_mb: 512}
)");
  ASSERT_TRUE(cfg) << cfg.error().text();
  const Config& c = *cfg;
  EXPECT_EQ(c.Customer.ID, "c1");
  EXPECT_EQ(c.Customer.Name, "Kovács Kft.");
  EXPECT_EQ(c.Customer.Domain, "d.example");
  EXPECT_EQ(c.Customer.Email, "e@x");
  // The id is quoted in the YAML and arrives as text with its minus sign.
  EXPECT_EQ(c.Customer.TelegramChatID, "-100");
  EXPECT_EQ(c.Infrastructure.CFTunnelToken, "tt");
  EXPECT_EQ(c.Infrastructure.CFAPIToken, "at");
  EXPECT_EQ(c.Paths.StacksDir, "/s");
  EXPECT_EQ(c.Paths.DataDir, "/d");
  EXPECT_EQ(c.Paths.BackupDir, "/b");
  EXPECT_EQ(c.Paths.DBDumpDir, "/dd");
  EXPECT_EQ(c.Paths.HDDPath, "/mnt/hdd");
  EXPECT_EQ(c.Web.Listen, "127.0.0.1:9000");
  EXPECT_EQ(c.Web.PasswordHash, "h");
  EXPECT_EQ(c.Web.SessionSecret, "ss");
  EXPECT_EQ(c.Git.RepoURL, "https://git.example/c.git");
  EXPECT_EQ(c.Git.Branch, "dev");
  EXPECT_EQ(c.Git.SyncInterval, "1h30m");
  EXPECT_EQ(c.Git.Username, "u");
  EXPECT_EQ(c.Git.Token, "tok");
  EXPECT_EQ(c.Stacks.Protected, (std::vector<std::string>{"traefik", "norvak"}));
  EXPECT_EQ(c.Stacks.UpdateWindow, "01:00-02:00");
  EXPECT_EQ(c.Stacks.ComposeCommand, "docker-compose");
  EXPECT_TRUE(c.Backup.Enabled);
  EXPECT_EQ(c.Backup.ResticRepo, "/r");
  EXPECT_EQ(c.Backup.ResticPasswordFile, "/r/pw");
  EXPECT_EQ(c.Backup.DBDumpSchedule, "01:15");
  EXPECT_EQ(c.Backup.ResticSchedule, "01:45");
  EXPECT_EQ(c.Backup.Retention.KeepDaily, 1);
  EXPECT_EQ(c.Backup.Retention.KeepWeekly, 2);
  EXPECT_EQ(c.Backup.Retention.KeepMonthly, 3);
  EXPECT_EQ(c.Backup.PruneSchedule, "monthly");
  // The file says "yes", which the reader takes as true in the same way as the word "true".
  EXPECT_TRUE(c.Monitoring.Enabled);
  EXPECT_EQ(c.Monitoring.HealthchecksBase, "https://hc.example");
  EXPECT_EQ(c.Monitoring.PingUUIDs.DBDump, "u1");
  EXPECT_EQ(c.Monitoring.PingUUIDs.Backup, "u2");
  EXPECT_EQ(c.Monitoring.PingUUIDs.SystemHealth, "u3");
  EXPECT_EQ(c.Monitoring.HealthCheckSchedule, "07:00");
  EXPECT_EQ(c.Monitoring.SystemHealthInterval, "90s");
  EXPECT_EQ(c.Monitoring.Thresholds.DiskWarnPercent, 70);
  EXPECT_EQ(c.Monitoring.Thresholds.DiskCritPercent, 95);
  EXPECT_EQ(c.Monitoring.Thresholds.BackupMaxAgeHours, 48);
  EXPECT_EQ(c.Monitoring.Thresholds.CPUWarnPercent, 91);
  EXPECT_EQ(c.Monitoring.Thresholds.MemoryWarnPercent, 92);
  EXPECT_EQ(c.Monitoring.Thresholds.TemperatureWarnCelsius, 80);
  EXPECT_TRUE(c.SelfUpdate.Enabled);
  EXPECT_EQ(c.SelfUpdate.CheckInterval, "2h");
  EXPECT_EQ(c.SelfUpdate.Image, "img:1");
  EXPECT_TRUE(c.SelfUpdate.AutoUpdate);
  EXPECT_EQ(c.SelfUpdate.HealthTimeoutSeconds, 30);
  EXPECT_EQ(c.Notifications.CustomerEvents, (std::vector<std::string>{"app_down", "backup_failed"}));
  EXPECT_EQ(c.Notifications.OperatorEvents, (std::vector<std::string>{"login_failures"}));
  EXPECT_EQ(c.Notifications.OperatorEmail, "ops@x");
  EXPECT_EQ(c.Notifications.OperatorTelegramChatID, "-200");
  EXPECT_EQ(c.Notifications.OperatorWebhookURL, "https://hooks.example/n");
  // The mail settings are joined with "|" into one string, so a single comparison covers the seven
  // fields, and two swapped values still show by their position.
  const SMTPConfig& m = c.Notifications.SMTP;
  EXPECT_EQ(m.Host + "|" + std::to_string(m.Port) + "|" + m.Username + "|" + m.PasswordFile + "|" + m.From + "|" +
                m.TLS + "|" + m.CAFile,
            "smtp.x|465|mu|/pw|c@x|tls|/ca.pem");
  EXPECT_EQ(c.Notifications.Telegram.BotTokenFile, "/tok");
  EXPECT_EQ(c.Notifications.Telegram.APIBase, "https://tg.example");
  EXPECT_EQ(c.Logging.Level, "debug");
  EXPECT_TRUE(c.IsDebug());
  EXPECT_EQ(c.Logging.File, "/l.log");
  EXPECT_EQ(c.Logging.MaxSizeMB, 5);
  EXPECT_EQ(c.Logging.MaxFiles, 2);
  EXPECT_EQ(c.Assets.SourceURL, "https://assets.example");
  EXPECT_EQ(c.System.ReservedMemoryMB, 512);
}

// Forms the reader accepts: unknown keys, empty values, numbers and words as text,
// the integer and boolean spellings.
TEST_F(LoadTest, AcceptedValueForms) {
  // Collects the spellings a person may reasonably write. Unknown keys, at the top level and
  // inside a known section, do not make the load fail.
  auto cfg = loadText(R"(
customer:
  id: 12345
  domain: acme.example
  name:
  shoe_size: 44
unknown_section: {a: [1, 2]}
web:
  listen: ~
  password_hash: "null"
backup:
  enabled: No
  retention: {keep_daily: 0x10, keep_weekly: -3, keep_monthly: 9223372036854775807}
monitoring: {enabled: on}
stacks:
  protected: [true, 42, ~]
system:
)");
  ASSERT_TRUE(cfg) << cfg.error().text();
  // The file holds a bare number. A text field takes its letters as written.
  EXPECT_EQ(cfg->Customer.ID, "12345");
  EXPECT_EQ(cfg->Customer.Name, "");
  // A null, written "~" or left blank, counts as a missing key, so the default is filled in.
  EXPECT_EQ(cfg->Web.Listen, ":8080");
  // Quotes turn the word into ordinary text, so this is the four letters "null" and not a missing
  // value.
  EXPECT_EQ(cfg->Web.PasswordHash, "null");
  EXPECT_FALSE(cfg->Backup.Enabled);
  // Hexadecimal is understood: 0x10 is 16.
  EXPECT_EQ(cfg->Backup.Retention.KeepDaily, 16);
  // Validation sets no lower limit here, so a negative count comes through unchanged, unlike 0,
  // which is replaced by the default.
  EXPECT_EQ(cfg->Backup.Retention.KeepWeekly, -3);
  // This is the largest value an int64_t holds, 2^63 - 1. One more is refused as out of range,
  // which the parse error cases check.
  EXPECT_EQ(cfg->Backup.Retention.KeepMonthly, INT64_MAX);
  EXPECT_TRUE(cfg->Monitoring.Enabled);
  // List items follow the text rule as well: the boolean and the number keep their spelling, and
  // the null becomes an empty string that keeps its place, so the list still has three items.
  EXPECT_EQ(cfg->Stacks.Protected, (std::vector<std::string>{"true", "42", ""}));
  // The section "system:" stands there with no content. It is treated as absent and not as a value
  // of the wrong type.
  EXPECT_EQ(cfg->System.ReservedMemoryMB, 384);
}

// A written 0 cannot be told from a missing key in these number fields, so keep_daily: 0 ends up
// as 7 and disk_warn_percent: 0 as 80. Nobody can therefore express "keep none" with a zero.
TEST_F(LoadTest, ZeroTakesTheDefault) {
  auto cfg = loadText(std::string(kMinimal) +
                      "backup:\n  retention:\n    keep_daily: 0\n"
                      "monitoring:\n  thresholds:\n    disk_warn_percent: 0\n");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Backup.Retention.KeepDaily, 7);
  EXPECT_EQ(cfg->Monitoring.Thresholds.DiskWarnPercent, 80);
}

// The two messages name different steps. A missing file fails at "open", while a directory can be
// opened for reading on Linux and fails at the first "read".
TEST_F(LoadTest, ReadErrors) {
  const std::string missing = dir_.str() + "/nope.yaml";
  auto r = Load(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "reading config file: open " + missing + ": no such file or directory");

  auto d = Load(dir_.str());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "reading config file: read " + dir_.str() + ": is a directory");
}

// A value of the wrong type is reported with its line, its full dotted key and what was found.
// Quoting counts: "7" and "true" in quotes are text and are refused for a number or a boolean,
// although a bare number is accepted where text is expected. List positions count from 0, so the
// second item is protected[1], and for a duplicate key the line is that of the second one.
TEST_F(LoadTest, ParseErrorsNameTheKey) {
  struct Case {
    const char* yaml;
    const char* want;  // the whole text after "parsing config file: "
  } cases[] = {
      {"customer:\n  id: [a, b]\n", "line 2: customer.id: expected text, got a list"},
      {"customer:\n  domain: {a: b}\n", "line 2: customer.domain: expected text, got a map"},
      {"customer: acme\n", "line 1: customer: expected a map, got text"},
      {"backup:\n  retention:\n    keep_daily: seven\n",
       "line 3: backup.retention.keep_daily: expected an integer, got \"seven\""},
      {"backup:\n  retention:\n    keep_daily: \"7\"\n",
       "line 3: backup.retention.keep_daily: expected an integer, got text \"7\""},
      {"system:\n  reserved_memory_mb: 1.5\n", "line 2: system.reserved_memory_mb: expected an integer, got \"1.5\""},
      {"system:\n  reserved_memory_mb: 9223372036854775808\n",
       "line 2: system.reserved_memory_mb: integer out of range: 9223372036854775808"},
      {"system:\n  reserved_memory_mb: [1]\n", "line 2: system.reserved_memory_mb: expected an integer, got a list"},
      {"backup:\n  enabled: maybe\n", "line 2: backup.enabled: expected a boolean, got \"maybe\""},
      {"backup:\n  enabled: \"true\"\n", "line 2: backup.enabled: expected a boolean, got text \"true\""},
      {"stacks:\n  protected: web\n", "line 2: stacks.protected: expected a list, got text"},
      {"stacks:\n  protected:\n    - web\n    - {a: b}\n", "line 4: stacks.protected[1]: expected text, got a map"},
      {"- a\n- b\n", "line 1: top level: expected a map, got a list"},
      {"customer:\n  id: a\n  id: b\n", "line 3: customer.id: key given more than once"},
  };
  // Most of these inputs also lack a required customer setting, yet that is not mentioned in the
  // expected errors: a parse error ends the load before validation runs.
  for (const auto& c : cases) {
    auto r = loadText(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().text(), std::string("parsing config file: ") + c.want) << c.yaml;
  }

  // For broken YAML just the prefix and the start of the position are compared, so the rest of the
  // wording is free to change.
  auto syntax = loadText("customer:\n  id: [unclosed\n");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().text().starts_with("parsing config file: line ")) << syntax.error().text();
}

// Validation gathers its complaints into one message, one line for each, and the order of the
// lines is part of what is compared. The inputs without kMinimal show this: the missing customer
// settings come first and the other problems follow.
TEST_F(LoadTest, ValidationMessages) {
  // The YAML is a std::string because many cases are put together from kMinimal at run time. The
  // expected text is a plain pointer so that nullptr can stand for "no error".
  struct Case {
    std::string yaml;
    const char* want;  // nullptr: loads
  } cases[] = {
      {"", "config validation: validation errors:\n  - customer.id is required\n  - customer.domain is required"},
      {"# only a comment\n",
       "config validation: validation errors:\n  - customer.id is required\n  - customer.domain is required"},
      {"customer: {id: a}\n", "config validation: validation errors:\n  - customer.domain is required"},
      {std::string(kMinimal) + "logging: {level: Debug}\n",
       "config validation: validation errors:\n  - logging.level must be debug|info|warn|error, got \"Debug\""},
      {std::string(kMinimal) + "logging: {level: DEBUG}\n",
       "config validation: validation errors:\n  - logging.level must be debug|info|warn|error, got \"DEBUG\""},
      {std::string(kMinimal) + "logging: {level: \"in\\tfo\\\"\"}\n",
       "config validation: validation errors:\n  - logging.level must be debug|info|warn|error, got \"in\\tfo\\\"\""},
      {std::string(kMinimal) + "monitoring: {thresholds: {disk_warn_percent: 95}}\n",
       "config validation: validation errors:\n  - disk_warn_percent must be less than disk_crit_percent"},
      {std::string(kMinimal) + "monitoring: {thresholds: {disk_warn_percent: 85, disk_crit_percent: 85}}\n",
       "config validation: validation errors:\n  - disk_warn_percent must be less than disk_crit_percent"},
      {std::string(kMinimal) + "monitoring: {thresholds: {disk_warn_percent: 89}}\n", nullptr},
      {std::string(kMinimal) + "monitoring: {thresholds: {disk_crit_percent: 81}}\n", nullptr},
      {std::string(kMinimal) + "paths: {hdd_path: /}\n",
       "config validation: validation errors:\n  - paths.hdd_path must be an absolute path other than \"/\", got \"/\""},
      {std::string(kMinimal) + "paths: {hdd_path: /mnt/..//}\n",
       "config validation: validation errors:\n  - paths.hdd_path must be an absolute path other than \"/\", got \"/mnt/..//\""},
      {std::string(kMinimal) + "paths: {hdd_path: mnt/hdd}\n",
       "config validation: validation errors:\n  - paths.hdd_path must be an absolute path other than \"/\", got \"mnt/hdd\""},
      {std::string(kMinimal) + "paths: {hdd_path: ./mnt}\n",
       "config validation: validation errors:\n  - paths.hdd_path must be an absolute path other than \"/\", got \"./mnt\""},
      {std::string(kMinimal) + "web: {trusted_proxies: [192.0.2.1, '2001:db8::/48'], allowed_hosts: [nas.lan, NAS]}\n",
       nullptr},
      {std::string(kMinimal) + "web: {trusted_proxies: [192.0.2.1, proxy.lan, 10.0.0.0/40]}\n",
       "config validation: validation errors:\n  - web.trusted_proxies[1]: invalid address or network \"proxy.lan\"\n"
       "  - web.trusted_proxies[2]: invalid address or network \"10.0.0.0/40\""},
      {std::string(kMinimal) + "web: {allowed_hosts: ['http://nas.lan', 'nas.lan:8080', '']}\n",
       "config validation: validation errors:\n  - web.allowed_hosts[0] must be a host name, got \"http://nas.lan\"\n"
       "  - web.allowed_hosts[1] must be a host name, got \"nas.lan:8080\"\n"
       "  - web.allowed_hosts[2] must be a host name, got \"\""},
      {std::string(kMinimal) + "web: {tls_cert_file: /etc/c.pem}\n",
       "config validation: validation errors:\n  - web.tls_cert_file and web.tls_key_file must be set together"},
      {std::string(kMinimal) + "web: {tls_cert_file: /etc/c.pem, tls_key_file: /etc/k.pem}\n", nullptr},
      {std::string(kMinimal) + "stacks: {update_watch: 90s}\n", nullptr},
      // A watch that does not read (or is no time at all) is gathered with the others.
      {"stacks: {update_watch: soon}\n",
       "config validation: validation errors:\n  - customer.id is required\n  - customer.domain is required\n"
       "  - stacks.update_watch must be a positive duration (\"2m\", \"90s\"), got \"soon\""},
      {std::string(kMinimal) + "stacks: {update_watch: \"0s\"}\n",
       "config validation: validation errors:\n  - stacks.update_watch must be a positive duration (\"2m\", "
       "\"90s\"), got \"0s\""},
      {"logging: {level: verbose}\nmonitoring: {thresholds: {disk_crit_percent: 50}}\n",
       "config validation: validation errors:\n  - customer.id is required\n  - customer.domain is required\n"
       "  - logging.level must be debug|info|warn|error, got \"verbose\"\n"
       "  - disk_warn_percent must be less than disk_crit_percent"},
  };
  // The threshold cases depend on the defaults 80 and 90. A warning level of 95 alone fails
  // against 90, while 89 loads; a critical level of 81 alone loads against 80, while 50 fails.
  // Equal values, 85 and 85, fail too. For the HDD path, "/mnt/..//" is refused because it comes
  // down to "/", yet the message quotes it as it was written.
  for (const auto& c : cases) {
    auto r = loadText(c.yaml);
    if (!c.want) {
      // GoogleTest evaluates the streamed message just when the expectation fails, so error() is
      // not called on a result that loaded.
      EXPECT_TRUE(r) << c.yaml << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.yaml;
    // The whole text is compared, so an extra complaint, or a change in their order, fails the
    // case as well.
    EXPECT_EQ(r.error().text(), c.want) << c.yaml;
    // The validation error stays available behind the step.
    ASSERT_NE(r.error().cause(), nullptr);
    // The cause carries the validation text without the "config validation: " prefix that Load
    // puts in front.
    EXPECT_TRUE(r.error().cause()->text().starts_with("validation errors:\n  - "));
  }
}

// The HDD path is compared by its letters with compose mount sources: it is kept
// clean, and an override is checked like the file's value.
TEST_F(LoadTest, HDDPathIsCleanedAndChecked) {
  // Step by step: the double slash becomes one, "." is dropped, "x/.." cancels out and the closing
  // slash goes, which leaves "/mnt/hdd".
  auto cfg = loadText(std::string(kMinimal) + "paths: {hdd_path: '/mnt//hdd/./x/../'}\n");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Paths.HDDPath, "/mnt/hdd");
  // An empty path must stay empty. Lexical cleaning often turns an empty path into ".", which
  // would then look like a relative path that somebody had set.
  auto none = loadText(kMinimal);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Paths.HDDPath, "");
  // Set after the two loads above, because the guard lasts until the end of the test and would
  // change their result. "//" is not literally "/", but it names the root all the same and is
  // refused.
  ScopedEnv hdd("NORVAK_PATHS_HDD_PATH", "//");
  auto bad = loadText(kMinimal);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "config validation: validation errors:\n  - paths.hdd_path must be an absolute path "
            "other than \"/\", got \"//\"");
}

// The file gives its own value for each of the eight overridden settings, so the test fails if the
// file wins anywhere. data_dir has no variable set here, and its file value must survive.
TEST_F(LoadTest, OverridesBeatFileAndDefaults) {
  ScopedEnv id("NORVAK_CUSTOMER_ID", "env-id");
  ScopedEnv domain("NORVAK_CUSTOMER_DOMAIN", "env.example");
  ScopedEnv listen("NORVAK_WEB_LISTEN", "127.0.0.1:1234");
  // The dollar signs make sure an override is taken as it stands. The expansion works on the
  // file's text, and the overrides are applied after it.
  ScopedEnv hash("NORVAK_WEB_PASSWORD_HASH", "$2b$10$abc");
  ScopedEnv stacks("NORVAK_PATHS_STACKS_DIR", "/env/stacks");
  ScopedEnv hdd("NORVAK_PATHS_HDD_PATH", "/env/hdd");
  ScopedEnv level("NORVAK_LOGGING_LEVEL", "debug");
  ScopedEnv interval("NORVAK_MONITORING_SYSTEM_HEALTH_INTERVAL", "1m");
  auto cfg = loadText(std::string(kMinimal) +
                      "web: {listen: ':9999', password_hash: file}\n"
                      "paths: {stacks_dir: /file/stacks, hdd_path: /file/hdd, data_dir: /file/data}\n"
                      "logging: {level: info}\nmonitoring: {system_health_interval: 10m}\n");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Customer.ID, "env-id");
  EXPECT_EQ(cfg->Customer.Domain, "env.example");
  EXPECT_EQ(cfg->Web.Listen, "127.0.0.1:1234");
  EXPECT_EQ(cfg->Web.PasswordHash, "$2b$10$abc");
  EXPECT_EQ(cfg->Paths.StacksDir, "/env/stacks");
  EXPECT_EQ(cfg->Paths.HDDPath, "/env/hdd");
  EXPECT_EQ(cfg->Paths.DataDir, "/file/data");
  // The file says "info", so this holds just because the override is in place by the time the
  // level is asked for.
  EXPECT_TRUE(cfg->IsDebug());
  EXPECT_EQ(cfg->Monitoring.SystemHealthInterval, "1m");
}

// Each block has its own scope, so its variables are gone again before the next block loads.
TEST_F(LoadTest, OverrideEdgeCases) {
  {
    // An empty variable changes nothing, neither a file value nor a default.
    ScopedEnv listen("NORVAK_WEB_LISTEN", "");
    // Overrides are applied after the defaults, so an empty value that was taken over would leave
    // the folder blank with nothing to fill it in again.
    ScopedEnv stacks("NORVAK_PATHS_STACKS_DIR", "");
    auto cfg = loadText(std::string(kMinimal) + "web: {listen: '127.0.0.1:8081'}\n");
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->Web.Listen, "127.0.0.1:8081");
    EXPECT_EQ(cfg->Paths.StacksDir, "/opt/docker/stacks");
  }
  {
    // An override is validated like a file value.
    ScopedEnv level("NORVAK_LOGGING_LEVEL", "trace");
    auto cfg = loadText(kMinimal);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().text(),
              "config validation: validation errors:\n  - logging.level must be debug|info|warn|error, got \"trace\"");
  }
  {
    // The required settings may come from the environment alone.
    ScopedEnv id("NORVAK_CUSTOMER_ID", "env-id");
    ScopedEnv domain("NORVAK_CUSTOMER_DOMAIN", "env.example");
    // The file is empty. The load succeeds because validation looks at the configuration after the
    // overrides; without the two variables the same text is refused for both required settings.
    auto cfg = loadText("");
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->Customer.ID, "env-id");
  }
}

TEST_F(LoadTest, EnvironmentReferencesInTheFile) {
  // These two names are ordinary variables and not overrides: they have an effect just because the
  // file refers to them.
  const std::string file = "customer:\n  id: acme\n  domain: ${NV_TEST_DOMAIN}\nweb:\n  password_hash: ${NV_TEST_HASH}\n";
  {
    ScopedEnv domain("NV_TEST_DOMAIN", "from-env.example");
    ScopedEnv hash("NV_TEST_HASH", "$2a$10$N9qo8uLOickgx2ZMRZoMye");
    auto cfg = loadText(file);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->Customer.Domain, "from-env.example");
    // The value is inserted as it is: its own dollar signs are not expanded.
    EXPECT_EQ(cfg->Web.PasswordHash, "$2a$10$N9qo8uLOickgx2ZMRZoMye");
  }
  {
    ScopedEnv domain("NV_TEST_DOMAIN", std::nullopt);
    ScopedEnv hash("NV_TEST_HASH", std::nullopt);
    // The same text as above, now with both variables unset. Each reference becomes nothing, which
    // leaves the keys without a value.
    auto cfg = loadText(file);
    ASSERT_FALSE(cfg);
    // Only the domain is reported, since an empty password hash is allowed.
    EXPECT_EQ(cfg.error().text(), "config validation: validation errors:\n  - customer.domain is required");
  }
  {
    // A hash written literally loses its dollar-sign segments.
    auto cfg = loadText(std::string(kMinimal) + "web:\n  password_hash: '$2a$10$N9qo8uLOickgx2ZMRZoMye'\n");
    // The single quotes make no difference, because the expansion runs over the raw text before
    // the YAML is read. The load still succeeds with the shortened value, so a hash belongs in a
    // variable, as in the first block.
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->Web.PasswordHash, "a0");
  }
}

// The demo's configuration stays loadable and keeps everything under examples/run/.
TEST_F(LoadTest, ExampleConfigLoads) {
  // NORVAK_SOURCE_DIR must be defined by the build as the root of the source tree. The real
  // example file is read here, so editing that file can fail this test.
  auto cfg = Load(std::string(NORVAK_SOURCE_DIR) + "/examples/controller.yaml");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Customer.ID, "demo");
  EXPECT_EQ(cfg->Customer.Domain, "demo.localhost");
  // The closing slash matters for the prefix check below: without it, a folder such as
  // "examples/running" would pass as well.
  const std::string run = std::string(NORVAK_SOURCE_DIR) + "/examples/run/";
  EXPECT_EQ(cfg->Paths.StacksDir, run + "stacks");
  EXPECT_EQ(cfg->Web.Listen, "127.0.0.1:8080");
  EXPECT_EQ(cfg->Git.RepoURL, run + "catalog");
  EXPECT_TRUE(cfg->Backup.Enabled);
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means that
  // the path starts with the run folder.
  for (const std::string& p : {cfg->Paths.DataDir, cfg->Paths.DBDumpDir, cfg->Paths.BackupDir,
                               cfg->Backup.ResticRepo, cfg->Backup.ResticPasswordFile})
    EXPECT_EQ(p.rfind(run, 0), 0u) << p;
  EXPECT_EQ(cfg->FilePath, std::string(NORVAK_SOURCE_DIR) + "/examples/controller.yaml");
  EXPECT_FALSE(cfg->Monitoring.Enabled);
  EXPECT_FALSE(cfg->IsDebug());
}

// Relative paths are read against the configuration file's folder, whatever the
// working folder; remote repositories and absolute paths stay as written.
TEST_F(LoadTest, RelativePathsBecomeAbsoluteBelowTheFilesFolder) {
  // The inputs mix the forms a path can take: "run/stacks/" loses its closing slash,
  // "./run/../data" shrinks to "data" before it ends up below the base, and "/abs/dumps" is
  // already absolute and stays as it is.
  auto cfg = loadText(std::string(kMinimal) +
                      "paths:\n  stacks_dir: run/stacks/\n  data_dir: ./run/../data\n  db_dump_dir: /abs/dumps\n"
                      "backup:\n  restic_repo: run/repo\n  restic_password_file: data/pw\n"
                      "git:\n  repo_url: catalog\n"
                      "web:\n  tls_cert_file: tls/cert.pem\n  tls_key_file: tls/key.pem\n");
  ASSERT_TRUE(cfg) << cfg.error().text();
  const std::string base = dir_.str();
  EXPECT_EQ(cfg->FilePath, base + "/controller.yaml");
  EXPECT_EQ(cfg->Paths.StacksDir, base + "/run/stacks");
  EXPECT_EQ(cfg->Paths.DataDir, base + "/data");
  EXPECT_EQ(cfg->Paths.DBDumpDir, "/abs/dumps");
  EXPECT_EQ(cfg->Backup.ResticRepo, base + "/run/repo");
  EXPECT_EQ(cfg->Backup.ResticPasswordFile, base + "/data/pw");
  // "catalog" has no colon in front of a slash, so it counts as a local folder and not as a remote
  // address.
  EXPECT_EQ(cfg->Git.RepoURL, base + "/catalog");
  EXPECT_EQ(cfg->Web.TLSCertFile, base + "/tls/cert.pem");

  // Pairs of remote addresses, one for git and one for restic, which must come through unchanged.
  struct Case {
    const char* repo;
    const char* restic;
  } remote[] = {{"https://git.example/cat.git", "s3:s3.example/bucket"},
                {"git@git.example:cat.git", "sftp:user@host:/srv/repo"},
                {"file:///srv/catalog", "rest:http://127.0.0.1:8000/"}};
  for (const auto& r : remote) {
    Config c;
    c.Git.RepoURL = r.repo;
    c.Backup.ResticRepo = r.restic;
    makePathsAbsolute(c, "/base");
    EXPECT_EQ(c.Git.RepoURL, r.repo);
    EXPECT_EQ(c.Backup.ResticRepo, r.restic);
  }
}

// The package's example is complete but for the customer's own two values.
TEST_F(LoadTest, PackageExampleConfigNeedsOnlyTheCustomer) {
  // The file must parse and be valid in everything else: validation lists its complaints together,
  // so one more bad value would add a line to the message and fail the comparison.
  auto cfg = Load(std::string(NORVAK_SOURCE_DIR) + "/packaging/controller.yaml");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(),
            "config validation: validation errors:\n  - customer.id is required\n  - customer.domain is "
            "required");
}

// ---- protected stacks ----

TEST(IsProtectedStack, CaseFolding) {
  // A Config made in code starts with an empty list, which protects nothing, not even the empty
  // name.
  Config c;
  EXPECT_FALSE(c.IsProtectedStack("traefik"));
  EXPECT_FALSE(c.IsProtectedStack(""));

  // The string "\xff" "bad" is written in two pieces because a hexadecimal escape takes as many
  // hex digits as follow it, and b, a and d are such digits. The byte 0xff alone is not valid
  // UTF-8, so the list also covers names that cannot be decoded.
  c.Stacks.Protected = {"Traefik", "árvíztűrő", "Привет", "ΣΊΣΥΦΟΣ", "kraken", "\xff" "bad", "ÿ"};
  // The names are matched as a whole: one letter more or less does not match, and neither does a
  // letter without its accent. The Kelvin sign takes three bytes where "k" takes one, so equal
  // names may differ in byte length. The invalid bytes 0xff and 0xfe must stay different from each
  // other, while the valid letters after them still ignore case.
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"traefik", true},
      {"TRAEFIK", true},
      {"Traefik", true},
      {"traefik2", false},
      {"traefi", false},
      {"", false},
      {"ÁRVÍZTŰRŐ", true},
      {"árvíztűrŐ", true},
      {"arvizturo", false},
      {"пРИВЕТ", true},
      {"σίσυφοσ", true},
      {"σίσυφος", true},  // final sigma
      {"\xe2\x84\xaa" "raken", true},  // Kelvin sign
      {"kraken\xe2\x84\xaa", false},
      {"\xff" "BAD", true},
      {"\xfe" "bad", false},
      {"Ÿ", true},
  };
  for (const auto& tc : cases) EXPECT_EQ(c.IsProtectedStack(tc.name), tc.want) << tc.name;

  // Dotless and dotted i are letters of their own, as is a non-letter such as '@' vs '`'.
  c.Stacks.Protected = {"i", "@"};
  EXPECT_TRUE(c.IsProtectedStack("I"));
  EXPECT_FALSE(c.IsProtectedStack("ı"));
  EXPECT_FALSE(c.IsProtectedStack("İ"));
  // "@" is 0x40 and "`" is 0x60, which is the same distance of 0x20 as between an ASCII capital
  // and its small letter. A comparison that merely ignored that bit would take them as equal.
  EXPECT_FALSE(c.IsProtectedStack("`"));
}

// The slug is put into fixed patterns, so a Config without any settings is enough. The screenshot
// index is written as a plain number without leading zeros.
TEST(PathBuilders, Forms) {
  Config c;
  EXPECT_EQ(c.AppLogoURL("nextcloud"), "/static/assets/nextcloud-logo.svg");
  EXPECT_EQ(c.AppLogoPNGURL("nextcloud"), "/static/assets/nextcloud-logo.png");
  EXPECT_EQ(c.AppScreenshotURL("nextcloud", 2), "/static/assets/nextcloud-screenshot-2.webp");
  EXPECT_EQ(c.AppPageURL("nextcloud"), "/apps/nextcloud");
}

// For this key a missing value and an empty text mean different things: no section or a null gives
// "05:00", while "" is kept and switches the drill off. A rule that filled in each empty text
// would turn the drill back on.
TEST_F(LoadTest, RestoreDrillScheduleDefaultsAndAnEmptyTextTurnsItOff) {
  // The reference stands unquoted in the YAML, so the inserted 04:15 also shows that a bare time
  // is read as text.
  ScopedEnv drill("DRILL_AT", std::string("04:15"));
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"", "05:00"},
      {"backup:\n  restore_drill_schedule:\n", "05:00"},
      {"backup:\n  restore_drill_schedule: \"\"\n", ""},
      {"backup:\n  restore_drill_schedule: \"06:10\"\n", "06:10"},
      {"backup:\n  restore_drill_schedule: ${DRILL_AT}\n", "04:15"},
  };
  for (const auto& c : cases) {
    // The monitoring section comes after the varying part, which shows that the key's different
    // forms do not disturb what follows them.
    auto cfg = loadText(std::string(kMinimal) + c.yaml + "monitoring:\n  ping_uuids:\n    restore_drill: abc\n");
    ASSERT_TRUE(cfg) << c.yaml << cfg.error().text();
    EXPECT_EQ(cfg->Backup.RestoreDrillSchedule, c.want) << c.yaml;
    EXPECT_EQ(cfg->Monitoring.PingUUIDs.RestoreDrill, "abc");
  }
  // A list is neither a text nor a null, so it is refused and does not fall back to the default.
  auto bad = loadText(std::string(kMinimal) + "backup:\n  restore_drill_schedule: [1]\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("backup.restore_drill_schedule"), std::string::npos) << bad.error().text();
}

TEST_F(LoadTest, RemoteCopySettings) {
  // No remote: the password file stays empty (nothing to default).
  auto none = loadText(kMinimal);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->Backup.Remote.Repo, "");
  EXPECT_EQ(none->Backup.Remote.PasswordFile, "");

  auto cfg = loadText(std::string(kMinimal) +
                      "backup:\n  restic_password_file: /k/pw\n  remote:\n    repo: rest:http://127.0.0.1:1/r\n"
                      "    env_file: /k/env\n    upload_limit_kib: 512\n"
                      "monitoring:\n  ping_uuids:\n    remote_copy: rc\n");
  ASSERT_TRUE(cfg) << cfg.error().text();
  // The fallback is the local password file as the file sets it, "/k/pw", and not the default path
  // of that setting.
  EXPECT_EQ(cfg->Backup.Remote.PasswordFile, "/k/pw");  // one key opens both
  EXPECT_EQ(cfg->Backup.Remote.EnvFile, "/k/env");
  EXPECT_EQ(cfg->Backup.Remote.UploadLimitKiB, 512);
  EXPECT_EQ(cfg->Monitoring.PingUUIDs.RemoteCopy, "rc");

  // Each case breaks one rule: no negative upload limit, the ssh files for sftp repositories
  // alone, and the client key together with the known hosts file, whichever of the two is missing.
  // The last case already fails as a type error, so just its key is looked for.
  struct Case {
    std::string remote;
    std::string want;  // a word of the one message
  } bad[] = {
      {"    repo: rest:http://h/r\n    upload_limit_kib: -1\n", "upload_limit_kib must not be negative"},
      {"    repo: rest:http://h/r\n    ssh_key_file: /k/id\n", "apply to sftp: repositories only"},
      {"    repo: sftp:u@h:/r\n    ssh_key_file: /k/id\n", "must be set together"},
      {"    repo: sftp:u@h:/r\n    known_hosts_file: /k/kh\n", "must be set together"},
      {"    repo: sftp:u@h:/r\n    upload_limit_kib: fast\n", "backup.remote.upload_limit_kib"},
  };
  for (const auto& c : bad) {
    // The fragments are indented by four spaces because they continue the "remote:" map opened
    // here.
    auto r = loadText(std::string(kMinimal) + "backup:\n  remote:\n" + c.remote);
    ASSERT_FALSE(r) << c.remote;
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
  }
}

// The notification settings: defaults, the two event lists checked against the
// known names (all unknown ones reported, with the list of known ones), the TLS
// word, and a login that would cross the network in clear.
TEST_F(LoadTest, NotificationSettings) {
  // The file leaves out the port, the TLS mode and the Telegram address, so the values checked
  // next are defaults. An empty event list is a valid choice, and so is a mail server without a
  // user name.
  auto cfg = loadText(std::string(kMinimal) + R"(notifications:
  customer_events: [app_down, backup_failed]
  operator_events: []
  smtp:
    host: mail.example.test
    from: controller@example.test
    password_file: /run/secrets/smtp
)");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Notifications.SMTP.Port, 587);
  EXPECT_EQ(cfg->Notifications.SMTP.TLS, "starttls");
  EXPECT_EQ(cfg->Notifications.Telegram.APIBase, "https://api.telegram.org");
  EXPECT_TRUE(cfg->Notifications.OperatorEvents.empty());

  struct Case {
    std::string yaml;
    // Each part must occur somewhere in the same error. The first case uses this to show that a
    // wrong name in the customer list does not hide one in the operator list.
    std::vector<std::string> want;  // parts of the error
  } cases[] = {
      {"notifications:\n  customer_events: [app_down, app_crashed]\n  operator_events: [disk_ful]\n",
       {"notifications.customer_events: unknown event \"app_crashed\" (known: app_down, app_recovered, "
        "backup_failed, remote_copy_failed, restore_drill_failed, disk_warning, disk_critical, memory_warning, "
        "temperature_warning, update_done, update_rolled_back, restore_done, restore_failed, login_failures, "
        "controller_restarted)",
        "notifications.operator_events: unknown event \"disk_ful\""}},
      {"notifications:\n  operator_webhook_url: ftp://x/\n",
       {"notifications.operator_webhook_url must be an http:// or https:// address, got \"ftp://x/\""}},
      {"notifications:\n  smtp:\n    host: mail.x\n", {"notifications.smtp.from is required with notifications.smtp.host"}},
      {"notifications:\n  smtp:\n    tls: ssl\n", {"notifications.smtp.tls must be starttls|tls|none, got \"ssl\""}},
      {"notifications:\n  smtp:\n    tls: none\n    username: u\n",
       {"notifications.smtp.username needs tls starttls or tls"}},
  };
  // Some mail settings are checked even without a host: "tls: ssl" is refused as an unknown word,
  // and a user name together with "tls: none" is refused because the login would not be encrypted.
  for (const auto& c : cases) {
    auto r = loadText(std::string(kMinimal) + c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    for (const auto& w : c.want) EXPECT_NE(r.error().text().find(w), std::string::npos) << r.error().text();
  }
}

// The update settings: the window, the check interval and the stacks updated
// unattended; every value that does not read is named with its key, all at once.
TEST_F(LoadTest, UpdateSettings) {
  auto def = loadText(kMinimal);
  ASSERT_TRUE(def) << def.error().text();
  EXPECT_EQ(def->Stacks.UpdateWindow, "03:00-05:00");
  EXPECT_EQ(def->Stacks.UpdateCheckInterval, "6h");
  EXPECT_TRUE(def->Stacks.AutoUpdate.empty());
  // With no list given, no stack is updated unattended.
  EXPECT_FALSE(def->Stacks.AutoUpdates("web"));
  EXPECT_FALSE(def->SelfUpdate.AutoUpdate);

  // The window ends after midnight, so its end is smaller than its start, and this must pass
  // validation.
  auto list = loadText(std::string(kMinimal) +
                       "stacks:\n  update_window: '23:30-01:00'\n  update_check_interval: 90m\n"
                       "  auto_update: [web, Notes]\nmonitoring:\n  ping_uuids:\n    auto_update: u-1\n");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->Stacks.AutoUpdates("web"));
  // This differs from the protected list, which ignores case: here "Notes" in the file does not
  // cover "notes".
  EXPECT_FALSE(list->Stacks.AutoUpdates("notes"));  // names match exactly
  EXPECT_FALSE(list->Stacks.AutoUpdates("db"));
  EXPECT_EQ(list->Monitoring.PingUUIDs.AutoUpdate, "u-1");

  auto all = loadText(std::string(kMinimal) + "stacks: {auto_update: all}\n");
  ASSERT_TRUE(all) << all.error().text();
  // The word "all" stands for whichever stack is asked about, so the name need not appear
  // anywhere.
  EXPECT_TRUE(all->Stacks.AutoUpdates("anything"));

  // "some" is a text, which the key may hold, so reading succeeds and validation refuses the word.
  // That is why it appears in one message with the other two problems.
  auto bad = loadText(std::string(kMinimal) +
                      "stacks:\n  update_window: '3-5'\n  update_check_interval: often\n  auto_update: some\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "config validation: validation errors:\n"
            "  - stacks.update_window: expected \"HH:MM-HH:MM\", got \"3-5\"\n"
            "  - stacks.update_check_interval must be a positive duration, got \"often\"\n"
            "  - stacks.auto_update must be a list of stack names or \"all\", got \"some\"");
  // "0s" is a readable duration but not a positive one. The empty name is the second item and is
  // therefore reported as auto_update[1].
  auto zero = loadText(std::string(kMinimal) + "stacks: {update_check_interval: 0s, auto_update: [web, '']}\n");
  ASSERT_FALSE(zero);
  EXPECT_NE(zero.error().text().find("stacks.update_check_interval must be a positive duration, got \"0s\""),
            std::string::npos);
  EXPECT_NE(zero.error().text().find("stacks.auto_update[1] is empty"), std::string::npos);
  // A map is neither a list nor a text. Just the key is looked for, not the exact wording.
  auto typed = loadText(std::string(kMinimal) + "stacks: {auto_update: {web: true}}\n");
  ASSERT_FALSE(typed);
  EXPECT_NE(typed.error().text().find("stacks.auto_update"), std::string::npos) << typed.error().text();
}

// Times become minutes after midnight: 23:30 is 23 * 60 + 30 = 1410 and 01:00 is 60. The hour may
// have one digit, but the minutes need two, and spaces or signs are refused. An equal start and
// end is refused too; as the end is outside the window, it would contain no minute.
TEST(ParseUpdateWindow, FormsAndMembership) {
  struct Case {
    const char* text;
    bool ok;
    int start, end;
  } cases[] = {
      {"03:00-05:00", true, 180, 300}, {"3:00-5:30", true, 180, 330}, {"23:30-01:00", true, 1410, 60},
      {"00:00-23:59", true, 0, 1439},  {"03:00-03:00", false, 0, 0},  {"03:00", false, 0, 0},
      {"24:00-05:00", false, 0, 0},    {"03:60-05:00", false, 0, 0},  {"03:00-5", false, 0, 0},
      {" 03:00-05:00", false, 0, 0},   {"03:00-05:00 ", false, 0, 0}, {"03:0-05:00", false, 0, 0},
      {"+3:00-05:00", false, 0, 0},    {"", false, 0, 0},             {"03:00--05:00", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto w = ParseUpdateWindow(c.text);
    ASSERT_EQ(w.has_value(), c.ok) << c.text;
    // The numbers of a refused case are mere fillers, and there is no value to read from the
    // result.
    if (!c.ok) continue;
    EXPECT_EQ(w->startMinute, c.start) << c.text;
    EXPECT_EQ(w->endMinute, c.end) << c.text;
  }
  // The window is copied out of the temporary result within this statement, so it stays valid
  // afterwards.
  auto night = *ParseUpdateWindow("03:00-05:00");
  EXPECT_FALSE(night.Contains(179));
  EXPECT_TRUE(night.Contains(180));
  EXPECT_TRUE(night.Contains(299));
  EXPECT_FALSE(night.Contains(300));  // the end is outside
  // Here the start is greater than the end, so a minute is inside when it is at least 1410 or
  // below 60. The checks sit on both sides of each edge: 1409 and 60 are outside, 1410 and 59 are
  // inside.
  auto midnight = *ParseUpdateWindow("23:30-01:00");
  EXPECT_TRUE(midnight.Contains(1410));
  EXPECT_TRUE(midnight.Contains(0));
  EXPECT_TRUE(midnight.Contains(59));
  EXPECT_FALSE(midnight.Contains(60));
  EXPECT_FALSE(midnight.Contains(1409));
}

}  // namespace
}  // namespace norvak::config
