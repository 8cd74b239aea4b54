/*
 * Turns the controller's YAML config file into a checked Config and answers a few questions about
 * the result. Load drives it: the raw text has its dollar references replaced from the
 * environment, is parsed and decoded through tables that pair each key with a pointer into the
 * Config, then gets defaults, NORVAK_ overrides and absolute paths before validation. Empty text
 * and zero numbers mean "not set" between these stages, which is why validation comes after
 * defaults. Decoding stops at its first error, while validation gathers its errors into one
 * message. ParseUpdateWindow and the member functions at the end work on finished values and read
 * no files.
 */
#include "config/config.h"

#include <filesystem>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "util/netaddr.h"
#include "util/fs.h"
#include "util/gofmt.h"
#include "util/path.h"

namespace norvak::config {
namespace {

// Defaults of the settings that have one.
constexpr const char* kDefaultStacksDir = "/opt/docker/stacks";
constexpr const char* kDefaultDataDir = "/opt/docker/norvak-controller/data";
constexpr const char* kDefaultBackupDir = "/srv/backups";
// Fixed text, not derived from backup_dir: a file that sets only backup_dir to /mnt/b still gets
// /srv/backups/db-dumps here. The default restic repository and password file are independent of
// backup_dir and data_dir in the same way.
constexpr const char* kDefaultDBDumpDir = "/srv/backups/db-dumps";
constexpr const char* kDefaultListen = ":8080";
constexpr const char* kDefaultBranch = "main";
// Durations are kept as text, in the form a user would write them, because a default goes into the
// same string field as a value from the file.
constexpr const char* kDefaultSyncInterval = "15m";
// Runs through ParseUpdateWindow during validation like a user's value, so a new default has to be
// in that form too. This one parses to minutes 180 and 300.
constexpr const char* kDefaultUpdateWindow = "03:00-05:00";
constexpr const char* kDefaultUpdateWatch = "2m";
constexpr const char* kDefaultUpdateCheckInterval = "6h";
constexpr const char* kDefaultResticRepo = "/srv/backups/restic-repo";
constexpr const char* kDefaultResticPasswordFile = "/opt/docker/norvak-controller/data/restic-password";
constexpr const char* kDefaultDBDumpSchedule = "02:30";
constexpr const char* kDefaultResticSchedule = "03:00";
constexpr const char* kDefaultPruneSchedule = "weekly";
constexpr const char* kDefaultRestoreDrillSchedule = "05:00";
constexpr const char* kDefaultHealthchecksBase = "https://ping.norvak.hu";
constexpr const char* kDefaultHealthCheckSchedule = "06:00";
constexpr const char* kDefaultSystemHealthInterval = "5m";
// Fills self_update.check_interval; the interval for stacks has its own constant,
// kDefaultUpdateCheckInterval.
constexpr const char* kDefaultCheckInterval = "6h";
constexpr const char* kDefaultLogLevel = "info";
constexpr const char* kDefaultAssetsSourceURL = "https://norvak.hu/assets";

// ---- environment references ----

bool isShellSpecial(char c) {
  // These are the shell's one-character parameters. shellName takes just one of them as a name, so
  // "$12" is the reference "1" followed by the plain text "2".
  switch (c) {
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

// ASCII only and independent of the locale. A leading digit never reaches this test in shellName,
// since isShellSpecial has claimed it by then.
bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads the reference after a dollar sign. Returns the name and how many bytes it
// takes; an empty name with a width means bad syntax that is dropped, an empty name
// with width 0 means the dollar sign stays as it is.
std::pair<std::string_view, size_t> shellName(std::string_view s) {
  // Reads s[0] unchecked, so s must not be empty; expandEnv makes sure of that by skipping a
  // dollar sign at the very end of the text.
  if (s[0] == '{') {
    // Needed for names such as "*" in braces, with width 3 for the brace, the character and the
    // closing brace. "${10}" fails the s[2] test and is read by the loop below as the name "10",
    // width 4.
    if (s.size() > 2 && isShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        // Whatever stands between the braces becomes the name, even characters isNameChar refuses.
        // The width counts both braces: for "{HOME}" the name has 4 bytes and the width is 6.
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // Width 1 drops only the dollar sign and the brace, so "${abc" without an end comes out as
    // "abc".
    return {{}, 1};  // "${" never closed
  }
  if (isShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) ++i;
  // When no name character follows, as in "$ 5" or "$/", i is still 0 and the result is the empty
  // name with width 0 that keeps the dollar sign.
  return {s.substr(0, i), i};
}

std::string lookupEnv(std::string_view name) {
  // getenv would read "A=B" as the variable A with a value starting "B=".
  if (name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) return "";
  // The copy into a std::string supplies the terminating zero that getenv needs and a string_view
  // lacks. An unset variable and an empty one both give "", so a reference to a missing variable
  // vanishes without an error.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// ---- YAML decoding ----

struct DecodeError {
  // Holds the finished message, with line and key already in it. The type is not derived from
  // std::exception; parseConfig catches it by name, so the decode functions must run beneath that
  // handler.
  std::string text;
};

// yaml-cpp counts lines from 0, people from 1. A node without a position has line -1 and gets no
// prefix at all.
std::string linePrefix(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.line < 0) return "";
  return fmt::format("line {}: ", m.line + 1);
}

[[noreturn]] void mismatch(const YAML::Node& n, const std::string& key, std::string_view want,
                           std::string_view got) {
  throw DecodeError{fmt::format("{}{}: expected {}, got {}", linePrefix(n), key, want, got)};
}

// Callers have dealt with null beforehand, so what is neither a map nor a list here is a scalar.
std::string kindOf(const YAML::Node& n) {
  if (n.IsMap()) return "a map";
  if (n.IsSequence()) return "a list";
  return "text";
}

// A scalar written in quotes (or tagged as a string) is text, never a number or a
// boolean.
bool isQuotedText(const YAML::Node& n) {
  // yaml-cpp gives a quoted scalar without an explicit tag the tag "!", while a plain one gets
  // "?". That is how port: 587 passes and port: "587" is refused.
  return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str";
}

void decodeText(const YAML::Node& n, const std::string& key, std::string& out) {
  // A key with nothing after it leaves the target as it was, so applyDefaults later treats it like
  // an absent key. The other decoders begin with the same rule.
  if (n.IsNull()) return;
  if (!n.IsScalar()) mismatch(n, key, "text", kindOf(n));
  // Takes the scalar as it was spelled, whatever it looks like: an id of 007 stays "007" and does
  // not turn into 7.
  out = n.Scalar();
}

// Parses a whole string as a signed number in decimal, 0x hex or 0o octal, with an optional sign
// in front. The overflow flag lets decodeInt tell "too large" from "not a number"; out is written
// only on success. A leading zero alone does not mean octal, so "010" is 10.
bool parseInt64(std::string_view s, int64_t& out, bool& overflow) {
  overflow = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // from_chars does not skip a base prefix, so it is cut off here. The size test leaves a bare
  // "0x" in base 10, where parsing stops at the x and the text is refused.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  // Reading the magnitude as unsigned leaves room for 2^63, which INT64_MIN needs. It also refuses
  // a second sign, because from_chars takes no minus for an unsigned type: "--5" fails.
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // Tested before the range error on purpose: from_chars moves ptr past all matching digits even
  // on overflow, so a long run of digits followed by a letter is reported as no integer, not as
  // out of range.
  if (ptr != s.data() + s.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    overflow = true;
    return false;
  }
  if (ec != std::errc()) return false;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
  if (neg) {
    if (mag > kMaxPos + 1) {
      overflow = true;
      return false;
    }
    // Magnitude 9223372036854775808 is valid only with a minus sign and has no positive int64_t
    // form to negate, hence the separate case.
    out = mag == kMaxPos + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  } else {
    if (mag > kMaxPos) {
      overflow = true;
      return false;
    }
    out = static_cast<int64_t>(mag);
  }
  return true;
}

void decodeInt(const YAML::Node& n, const std::string& key, int64_t& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar()) mismatch(n, key, "an integer", kindOf(n));
  // Without this test a quoted number would be parsed like a plain one, since Scalar() returns the
  // text without its quotes.
  if (isQuotedText(n)) mismatch(n, key, "an integer", "text " + util::Quote(n.Scalar()));
  int64_t v = 0;
  bool overflow = false;
  if (!parseInt64(n.Scalar(), v, overflow)) {
    if (overflow) throw DecodeError{fmt::format("{}{}: integer out of range: {}", linePrefix(n), key, n.Scalar())};
    mismatch(n, key, "an integer", util::Quote(n.Scalar()));
  }
  // Reached only after a full parse, so a failed one leaves the target alone.
  out = v;
}

void decodeBool(const YAML::Node& n, const std::string& key, bool& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar()) mismatch(n, key, "a boolean", kindOf(n));
  if (isQuotedText(n)) mismatch(n, key, "a boolean", "text " + util::Quote(n.Scalar()));
  bool v = false;
  // yaml-cpp's own conversion decides the spelling, which admits yes/no and on/off as well as
  // true/false.
  if (!YAML::convert<bool>::decode(n, v)) mismatch(n, key, "a boolean", util::Quote(n.Scalar()));
  out = v;
}

void decodeList(const YAML::Node& n, const std::string& key, std::vector<std::string>& out) {
  if (n.IsNull()) return;
  if (!n.IsSequence()) mismatch(n, key, "a list", kindOf(n));
  // The list in the file replaces what the target held; it is not added to it. An empty list
  // therefore leaves an empty target, whereas null leaves the target untouched.
  out.clear();
  size_t i = 0;
  for (const auto& item : n) {
    std::string s;
    // The index in the key counts from 0, as in "stacks.protected[0]". A null item passes
    // decodeText without a value and is stored as an empty string, which keeps later indexes in
    // step with the file.
    decodeText(item, fmt::format("{}[{}]", key, i++), s);
    out.push_back(std::move(s));
  }
}

struct Field;
using Sub = std::function<void(const YAML::Node&, const std::string&)>;
using Target = std::variant<std::string*, int64_t*, bool*, std::vector<std::string>*, Sub>;

// One row of a decode table. The target is a bare pointer into a Config owned elsewhere, or a Sub
// for keys that need more than a plain value; its type alone selects the decoder in decodeMap.
struct Field {
  const char* key;
  Target target;
};

// With prefix "backup.retention" and key "keep_daily" the result is "backup.retention.keep_daily";
// the empty prefix of the top level adds no dot.
std::string joinKey(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

// Decodes a map into the listed fields. Keys that are not listed are ignored; a key
// given twice is an error (one of the two values would be lost unnoticed).
void decodeMap(const YAML::Node& n, const std::string& path, const std::vector<Field>& fields) {
  // An empty file or an empty section ends here without an error, leaving its settings to the
  // defaults.
  if (n.IsNull()) return;
  if (!n.IsMap()) {
    throw DecodeError{fmt::format("{}{}: expected a map, got {}", linePrefix(n),
                                  path.empty() ? "top level" : path, kindOf(n))};
  }
  // One set per map, so the same key name may still occur in different sections, as "enabled"
  // does.
  std::set<std::string> seen;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& name = kv.first.Scalar();
    // Runs before the field lookup, so a repeated key is refused even when it is not listed and
    // would otherwise be ignored.
    if (!seen.insert(name).second) {
      throw DecodeError{fmt::format("{}{}: key given more than once", linePrefix(kv.first), joinKey(path, name))};
    }
    for (const auto& f : fields) {
      if (name != f.key) continue;
      const std::string key = joinKey(path, name);
      const YAML::Node& v = kv.second;
      // Picks the decoder from the pointer type held by the variant. The last branch calls a Sub
      // with the full key, and for a section that leads back into decodeMap one level deeper.
      std::visit(
          [&](auto&& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, std::string*>) decodeText(v, key, *t);
            else if constexpr (std::is_same_v<T, int64_t*>) decodeInt(v, key, *t);
            else if constexpr (std::is_same_v<T, bool*>) decodeBool(v, key, *t);
            else if constexpr (std::is_same_v<T, std::vector<std::string>*>) decodeList(v, key, *t);
            else t(v, key);
          },
          f.target);
      break;
    }
  }
}

// Wraps a nested table as a Sub, so that sections can stand in a table like plain fields. The
// closure owns the table, because the vector passed in is gone by the time decodeMap makes the
// call.
Sub section(std::vector<Field> fields) {
  return [fields = std::move(fields)](const YAML::Node& n, const std::string& path) { decodeMap(n, path, fields); };
}

void decodeConfig(const YAML::Node& root, Config& c) {
  // Built anew on each call, since the rows point into this particular c, which has to stay in
  // place until decodeMap returns. A new setting needs a row here, and its key name is also what
  // error messages show.
  std::vector<Field> fields = {
      {"customer", section({{"id", &c.Customer.ID},
                            {"name", &c.Customer.Name},
                            {"domain", &c.Customer.Domain},
                            {"email", &c.Customer.Email},
                            {"telegram_chat_id", &c.Customer.TelegramChatID}})},
      {"infrastructure", section({{"cf_tunnel_token", &c.Infrastructure.CFTunnelToken},
                                  {"cf_api_token", &c.Infrastructure.CFAPIToken}})},
      {"paths", section({{"stacks_dir", &c.Paths.StacksDir},
                         {"data_dir", &c.Paths.DataDir},
                         {"backup_dir", &c.Paths.BackupDir},
                         {"db_dump_dir", &c.Paths.DBDumpDir},
                         {"hdd_path", &c.Paths.HDDPath}})},
      {"web", section({{"listen", &c.Web.Listen},
                       {"password_hash", &c.Web.PasswordHash},
                       {"session_secret", &c.Web.SessionSecret},
                       {"allowed_hosts", &c.Web.AllowedHosts},
                       {"trusted_proxies", &c.Web.TrustedProxies},
                       {"tls_cert_file", &c.Web.TLSCertFile},
                       {"tls_key_file", &c.Web.TLSKeyFile}})},
      {"git", section({{"repo_url", &c.Git.RepoURL},
                       {"branch", &c.Git.Branch},
                       {"sync_interval", &c.Git.SyncInterval},
                       {"username", &c.Git.Username},
                       {"token", &c.Git.Token}})},
      {"stacks", section({{"protected", &c.Stacks.Protected},
                          {"update_window", &c.Stacks.UpdateWindow},
                          {"update_watch", &c.Stacks.UpdateWatch},
                          {"compose_command", &c.Stacks.ComposeCommand},
                          {"update_check_interval", &c.Stacks.UpdateCheckInterval},
                          {"auto_update", Sub([&c](const YAML::Node& n, const std::string& key) {
                             // A list of names, or the one word "all" (checked by validate).
                             if (n.IsScalar()) {
                               // The word is kept besides the flag so that validate can quote a
                               // wrong one: "auto_update: blog" leaves the text "blog" with
                               // AutoUpdateAll false, and that pair is reported as an error.
                               decodeText(n, key, c.Stacks.AutoUpdateText);
                               c.Stacks.AutoUpdateAll = c.Stacks.AutoUpdateText == "all";
                               return;
                             }
                             decodeList(n, key, c.Stacks.AutoUpdate);
                           })}})},
      {"backup", section({{"enabled", &c.Backup.Enabled},
                          {"restic_repo", &c.Backup.ResticRepo},
                          {"restic_password_file", &c.Backup.ResticPasswordFile},
                          {"db_dump_schedule", &c.Backup.DBDumpSchedule},
                          {"restic_schedule", &c.Backup.ResticSchedule},
                          {"retention", section({{"keep_daily", &c.Backup.Retention.KeepDaily},
                                                 {"keep_weekly", &c.Backup.Retention.KeepWeekly},
                                                 {"keep_monthly", &c.Backup.Retention.KeepMonthly}})},
                          {"prune_schedule", &c.Backup.PruneSchedule},
                          {"restore_drill_schedule", Sub([&c](const YAML::Node& n, const std::string& key) {
                             // Has to come before the flag is set. Otherwise a key without a value
                             // would count as set and applyDefaults would leave the schedule
                             // empty.
                             if (n.IsNull()) return;
                             decodeText(n, key, c.Backup.RestoreDrillSchedule);
                             // Records that the key had a value, even an empty one. With
                             // restore_drill_schedule: "" the text stays empty, while a missing
                             // key ends up as "05:00".
                             c.Backup.RestoreDrillScheduleSet = true;
                           })},
                          {"remote", section({{"repo", &c.Backup.Remote.Repo},
                                              {"password_file", &c.Backup.Remote.PasswordFile},
                                              {"env_file", &c.Backup.Remote.EnvFile},
                                              {"ssh_key_file", &c.Backup.Remote.SSHKeyFile},
                                              {"known_hosts_file", &c.Backup.Remote.KnownHostsFile},
                                              {"upload_limit_kib", &c.Backup.Remote.UploadLimitKiB}})}})},
      {"monitoring",
       section({{"enabled", &c.Monitoring.Enabled},
                {"healthchecks_base", &c.Monitoring.HealthchecksBase},
                {"ping_uuids", section({{"db_dump", &c.Monitoring.PingUUIDs.DBDump},
                                        {"backup", &c.Monitoring.PingUUIDs.Backup},
                                        {"system_health", &c.Monitoring.PingUUIDs.SystemHealth},
                                        {"restore_drill", &c.Monitoring.PingUUIDs.RestoreDrill},
                                        {"remote_copy", &c.Monitoring.PingUUIDs.RemoteCopy},
                                        {"auto_update", &c.Monitoring.PingUUIDs.AutoUpdate}})},
                {"health_check_schedule", &c.Monitoring.HealthCheckSchedule},
                {"system_health_interval", &c.Monitoring.SystemHealthInterval},
                {"thresholds",
                 section({{"disk_warn_percent", &c.Monitoring.Thresholds.DiskWarnPercent},
                          {"disk_crit_percent", &c.Monitoring.Thresholds.DiskCritPercent},
                          {"backup_max_age_hours", &c.Monitoring.Thresholds.BackupMaxAgeHours},
                          {"cpu_warn_percent", &c.Monitoring.Thresholds.CPUWarnPercent},
                          {"memory_warn_percent", &c.Monitoring.Thresholds.MemoryWarnPercent},
                          {"temperature_warn_celsius", &c.Monitoring.Thresholds.TemperatureWarnCelsius}})}})},
      {"self_update", section({{"enabled", &c.SelfUpdate.Enabled},
                               {"check_interval", &c.SelfUpdate.CheckInterval},
                               {"image", &c.SelfUpdate.Image},
                               {"auto_update", &c.SelfUpdate.AutoUpdate},
                               {"health_timeout_seconds", &c.SelfUpdate.HealthTimeoutSeconds}})},
      {"notifications",
       section({{"customer_events", &c.Notifications.CustomerEvents},
                {"operator_events", &c.Notifications.OperatorEvents},
                {"operator_email", &c.Notifications.OperatorEmail},
                {"operator_telegram_chat_id", &c.Notifications.OperatorTelegramChatID},
                {"operator_webhook_url", &c.Notifications.OperatorWebhookURL},
                {"smtp", section({{"host", &c.Notifications.SMTP.Host},
                                  {"port", &c.Notifications.SMTP.Port},
                                  {"username", &c.Notifications.SMTP.Username},
                                  {"password_file", &c.Notifications.SMTP.PasswordFile},
                                  {"from", &c.Notifications.SMTP.From},
                                  {"tls", &c.Notifications.SMTP.TLS},
                                  {"ca_file", &c.Notifications.SMTP.CAFile}})},
                {"telegram", section({{"bot_token_file", &c.Notifications.Telegram.BotTokenFile},
                                      {"api_base", &c.Notifications.Telegram.APIBase}})}})},
      {"logging", section({{"level", &c.Logging.Level},
                           {"file", &c.Logging.File},
                           {"max_size_mb", &c.Logging.MaxSizeMB},
                           {"max_files", &c.Logging.MaxFiles}})},
      {"assets", section({{"source_url", &c.Assets.SourceURL}})},
      {"system", section({{"reserved_memory_mb", &c.System.ReservedMemoryMB}})},
  };
  decodeMap(root, "", fields);
}

// Turns both kinds of decoding failure into a Result, and a partly filled cfg is dropped on error.
// The values returned are still raw: no defaults, no checks.
util::Result<Config> parseConfig(const std::string& text) {
  Config cfg;
  try {
    YAML::Node root = YAML::Load(text);
    decodeConfig(root, cfg);
  } catch (const DecodeError& e) {
    return util::Fail(util::Error(e.text));
  } catch (const YAML::Exception& e) {
    // The mark counts from 0 and is negative when no position is known. The text comes from msg
    // because what() would add yaml-cpp's own position wording to it.
    if (e.mark.line >= 0) return util::Fail(util::Errorf("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
    return util::Fail(util::Error(e.msg));
  }
  return cfg;
}

// Empty counts as not set, so writing branch: "" in the file still gives "main".
void defaultText(std::string& v, const char* def) {
  if (v.empty()) v = def;
}

// Zero counts as not set: keep_daily: 0 ends up as 7. A negative number is kept as it is.
void defaultInt(int64_t& v, int64_t def) {
  if (v == 0) v = def;
}

void overrideFrom(const char* var, std::string& v) {
  const char* s = std::getenv(var);
  // A variable that is set but empty changes nothing, so an override can replace a value but not
  // clear it.
  if (s && *s) v = s;
}

// ---- case folding ----

// Decodes one UTF-8 code point at s[i]; invalid bytes come back as 0x110000 + byte,
// so that they only ever equal the same byte.
char32_t decodeRune(std::string_view s, size_t& i) {
  // Requires i < s.size() and moves i forward by at least one byte on each path, which is what
  // lets equalFold's loop end.
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto bad = [&]() {
    ++i;
    // Valid code points end at 0x10FFFF, so these values cannot collide with a real character, and
    // foldRune passes them through unchanged. Only one byte is consumed; the bytes after it are
    // decoded on their own.
    return static_cast<char32_t>(0x110000 + b0);
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The high bits of the first byte give the length and the rest start the code point; min is the
  // smallest value that really needs this length. For C3 89, cp starts as 3 and the second byte
  // adds 9: 3 * 64 + 9 = 0xC9.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // Reached by a continuation byte in first position (0x80 to 0xBF) and by 0xF8 and above, which
    // start no sequence.
    return bad();
  }
  // Must precede the loop, which reads s[i + k] without a check of its own.
  if (i + len > s.size()) return bad();
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return bad();
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the end of Unicode. C0 AF, for example,
  // decodes to 0x2F, which is below min 0x80, so it does not pass for a slash.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad();
  i += len;
  return cp;
}

// Pairs laid out as upper, lower, upper, lower... from `first` to `last`.
bool inPairs(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }
// The even or odd distance from first tells upper from lower, so first must be an upper-case code
// point. From 0x0139, the letter 0x0141 is 8 away and becomes 0x0142, while 0x0142 is 9 away and
// stays.
char32_t pairLower(char32_t c, char32_t first) { return ((c - first) % 2 == 0) ? c + 1 : c; }

// Simple case folding: maps a code point to one representative of its case
// class, so that two code points fold equal exactly when they differ only in case.
// Covers Latin (Basic, Latin-1, Extended-A, Extended Additional), Greek, Cyrillic,
// Armenian and the full-width Latin letters; other code points stand for themselves.
char32_t foldRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  // Single code points whose partner lies at no regular distance. None of them falls within a
  // range tested further down, so a new entry here should be checked against those ranges.
  switch (c) {
    case 0x00B5: return 0x03BC;  // micro sign -> mu
    case 0x0178: return 0x00FF;  // Y with diaeresis
    case 0x017F: return 's';     // long s
    case 0x1E9E: return 0x00DF;  // capital sharp s
    case 0x212A: return 'k';     // Kelvin sign
    case 0x212B: return 0x00E5;  // Angstrom sign
    case 0x0130: case 0x0131: return c;  // dotted/dotless i have no simple fold
    // Greek
    case 0x0345: case 0x1FBE: return 0x03B9;
    case 0x0386: return 0x03AC;
    case 0x038C: return 0x03CC;
    case 0x038E: return 0x03CD;
    case 0x038F: return 0x03CE;
    case 0x03C2: return 0x03C3;  // final sigma
    case 0x03D0: return 0x03B2;
    case 0x03D1: case 0x03F4: return 0x03B8;
    case 0x03D5: return 0x03C6;
    case 0x03D6: return 0x03C0;
    case 0x03F0: return 0x03BA;
    case 0x03F1: return 0x03C1;
    case 0x03F5: return 0x03B5;
    case 0x037F: return 0x03F3;
    case 0x03CF: return 0x03D7;
    case 0x03F7: return 0x03F8;
    case 0x03F9: return 0x03F2;
    case 0x03FA: return 0x03FB;
    case 0x04C0: return 0x04CF;
    default: break;
  }
  // Latin-1
  if (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) return c + 0x20;
  // Latin Extended-A
  if (inPairs(c, 0x0100, 0x012F) || inPairs(c, 0x0132, 0x0137) || inPairs(c, 0x014A, 0x0177))
    return pairLower(c, c >= 0x014A ? 0x014A : (c >= 0x0132 ? 0x0132 : 0x0100));
  // Upper case sits on odd code points in this run, unlike the runs above, so it needs a starting
  // point of its own to get the parity right.
  if (inPairs(c, 0x0139, 0x0148)) return pairLower(c, 0x0139);
  if (inPairs(c, 0x0179, 0x017E)) return pairLower(c, 0x0179);
  // Greek
  if (c >= 0x0388 && c <= 0x038A) return c + 0x25;
  // 0x03A2 is an unassigned gap in the capitals, opposite the final sigma 0x03C2 in the small
  // letters.
  if (c >= 0x0391 && c <= 0x03AB && c != 0x03A2) return c + 0x20;
  if (inPairs(c, 0x03D8, 0x03EF)) return pairLower(c, 0x03D8);
  // The one range here that maps downwards: 0x03FD becomes 0x037B.
  if (c >= 0x03FD && c <= 0x03FF) return c - 0x82;
  // Cyrillic
  if (c >= 0x0400 && c <= 0x040F) return c + 0x50;
  if (c >= 0x0410 && c <= 0x042F) return c + 0x20;
  if (inPairs(c, 0x0460, 0x0481)) return pairLower(c, 0x0460);
  if (inPairs(c, 0x048A, 0x04BF)) return pairLower(c, 0x048A);
  // The single letter 0x04C0, handled in the switch, shifts the parity: upper case is even up to
  // 0x04BF, odd from 0x04C1, and even again from 0x04D0.
  if (inPairs(c, 0x04C1, 0x04CE)) return pairLower(c, 0x04C1);
  if (inPairs(c, 0x04D0, 0x052F)) return pairLower(c, 0x04D0);
  // Armenian
  if (c >= 0x0531 && c <= 0x0556) return c + 0x30;
  // Latin Extended Additional
  if (c == 0x1E9B) return pairLower(0x1E60, 0x1E00);  // long s with dot above
  // Stops at 0x1E95 because the code points up to 0x1E9F do not form upper and lower pairs; the
  // two of them that fold are handled separately.
  if (inPairs(c, 0x1E00, 0x1E95)) return pairLower(c, 0x1E00);
  if (inPairs(c, 0x1EA0, 0x1EFF)) return pairLower(c, 0x1EA0);
  // Full-width Latin
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

// Compares code point by code point, not byte by byte. Each side has its own index because equal
// letters can differ in length: the Kelvin sign takes three bytes, the "k" it matches one. For the
// same reason unequal sizes are no ground for an early answer.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (foldRune(decodeRune(a, i)) != foldRune(decodeRune(b, j))) return false;
  }
  // The loop also ends when only one side is used up; this refuses the case where one text is
  // merely the beginning of the other. Two empty texts are equal.
  return i == a.size() && j == b.size();
}

// Event names from the two lists, the TLS word, and the addresses that become
// mail headers (a line break in one would start a header of its own).
void validateNotifications(const NotificationsConfig& n, const CustomerConfig& customer,
                           std::vector<std::string>& errs) {
  // An exact, case-sensitive comparison, so an event name in capitals is reported as unknown.
  const auto known = [](const std::string& e) {
    for (const char* k : kNotificationEvents)
      if (e == k) return true;
    return false;
  };
  for (const auto& [key, list] : {std::pair{"notifications.customer_events", &n.CustomerEvents},
                                  std::pair{"notifications.operator_events", &n.OperatorEvents}}) {
    for (const auto& e : *list) {
      if (!known(e))
        errs.push_back(fmt::format("{}: unknown event {} (known: {})", key, util::Quote(e),
                                   fmt::join(kNotificationEvents, ", ")));
    }
  }
  if (n.SMTP.TLS != "starttls" && n.SMTP.TLS != "tls" && n.SMTP.TLS != "none")
    errs.push_back("notifications.smtp.tls must be starttls|tls|none, got " + util::Quote(n.SMTP.TLS));
  for (const auto& [key, v] : {std::pair{"notifications.operator_webhook_url", &n.OperatorWebhookURL},
                               std::pair{"notifications.telegram.api_base", &n.Telegram.APIBase}}) {
    // An empty value passes, which leaves the webhook optional. The test looks at the lower-case
    // scheme only and does not parse the rest.
    if (!v->empty() && !v->starts_with("https://") && !v->starts_with("http://"))
      errs.push_back(fmt::format("{} must be an http:// or https:// address, got {}", key, util::Quote(*v)));
  }
  // The reverse is allowed: a sender without a host raises no error.
  if (!n.SMTP.Host.empty() && n.SMTP.From.empty())
    errs.emplace_back("notifications.smtp.from is required with notifications.smtp.host");
  // A login over a connection in clear would hand the password to anyone on the way.
  if (n.SMTP.TLS == "none" && !n.SMTP.Username.empty())
    errs.push_back("notifications.smtp.username needs tls starttls or tls (the password would cross the network "
                   "in clear)");
  // applyDefaults has turned a 0 into 587 by the time Load gets here, so in that path this catches
  // negative and too large ports.
  if (n.SMTP.Port < 1 || n.SMTP.Port > 65535)
    errs.push_back(fmt::format("notifications.smtp.port must be between 1 and 65535, got {}", n.SMTP.Port));
  for (const auto& [key, v] : {std::pair{"customer.email", &customer.Email},
                               std::pair{"notifications.operator_email", &n.OperatorEmail},
                               std::pair{"notifications.smtp.from", &n.SMTP.From}}) {
    for (char ch : *v) {
      // The cast matters where char is signed: the bytes of a non-ASCII letter would be negative
      // there, hence below 0x20, and an address containing one would be refused.
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
        errs.push_back(fmt::format("{} must not contain control characters", key));
        // One message per address is enough, however many such characters it holds.
        break;
      }
    }
  }
}

}  // namespace

std::string expandEnv(std::string_view s) {
  // Worked through "a$HOME/b": at j = 1 the "a" is copied, shellName returns "HOME" with width 4,
  // j moves to 5 and i to 6, and "/b" follows at the end. Inserted values are not scanned again,
  // so a dollar sign inside one survives.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;  // start of the text not yet copied
  for (size_t j = 0; j < s.size(); ++j) {
    // A dollar sign in last position is skipped here and copied with the remaining text after the
    // loop.
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    auto [name, width] = shellName(s.substr(j + 1));
    if (name.empty() && width > 0) {
      // bad syntax: dropped
    } else if (name.empty()) {
      out.push_back('$');
    } else {
      out += lookupEnv(name);
    }
    // Leaves j on the last byte of the reference, because the loop adds one more. With width 0
    // this is the dollar sign itself, which was pushed above and must not be copied twice.
    j += width;
    i = j + 1;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

// Fills only what is still empty or zero, so a second run changes nothing. Settings missing from
// this list, such as customer.id or paths.hdd_path, have no default and stay empty.
void applyDefaults(Config& c) {
  defaultText(c.Paths.StacksDir, kDefaultStacksDir);
  defaultText(c.Paths.DataDir, kDefaultDataDir);
  defaultText(c.Paths.BackupDir, kDefaultBackupDir);
  defaultText(c.Paths.DBDumpDir, kDefaultDBDumpDir);
  defaultText(c.Web.Listen, kDefaultListen);
  defaultText(c.Git.Branch, kDefaultBranch);
  defaultText(c.Git.SyncInterval, kDefaultSyncInterval);
  defaultText(c.Stacks.UpdateWindow, kDefaultUpdateWindow);
  defaultText(c.Stacks.UpdateWatch, kDefaultUpdateWatch);
  defaultText(c.Stacks.UpdateCheckInterval, kDefaultUpdateCheckInterval);
  defaultText(c.Backup.ResticRepo, kDefaultResticRepo);
  defaultText(c.Backup.ResticPasswordFile, kDefaultResticPasswordFile);
  defaultText(c.Backup.DBDumpSchedule, kDefaultDBDumpSchedule);
  defaultText(c.Backup.ResticSchedule, kDefaultResticSchedule);
  defaultInt(c.Backup.Retention.KeepDaily, 7);
  defaultInt(c.Backup.Retention.KeepWeekly, 4);
  defaultInt(c.Backup.Retention.KeepMonthly, 6);
  defaultText(c.Backup.PruneSchedule, kDefaultPruneSchedule);
  // One key opens both repositories unless the remote names its own.
  if (!c.Backup.Remote.Repo.empty() && c.Backup.Remote.PasswordFile.empty())
    c.Backup.Remote.PasswordFile = c.Backup.ResticPasswordFile;
  // Goes by the flag instead of testing for empty text, since an empty schedule written in the
  // file is to be kept.
  if (!c.Backup.RestoreDrillScheduleSet) c.Backup.RestoreDrillSchedule = kDefaultRestoreDrillSchedule;
  defaultText(c.Monitoring.HealthchecksBase, kDefaultHealthchecksBase);
  defaultText(c.Monitoring.HealthCheckSchedule, kDefaultHealthCheckSchedule);
  defaultText(c.Monitoring.SystemHealthInterval, kDefaultSystemHealthInterval);
  auto& t = c.Monitoring.Thresholds;
  // Defaults apply to each threshold alone. A file that sets only disk_warn_percent to 95 meets
  // the default 90 for disk_crit_percent and is refused by validate.
  defaultInt(t.DiskWarnPercent, 80);
  defaultInt(t.DiskCritPercent, 90);
  defaultInt(t.BackupMaxAgeHours, 36);
  defaultInt(t.CPUWarnPercent, 90);
  defaultInt(t.MemoryWarnPercent, 85);
  defaultInt(t.TemperatureWarnCelsius, 75);
  defaultText(c.SelfUpdate.CheckInterval, kDefaultCheckInterval);
  defaultInt(c.SelfUpdate.HealthTimeoutSeconds, 60);
  defaultInt(c.Notifications.SMTP.Port, 587);
  defaultText(c.Notifications.SMTP.TLS, "starttls");
  defaultText(c.Notifications.Telegram.APIBase, "https://api.telegram.org");
  defaultText(c.Logging.Level, kDefaultLogLevel);
  defaultInt(c.Logging.MaxSizeMB, 10);
  defaultInt(c.Logging.MaxFiles, 3);
  defaultText(c.Assets.SourceURL, kDefaultAssetsSourceURL);
  defaultInt(c.System.ReservedMemoryMB, 384);
}

// These win over both the file and the defaults. Unlike dollar references they are set after
// parsing, so a value is taken literally: a "#" or "$" in NORVAK_WEB_PASSWORD_HASH has no special
// meaning.
void applyEnvOverrides(Config& c) {
  overrideFrom("NORVAK_CUSTOMER_ID", c.Customer.ID);
  overrideFrom("NORVAK_CUSTOMER_DOMAIN", c.Customer.Domain);
  overrideFrom("NORVAK_WEB_LISTEN", c.Web.Listen);
  overrideFrom("NORVAK_WEB_PASSWORD_HASH", c.Web.PasswordHash);
  overrideFrom("NORVAK_PATHS_STACKS_DIR", c.Paths.StacksDir);
  overrideFrom("NORVAK_PATHS_HDD_PATH", c.Paths.HDDPath);
  overrideFrom("NORVAK_LOGGING_LEVEL", c.Logging.Level);
  overrideFrom("NORVAK_MONITORING_SYSTEM_HEALTH_INTERVAL", c.Monitoring.SystemHealthInterval);
}

// A DNS name: dot-separated labels of letters, digits, '-' and '_' (no scheme,
// port or path), 253 characters at most.
static bool validHostName(std::string_view h) {
  // The final dot has to be caught here, because the loop notices an empty label only when another
  // dot follows it.
  if (h.empty() || h.size() > 253 || h.front() == '.' || h.back() == '.') return false;
  size_t label = 0;
  for (char ch : h) {
    if (ch == '.') {
      // Two dots in a row: in "a..b" the second dot finds a label of length 0.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    // Counts the character and tests the limit in one step, so labels of up to 63 characters pass.
    // A colon fails the character test, which keeps out "host:8080".
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// Expects a Config that has been through applyDefaults; on a bare one the empty log level or
// update window would be an error. It changes nothing and collects every problem it finds, so that
// a user can correct the file in one go.
util::Status validate(const Config& c) {
  std::vector<std::string> errs;
  if (c.Customer.ID.empty()) errs.emplace_back("customer.id is required");
  if (c.Customer.Domain.empty()) errs.emplace_back("customer.domain is required");
  const std::string& lvl = c.Logging.Level;
  if (lvl != "debug" && lvl != "info" && lvl != "warn" && lvl != "error")
    errs.push_back("logging.level must be debug|info|warn|error, got " + util::Quote(lvl));
  // Equal values are refused as well.
  if (c.Monitoring.Thresholds.DiskWarnPercent >= c.Monitoring.Thresholds.DiskCritPercent)
    errs.emplace_back("disk_warn_percent must be less than disk_crit_percent");
  // Every absolute bind mount lies below "/": with it the whole host would count
  // as HDD data that a deletion may remove.
  if (const std::string& hdd = c.Paths.HDDPath; !hdd.empty()) {
    // The test uses the cleaned form, the same one Load stores afterwards, while the message
    // quotes the path as the user wrote it.
    const std::string clean = util::CleanPath(hdd);
    if (clean.front() != '/' || clean == "/")
      errs.push_back("paths.hdd_path must be an absolute path other than \"/\", got " + util::Quote(hdd));
  }
  for (size_t i = 0; i < c.Web.TrustedProxies.size(); ++i)
    if (auto n = util::IPNetwork::Parse(c.Web.TrustedProxies[i]); !n)
      errs.push_back(fmt::format("web.trusted_proxies[{}]: {}", i, n.error().text()));
  for (size_t i = 0; i < c.Web.AllowedHosts.size(); ++i)
    if (!validHostName(c.Web.AllowedHosts[i]))
      errs.push_back(fmt::format("web.allowed_hosts[{}] must be a host name, got {}", i,
                                 util::Quote(c.Web.AllowedHosts[i])));
  // Both empty or both set is fine; exactly one of them is the error.
  if (c.Web.TLSCertFile.empty() != c.Web.TLSKeyFile.empty())
    errs.emplace_back("web.tls_cert_file and web.tls_key_file must be set together");
  // Without a remote repository the other remote settings have no effect on validation and may
  // hold anything.
  if (const auto& r = c.Backup.Remote; !r.Repo.empty()) {
    const bool sftp = r.Repo.starts_with("sftp:");
    if (r.UploadLimitKiB < 0)
      errs.push_back(fmt::format("backup.remote.upload_limit_kib must not be negative, got {}", r.UploadLimitKiB));
    if (!sftp && (!r.SSHKeyFile.empty() || !r.KnownHostsFile.empty()))
      errs.emplace_back("backup.remote.ssh_key_file and backup.remote.known_hosts_file apply to sftp: repositories only");
    // Limited to sftp because for other repositories the check above has already refused either
    // file.
    if (sftp && r.SSHKeyFile.empty() != r.KnownHostsFile.empty())
      errs.emplace_back("backup.remote.ssh_key_file and backup.remote.known_hosts_file must be set together");
    if (r.Repo.find_first_of("\n\r") != std::string::npos) errs.emplace_back("backup.remote.repo must be one line");
  }
  // Used as a test only; the field stays text. The sign is tested too, because "0s" could parse
  // and still be no usable period.
  if (auto d = util::ParseDuration(c.Stacks.UpdateWatch); !d || d->count() <= 0)
    errs.push_back("stacks.update_watch must be a positive duration (\"2m\", \"90s\"), got " +
                   util::Quote(c.Stacks.UpdateWatch));
  if (auto w = ParseUpdateWindow(c.Stacks.UpdateWindow); !w)
    errs.push_back("stacks.update_window: " + w.error().text());
  if (auto d = util::ParseDuration(c.Stacks.UpdateCheckInterval); !d || d->count() <= 0)
    errs.push_back("stacks.update_check_interval must be a positive duration, got " +
                   util::Quote(c.Stacks.UpdateCheckInterval));
  // Non-empty text without the flag means that a single word other than "all" was given, since a
  // real list leaves the text empty.
  if (!c.Stacks.AutoUpdateText.empty() && !c.Stacks.AutoUpdateAll)
    errs.push_back("stacks.auto_update must be a list of stack names or \"all\", got " +
                   util::Quote(c.Stacks.AutoUpdateText));
  // An entry with nothing after its dash arrives here as an empty string.
  for (size_t i = 0; i < c.Stacks.AutoUpdate.size(); ++i)
    if (c.Stacks.AutoUpdate[i].empty()) errs.push_back(fmt::format("stacks.auto_update[{}] is empty", i));
  validateNotifications(c.Notifications, c.Customer, errs);
  if (errs.empty()) return {};
  return util::Fail(util::Errorf("validation errors:\n  - {}", fmt::join(errs, "\n  - ")));
}

namespace {

// A local path: no "scheme:" or "host:" before its first "/".
bool isLocalLocation(const std::string& s) {
  // With no slash at all, find gives npos, which is larger than any colon position, so "host:repo"
  // is not local. In "./a:b" the colon at 3 comes after the slash at 1, so it is.
  const size_t colon = s.find(':');
  return colon == std::string::npos || colon > s.find('/');
}

void absoluteBelow(std::string& p, const std::string& base) {
  // Empty means not set and must stay so; joined with base it would turn into the directory
  // itself.
  if (p.empty() || p.front() == '/') return;
  // Works on the text alone, without looking at the disk or following links. With base "/etc/app",
  // the path "../data/" becomes "/etc/data/", and the loop after it removes the final slash,
  // though never the slash of the root.
  std::string joined = (std::filesystem::path(base) / p).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  p = std::move(joined);
}

}  // namespace

void makePathsAbsolute(Config& c, const std::string& base) {
  for (std::string* p : {&c.Paths.StacksDir, &c.Paths.DataDir, &c.Paths.BackupDir, &c.Paths.DBDumpDir,
                         &c.Backup.ResticPasswordFile, &c.Logging.File, &c.Web.TLSCertFile, &c.Web.TLSKeyFile})
    absoluteBelow(*p, base);
  for (std::string* p : {&c.Backup.ResticRepo, &c.Git.RepoURL})
    if (isLocalLocation(*p)) absoluteBelow(*p, base);
}

util::Result<Config> Load(const std::string& path) {
  auto data = util::ReadFile(path);
  if (!data) return util::Fail(util::Wrap(data.error(), "reading config file"));
  // Replaces references in the whole raw text, quotes and YAML comments included, so inserted
  // values are then read as YAML.
  auto cfg = parseConfig(expandEnv(*data));
  if (!cfg) return util::Fail(util::Wrap(cfg.error(), "parsing config file"));
  // Defaults and overrides both have to come before makePathsAbsolute, since
  // NORVAK_PATHS_STACKS_DIR may hold a relative path too.
  applyDefaults(*cfg);
  applyEnvOverrides(*cfg);
  std::error_code ec;
  // The error_code form does not throw on a system error. If it fails, the path is kept as given
  // and "." serves as base, so relative paths stay relative.
  const std::filesystem::path file = std::filesystem::absolute(path, ec).lexically_normal();
  cfg->FilePath = ec ? path : file.string();
  makePathsAbsolute(*cfg, ec ? "." : file.parent_path().string());
  if (auto st = validate(*cfg); !st) return util::Fail(util::Wrap(st.error(), "config validation"));
  // Compared by its letters with the compose files' mount sources, so kept clean.
  if (!cfg->Paths.HDDPath.empty()) cfg->Paths.HDDPath = util::CleanPath(cfg->Paths.HDDPath);
  return cfg;
}

namespace {

// "HH:MM" with one or two hour digits and two minute digits, in range.
bool readClock(std::string_view s, int& minutes) {
  // Fixes the shape before any digit is read: one or two characters ahead of the colon and exactly
  // two after it. "3:00" has size 4 and colon 1, leaving 3. The limit also keeps h and m far from
  // overflow.
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || s.size() - colon != 3) return false;
  int h = 0, m = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == colon) continue;
    // Refuses a second colon as well, since only the first one is skipped.
    if (s[i] < '0' || s[i] > '9') return false;
    (i < colon ? h : m) = (i < colon ? h : m) * 10 + (s[i] - '0');
  }
  // "24:00" is out of range; a window that ends at midnight is written with "00:00" as its end.
  if (h > 23 || m > 59) return false;
  minutes = h * 60 + m;
  return true;
}

}  // namespace

util::Result<UpdateWindow> ParseUpdateWindow(std::string_view text) {
  UpdateWindow w;
  // No blanks are allowed around the dash: in "03:00 - 05:00" the left part keeps a trailing
  // space, and readClock refuses its length.
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos || !readClock(text.substr(0, dash), w.startMinute) ||
      !readClock(text.substr(dash + 1), w.endMinute))
    return util::Fail(util::Errorf(util::ErrorKind::InvalidInput, "expected \"HH:MM-HH:MM\", got {}", util::Quote(text)));
  // Equal times must be refused, because Contains would take its second branch and be true for
  // every minute of the day.
  if (w.startMinute == w.endMinute)
    return util::Fail(util::Errorf(util::ErrorKind::InvalidInput, "the window {} is empty: its start equals its end",
                                   util::Quote(text)));
  return w;
}

// Takes minutes since midnight; the start belongs to the window, the end does not. "23:00-01:30"
// gives 1380 and 90, so it runs over midnight and either half is enough: minute 30 is below 90 and
// counts, minute 90 does not.
bool UpdateWindow::Contains(int minuteOfDay) const {
  if (startMinute < endMinute) return minuteOfDay >= startMinute && minuteOfDay < endMinute;
  return minuteOfDay >= startMinute || minuteOfDay < endMinute;
}

// Names must match exactly, including case, unlike in IsProtectedStack. An empty list without the
// "all" flag means no stack.
bool StacksConfig::AutoUpdates(std::string_view name) const {
  if (AutoUpdateAll) return true;
  for (const auto& n : AutoUpdate)
    if (n == name) return true;
  return false;
}

// Ignores case, so an entry "Proxy" also protects a stack named "proxy".
bool Config::IsProtectedStack(std::string_view name) const {
  for (const auto& p : Stacks.Protected) {
    if (equalFold(p, name)) return true;
  }
  return false;
}

// This and the following builders insert the slug as it stands, without URL escaping, so it must
// already be fit for a path. Slug "blog" gives "/static/assets/blog-logo.svg".
std::string Config::AppLogoURL(std::string_view slug) const { return fmt::format("/static/assets/{}-logo.svg", slug); }

std::string Config::AppLogoPNGURL(std::string_view slug) const {
  return fmt::format("/static/assets/{}-logo.png", slug);
}

// The index is written as given, with no padding or range check: "blog" and 1 give
// "/static/assets/blog-screenshot-1.webp".
std::string Config::AppScreenshotURL(std::string_view slug, int index) const {
  return fmt::format("/static/assets/{}-screenshot-{}.webp", slug, index);
}

std::string Config::AppPageURL(std::string_view slug) const { return fmt::format("/apps/{}", slug); }

}  // namespace norvak::config
