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

// Creates dir and its missing parents, each with mode (before the umask), as
// "mkdir -p": an existing folder is no error (also one made by another process
// meanwhile), an existing file or link to one is "mkdir <path>: not a directory";
// other errors read "mkdir <path>: <reason>". An empty path does nothing.
[[nodiscard]] Status MkdirAll(const std::string& dir, mode_t mode);

// fsync of a folder, so that a rename or a new entry in it is durable. Best
// effort: a folder that cannot be opened or synced is left as it is.
void SyncDir(const std::string& dir);

// dir + "/" + name, without doubling a trailing slash of dir; name alone when dir
// is empty.
std::string JoinPath(const std::string& dir, const std::string& name);

// Reads a whole file.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

}  // namespace norvak::util
