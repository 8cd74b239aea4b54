/*
 * Builds the HTTP answer for a file whose bytes are already in memory. ServeContent looks at
 * If-Modified-Since first, then If-Range, then Range, so a 304 wins over a 206 or a 416. Dates are
 * read by small take helpers that cut pieces off the front of one string_view, so the order of the
 * calls is the date's grammar; ParseHTTPDate checks calendar, clock and weekday afterwards. No
 * state is kept between calls.
 */
#include "http/static_file.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <absl/time/time.h>

#include "util/rfc3339.h"
#include "util/strings.h"

namespace norvak::http {

namespace {

// GMT is literal text here, not a conversion, so the time must be formatted in UTC for the label
// to be true.
constexpr char kHTTPDate[] = "%a, %d %b %Y %H:%M:%S GMT";

// Takes unsigned decimal digits only: from_chars reads no sign into an unsigned type, trailing
// text leaves end short of the input's end, and a value past 64 bits sets ec. All three give
// nullopt.
std::optional<uint64_t> readNumber(std::string_view s) {
  s = util::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// When parseRange returns One, length is at least 1, so start + length - 1 is a valid last index.
struct ByteRange {
  uint64_t start = 0, length = 0;
};

enum class RangeKind { None, One, Several, Unsatisfiable };

// Reads a Range header against a body of size bytes.
RangeKind parseRange(std::string_view h, uint64_t size, ByteRange& out) {
  // out is written only on the paths that return One.
  h = util::TrimSpace(h);
  if (!h.starts_with("bytes=")) return RangeKind::Unsatisfiable;
  h.remove_prefix(6);
  // Tested before any number is read, so a list is answered with the whole file even when its
  // parts would not parse.
  if (h.find(',') != std::string_view::npos) return RangeKind::Several;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return RangeKind::Unsatisfiable;
  std::string_view a = util::TrimSpace(h.substr(0, dash)), b = util::TrimSpace(h.substr(dash + 1));
  if (a.empty()) {  // suffix: the last n bytes
    auto n = readNumber(b);
    if (!n || *n == 0 || size == 0) return RangeKind::Unsatisfiable;
    // Asking for more than there is means the whole body: with size 10, "-3" gives {7, 3} and
    // "-30" gives {0, 10}.
    uint64_t len = *n > size ? size : *n;
    out = {size - len, len};
    return RangeKind::One;
  }
  auto start = readNumber(a);
  // An empty body stops here too, since any start is >= 0; that keeps size - 1 below from wrapping
  // around.
  if (!start || *start >= size) return RangeKind::Unsatisfiable;
  uint64_t end = size - 1;
  if (!b.empty()) {
    auto e = readNumber(b);
    if (!e || *e < *start) return RangeKind::Unsatisfiable;
    // An end past the body is cut to the last byte: "5-100" of 10 bytes ends at 9 and gives {5,
    // 5}.
    if (*e < end) end = *e;
  }
  out = {*start, end - *start + 1};
  return RangeKind::One;
}

// The positions matter: Sunday is 0 to match weekday::c_encoding() in ParseHTTPDate, and a month's
// index plus one is its number.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Exactly n digits at the front of s, consumed.
bool takeDigits(std::string_view& s, size_t n, int& out) {
  // On failure s is left untouched, but out may already hold the digits read so far.
  if (s.size() < n) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

bool takeText(std::string_view& s, std::string_view text) {
  if (!s.starts_with(text)) return false;
  s.remove_prefix(text.size());
  return true;
}

// The index of the name at the front of s among names, consumed; -1 when none.
template <size_t N>
int takeName(std::string_view& s, const char* const (&names)[N]) {
  // The first match wins, so a table must not list a name ahead of a longer one that begins with
  // it.
  for (size_t i = 0; i < N; ++i)
    if (takeText(s, names[i])) return static_cast<int>(i);
  return -1;
}

// Checks the shape only: "99:99:99" passes here and is refused by the range test in ParseHTTPDate.
// A failure halfway leaves s partly consumed, so the caller has to give up.
bool takeClock(std::string_view& s, int& h, int& m, int& sec) {
  return takeDigits(s, 2, h) && takeText(s, ":") && takeDigits(s, 2, m) && takeText(s, ":") &&
         takeDigits(s, 2, sec);
}

}  // namespace

std::string ContentTypeByExtension(std::string_view name) {
  // Directories are dropped first, otherwise the dot in "dir.png/file" would count as the file's
  // extension.
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // The extension keeps its dot and is lowered, so table keys need a leading dot and lower case to
  // match.
  std::string ext = util::AsciiLower(name.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  };
  for (auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

std::string FormatHTTPDate(util::TimePoint t) {
  return absl::FormatTime(kHTTPDate, absl::FromChrono(t), absl::UTCTimeZone());
}

std::optional<util::TimePoint> ParseHTTPDate(std::string_view text, util::TimePoint now) {
  std::string_view s = util::TrimSpace(text);
  int wday = -1, day = 0, month = -1, year = 0, hour = 0, minute = 0, second = 0;
  // The fourth character picks the form: a comma after a short weekday, a blank for asctime, and
  // anything else, short text included, is tried as RFC 850.
  if (s.size() > 3 && s[3] == ',') {  // "Sun, 06 Nov 1994 08:49:37 GMT"
    if ((wday = takeName(s, kWeekdays)) < 0 || !takeText(s, ", ") || !takeDigits(s, 2, day) ||
        !takeText(s, " ") || (month = takeName(s, kMonths)) < 0 || !takeText(s, " ") || !takeDigits(s, 4, year) ||
        !takeText(s, " ") || !takeClock(s, hour, minute, second) || s != " GMT")
      return std::nullopt;
  } else if (s.size() > 3 && s[3] == ' ') {  // asctime: "Sun Nov  6 08:49:37 1994"
    if ((wday = takeName(s, kWeekdays)) < 0 || !takeText(s, " ") || (month = takeName(s, kMonths)) < 0 ||
        !takeText(s, " "))
      return std::nullopt;
    // The blank after the month is already consumed, so a second one is the padding of a one-digit
    // day ("Nov  6"); without it two digits are required ("Nov 06").
    if (takeText(s, " ")) {
      if (!takeDigits(s, 1, day)) return std::nullopt;
    } else if (!takeDigits(s, 2, day)) {
      return std::nullopt;
    }
    if (!takeText(s, " ") || !takeClock(s, hour, minute, second) || !takeText(s, " ") || !takeDigits(s, 4, year) ||
        !s.empty())
      return std::nullopt;
  } else {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    int yy = 0;
    if ((wday = takeName(s, kLongWeekdays)) < 0 || !takeText(s, ", ") || !takeDigits(s, 2, day) ||
        !takeText(s, "-") || (month = takeName(s, kMonths)) < 0 || !takeText(s, "-") || !takeDigits(s, 2, yy) ||
        !takeText(s, " ") || !takeClock(s, hour, minute, second) || s != " GMT")
      return std::nullopt;
    // A two-digit year more than 50 years ahead is the latest past year with those digits.
    const int thisYear = static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
    // Starts from the current century: in 2025, 94 becomes 2094, which is past 2075 and so drops
    // to 1994, while 70 stays 2070.
    year = thisYear - thisYear % 100 + yy;
    if (year > thisYear + 50) year -= 100;
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month + 1)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // ok() has to come before the conversion to days, which would turn 31 February into a day in
  // March. Second 60 is let through for leap seconds and counted as 59 below.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const sys_days days{ymd};
  if (static_cast<int>(std::chrono::weekday(days).c_encoding()) != wday) return std::nullopt;
  // Four-digit years fit in seconds; outside the clock's years the time is clamped.
  const int64_t secs = duration_cast<seconds>(days.time_since_epoch()).count() + hour * 3600 + minute * 60 +
                       (second == 60 ? 59 : second);
  return util::ClampedTime(secs);
}

Response ServeContent(const Request& r, std::string contentType, util::TimePoint modTime,
                      std::string body) {
  Response w;
  w.SetHeader("Content-Type", std::move(contentType));
  w.SetHeader("Accept-Ranges", "bytes");
  std::string lastModified;
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  // With a zero modTime no Last-Modified is sent and If-Modified-Since is not looked at.
  if (!util::IsZeroTime(modTime)) {
    lastModified = FormatHTTPDate(modTime);
    w.SetHeader("Last-Modified", lastModified);
    if (auto ims = r.Header("if-modified-since"); ims && getOrHead) {
      auto since = ParseHTTPDate(*ims);
      // The header carries whole seconds, so a file time of 11:00:00.5 must be floored; otherwise
      // a client sending back our own Last-Modified would never get a 304.
      auto secs = std::chrono::floor<std::chrono::seconds>(modTime);
      // A date that does not parse is ignored and the request goes on as if it were unconditional.
      if (since && secs <= *since) {
        w.status = 304;
        // Content-Type was set before the outcome was known, and a 304 has no body for it to
        // describe.
        w.headers.erase(std::remove_if(w.headers.begin(), w.headers.end(),
                                       [](auto& h) { return h.first == "Content-Type"; }),
                        w.headers.end());
        return w;
      }
    }
  }
  auto range = r.Header("range");
  if (range && getOrHead) {
    // Compares text, not times: only the exact string sent as Last-Modified keeps the range, and
    // the same moment in RFC 850 form drops it.
    if (auto ifRange = r.Header("if-range"); ifRange && *ifRange != lastModified) range.reset();
  }
  if (range && getOrHead) {
    ByteRange br;
    switch (parseRange(*range, body.size(), br)) {
      case RangeKind::One:
        w.status = 206;
        // The last position is inclusive: start 2 and length 3 of 10 bytes give "bytes 2-4/10".
        w.SetHeader("Content-Range", "bytes " + std::to_string(br.start) + "-" +
                                         std::to_string(br.start + br.length - 1) + "/" +
                                         std::to_string(body.size()));
        w.body = body.substr(br.start, br.length);
        return w;
      case RangeKind::Unsatisfiable:
        w.status = 416;
        // SetHeader replaces the file's type, because the body is now a plain text message.
        w.SetHeader("Content-Type", "text/plain; charset=utf-8");
        w.SetHeader("Content-Range", "bytes */" + std::to_string(body.size()));
        w.body = "invalid range\n";
        return w;
      case RangeKind::Several:
      case RangeKind::None:
        break;
    }
  }
  // The range branch reads body.size(), so body may be moved from only after it.
  w.body = std::move(body);
  return w;
}

}  // namespace norvak::http
