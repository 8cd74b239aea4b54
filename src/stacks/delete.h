#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/log.h"
#include "util/runner.h"

namespace norvak::stacks {

// One HDD directory that a stack's compose file mounts.
struct HDDPath {
  std::string Path;       // cleaned
  int64_t SizeBytes = 0;  // as du -sb counts it; 0 when not measured
  std::string SizeHuman;  // as du -sh prints it; empty when not measured
  bool Exists = false;
  // Why a deletion would keep this path, empty when it may be removed: "protected"
  // (holds protected data), "outside" (leads out of the HDD path through a link; not
  // measured), "backup" (is, holds or lies inside a backup location), "shared"
  // (another stack mounts it or a path inside or around it), "other_filesystem".
  // JSON "kept", left out when empty.
  std::string Kept;
  // The other stacks that mount it (Kept "shared"); JSON "shared_with", left out when empty.
  std::vector<std::string> SharedWith;

  util::OrderedJson ToJSON() const;
};

// The HDD data of one stack, shown before it is deleted.
struct HDDDataResponse {
  std::string Stack;
  std::vector<HDDPath> HDDPaths;  // compose-file order; JSON null when empty
  bool HasHDDData = false;        // the list is non-empty

  util::OrderedJson ToJSON() const;
};

// What a deletion removed and kept. Each list is JSON null when empty.
struct DeleteResponse {
  std::string Deleted;
  std::vector<std::string> VolumesRemoved;     // compose output lines about volumes
  std::vector<std::string> HDDPathsRemoved;    // "path (size)"
  std::vector<std::string> HDDPathsPreserved;  // "path (size)"

  util::OrderedJson ToJSON() const;
};

// Free forms, like the other stack records' ToJSON.
inline util::OrderedJson ToJSON(const HDDPath& p) { return p.ToJSON(); }
inline util::OrderedJson ToJSON(const HDDDataResponse& r) { return r.ToJSON(); }
inline util::OrderedJson ToJSON(const DeleteResponse& r) { return r.ToJSON(); }

// The cleaned HDD source paths of the compose file's short-form volume entries
// ("- src:dst[:mode]", "${HDD_PATH}" replaced by hddPath), in file order without
// duplicates. Only sources equal to or below hddPath count. Empty when hddPath is
// empty or the file cannot be read.
std::vector<std::string> parseComposeHDDMounts(const std::string& composePath,
                                               const std::string& hddPath);
// The same scan over the compose file's text.
std::vector<std::string> parseComposeHDDMountsText(std::string_view text,
                                                   const std::string& hddPath);

// The HDD root and its "media", "storage", "Dokumentumok" and "appdata"
// subdirectories, cleaned; empty when hddPath is empty. Never listed or removed.
std::set<std::string> protectedHDDPaths(const std::string& hddPath);

// du -sh's first field, or "unknown" when du fails or prints nothing. A failure
// is logged when a logger is given ("[WARN] du -sh <path>: timed out after 10m0s").
std::string getDirSizeHuman(util::Runner& runner, const std::string& path,
                            util::Logger* logger = nullptr);
// du -sb's first field as a number, or 0 when du fails or it is not a number.
int64_t getDirSizeBytes(util::Runner& runner, const std::string& path, util::Logger* logger = nullptr);

// path equals root or lies below it; both cleaned. "/x2" is not within "/x".
bool isWithinPath(const std::string& path, const std::string& root);

}  // namespace norvak::stacks
