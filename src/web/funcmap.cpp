/*
 * Turns raw state words, sizes, percentages, times and engine status texts into the colours,
 * Hungarian labels and addresses that pages show. Each function works from its arguments alone,
 * apart from the display zone and, by default, the current time. Calendar texts go through
 * civil(), which fixes the zone, and are then printed by ymd() and hhmm(). Figures outside their
 * plausible range become a dash or a zero width before any formatting. Status texts and category
 * names that no rule recognises come back unchanged, while an unknown state word gets a neutral
 * default.
 */
#include "web/funcmap.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/saturate.h"
#include "util/strings.h"

namespace norvak::web {

namespace {

constexpr char kDash[] = "\xE2\x80\x93";  // "–"

bool isAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// Drops the seconds and moves the time into the controller's zone. Days compared after this step
// are calendar days in that zone, not 24-hour spans.
absl::CivilMinute civil(util::TimePoint t) {
  return absl::ToCivilMinute(absl::FromChrono(t), util::ControllerZone());
}

std::string hhmm(const absl::CivilMinute& c) { return fmt::format("{:02d}:{:02d}", c.hour(), c.minute()); }

std::string ymd(const absl::CivilDay& d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", d.year(), d.month(), d.day());
}

}  // namespace

std::string stateColor(std::string_view s) {
  if (s == "running") return "green";
  if (s == "starting") return "orange";
  if (isAny(s, {"unhealthy", "restarting"})) return "yellow";
  if (isAny(s, {"exited", "stopped"})) return "red";
  return "gray";
}

std::string stateLabel(std::string_view s) {
  if (s == "running") return "Fut";
  if (isAny(s, {"exited", "stopped"})) return "Leállítva";
  if (s == "paused") return "Szüneteltetve";
  if (s == "starting") return "Indulás...";
  if (s == "unhealthy") return "Nem egészséges";
  if (s == "restarting") return "Újraindítás...";
  if (s == "not_deployed") return "Nincs telepítve";
  return "Ismeretlen";
}

// Starting and restarting share an icon although stateColor tells them apart; paused, not_deployed
// and unknown words all get the last one.
std::string stateIcon(std::string_view s) {
  if (s == "running") return "●";
  if (isAny(s, {"exited", "stopped"})) return "○";
  if (isAny(s, {"starting", "restarting"})) return "◐";
  if (s == "unhealthy") return "◑";
  return "◌";
}

std::string stateStr(std::string_view s) { return std::string(s); }

bool isOperational(std::string_view s) { return isAny(s, {"running", "starting", "unhealthy", "restarting"}); }

// The deployed flag decides only for words in neither list: "unknown" gives "stopped" when
// deployed and "available" when not, but "exited" is "stopped" either way.
std::string filterCategory(std::string_view s, bool deployed) {
  if (isOperational(s)) return "running";
  if (isAny(s, {"exited", "paused", "stopped"})) return "stopped";
  return deployed ? "stopped" : "available";
}

std::string pathSegmentEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: as a negative char, c >> 4 would index before kHex. "é" is the two
  // bytes C3 A9 and becomes "%C3%A9"; "/" becomes "%2F".
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string logoURL(std::string_view slug) { return "/static/assets/" + pathSegmentEscape(slug) + "-logo.svg"; }
std::string logoPNGURL(std::string_view slug) { return "/static/assets/" + pathSegmentEscape(slug) + "-logo.png"; }
std::string appPageURL(std::string_view slug) { return "/apps/" + pathSegmentEscape(slug); }
std::string screenshotURL(std::string_view slug, int64_t n) {
  return fmt::format("/static/assets/{}-screenshot-{}.webp", pathSegmentEscape(slug), n);
}

std::string usageColor(double p) {
  if (p >= 85) return "red";
  if (p >= 70) return "yellow";
  return "green";
}

std::string tempColor(double c) {
  // The upper limit is exclusive here, unlike in usageColor: exactly 75 is still yellow.
  if (c > 75) return "red";
  if (c >= 60) return "yellow";
  return "green";
}

// The half point on either side lets 100.4 through, which percentText and barWidth then clamp to
// 100; 100.6 is refused. NaN is refused too.
bool plausiblePercent(double p) { return std::isfinite(p) && p >= -0.5 && p <= 100.5; }

std::string percentText(double p) {
  if (!plausiblePercent(p)) return kDash;
  return fmt::format("{:.0f}%", std::clamp(p, 0.0, 100.0) + 0.0);  // + 0.0: never "-0"
}

std::string barWidth(double p, int decimals) {
  if (!plausiblePercent(p)) return "0";
  // clamp returns -0.0 as it is, because it compares equal to 0.0; adding 0.0 turns it into a
  // positive zero.
  p = std::clamp(p, 0.0, 100.0) + 0.0;  // + 0.0: never "-0"
  // A decimals value other than 1 is treated as 0.
  return decimals == 1 ? fmt::format("{:.1f}", p) : fmt::format("{:.0f}", p);
}

// The number of decimals is chosen before rounding: 1536 gives "1.5 GB", 10239 is 9.999 GB and
// prints "10.0 GB", and 10240 prints "10 GB".
std::string fmtMB(uint64_t mb) {
  if (mb < 1024) return fmt::format("{} MB", mb);
  double gb = static_cast<double>(mb) / 1024.0;
  if (gb >= 10) return fmt::format("{:.0f} GB", gb);
  return fmt::format("{:.1f} GB", gb);
}

std::string fmtGB(double gb) {
  // NaN needs the explicit check, since it would pass the comparisons and be printed. The upper
  // bound also keeps the text short: fixed notation would write a value like 1e300 with some 300
  // digits.
  if (!std::isfinite(gb) || gb < 0 || gb > kMaxPlausibleGB) return kDash;
  if (gb >= 100) return fmt::format("{:.0f} GB", gb);
  if (gb >= 10) return fmt::format("{:.1f} GB", gb);
  return fmt::format("{:.2f} GB", gb);
}

std::string fmtTemp(double c) {
  if (!std::isfinite(c) || c < -100 || c > 200) return kDash;
  return fmt::format("{:.0f}°C", c);
}

std::string fmtLoad(double l) {
  if (!std::isfinite(l) || l < 0 || l > 1e6) return kDash;
  return fmt::format("{:.2f}", l);
}

int64_t subtract(int64_t a, int64_t b) {
  // Without saturation, a very large a minus a negative b could wrap below zero and wrongly come
  // out as 0.
  int64_t d = util::SubSat(a, b);
  return d < 0 ? 0 : d;
}

// Zero or a negative n gives an empty list.
std::vector<int64_t> seq(int64_t n) {
  std::vector<int64_t> out;
  for (int64_t i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

std::string timeAgo(util::TimePoint t, util::TimePoint now) {
  if (util::IsZeroTime(t)) return kDash;
  // Whole seconds on both sides first: any two clock values then differ without overflow.
  const int64_t secs = util::SubSat<int64_t>(
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count(),
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  // A time in the future gives a negative difference and also lands here.
  if (secs < 60) return "most";
  if (secs < 3600) return fmt::format("{} perce", secs / 60);
  auto hours = secs / 3600;
  if (hours < 24) return fmt::format("{} órája", hours);
  // Counted in elapsed hours, not calendar days: 30 hours ago is "tegnap" even when the date is
  // two days back. From 48 hours on, whole days are counted, so 50 hours gives "2 napja".
  if (hours < 48) return "tegnap";
  return fmt::format("{} napja", hours / 24);
}

std::string fmtTime(util::TimePoint t) {
  if (util::IsZeroTime(t)) return kDash;
  auto c = civil(t);
  return ymd(absl::CivilDay(c)) + " " + hhmm(c);
}

std::string fmtTimeShort(util::TimePoint t, util::TimePoint now) {
  if (util::IsZeroTime(t)) return kDash;
  auto c = civil(t);
  if (absl::CivilDay(c) == absl::CivilDay(civil(now))) return hhmm(c);
  return fmt::format("{:02d}-{:02d} ", c.month(), c.day()) + hhmm(c);
}

std::string nextRunLabel(util::TimePoint t, util::TimePoint now) {
  if (util::IsZeroTime(t)) return kDash;
  auto c = civil(t);
  absl::CivilDay day(c), today(civil(now));
  // Only the day is compared, so a time earlier today still reads "ma".
  if (day == today) return "ma " + hhmm(c);
  // Tomorrow within the same year; across the turn of the year the full date.
  if (day.year() == today.year() && absl::GetYearDay(day) == absl::GetYearDay(today) + 1)
    return "holnap " + hhmm(c);
  return ymd(day) + " " + hhmm(c);
}

std::string pruneLabel(std::string_view schedule) {
  std::string lower = util::AsciiLower(schedule);
  if (lower == "daily") return "naponta";
  if (lower == "sunday" || lower == "weekly") return "vasárnap";
  return std::string(schedule);
}

std::string nextPruneLabel(std::string_view schedule, util::TimePoint now) {
  // Any schedule other than "daily", in whatever letter case, falls through to the Sunday
  // calculation below, even a word pruneLabel does not know.
  if (util::AsciiLower(schedule) == "daily") return ymd(absl::CivilDay(civil(now + std::chrono::hours(24))));
  auto c = civil(now);
  absl::CivilDay today(c);
  // Sunday is 0 here; Abseil counts Monday as the first day.
  int weekday = (static_cast<int>(absl::GetWeekday(today)) + 1) % 7;
  // Days until Sunday: Wednesday is 3, giving 4. On Sunday 7 - 0 would be a full week, and the
  // outer % 7 makes it 0, meaning today.
  int ahead = (7 - weekday) % 7;
  // From 04:00 on a Sunday, today's run no longer counts as the next one, so the date moves on a
  // week.
  if (weekday == 0 && c.hour() >= 4) ahead = 7;
  return ymd(today + ahead);
}

std::string dbTypeLabel(std::string_view kind) {
  if (kind == "mariadb") return "MariaDB";
  if (kind == "postgres") return "PostgreSQL";
  return std::string(kind);
}

std::string fmtDuration(std::chrono::nanoseconds d) {
  // Negative durations end here too. Longer ones are cut to whole seconds, and minutes never roll
  // over into hours.
  if (d < std::chrono::seconds(1)) return "< 1s";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return fmt::format("{}s", secs);
  return fmt::format("{}m {}s", secs / 60, secs % 60);
}

std::string shortID(std::string_view id) { return std::string(id.size() > 8 ? id.substr(0, 8) : id); }

namespace {

// "16 seconds", "About a minute", "3 minutes", "An hour", "2 weeks"... as the
// engine prints a duration, in Hungarian with the "ago" ending ("16 másodperce").
std::string agoHu(std::string_view d) {
  static const std::pair<std::string_view, std::string_view> units[] = {
      {"second", "másodperce"}, {"minute", "perce"}, {"hour", "órája"}, {"day", "napja"},
      {"week", "hete"},         {"month", "hónapja"}, {"year", "éve"}};
  // rest below is a view into this string, so text must outlive it.
  std::string text(util::TrimSpace(d));
  if (text == "Less than a second") return "kevesebb mint egy másodperce";
  if (text == "Less than a minute") return "kevesebb mint egy perce";
  std::string number;
  std::string_view rest = text;
  if (rest.starts_with("About a ") || rest.starts_with("About an ")) {
    number = "kb. 1";
    // Searching from index 6, where the article starts, finds the space after either "a" or "an":
    // "About a minute" leaves "minute" and "About an hour" leaves "hour".
    rest.remove_prefix(rest.find(' ', 6) + 1);
  } else if (rest.starts_with("a ") || rest.starts_with("A ")) {
    number = "1";
    rest.remove_prefix(2);
  } else if (rest.starts_with("an ") || rest.starts_with("An ")) {
    number = "1";
    rest.remove_prefix(3);
  } else {
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return "";
    number = std::string(rest.substr(0, sp));
    // Accepts only a plain count, so an unfamiliar wording is rejected rather than half
    // translated.
    for (char c : number)
      if (c < '0' || c > '9') return "";
    rest.remove_prefix(sp + 1);
  }
  // The table holds singular units, so "weeks" must lose its "s" to match "week".
  if (rest.ends_with("s")) rest.remove_suffix(1);
  for (const auto& [en, hu] : units)
    if (rest == en) return number + " " + std::string(hu);
  // An empty result tells containerStatusLabel to keep the engine's own text.
  return "";
}

}  // namespace

std::string containerStatusLabel(std::string_view status) {
  std::string_view s = util::TrimSpace(status);
  std::string health;
  for (const auto& [en, hu] : {std::pair<std::string_view, std::string_view>{" (healthy)", " (egészséges)"},
                               {" (unhealthy)", " (nem egészséges)"},
                               {" (health: starting)", " (indul)"},
                               {" (Paused)", " (szüneteltetve)"}}) {
    // The suffix has to come off before the duration is parsed, because agoHu matches the whole
    // remainder: "2 hours (healthy)" would match no unit.
    if (s.ends_with(en)) {
      s.remove_suffix(en.size());
      health = std::string(hu);
      break;
    }
  }
  if (s.starts_with("Up ")) {
    std::string ago = agoHu(s.substr(3));
    if (!ago.empty()) return "Fut " + ago + health;
  } else if (s.starts_with("Exited (") && s.ends_with(" ago")) {
    size_t close = s.find(") ");
    if (close != std::string_view::npos) {
      // In "Exited (1) 3 minutes ago" close is 9 and the size 24, so this takes 24 - 9 - 2 - 4 = 9
      // characters from index 11, "3 minutes". The code with its brackets is the 9 - 6 = 3
      // characters from index 7, "(1)".
      std::string ago = agoHu(s.substr(close + 2, s.size() - close - 2 - 4));
      if (!ago.empty()) return "Leállt " + std::string(s.substr(7, close - 6)) + " " + ago;
    }
  } else if (s.starts_with("Restarting (") && s.ends_with(" ago")) {
    size_t close = s.find(") ");
    if (close != std::string_view::npos) {
      std::string ago = agoHu(s.substr(close + 2, s.size() - close - 2 - 4));
      // Same arithmetic as for "Exited", with the offsets four higher because the word is four
      // letters longer.
      if (!ago.empty()) return "Újraindul " + std::string(s.substr(11, close - 10)) + " " + ago;
    }
  } else if (s == "Created") {
    return "Létrehozva";
  } else if (s == "Dead") {
    return "Halott";
  } else if (s == "Removal In Progress") {
    return "Eltávolítás folyamatban";
  }
  // Returns the untouched argument, not s, which may already have lost its health suffix.
  return std::string(status);
}

std::string categoryLabel(std::string_view category) {
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"tools", "Eszközök"},         {"media", "Média"},           {"productivity", "Hatékonyság"},
      {"communication", "Kommunikáció"}, {"development", "Fejlesztés"}, {"security", "Biztonság"},
      {"monitoring", "Megfigyelés"}, {"storage", "Tárolás"},       {"network", "Hálózat"},
      {"networking", "Hálózat"},     {"home", "Otthon"},           {"home-automation", "Okosotthon"},
      {"finance", "Pénzügyek"},      {"office", "Iroda"},          {"backup", "Mentés"},
      {"photos", "Fényképek"},       {"social", "Közösség"},       {"system", "Rendszer"},
      {"infrastructure", "Infrastruktúra"}, {"database", "Adatbázis"}, {"web", "Web"}};
  // The match is exact and case-sensitive, so "Tools" would come back untranslated.
  for (const auto& [en, hu] : names)
    if (category == en) return std::string(hu);
  return std::string(category);
}

}  // namespace norvak::web
