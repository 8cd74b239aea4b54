#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace norvak::util {

// Writes a file so that no reader sees it half-written: a temporary name in the
// same folder, fsync, rename over the target, fsync of the folder. A new file gets
// newFileMode; an existing file keeps its permission bits. Errors carry the system
// error's text ("permission denied").
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data,
                                     mode_t newFileMode);

// Reads a whole file.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

}  // namespace norvak::util
