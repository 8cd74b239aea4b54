#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace norvak::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes a file (creating parent folders) relative to the directory; returns its path.
  std::filesystem::path Write(std::string_view rel, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file, or "" when it cannot be read.
std::string ReadAll(const std::filesystem::path& p);

}  // namespace norvak::testing
