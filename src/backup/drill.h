#pragma once

// The restore drill: proof that the dumps of the last dump run load. Each dump is
// loaded into a scratch container started from the image of the dump's database
// container (no network, no ports, none of the stack's volumes, only the
// container's read-only system binds), and the tables found are counted against
// the dump's own check. The scratch container is removed in every case.

#include <chrono>
#include <string>
#include <vector>

#include "backup/dbdump.h"
#include "util/context.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/runner.h"

namespace norvak::backup {

// The label key every scratch container carries; its value names the controller
// that started it (DrillLabel), so that start-up removes only its own leftovers.
inline constexpr const char* kDrillLabelKey = "norvak.restore-drill";
// The prefix of scratch container names.
inline constexpr const char* kDrillNamePrefix = "norvak-restore-drill-";
// How long a scratch database has to come up.
inline constexpr std::chrono::seconds kDrillReadyTimeout{120};
// A scratch database counts as up once it has run this long and answers.
inline constexpr std::chrono::seconds kDrillSettle{3};

struct DrillResult {
  std::string StackName;
  DBType Type;
  std::string FileName;
  bool OK = false;
  std::string Error;      // why not; empty when OK
  int TableCount = -1;    // tables found after the load; -1 when never counted
  int ExpectedTables = 0; // the dump's check
  std::chrono::nanoseconds Duration{0};
};

struct DrillStatus {
  util::TimePoint LastRun{};
  std::vector<DrillResult> Results;
  bool Success = false;  // every result OK
  std::chrono::nanoseconds Duration{0};
};

// "norvak.restore-drill=<16 hex digits of the SHA-256 of stacksDir>".
std::string DrillLabel(const std::string& stacksDir);

// True when the file ends with the dump tool's completion line ("-- PostgreSQL
// database dump complete", "-- Dump completed on ...") within its last 4 KiB.
bool dumpComplete(const std::string& path, std::string_view type);

// Drills one dump of the last run. excluded: folders whose binds never go into a
// scratch container (the stacks, the HDD, the dumps). ctx stops it; the scratch
// container is removed without ctx, in every case.
DrillResult DrillOne(util::Runner& runner, const util::Context& ctx, const DumpResult& dump,
                     const std::vector<std::string>& excluded, const std::string& label, util::Logger& logger);

// Removes scratch containers with this label left by a drill that did not end.
void RemoveLeftoverDrillContainers(util::Runner& runner, const std::string& label, util::Logger& logger);

}  // namespace norvak::backup
