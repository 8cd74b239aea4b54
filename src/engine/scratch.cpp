#include "engine/scratch.h"

#include <fmt/format.h>

#include "util/strings.h"

namespace norvak::engine {

util::Result<std::string> HealthStatus(util::Runner& runner, const std::string& container,
                                       const util::Context& ctx) {
  auto out = Output(runner,
                    {"inspect", "--format", "{{if .State.Health}}{{.State.Health.Status}}{{end}}", container},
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
                                     const std::string& label, const std::vector<std::string>& envNames,
                                     const std::vector<std::string>& env, const util::Context& ctx) {
  util::Command cmd;
  cmd.program = "docker";
  cmd.args = {"run", "-d", "--name", name, "--network", "none", "--label", label};
  for (const auto& n : envNames) {
    cmd.args.push_back("-e");
    cmd.args.push_back(n);
  }
  cmd.args.push_back(image);
  cmd.env = util::Environ();
  for (const auto& e : env) cmd.env->push_back(e);
  cmd.timeout = kCommandTimeout;
  cmd.ctx = ctx;
  util::ProcessResult r = runner.Run(cmd);
  if (!r.ok())
    return util::Fail(util::Errorf("exec docker run {}: {}\nstderr: {}", name, FailureCause(r, cmd.timeout), r.err));
  return std::string(util::TrimSpace(r.out));
}

util::Status RemoveForce(util::Runner& runner, const std::string& container, const util::Context& ctx) {
  auto out = Output(runner, {"rm", "-f", "-v", container}, kCommandTimeout, ctx);
  if (!out) {
    if (out.error().text().find("No such container") != std::string::npos) return {};
    return util::Fail(out.error());
  }
  return {};
}

util::Result<std::vector<std::string>> ListByLabel(util::Runner& runner, const std::string& label,
                                                   const util::Context& ctx) {
  auto out = Output(runner, {"ps", "-a", "-q", "--no-trunc", "--filter", "label=" + label}, kCommandTimeout, ctx);
  if (!out) return util::Fail(out.error());
  std::vector<std::string> ids;
  for (auto& line : SplitN(util::TrimSpace(*out), '\n', std::string::npos))
    if (!util::TrimSpace(line).empty()) ids.emplace_back(util::TrimSpace(line));
  return ids;
}

}  // namespace norvak::engine
