// libFuzzer target for the readers of restic's JSON output (norvak_restic_json_fuzz,
// built by scripts/fuzz.sh; seeds in restic_json_corpus/): the backup summary,
// the snapshot list, the stats and the "ls" nodes of a snapshot. None throws on any
// input; sizes are never negative; every snapshot read has a time within the
// clock's years, and skipped entries plus read ones are the list's length; stack
// names from "ls" are one plain path element.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backup/restic.h"
#include "backup/restore.h"
#include "util/rfc3339.h"
#include "testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);

  auto summary = norvak::backup::parseBackupSummary(out);
  NORVAK_FUZZ_CHECK(summary.DataAdded.empty() || summary.DataAdded.front() != '-');

  const std::string total = norvak::backup::parseStatsTotalSize(out);
  NORVAK_FUZZ_CHECK(total.empty() || total.front() != '-');

  size_t skipped = 0;
  auto list = norvak::backup::parseSnapshots(out, &skipped);
  if (list) {
    for (const auto& s : *list) {
      if (!norvak::util::IsZeroTime(s.Time)) {
        NORVAK_FUZZ_CHECK(s.Time >= norvak::util::MinClockTime() - std::chrono::hours(24));
        NORVAK_FUZZ_CHECK(s.Time - std::chrono::seconds(1) <= norvak::util::MaxClockTime());
      }
    }
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_array()) NORVAK_FUZZ_CHECK(list->size() + skipped == j.size());
  }

  for (const auto& st : norvak::backup::parseSnapshotStacks(out, "/srv/stacks", "/srv/dumps/")) {
    NORVAK_FUZZ_CHECK(!st.Name.empty() && st.Name.find('/') == std::string::npos && st.Name.front() != '.');
    NORVAK_FUZZ_CHECK(st.HasDump == !st.DumpFiles.empty());
  }
  return 0;
}
