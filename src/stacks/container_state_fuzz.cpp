// libFuzzer target for the engine listings and the state resolution
// (norvak_container_state_fuzz, built by scripts/fuzz.sh; seeds in
// container_state_corpus/). The "docker ps" rows never hold a line break and
// their first four columns no tab; the state of every container and of the whole
// list is one of the state words; the "docker stats" rows hold no line break.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "stacks/manager.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool noBreak(const std::string& s) { return s.find('\n') == std::string::npos; }
bool noTab(const std::string& s) { return s.find('\t') == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  static const std::set<std::string> containerWords = {
      stacks::kStateRunning, stacks::kStateStarting, stacks::kStateUnhealthy, stacks::kStateRestarting,
      stacks::kStateExited,  stacks::kStatePaused,   stacks::kStateStopped,   stacks::kStateUnknown};
  static const std::set<std::string> stackWords = {stacks::kStateRunning,    stacks::kStateStarting,
                                                   stacks::kStateUnhealthy,  stacks::kStateRestarting,
                                                   stacks::kStateStopped,    stacks::kStateNotDeployed};
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<stacks::ContainerInfo> containers;
  for (const auto& row : engine::ParseContainerRows(text)) {
    check(noBreak(row.Name) && noBreak(row.Image) && noBreak(row.State) && noBreak(row.Status) &&
          noBreak(row.Project));
    check(noTab(row.Name) && noTab(row.Image) && noTab(row.State) && noTab(row.Status));
    stacks::ContainerInfo c{row.Name, row.Image, stacks::resolveContainerState(row.State, row.Status),
                            row.Status};
    check(containerWords.count(c.State) == 1);
    containers.push_back(std::move(c));
  }
  check(stackWords.count(stacks::aggregateState(containers)) == 1);
  check(containers.empty() == (stacks::aggregateState(containers) == stacks::kStateNotDeployed));

  for (const auto& row : engine::ParseStatsRows(text))
    check(noBreak(row.Name) && noBreak(row.CPUPerc) && noBreak(row.MemUsage) && noBreak(row.NetIO) &&
          noBreak(row.BlockIO));
  return 0;
}
