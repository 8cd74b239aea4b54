#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "stacks/types.h"
#include "util/error.h"
#include "util/log.h"
#include "util/runner.h"

namespace norvak::stacks {

// The stack registry and every operation on stacks. The registry (stacks_ and every
// Stack in it) is guarded by mu_, a reader/writer lock; no compose command runs
// while it is held. Implemented in manager.cpp (registry), compose.cpp (compose
// runner), lifecycle.cpp, deploy.cpp and delete.cpp.
class Manager {
 public:
  // Detects the compose command (unless stacks.compose_command is set) and creates
  // the stacks directory. Errors: "docker compose not found (tried 'docker compose'
  // and 'docker-compose')", "creating stacks directory %s: %w".
  [[nodiscard]] static util::Result<std::unique_ptr<Manager>> NewManager(
      const config::Config& cfg, util::Logger& logger,
      std::shared_ptr<util::Runner> runner = util::DefaultRunner());

  // ---- registry (manager.cpp) ----
  [[nodiscard]] util::Status ScanStacks();
  [[nodiscard]] util::Status RefreshStatus();
  std::vector<Stack> GetStacks() const;
  std::optional<Stack> GetStack(const std::string& name) const;
  std::optional<AppConfig> LoadAppConfigByName(const std::string& name) const;
  const std::string& composeCmd() const { return composeCmd_; }

  // ---- compose runner (compose.cpp) ----
  std::vector<std::string> stackEnv(const std::string& dir) const;
  // Output and error; on failure the error is "exit code %d\nstderr: %s" and the
  // captured standard output is still returned in out.
  [[nodiscard]] util::Status composeExecWithEnv(const std::string& dir,
                                                const std::map<std::string, std::string>& values,
                                                const std::vector<std::string>& args,
                                                std::string* out = nullptr);
  [[nodiscard]] util::Status composeExecCustomEnv(const std::string& dir,
                                                  const std::optional<std::vector<std::string>>& env,
                                                  const std::vector<std::string>& args,
                                                  std::string* out = nullptr);
  void logPostStartStatus(const std::string& name, const std::string& dir,
                          const std::optional<std::vector<std::string>>& env);
  void checkLocalImages(const std::string& name, const std::string& dir);

  // ---- lifecycle (lifecycle.cpp) ----

  // ---- deployment and deletion (deploy.cpp, delete.cpp) ----

 private:
  Manager(const config::Config& cfg, util::Logger& logger, std::shared_ptr<util::Runner> runner,
          std::string composeCmd);

  [[nodiscard]] util::Status refreshStatusLocked();
  [[nodiscard]] util::Result<std::string> execCommand(const std::string& program,
                                                      const std::vector<std::string>& args);

  const config::Config& cfg_;
  util::Logger& logger_;
  std::shared_ptr<util::Runner> runner_;
  const std::string composeCmd_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Stack> stacks_;
};

// Free operations on a stack directory (metadata.cpp, app_config.cpp).
Metadata LoadMetadata(const std::string& dir);
std::optional<AppConfig> LoadAppConfig(const std::string& dir);
[[nodiscard]] util::Status SaveAppConfig(const std::string& dir, const AppConfig& cfg);
std::string toTitleCase(const std::string& text);
ContainerState resolveContainerState(const std::string& engineState, const std::string& status);
ContainerState aggregateState(const std::vector<ContainerInfo>& containers);

}  // namespace norvak::stacks
