#pragma once

// Engine commands of the restore work: container health, the image a container was
// created from, and throw-away containers (started detached without any network,
// found again by a label, removed with their anonymous volumes).

#include <string>
#include <vector>

#include "engine/engine.h"

namespace norvak::engine {

// "docker inspect --format {{with index .State "Health"}}{{.Status}}{{end}} <c>":
// "healthy", "starting", "unhealthy", or empty for a container without a health
// check (the key is looked up with index: the engine formats its JSON, in which a
// container without a check has no "Health" at all). Errors as Output's.
[[nodiscard]] util::Result<std::string> HealthStatus(util::Runner& runner, const std::string& container,
                                                     const util::Context& ctx = {});

// "docker inspect --format {{.Config.Image}} <c>": the image reference the
// container was created from (trimmed). Errors as Output's.
[[nodiscard]] util::Result<std::string> ContainerImage(util::Runner& runner, const std::string& container,
                                                       const util::Context& ctx = {});

// The read-only bind mounts of a container as "source:destination:ro" (system
// files shared into it; never its volumes or writable binds). Errors as Output's.
[[nodiscard]] util::Result<std::vector<std::string>> ReadOnlyBinds(util::Runner& runner,
                                                                   const std::string& container,
                                                                   const util::Context& ctx = {});

// "docker run -d --name <name> --network none --label <label> [-v BIND]...
// [-e NAME]... <image>": a detached container without network or ports; binds are
// the read-only ones the caller chose. Each NAME's value is taken by docker from
// its own environment (put "NAME=value" into env). Returns the container ID.
[[nodiscard]] util::Result<std::string> RunScratch(util::Runner& runner, const std::string& name,
                                                   const std::string& image, const std::string& label,
                                                   const std::vector<std::string>& binds,
                                                   const std::vector<std::string>& envNames,
                                                   const std::vector<std::string>& env,
                                                   const util::Context& ctx = {});

// "docker rm -f -v <container>": gone with its anonymous volumes. A container that
// does not exist counts as removed.
[[nodiscard]] util::Status RemoveForce(util::Runner& runner, const std::string& container,
                                       const util::Context& ctx = {});

// "docker ps -a --no-trunc --filter label=<label> --format {{.ID}}\t{{.Names}}": the
// IDs of every container, running or not, that carries the label and whose name
// begins with namePrefix. Errors as Output's.
[[nodiscard]] util::Result<std::vector<std::string>> ListByLabel(util::Runner& runner, const std::string& label,
                                                                 const std::string& namePrefix,
                                                                 const util::Context& ctx = {});

}  // namespace norvak::engine
