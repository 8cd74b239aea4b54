/*
 * Builds docker command lines for inspecting containers and for starting, finding and removing
 * throw-away ones. Apart from RunScratch, which needs its own environment and so fills in a
 * Command itself, the functions go through Output and then trim or split the text. The label given
 * to RunScratch is what ListByLabel filters on later, and the IDs it returns can be handed to
 * RemoveForce. Nothing is remembered between calls; the engine holds the state.
 */
#include "engine/scratch.h"

#include <fmt/format.h>

#include "util/strings.h"

namespace norvak::engine {

util::Result<std::string> HealthStatus(util::Runner& runner, const std::string& container,
                                       const util::Context& ctx) {
  // A container without a health check yields an empty string as a success, so callers must tell
  // that apart from an error.
  auto out = Output(runner,
                    {"inspect", "--format", "{{with index .State \"Health\"}}{{.Status}}{{end}}", container},
                    kCommandTimeout, ctx);
  if (!out) return util::Fail(out.error());
  return std::string(util::TrimSpace(*out));
}

util::Result<std::string> ContainerImage(util::Runner& runner, const std::string& container,
                                         const util::Context& ctx) {
  auto out = Output(runner, {"inspect", "--format", "{{.Config.Image}}", container}, kCommandTimeout, ctx);
  if (!out) return util::Fail(out.error());
  return std::string(util::TrimSpace(*out));
}

util::Result<std::string> RunScratch(util::Runner& runner, const std::string& name, const std::string& image,
                                     const std::string& label, const std::vector<std::string>& binds,
                                     const std::vector<std::string>& envNames,
                                     const std::vector<std::string>& env, const util::Context& ctx) {
  util::Command cmd;
  cmd.program = "docker";
  cmd.args = {"run", "-d", "--name", name, "--network", "none", "--label", label};
  for (const auto& b : binds) {
    cmd.args.push_back("-v");
    cmd.args.push_back(b);
  }
  for (const auto& n : envNames) {
    cmd.args.push_back("-e");
    cmd.args.push_back(n);
  }
  // The image has to follow all options, because docker takes whatever comes after it as the
  // command to run inside the container.
  cmd.args.push_back(image);
  // Starts from the controller's environment and appends the caller's entries. Without the copy
  // the list would hold those entries alone, and docker would lose variables such as PATH.
  cmd.env = util::Environ();
  for (const auto& e : env) cmd.env->push_back(e);
  cmd.timeout = kCommandTimeout;
  cmd.ctx = ctx;
  util::ProcessResult r = runner.Run(cmd);
  if (!r.ok())
    return util::Fail(util::Errorf("exec docker run {}: {}\nstderr: {}", name, FailureCause(r, cmd.timeout), r.err));
  return std::string(util::TrimSpace(r.out));
}

util::Result<std::vector<std::string>> ReadOnlyBinds(util::Runner& runner, const std::string& container,
                                                     const util::Context& ctx) {
  // The tab and newline are real characters in the argument, so each matching mount prints as one
  // "source, tab, destination" line.
  auto out = Output(runner,
                    {"inspect", "--format",
                     "{{range .Mounts}}{{if and (eq .Type \"bind\") (not .RW)}}{{.Source}}\t{{.Destination}}\n"
                     "{{end}}{{end}}",
                     container},
                    kCommandTimeout, ctx);
  if (!out) return util::Fail(out.error());
  std::vector<std::string> binds;
  for (const auto& line : SplitN(util::TrimSpace(*out), '\n', std::string::npos)) {
    auto parts = SplitN(line, '\t', 2);
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) continue;
    // A colon separates the fields of a "-v" argument, so a path containing one could not be
    // expressed and the mount is left out. An ordinary pair such as /etc/localtime on both sides
    // becomes "/etc/localtime:/etc/localtime:ro".
    if (parts[0].find(':') != std::string::npos || parts[1].find(':') != std::string::npos) continue;
    binds.push_back(parts[0] + ":" + parts[1] + ":ro");
  }
  return binds;
}

util::Status RemoveForce(util::Runner& runner, const std::string& container, const util::Context& ctx) {
  auto out = Output(runner, {"rm", "-f", "-v", container}, kCommandTimeout, ctx);
  if (!out) {
    // Output folds docker's stderr into the error text, so the missing container is recognised by
    // docker's wording. This lets a removal be repeated; other failures are still passed on.
    if (out.error().text().find("No such container") != std::string::npos) return {};
    return util::Fail(out.error());
  }
  return {};
}

util::Result<std::vector<std::string>> ListByLabel(util::Runner& runner, const std::string& label,
                                                   const std::string& namePrefix, const util::Context& ctx) {
  auto out = Output(runner,
                    {"ps", "-a", "--no-trunc", "--filter", "label=" + label, "--format", "{{.ID}}\t{{.Names}}"},
                    kCommandTimeout, ctx);
  if (!out) return util::Fail(out.error());
  std::vector<std::string> ids;
  for (const auto& line : SplitN(util::TrimSpace(*out), '\n', std::string::npos)) {
    auto parts = SplitN(util::TrimSpace(line), '\t', 2);
    // Docker has already filtered by label; the name prefix is checked here. A blank line from an
    // empty listing has no tab and drops out.
    if (parts.size() == 2 && !parts[0].empty() && parts[1].starts_with(namePrefix)) ids.push_back(parts[0]);
  }
  return ids;
}

}  // namespace norvak::engine
