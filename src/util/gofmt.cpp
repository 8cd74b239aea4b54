/*
 * Formats and parses durations, times, quoted strings and byte counts as text, following Go's
 * conventions for most of them. Durations are built from the last character to the first and
 * reversed at the end, while parsing sums number and unit pairs in unsigned nanoseconds with range
 * checks on the way. Times are split into floored seconds and a nanosecond remainder; UTC dates
 * are then computed arithmetically and local ones come from localtime_r. Quote decodes UTF-8 rune
 * by rune and escapes what isPrint rejects, and LogSafe calls it only when needed. No state of its
 * own is kept between calls.
 */
#include "util/gofmt.h"

#include <time.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace norvak::util {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes the fraction of v / 10^prec (".12345", trailing zeros dropped, nothing when
// zero) in front of out, which is built back to front; returns v / 10^prec.
uint64_t prependFrac(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    // Stays false through the trailing zeros and true from the first nonzero digit on. For v =
    // 1500 and prec = 3 the digits come as 0, 0, 5: only "5" and then "." are added, and 1 is
    // returned, which ends up as "1.5".
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void prependInt(std::string& rev, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The quoting the time package uses in its errors: bytes outside printable ASCII
// as \xNN, quotes and backslashes escaped.
std::string timeQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Error invalidDuration(std::string_view orig) { return Error("time: invalid duration " + timeQuote(orig)); }

// 2^63 is the magnitude of the smallest int64_t, one more than the largest positive value. Parsing
// accepts it as a magnitude and decides at the end, when the sign is applied.
constexpr uint64_t kOverflow = uint64_t{1} << 63;

// Decodes one UTF-8 sequence; width 1 with rune -1 for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Gives the six payload bits of a continuation byte, or -1 when the byte has another form or
  // lies past the end, so a sequence cut short counts as invalid.
  auto cont = [&](size_t i) -> int {
    if (i >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Lead bytes C0 and C1 could only start overlong forms and fall through to the invalid result.
  // C2 B5 decodes as (2 << 6) | 0x35 = 0xB5.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};  // overlong or surrogate
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // Below 0x10000 the four-byte form is overlong; above 0x10FFFF lies outside Unicode.
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

// Printable as Go's unicode.IsPrint sees it, for the ranges that matter here:
// controls, format characters, separators other than the ASCII space, private use
// and noncharacters are not printable; assigned-or-not is not checked.
bool isPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls, no-break space
  if (r == 0xAD) return false;               // soft hyphen
  struct Range {
    int32_t lo, hi;
  };
  // Must stay sorted and without overlaps: the search stops at the first range that starts above r
  // and calls r printable.
  static constexpr Range kNotPrint[] = {
      {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
      {0x08E2, 0x08E2}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F},
      {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000},
      {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF in every plane
  for (const auto& range : kNotPrint) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

void appendUtf8(std::string& out, std::string_view s, size_t width) { out.append(s.substr(0, width)); }

// Civil date from days since 1970-01-01 (proleptic Gregorian).
struct Civil {
  int64_t year;
  unsigned month, day;
};
// Counts from 0000-03-01, so that a leap day is the last day of its year, in eras of 400 years or
// 146097 days. Day 0 becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306 of that
// year. That makes mp 10 and d 1, thus January 1, and y 1969 is raised to 1970.
Civil civilFromDays(int64_t z) {
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down: -1 gives
  // era -1, not 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Five months from March span 153 days, which lets one linear
  // formula cover the 31 and 30 day pattern.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the calendar year is one
  // higher.
  return {y + (m <= 2), m, d};
}

struct Split {
  int64_t secs;  // seconds since the epoch, floored
  int64_t nanos;  // 0..999999999
};
Split split(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Before the epoch the remainder is negative. One nanosecond before it becomes second -1 with
  // 999999999 nanoseconds, which keeps the fraction positive for printing.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  return {secs, rem};
}

std::string fraction(int64_t nanos) {
  if (nanos == 0) return "";
  // Padding to nine digits keeps the place value: 5000000 gives ".005000000", trimmed to ".005".
  // The value is nonzero, so the trimming stops at a digit before it reaches the point.
  std::string f = fmt::format(".{:09d}", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
}

std::string zone(long offsetSeconds) {
  if (offsetSeconds == 0) return "Z";
  char sign = offsetSeconds < 0 ? '-' : '+';
  // Works on the magnitude, so hours and minutes carry no sign of their own: -12600 gives 210
  // minutes and "-03:30".
  long mins = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  return fmt::format("{}{:02d}:{:02d}", sign, mins / 60, mins % 60);
}

std::string formatLocal(TimePoint t, bool withFraction) {
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  Split s = split(t);
  time_t tt = static_cast<time_t>(s.secs);
  struct tm tm {};
  // When the C library cannot convert the time, the UTC form is returned, with its fraction even
  // if none was asked for.
  if (!localtime_r(&tt, &tm)) return FormatRFC3339Nano(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, withFraction ? fraction(s.nanos) : "",
                     zone(tm.tm_gmtoff));
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude has no
  // signed counterpart.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string rev;  // built back to front
  if (u < 1000000000) {
    // Under a second: smaller units, like 1.2ms.
    int prec = 0;
    rev += 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      rev += 'n';
    } else if (u < 1000000) {
      prec = 3;
      rev += "\xb5\xc2";  // "µ", reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = prependFrac(rev, u, prec);
    prependInt(rev, u);
  } else {
    // For 90 s the fraction is empty, 90 % 60 adds "30" and the remaining 1 goes in as minutes,
    // which reads "1m30s" once reversed. Hours are the largest unit and are not reduced further.
    rev += 's';
    u = prependFrac(rev, u, 9);
    prependInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      prependInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        prependInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return {rev.rbegin(), rev.rend()};
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, also after a sign. A sign with nothing behind
  // it is refused below.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(invalidDuration(orig));
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || isDigit(s[0]))) return Fail(invalidDuration(orig));

    // The integer part.
    size_t before = s.size();
    while (!s.empty() && isDigit(s[0])) {
      // Checked before multiplying, so that v * 10 plus a digit stays within 64 bits; the check
      // after it catches a last digit that goes past 2^63.
      if (v > kOverflow / 10) return Fail(invalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[0] - '0');
      if (v > kOverflow) return Fail(invalidDuration(orig));
      s.remove_prefix(1);
    }
    bool pre = s.size() != before;

    // The fraction: digits past what fits only lose precision.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t fracStart = s.size();
      bool overflow = false;
      while (!s.empty() && isDigit(s[0])) {
        // Once f is full, further digits are read but ignored. scale grows only together with f,
        // so the two keep matching.
        if (!overflow) {
          if (f > (kOverflow - 1) / 10) {
            overflow = true;
          } else {
            uint64_t y = f * 10 + static_cast<uint64_t>(s[0] - '0');
            if (y > kOverflow) {
              overflow = true;
            } else {
              f = y;
              scale *= 10;
            }
          }
        }
        s.remove_prefix(1);
      }
      post = s.size() != fracStart;
    }
    // "1.s" and ".5s" are accepted; a point without digits on either side is not.
    if (!pre && !post) return Fail(invalidDuration(orig));

    // The unit.
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || isDigit(s[i]))) ++i;
    if (i == 0) return Fail(Error("time: missing unit in duration " + timeQuote(orig)));
    // The unit reaches to the next digit or point, so "1h30m" yields "h" here and leaves "30m" for
    // the next round.
    std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\xc2\xb5s" || unitText == "\xce\xbcs") {
      // Two characters look like the micro sign, U+00B5 and the Greek letter U+03BC; both are
      // accepted.
      unit = 1000;
    } else if (unitText == "ms") {
      unit = 1000000;
    } else if (unitText == "s") {
      unit = 1000000000;
    } else if (unitText == "m") {
      unit = 60ULL * 1000000000;
    } else if (unitText == "h") {
      unit = 3600ULL * 1000000000;
    } else {
      return Fail(Error("time: unknown unit " + timeQuote(unitText) + " in duration " + timeQuote(orig)));
    }
    // Dividing the limit instead of multiplying v finds the overflow before it can wrap.
    if (v > kOverflow / unit) return Fail(invalidDuration(orig));
    v *= unit;
    // For "1.5h", v is 3600000000000 by now, f is 5 and scale 10, so half an hour is added:
    // 5400000000000 ns.
    if (f > 0) {
      // A double is exact to the nanosecond for fractions of the largest unit.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOverflow) return Fail(invalidDuration(orig));
    }
    d += v;
    if (d > kOverflow) return Fail(invalidDuration(orig));
  }
  // The unsigned negation turns a magnitude of exactly 2^63 into the smallest int64_t. The same
  // magnitude without a minus sign does not fit and is refused on the next line.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t{0} - d));
  if (d > kOverflow - 1) return Fail(invalidDuration(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, width] = decodeRune(s);
    // An invalid byte has width 1, so decoding resumes at the very next byte and valid text after
    // it survives.
    if (r < 0) {
      auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 0xF];
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      appendUtf8(out, s, width);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += kLowerHex[r >> 4];
            out += kLowerHex[r & 0xF];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 0xF];
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 0xF];
          }
      }
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

// One control byte sends the whole text through Quote. Without one it returns unchanged, even with
// quotes or backslashes in it, so ordinary log text stays readable.
std::string LogSafe(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return Quote(s);
  return std::string(s);
}

std::string FormatRFC3339Nano(TimePoint t) {
  // The zero time is the clock's epoch, so 1970-01-01T00:00:00Z itself also prints as year 1.
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  Split s = split(t);
  int64_t days = s.secs / 86400;
  int64_t sod = s.secs % 86400;
  // Moves times before the epoch into the day they belong to: second -1 becomes day -1, second
  // 86399, or 23:59:59 on 1969-12-31.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  Civil c = civilFromDays(days);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", c.year, c.month, c.day, sod / 3600,
                     sod / 60 % 60, sod % 60, fraction(s.nanos));
}

std::string FormatRFC3339NanoLocal(TimePoint t) { return formatLocal(t, true); }

std::string FormatRFC3339Local(TimePoint t) { return formatLocal(t, false); }

std::string FormatBytes(uint64_t bytes) {
  constexpr uint64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  // The largest unit that fits is chosen before rounding: 1536 gives "1.5 KB", and 1048575 is
  // still below a megabyte and gives "1024.0 KB".
  if (bytes >= kGB) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / kGB);
  if (bytes >= kMB) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / kMB);
  if (bytes >= kKB) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / kKB);
  return fmt::format("{} B", bytes);
}

}  // namespace norvak::util
