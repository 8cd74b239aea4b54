#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace norvak::web {

// The built-in static files, assembled once on first use and read-only after:
// the style sheet with its fonts as data: URLs, the charting script and the logo.
struct StaticFiles {
  std::string css;
  std::string_view chartJS;
  std::string_view logo;
  std::string_view settingsJS;  // the app page's stored-settings list

  // The one instance. Error when a built-in file is missing or the style sheet
  // names a font that is not built in.
  [[nodiscard]] static util::Result<const StaticFiles*> Get();
};

// Replaces every "@font:NAME@" in css with the data: URL of the built-in font
// "fonts/NAME" (woff2, base64). Error naming the first font that is not built in.
[[nodiscard]] util::Result<std::string> embedFonts(std::string_view css);

std::string base64Encode(std::string_view data);

}  // namespace norvak::web
