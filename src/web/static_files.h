#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/gofmt.h"

namespace norvak::web {

// The built-in static files, assembled once on first use and read-only after:
// the style sheet with its fonts as data: URLs, the charting script, the logo and
// the pages' shared script.
struct StaticFiles {
  std::string css;
  std::string_view chartJS;
  std::string_view logo;
  std::string_view appJS;
  std::string_view settingsJS;  // the app page's stored-settings list
  // When these were assembled (whole seconds): the shared script's Last-Modified,
  // so that a browser's check after every page load costs a 304 until the
  // program is restarted, upgraded or not.
  util::TimePoint loadedAt{};

  // The one instance. Error when a built-in file is missing or the style sheet
  // names a font that is not built in.
  [[nodiscard]] static util::Result<const StaticFiles*> Get();
};

// Replaces every "@font:NAME@" in css with the data: URL of the built-in font
// "fonts/NAME" (woff2, base64). Error naming the first font that is not built in.
[[nodiscard]] util::Result<std::string> embedFonts(std::string_view css);

std::string base64Encode(std::string_view data);

// The content type of an application image by its extension (svg, png, jpg,
// webp, gif, ico; compared in lower case), or empty for any other file: only
// images are served from the assets folder.
std::string assetImageType(std::string_view name);

}  // namespace norvak::web
