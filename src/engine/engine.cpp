/*
 * Drives the docker command line: functions build argument lists, run them through a
 * caller-supplied runner, and turn the text printed by docker into row structs. Most queries go
 * through Output, which turns a failed run into an error carrying the command, its cause and
 * stderr, and their callers pass that error on unchanged. Go templates put tabs between fields and
 * newlines between records, and SplitN takes both apart again. The command builders run nothing;
 * they return a command for the caller to finish and execute. No state is kept between calls.
 */
#include "engine/engine.h"

#include <charconv>

#include <fmt/format.h>

#include "util/gofmt.h"
#include "util/strings.h"

namespace norvak::engine {

// Splits into at most n parts, and the last part keeps any separators left over: "a\tb\tc" with n
// = 2 gives "a" and "b\tc". Passing npos as n means no limit. The result always holds at least one
// element, so empty input yields one empty string, which callers have to skip. Empty fields
// between separators are kept, so positions stay aligned with the template.
std::vector<std::string> SplitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < n) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

// Chooses the most specific text: a timeout whose limit the runner recorded, then a timeout
// described by the caller's own limit, then the general error text for everything else.
std::string FailureCause(const util::ProcessResult& r, std::optional<std::chrono::milliseconds> limit) {
  // The runner knows which limit ended the run (the command's or the context's).
  if (r.timedOut && r.limit) return r.failureText();
  if (r.timedOut && limit) return "timed out after " + util::FormatDuration(*limit);
  return r.errorText();
}

util::Result<std::string> Output(util::Runner& runner, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout, const util::Context& ctx) {
  util::Command cmd;
  cmd.program = "docker";
  cmd.args = args;
  cmd.timeout = timeout;
  cmd.ctx = ctx;
  util::ProcessResult r = runner.Run(cmd);
  if (!r.ok()) {
    util::Error cause(FailureCause(r, timeout));
    // The message is flattened for display while the cause is also passed along as a separate
    // error.
    return util::Fail(util::Error(
        fmt::format("exec docker {}: {}\nstderr: {}", fmt::join(args, " "), cause.text(), r.err), cause));
  }
  // The move is explicit because r.out is a member, which a plain return would copy.
  return std::move(r.out);
}

std::vector<ContainerRow> ParseContainerRows(std::string_view text) {
  std::vector<ContainerRow> rows;
  for (const auto& line : SplitN(util::TrimSpace(text), '\n', std::string::npos)) {
    if (line.empty()) continue;
    auto parts = SplitN(line, '\t', 5);
    // The split stops at five, so this drops only lines with too few fields; extra tabs stay
    // inside the fifth.
    if (parts.size() != 5) continue;
    rows.push_back(ContainerRow{std::move(parts[0]), std::move(parts[1]), std::move(parts[2]),
                                std::move(parts[3]), std::move(parts[4])});
  }
  return rows;
}

util::Result<std::vector<ContainerRow>> ListContainers(util::Runner& runner, const util::Context& ctx) {
  auto out = Output(runner, {"ps", "-a", "--format", kPsFormat, "--no-trunc"}, kCommandTimeout, ctx);
  if (!out) return util::Fail(out.error());
  return ParseContainerRows(*out);
}

// The label filter makes docker do the selection, and -a includes stopped containers of the
// project.
util::Result<std::vector<ContainerRow>> ListProjectContainers(util::Runner& runner,
                                                              const std::string& project,
                                                              const util::Context& ctx) {
  auto out = Output(runner,
                    {"ps", "-a", "--filter", std::string("label=") + kProjectLabel + "=" + project,
                     "--format", kPsFormat, "--no-trunc"},
                    kCommandTimeout, ctx);
  if (!out) return util::Fail(out.error());
  return ParseContainerRows(*out);
}

// Prefers the compose plugin, which is actually run to prove it works; the standalone binary is
// only looked up. An empty string means neither was found.
std::string DetectCompose(util::Runner& runner) {
  util::Command cmd;
  cmd.program = "docker";
  cmd.args = {"compose", "version"};
  cmd.timeout = kComposeProbeTimeout;
  if (runner.Run(cmd).ok()) return "docker compose";
  if (util::LookPath("docker-compose")) return "docker-compose";
  return "";
}

// Expects a non-empty result of DetectCompose. Every value other than "docker compose", including
// an empty one, selects the standalone binary. Timeout and context are left for the caller to set.
util::Command ComposeCommand(const std::string& composeCmd, const std::vector<std::string>& args) {
  util::Command cmd;
  if (composeCmd == "docker compose") {
    cmd.program = "docker";
    cmd.args.push_back("compose");
  } else {
    cmd.program = "docker-compose";
  }
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return cmd;
}

// Relies on the exit status alone, so a timeout or an unreachable daemon also reads as an absent
// image.
bool ImagePresent(util::Runner& runner, const std::string& image) {
  util::Command cmd;
  cmd.program = "docker";
  cmd.args = {"image", "inspect", image};
  cmd.timeout = kCommandTimeout;
  return runner.Run(cmd).ok();
}

// Without --no-trunc docker prints shortened IDs here, so they don't compare equal to the full IDs
// returned by ProjectContainerIDs.
util::Result<std::vector<RunningContainer>> ListRunning(util::Runner& runner, const util::Context& ctx) {
  auto out = Output(runner,
                    {"ps", "--format",
                     "{{.ID}}\t{{.Names}}\t{{.Image}}\t{{.Label \"com.docker.compose.project\"}}\t"
                     "{{.Label \"com.docker.compose.service\"}}",
                     "--filter", "status=running"},
                    kCommandTimeout, ctx);
  if (!out) return util::Fail(out.error());
  std::vector<RunningContainer> rows;
  for (const auto& line : SplitN(util::TrimSpace(*out), '\n', std::string::npos)) {
    auto parts = SplitN(line, '\t', 5);
    // Trimming the whole output also strips trailing tabs from the last line. A container without
    // compose labels may therefore arrive with three fields instead of five, and the resize fills
    // the missing labels with empty strings. Empty output gives a single one-field line, which is
    // dropped here.
    if (parts.size() < 3) continue;
    parts.resize(5);
    for (auto& p : parts) p = std::string(util::TrimSpace(p));
    rows.push_back(RunningContainer{std::move(parts[0]), std::move(parts[1]), std::move(parts[2]),
                                    std::move(parts[3]), std::move(parts[4])});
  }
  return rows;
}

util::Result<std::vector<std::string>> InspectEnv(util::Runner& runner, const std::string& container,
                                                  const util::Context& ctx) {
  auto out = Output(runner, {"inspect", container, "--format", "{{range .Config.Env}}{{println .}}{{end}}"},
                    kCommandTimeout, ctx);
  if (!out) return util::Fail(out.error());
  std::vector<std::string> env;
  // Lines are not trimmed, because spaces at either end may belong to a variable's value. The
  // empty check removes the blank pieces left by the closing newlines.
  for (auto& line : SplitN(*out, '\n', std::string::npos))
    if (!line.empty()) env.push_back(std::move(line));
  return env;
}

// A failed inspect, such as for an unknown container, counts as not running; the error is not
// reported.
bool IsRunning(util::Runner& runner, const std::string& container, const util::Context& ctx) {
  auto out = Output(runner, {"inspect", "--format", "{{.State.Running}}", container}, kCommandTimeout, ctx);
  return out && util::TrimSpace(*out) == "true";
}

util::Result<LocalImage> InspectImage(util::Runner& runner, const std::string& image, const util::Context& ctx) {
  // The tab is printed inside the range, before each digest, so an image without digests yields
  // the ID alone.
  auto out = Output(runner, {"image", "inspect", "--format", "{{.Id}}{{range .RepoDigests}}\t{{.}}{{end}}", image},
                    kCommandTimeout, ctx);
  if (!out) return util::Fail(out.error());
  return ParseLocalImage(*out);
}

// The first field is the ID and the rest are digests: "id\td1\td2" gives ID "id" and two
// RepoDigests.
LocalImage ParseLocalImage(std::string_view text) {
  LocalImage img;
  auto parts = SplitN(util::TrimSpace(text), '\t', std::string::npos);
  if (parts.empty()) return img;
  img.ID = parts[0];
  for (size_t i = 1; i < parts.size(); ++i)
    if (!parts[i].empty()) img.RepoDigests.push_back(std::move(parts[i]));
  return img;
}

util::Result<std::string> ServerVersion(util::Runner& runner, const util::Context& ctx) {
  auto out = Output(runner, {"info", "--format", "{{.ServerVersion}}"}, kCommandTimeout, ctx);
  if (!out) return util::Fail(out.error());
  return std::string(util::TrimSpace(*out));
}

std::vector<StatsRow> ParseStatsRows(std::string_view text) {
  std::vector<StatsRow> rows;
  for (const auto& line : SplitN(util::TrimSpace(text), '\n', std::string::npos)) {
    if (line.empty()) continue;
    auto parts = SplitN(line, '\t', 5);
    if (parts.size() != 5) continue;
    rows.push_back(StatsRow{std::move(parts[0]), std::move(parts[1]), std::move(parts[2]),
                            std::move(parts[3]), std::move(parts[4])});
  }
  return rows;
}

util::Result<std::vector<StatsRow>> Stats(util::Runner& runner, std::chrono::milliseconds timeout,
                                          const util::Context& ctx) {
  // With --no-stream docker prints one sample and exits; otherwise it would keep refreshing until
  // the timeout.
  auto out = Output(runner, {"stats", "--no-stream", "--format", kStatsFormat}, timeout, ctx);
  if (!out) return util::Fail(out.error());
  return ParseStatsRows(*out);
}

util::Command PgIsReadyCommand(const std::string& container, const std::string& user, const std::string& database) {
  // -q silences pg_isready, leaving the exit status as the answer.
  return ExecCommand(container, {}, {"pg_isready", "-q", "-U", user, "-d", database});
}

util::Command MariaDBPingCommand(const std::string& container) {
  // Only the variable's name is passed, so the password stays out of the argument list. The caller
  // must put MYSQL_PWD in the environment of the docker process.
  return ExecCommand(container, {"MYSQL_PWD"}, {"mariadb-admin", "ping", "--silent", "-u", "root"});
}

util::Command ExecCommand(const std::string& container, const std::vector<std::string>& envNames,
                          const std::vector<std::string>& argv) {
  util::Command cmd;
  cmd.program = "docker";
  cmd.args.push_back("exec");
  for (const auto& name : envNames) {
    // "-e NAME" without a value makes docker copy the variable from its own environment. These
    // options must precede the container name, since everything after it belongs to the command
    // run inside.
    cmd.args.push_back("-e");
    cmd.args.push_back(name);
  }
  cmd.args.push_back(container);
  cmd.args.insert(cmd.args.end(), argv.begin(), argv.end());
  return cmd;
}

util::Result<std::vector<std::string>> ProjectContainerIDs(util::Runner& runner, const std::string& project,
                                                          const util::Context& ctx) {
  auto out = Output(runner,
                    {"ps", "-a", "-q", "--no-trunc", "--filter", std::string("label=") + kProjectLabel + "=" + project},
                    kCommandTimeout, ctx);
  if (!out) return util::Fail(out.error());
  std::vector<std::string> ids;
  for (auto& line : SplitN(util::TrimSpace(*out), '\n', std::string::npos)) {
    std::string id(util::TrimSpace(line));
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

std::vector<ContainerDetail> ParseContainerDetails(std::string_view text) {
  std::vector<ContainerDetail> rows;
  // The text is not trimmed as a whole, so empty fields at the end of a record survive. The empty
  // piece after the final newline has one field and is skipped below.
  for (const auto& line : SplitN(text, '\n', std::string::npos)) {
    auto f = SplitN(line, '\t', 9);
    if (f.size() < 9) continue;
    ContainerDetail d;
    d.ID = f[0];
    d.Name = f[1];
    // Docker's inspect reports names with a leading slash, while ps prints them without it.
    if (!d.Name.empty() && d.Name.front() == '/') d.Name.erase(0, 1);
    d.ImageID = f[2];
    d.Reference = f[3];
    // A missing map key prints as "<no value>".
    auto value = [](const std::string& v) { return v == "<no value>" ? std::string() : v; };
    d.Service = value(f[4]);
    d.State = f[5];
    d.Health = value(f[6]);
    int n = 0;
    const std::string_view count = util::TrimSpace(f[7]);
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
    // The count is accepted only if the entire field is a number: "3" gives 3, while "3x" or an
    // empty field gives 0.
    d.RestartCount = ec == std::errc() && end == count.data() + count.size() ? n : 0;
    d.StartedAt = std::string(util::TrimSpace(f[8]));
    rows.push_back(std::move(d));
  }
  return rows;
}

util::Result<std::vector<ContainerDetail>> InspectContainers(util::Runner& runner, const std::vector<std::string>& ids,
                                                             const util::Context& ctx) {
  // Docker inspect rejects a call without names, so an empty list is answered without running it.
  if (ids.empty()) return std::vector<ContainerDetail>{};
  std::vector<std::string> args = {"inspect", "--format", kInspectDetailFormat};
  args.insert(args.end(), ids.begin(), ids.end());
  auto out = Output(runner, args, kCommandTimeout, ctx);
  if (!out) return util::Fail(out.error());
  return ParseContainerDetails(*out);
}

util::Result<std::string> ImageID(util::Runner& runner, const std::string& reference, const util::Context& ctx) {
  auto out = Output(runner, {"image", "inspect", "--format", "{{.Id}}", reference}, kCommandTimeout, ctx);
  if (!out) return util::Fail(out.error());
  return std::string(util::TrimSpace(*out));
}

util::Status TagImage(util::Runner& runner, const std::string& imageID, const std::string& reference,
                      const util::Context& ctx) {
  auto out = Output(runner, {"tag", imageID, reference}, kCommandTimeout, ctx);
  if (!out) return util::Fail(out.error());
  return {};
}

util::Status RemoveImage(util::Runner& runner, const std::string& imageID, const util::Context& ctx) {
  // No force flag is given, so docker refuses to remove an image that a container still uses, and
  // that refusal comes back as the error.
  auto out = Output(runner, {"image", "rm", imageID}, kCommandTimeout, ctx);
  if (!out) return util::Fail(out.error());
  return {};
}

}  // namespace norvak::engine
