#pragma once

// Shared fixture of the stack tests: a temp stacks and data directory, a
// configuration, a buffered logger and a fake runner that answers "docker ps".

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "stacks/manager.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "util/log.h"

namespace norvak::stacks::testfix {

inline bool isEngineList(const util::Command& c) {
  return c.program == "docker" && !c.args.empty() && c.args[0] == "ps";
}

inline bool isCompose(const util::Command& c) {
  return c.program == "docker-compose" ||
         (c.program == "docker" && !c.args.empty() && c.args[0] == "compose");
}

// The compose arguments of a call (after "compose" for the plugin form).
inline std::vector<std::string> composeArgs(const util::Command& c) {
  if (c.program == "docker") return {c.args.begin() + 1, c.args.end()};
  return c.args;
}

struct Env {
  explicit Env(bool debug = false, std::string composeCmd = "docker compose")
      : sink(std::make_shared<util::BufferSink>()),
        logger(sink, debug),
        runner(std::make_shared<testing::FakeRunner>()) {
    cfg.Paths.StacksDir = (tmp.path() / "stacks").string();
    cfg.Paths.DataDir = (tmp.path() / "data").string();
    cfg.Customer.Domain = "example.test";
    cfg.Stacks.ComposeCommand = std::move(composeCmd);
    cfg.Logging.Level = debug ? "debug" : "info";
    std::filesystem::create_directories(cfg.Paths.StacksDir);
  }

  // Makes the manager (after any cfg changes).
  Manager& make() {
    auto m = Manager::NewManager(cfg, logger, runner);
    // Thrown, not dereferenced: GoogleTest reports the exception as the test's failure.
    if (!m) throw std::runtime_error("NewManager failed: " + m.error().text());
    mgr = std::move(*m);
    return *mgr;
  }

  // A stack directory with a compose file, optional metadata and app.yaml.
  std::filesystem::path addStack(const std::string& name, const std::string& meta = "",
                                 const std::string& app = "",
                                 const std::string& composeName = "docker-compose.yml") {
    auto dir = std::filesystem::path(cfg.Paths.StacksDir) / name;
    tmp.Write("stacks/" + name + "/" + composeName, "services:\n  app:\n    image: busybox\n");
    if (!meta.empty()) tmp.Write("stacks/" + name + "/.norvak.yml", meta);
    if (!app.empty()) tmp.Write("stacks/" + name + "/app.yaml", app);
    return dir;
  }

  void addCatalogTemplate(const std::string& name) {
    tmp.Write("data/catalog-cache/templates/" + name + "/docker-compose.yml", "services: {}\n");
  }

  // Answers "docker ps" with the given listing and everything else with success.
  void listing(const std::string& psOut) {
    runner->SetHandler([psOut](const util::Command& c) {
      if (isEngineList(c)) return testing::FakeRunner::Ok(psOut);
      return testing::FakeRunner::Ok("");
    });
  }

  std::vector<util::Command> composeCalls() const {
    std::vector<util::Command> out;
    for (auto& c : runner->Calls())
      if (isCompose(c)) out.push_back(c);
    return out;
  }

  std::string dir(const std::string& name) const {
    return (std::filesystem::path(cfg.Paths.StacksDir) / name).string();
  }

  testing::TempDir tmp;
  config::Config cfg;
  std::shared_ptr<util::BufferSink> sink;
  util::Logger logger;
  std::shared_ptr<testing::FakeRunner> runner;
  std::unique_ptr<Manager> mgr;
};

inline const char* kDeployedApp = "deployed: true\ndeployed_at: \"2026-01-01T00:00:00Z\"\nenv: {}\n";

}  // namespace norvak::stacks::testfix
