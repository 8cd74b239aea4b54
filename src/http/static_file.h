#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/types.h"
#include "util/gofmt.h"

namespace norvak::http {

// The content type of a file named name by its extension, compared in lower case
// (".svg" "image/svg+xml", ".png", ".webp", ".jpg", ".css" with charset, ...);
// "application/octet-stream" for an unknown or missing extension.
std::string ContentTypeByExtension(std::string_view name);

// An HTTP date, "Mon, 02 Jan 2006 15:04:05 GMT", and its reading (nullopt when the
// text is not one). Reading takes the two obsolete forms as well, "Sunday,
// 06-Nov-94 08:49:37 GMT" (a two-digit year more than 50 years after now's is the
// century before) and "Sun Nov  6 08:49:37 1994"; the weekday must be the date's,
// the year has four digits (none past 9999), and a time outside the clock's years
// (1678 to 2262) is clamped to them.
std::string FormatHTTPDate(util::TimePoint t);
std::optional<util::TimePoint> ParseHTTPDate(std::string_view text, util::TimePoint now = util::Clock::now());

// Answers a GET or HEAD for a static file's bytes the way static file serving does:
// Content-Type, Accept-Ranges "bytes" and, when modTime is not the zero time,
// Last-Modified. Conditional and range requests:
// - If-Modified-Since at or after modTime (whole seconds): 304 without a body;
// - Range "bytes=a-b", "bytes=a-" or "bytes=-n" naming one satisfiable range: 206
//   with Content-Range and those bytes (ignored when If-Range is given and is not
//   the Last-Modified date); several ranges: the whole file with 200; a range that
//   does not read or starts past the end: 416 with Content-Range "bytes */size".
// Other methods get the whole file as a GET would.
Response ServeContent(const Request& r, std::string contentType, util::TimePoint modTime,
                      std::string body);

}  // namespace norvak::http
