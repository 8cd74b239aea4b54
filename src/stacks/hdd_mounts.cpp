// The HDD mounts of a compose file, found by a text scan.

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "stacks/delete.h"
#include "util/path.h"
#include "util/strings.h"

namespace norvak::stacks {
namespace {

// Strips every leading and trailing quote of either kind, without asking that they match. The
// result is a view into the caller's text, so it is valid only as long as that text is.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// The search goes on behind the inserted text, so a replacement that itself contains the pattern
// is not expanded again. The pattern must not be empty: an empty one matches at every position and
// the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

// Compares text only, so both paths should be cleaned first. The character after the root must be
// a slash: with root /mnt/hdd, /mnt/hdd/media is inside but /mnt/hdd2 is not. The root "/" needs
// its own case because it already ends in that slash.
bool isWithinPath(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

std::vector<std::string> parseComposeHDDMountsText(std::string_view text,
                                                   const std::string& hddPath) {
  std::vector<std::string> found;
  if (hddPath.empty()) return found;
  const std::string root = util::CleanPath(hddPath);
  bool inVolumes = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = util::TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Lines are trimmed before the test, so the key counts at any indentation. Whatever follows it
    // on the same line is ignored.
    if (line.starts_with("volumes:")) {
      inVolumes = true;
      continue;
    }
    if (!inVolumes) continue;
    // Blank lines and comments do not end the list; the first other line without a leading dash
    // does.
    if (line.empty() || line.starts_with("#")) continue;
    if (!line.starts_with("-")) {
      inVolumes = false;
      continue;
    }
    if (!line.starts_with("- ")) continue;
    std::string_view entry = trimQuotes(util::TrimSpace(line.substr(2)));
    // For "${HDD_PATH}/media:/data:ro" with an HDD path of /mnt/hdd, the first colon leaves
    // ${HDD_PATH}/media, which becomes /mnt/hdd/media. An entry without a colon names no host
    // source and is skipped.
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos) continue;
    std::string source(entry.substr(0, colon));
    replaceAll(source, "${HDD_PATH}", hddPath);
    // Cleaning comes before both checks, so the comparison with the cleaned root is like with like
    // and two spellings that clean to the same path are listed once.
    source = util::CleanPath(source);
    if (!isWithinPath(source, root)) continue;
    bool seen = false;
    for (const auto& f : found) seen = seen || f == source;
    if (!seen) found.push_back(source);
  }
  return found;
}

// A file that cannot be opened or read gives the same empty list as one without HDD mounts, so
// callers cannot tell the two apart.
std::vector<std::string> parseComposeHDDMounts(const std::string& composePath,
                                               const std::string& hddPath) {
  if (hddPath.empty()) return {};
  std::ifstream in(composePath, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  return parseComposeHDDMountsText(text.str(), hddPath);
}

// Holds the root itself and four directories directly beneath it as exact paths. Something deeper,
// such as media/films, is not a member. An empty HDD path gives an empty set.
std::set<std::string> protectedHDDPaths(const std::string& hddPath) {
  std::set<std::string> out;
  if (hddPath.empty()) return out;
  const std::string root = util::CleanPath(hddPath);
  out.insert(root);
  for (const char* sub : {"media", "storage", "Dokumentumok", "appdata"}) {
    out.insert(util::CleanPath(root + "/" + sub));
  }
  return out;
}

}  // namespace norvak::stacks
