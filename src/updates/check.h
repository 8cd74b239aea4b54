#pragma once

// The update check: for every deployed stack, the digest each service's local
// image was pulled by against the digest its reference names in the registry now,
// asked without a pull.

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stacks/manager.h"
#include "updates/registry.h"
#include "util/context.h"
#include "util/error.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/runner.h"

namespace norvak::updates {

// One service of a stack's compose file and the image reference it runs.
struct ServiceImage {
  std::string Service;
  std::string Image;
  bool operator==(const ServiceImage&) const = default;
};

// The services and images of a compose configuration as "compose config" prints it
// (variables resolved); services without an image (built locally) are left out.
// Sorted by service. Error: the text is not such a document.
[[nodiscard]] util::Result<std::vector<ServiceImage>> ParseComposeImages(std::string_view yaml);

// What the check found for one service whose image it could compare.
struct ServiceUpdate {
  std::string Service;
  std::string Image;
  std::string Current;  // the local image's digest for the reference's repository
  std::string Latest;   // the registry's digest now
  bool Available() const { return Current != Latest; }
  bool operator==(const ServiceUpdate&) const = default;
};

// One stack's result. Services that could not be compared (an image built or
// imported here, a reference pinned by digest, a registry that did not answer)
// are left out.
struct StackUpdate {
  std::string Stack;
  util::TimePoint CheckedAt{};
  std::vector<ServiceUpdate> Services;
  bool Available() const;
  // The new version, as the services with an update name it ("db=sha256:..,web=sha256:..");
  // empty when nothing is available. A failed update is not tried again for the same key.
  std::string Key() const;
  bool operator==(const StackUpdate&) const = default;
};

// Whether a local image's RepoDigests hold one for the repository of ref, and
// which ("sha256:..."); several (a tag pulled twice) give the one equal to latest
// when there is one, else the first.
std::optional<std::string> LocalDigestFor(const ImageRef& ref, const std::vector<std::string>& repoDigests,
                                          const std::string& latest);

struct CheckerOptions {
  // The runner of the engine's commands; empty: the process-wide real one.
  std::shared_ptr<util::Runner> runner;
  // The registries; empty: NewHTTPRegistry().
  std::shared_ptr<Registry> registry;
  // The services of a stack; empty: "compose config" of the stack through the
  // Manager, with the stack's environment.
  std::function<util::Result<std::vector<ServiceImage>>(const stacks::Stack&, const util::Context&)> images;
  std::function<util::TimePoint()> now;  // empty: the system clock
};

// Runs the checks and keeps the last result of each stack; sets the stacks'
// update_available in the Manager's registry. results_ is guarded by mu_, held only
// to copy or replace results; checks are serialised by runMu_.
class Checker {
 public:
  Checker(stacks::Manager& stacks, util::Logger& logger, CheckerOptions opts = {});

  // The "update-check" job: every deployed stack in turn. A stack whose images
  // cannot be listed keeps its previous result (logged); a registry that cannot be
  // reached is warned about once and skipped for the rest of the run. Never fails
  // but for a cancelled run (ctx), which keeps what it found so far.
  [[nodiscard]] util::Status Run(const util::Context& ctx);
  // One stack again (after an update of it). Error: its images cannot be listed,
  // or the stack is not registered or not deployed (its result is dropped).
  [[nodiscard]] util::Status CheckStack(const std::string& name, const util::Context& ctx = {});

  // After a successful update of the stack: its images are the registry's of the
  // last check (a pull took them), so nothing is available any more. No request.
  void MarkUpdated(const std::string& name);

  std::optional<StackUpdate> Get(const std::string& name) const;
  // Every stack's last result, by name.
  std::map<std::string, StackUpdate> All() const;
  util::TimePoint LastRun() const;

 private:
  // What one run has learnt: registries that cannot be reached (not asked again,
  // warned about once) and the digests already asked for, by reference.
  struct RunMemo {
    std::map<std::string, std::string> unreachable;
    std::map<std::string, std::string> digests;
  };
  // Checks one stack.
  util::Result<StackUpdate> checkOne(const stacks::Stack& s, const util::Context& ctx, RunMemo& memo);
  void store(const std::string& name, std::optional<StackUpdate> result);

  stacks::Manager& stacks_;
  util::Logger& logger_;
  CheckerOptions opts_;
  util::Mutex runMu_;
  mutable util::Mutex mu_;
  std::map<std::string, StackUpdate> results_ ABSL_GUARDED_BY(mu_);
  util::TimePoint lastRun_ ABSL_GUARDED_BY(mu_){};
};

}  // namespace norvak::updates
