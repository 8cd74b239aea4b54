#pragma once

// The container engine's command lines and the parsers of their output. Every part
// of the controller that talks to the engine (stacks, backups, health, metrics)
// goes through here; the module knows the runner and its own row types, nothing of
// the callers' records.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/runner.h"

namespace norvak::engine {

// Time limit of the plain engine commands (listings, inspects, probes).
inline constexpr std::chrono::seconds kCommandTimeout{30};
// Time limit of the "docker compose version" probe.
inline constexpr std::chrono::seconds kComposeProbeTimeout{10};

// The compose project label that both compose forms set on their containers.
inline constexpr const char* kProjectLabel = "com.docker.compose.project";

// The "docker ps -a" format: name, image, state, status, compose project.
inline constexpr const char* kPsFormat =
    "{{.Names}}\t{{.Image}}\t{{.State}}\t{{.Status}}\t{{.Label \"com.docker.compose.project\"}}";
// The compose "ps" table format of the post-start report.
inline constexpr const char* kComposePsFormat = "table {{.Name}}\t{{.Image}}\t{{.State}}\t{{.Status}}";

// One line of the "docker ps -a" listing.
struct ContainerRow {
  std::string Name;
  std::string Image;
  std::string State;    // the engine's state word ("running", "exited", ...)
  std::string Status;   // the engine's status text ("Up 2 hours (healthy)")
  std::string Project;  // the compose project label; empty for other containers
};

// Runs "docker" with args (no shell, the controller's environment) and returns its
// standard output. Error: "exec docker <args>: <cause>\nstderr: <stderr>", where the
// cause is "timed out after <limit>" when the limit killed it, else the runner's
// account ("exit status 1", the start error).
[[nodiscard]] util::Result<std::string> Output(util::Runner& runner,
                                               const std::vector<std::string>& args,
                                               std::chrono::milliseconds timeout = kCommandTimeout,
                                               const util::Context& ctx = {});

// The cause text of a failed run: "timed out after 30s" for a run killed at its
// limit, otherwise ProcessResult::errorText().
std::string FailureCause(const util::ProcessResult& r, std::optional<std::chrono::milliseconds> limit);

// "docker ps -a --format <kPsFormat> --no-trunc", every container of the engine.
// Errors as Output's.
[[nodiscard]] util::Result<std::vector<ContainerRow>> ListContainers(util::Runner& runner,
                                                                     const util::Context& ctx = {});
// The same listing restricted to one compose project ("--filter label=<project label>=<name>").
[[nodiscard]] util::Result<std::vector<ContainerRow>> ListProjectContainers(
    util::Runner& runner, const std::string& project, const util::Context& ctx = {});
// The rows of a kPsFormat listing; lines without five columns are skipped, a
// line's fifth column (the project) is everything after the fourth tab.
std::vector<ContainerRow> ParseContainerRows(std::string_view text);

// The compose form in use: "docker compose" when "docker compose version" exits 0,
// else "docker-compose" when that is on PATH, else "".
std::string DetectCompose(util::Runner& runner);
// A compose command for composeCmd ("docker compose" or "docker-compose") with args
// after the compose word; the caller sets dir, env, ctx and the rest.
util::Command ComposeCommand(const std::string& composeCmd, const std::vector<std::string>& args);

// "docker image inspect <image>" exits 0: the image is present locally.
bool ImagePresent(util::Runner& runner, const std::string& image);

// A local image as the engine knows it: its ID and the registry digests it was
// pulled by ("127.0.0.1:5000/test/busybox@sha256:..."; none for an image that was
// built or imported here and never pulled or pushed).
struct LocalImage {
  std::string ID;  // "sha256:..."
  std::vector<std::string> RepoDigests;
};
// "docker image inspect --format {{.Id}}{{range .RepoDigests}}\t{{.}}{{end}} <image>".
// Errors as Output's (an image that is not present locally included).
[[nodiscard]] util::Result<LocalImage> InspectImage(util::Runner& runner, const std::string& image,
                                                    const util::Context& ctx = {});
LocalImage ParseLocalImage(std::string_view text);

// One line of "docker ps --filter status=running" with the ID, name, image and
// the compose project and service labels (empty for containers compose did not
// make).
struct RunningContainer {
  std::string ID;
  std::string Name;
  std::string Image;
  std::string Project;
  std::string Service;
};
// "docker ps --format {{.ID}}\t{{.Names}}\t{{.Image}}\t{{.Label "com.docker.compose.project"}}\t
// {{.Label "com.docker.compose.service"}} --filter status=running" (one format
// argument). Lines without the first three columns are skipped. Errors as Output's.
[[nodiscard]] util::Result<std::vector<RunningContainer>> ListRunning(util::Runner& runner,
                                                                      const util::Context& ctx = {});

// "docker inspect <container> --format {{range .Config.Env}}{{println .}}{{end}}":
// the container's environment, one "NAME=value" per entry, empty lines dropped.
[[nodiscard]] util::Result<std::vector<std::string>> InspectEnv(util::Runner& runner,
                                                                const std::string& container,
                                                                const util::Context& ctx = {});
// "docker inspect --format {{.State.Running}} <container>" printed "true" (trimmed).
// A failing command (a container that does not exist included) counts as not running.
bool IsRunning(util::Runner& runner, const std::string& container, const util::Context& ctx = {});

// "docker info --format {{.ServerVersion}}": the trimmed version text (may be empty).
// Errors as Output's.
[[nodiscard]] util::Result<std::string> ServerVersion(util::Runner& runner,
                                                      const util::Context& ctx = {});

// One line of "docker stats --no-stream", the five columns as the engine prints them.
struct StatsRow {
  std::string Name;
  std::string CPUPerc;   // "0.15%"
  std::string MemUsage;  // "12.5MiB / 1.944GiB"
  std::string NetIO;     // "1.2kB / 648B"
  std::string BlockIO;   // "0B / 0B"
};
inline constexpr const char* kStatsFormat =
    "{{.Name}}\t{{.CPUPerc}}\t{{.MemUsage}}\t{{.NetIO}}\t{{.BlockIO}}";
// "docker stats --no-stream --format <kStatsFormat>" under timeout. Lines without
// five columns are skipped. Errors as Output's.
[[nodiscard]] util::Result<std::vector<StatsRow>> Stats(util::Runner& runner,
                                                        std::chrono::milliseconds timeout = kCommandTimeout,
                                                        const util::Context& ctx = {});
std::vector<StatsRow> ParseStatsRows(std::string_view text);

// "docker exec [-e NAME]... <container> <argv...>". Each NAME's value is taken by
// docker from its own environment, so the caller puts "NAME=value" into the
// command's env and never into an argument. The caller sets env, stdoutFile,
// timeout and ctx.
util::Command ExecCommand(const std::string& container, const std::vector<std::string>& envNames,
                          const std::vector<std::string>& argv);

// "docker exec <container> pg_isready -q -U <user> -d <database>": exits 0 once
// the PostgreSQL server accepts connections. The caller sets timeout and ctx.
util::Command PgIsReadyCommand(const std::string& container, const std::string& user, const std::string& database);
// "docker exec -e MYSQL_PWD <container> mariadb-admin ping --silent -u root":
// exits 0 once the MariaDB server answers. The caller puts "MYSQL_PWD=<root
// password>" into the command's env and sets timeout and ctx.
util::Command MariaDBPingCommand(const std::string& container);

// ---- the commands of an update ----

// "docker ps -a -q --no-trunc --filter label=<project label>=<project>": the full
// IDs of every container of the compose project, running or not. Errors as Output's.
[[nodiscard]] util::Result<std::vector<std::string>> ProjectContainerIDs(util::Runner& runner,
                                                                         const std::string& project,
                                                                         const util::Context& ctx = {});

// What an update needs to know of one container.
struct ContainerDetail {
  std::string ID;
  std::string Name;       // without the leading "/"
  std::string ImageID;    // the image it runs ("sha256:...")
  std::string Reference;  // the image reference it was created from (.Config.Image)
  std::string Service;    // the compose service label; empty when none
  std::string State;      // "running", "exited", "restarting", "created", ...
  std::string Health;     // "healthy", "starting", "unhealthy"; empty without a check
  int RestartCount = 0;
  std::string StartedAt;  // RFC 3339; "0001-01-01T00:00:00Z" when it never started
};
// The kInspectDetailFormat line per container, one field per column.
inline constexpr const char* kInspectDetailFormat =
    "{{.Id}}\t{{.Name}}\t{{.Image}}\t{{.Config.Image}}\t{{index .Config.Labels \"com.docker.compose.service\"}}\t"
    "{{.State.Status}}\t{{with index .State \"Health\"}}{{.Status}}{{end}}\t{{.RestartCount}}\t{{.State.StartedAt}}";
// "docker inspect --format <kInspectDetailFormat> <id>...": one detail per
// container, in the order given; none for an empty list (nothing run). Errors as
// Output's (a container that vanished meanwhile included).
[[nodiscard]] util::Result<std::vector<ContainerDetail>> InspectContainers(util::Runner& runner,
                                                                           const std::vector<std::string>& ids,
                                                                           const util::Context& ctx = {});
// The details of a kInspectDetailFormat output; lines without nine columns are skipped.
std::vector<ContainerDetail> ParseContainerDetails(std::string_view text);

// "docker image inspect --format {{.Id}} <reference>": the image ID the reference
// points at now (trimmed). Errors as Output's (an image that is not there included).
[[nodiscard]] util::Result<std::string> ImageID(util::Runner& runner, const std::string& reference,
                                                const util::Context& ctx = {});

// "docker tag <imageID> <reference>": points the reference back at an image.
// Errors as Output's.
[[nodiscard]] util::Status TagImage(util::Runner& runner, const std::string& imageID, const std::string& reference,
                                    const util::Context& ctx = {});

// "docker image rm <imageID>": removes an image no container uses and no other
// reference names (the engine refuses those without -f, which is never given).
// Errors as Output's.
[[nodiscard]] util::Status RemoveImage(util::Runner& runner, const std::string& imageID,
                                       const util::Context& ctx = {});

// Splits at sep into at most n parts (the last keeps the rest).
std::vector<std::string> SplitN(std::string_view s, char sep, size_t n);

}  // namespace norvak::engine
