#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace norvak::web::embedded {

// One file built into the program.
struct File {
  std::string_view name;  // "templates/login.html", "chart.js", "fonts/..."
  std::string_view data;
};

// Every built-in file (generated at build time).
extern const File kFiles[];
extern const size_t kFileCount;

// The bytes of a built-in file, or nullopt when there is none by that name.
inline std::optional<std::string_view> Find(std::string_view name) {
  for (size_t i = 0; i < kFileCount; ++i)
    if (kFiles[i].name == name) return kFiles[i].data;
  return std::nullopt;
}

}  // namespace norvak::web::embedded
