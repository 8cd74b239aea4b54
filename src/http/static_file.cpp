/*
 * Builds full, partial, not-modified and range-error responses from a file body already in memory.
 * ServeContent drives the rest: it writes the modification date with FormatHTTPDate, reads the
 * client's date with ParseHTTPDate, and lets parseRange turn a Range header into an offset and
 * length. The date check comes first, so a 304 returns before a range is looked at.
 * ContentTypeByExtension stands apart; ServeContent takes its content type from the caller.
 */
#include "http/static_file.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <absl/time/time.h>

#include "util/strings.h"

namespace norvak::http {

namespace {

// GMT is literal text here, not a zone field, so both formatting and parsing must pass UTC
// explicitly.
constexpr char kHTTPDate[] = "%a, %d %b %Y %H:%M:%S GMT";

// Accepts only an unsigned decimal that fills the whole trimmed text. Signs, trailing characters
// such as "5x", empty input and values beyond 64 bits all give nullopt.
std::optional<uint64_t> readNumber(std::string_view s) {
  s = util::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct ByteRange {
  uint64_t start = 0, length = 0;
};

enum class RangeKind { None, One, Several, Unsatisfiable };

// Reads a Range header against a body of size bytes.
RangeKind parseRange(std::string_view h, uint64_t size, ByteRange& out) {
  h = util::TrimSpace(h);
  if (!h.starts_with("bytes=")) return RangeKind::Unsatisfiable;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return RangeKind::Several;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return RangeKind::Unsatisfiable;
  std::string_view a = util::TrimSpace(h.substr(0, dash)), b = util::TrimSpace(h.substr(dash + 1));
  if (a.empty()) {  // suffix: the last n bytes
    auto n = readNumber(b);
    if (!n || *n == 0 || size == 0) return RangeKind::Unsatisfiable;
    // Clamping keeps size - len from wrapping: with size 10, "-3" gives start 7 and length 3,
    // while "-30" gives start 0 and length 10.
    uint64_t len = *n > size ? size : *n;
    out = {size - len, len};
    return RangeKind::One;
  }
  auto start = readNumber(a);
  // This also rejects every start when size is 0, which keeps size - 1 below from wrapping.
  if (!start || *start >= size) return RangeKind::Unsatisfiable;
  uint64_t end = size - 1;
  if (!b.empty()) {
    auto e = readNumber(b);
    if (!e || *e < *start) return RangeKind::Unsatisfiable;
    if (*e < end) end = *e;
  }
  // Both ends are inclusive, hence the + 1: "5-100" of 10 bytes has its end cut to 9, giving
  // length 5.
  out = {*start, end - *start + 1};
  return RangeKind::One;
}

}  // namespace

std::string ContentTypeByExtension(std::string_view name) {
  auto slash = name.rfind('/');
  // Directories go first, so the dot in "dir.png/file" is not taken for an extension.
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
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

std::optional<util::TimePoint> ParseHTTPDate(std::string_view text) {
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(kHTTPDate, std::string(util::TrimSpace(text)), absl::UTCTimeZone(), &t, &err))
    return std::nullopt;
  return absl::ToChronoTime(t);
}

Response ServeContent(const Request& r, std::string contentType, util::TimePoint modTime,
                      std::string body) {
  Response w;
  w.SetHeader("Content-Type", std::move(contentType));
  w.SetHeader("Accept-Ranges", "bytes");
  std::string lastModified;
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (!util::IsZeroTime(modTime)) {
    lastModified = FormatHTTPDate(modTime);
    w.SetHeader("Last-Modified", lastModified);
    if (auto ims = r.Header("if-modified-since"); ims && getOrHead) {
      auto since = ParseHTTPDate(*ims);
      // The header carries whole seconds, so a file modified at 11:00:00.500 must be floored to
      // match the 11:00:00 date it was sent out with.
      auto secs = std::chrono::floor<std::chrono::seconds>(modTime);
      if (since && secs <= *since) {
        w.status = 304;
        w.headers.erase(std::remove_if(w.headers.begin(), w.headers.end(),
                                       [](auto& h) { return h.first == "Content-Type"; }),
                        w.headers.end());
        return w;
      }
    }
  }
  auto range = r.Header("range");
  if (range && getOrHead) {
    // If-Range is compared as exact text, not as a date, so an entity tag or a differently written
    // date drops the range and the whole body is sent.
    if (auto ifRange = r.Header("if-range"); ifRange && *ifRange != lastModified) range.reset();
  }
  if (range && getOrHead) {
    ByteRange br;
    switch (parseRange(*range, body.size(), br)) {
      case RangeKind::One:
        w.status = 206;
        w.SetHeader("Content-Range", "bytes " + std::to_string(br.start) + "-" +
                                         std::to_string(br.start + br.length - 1) + "/" +
                                         std::to_string(body.size()));
        w.body = body.substr(br.start, br.length);
        return w;
      case RangeKind::Unsatisfiable:
        w.status = 416;
        w.SetHeader("Content-Type", "text/plain; charset=utf-8");
        w.SetHeader("Content-Range", "bytes */" + std::to_string(body.size()));
        w.body = "invalid range\n";
        return w;
      case RangeKind::Several:
      case RangeKind::None:
        break;
    }
  }
  // Moving is possible only here, after the range branches have finished reading body and its
  // size.
  w.body = std::move(body);
  return w;
}

}  // namespace norvak::http
