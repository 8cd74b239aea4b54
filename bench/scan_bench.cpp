// The cost of a stack scan beyond the engine listing: the listing is answered at
// once by a fake runner, so what is measured is the directory walk, the stack
// files and the registry update for 200 catalog-like stacks.
//
//   build/bench/scan_bench
//
// BM_RescanUnchanged: a rescan of unchanged stacks (the files' stamps match and
// nothing is parsed). BM_FirstScan: the first scan of a new manager, which parses
// every ".norvak.yml" and "app.yaml" (what every scan cost before the stamps).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "stacks/manager.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "util/log.h"

namespace {

using namespace norvak;

constexpr int kStacks = 200;

struct Fixture {
  testing::TempDir tmp;
  config::Config cfg;
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger{sink, false};
  std::shared_ptr<testing::FakeRunner> runner = std::make_shared<testing::FakeRunner>();
  std::string ps;

  Fixture() {
    cfg.Paths.StacksDir = (tmp.path() / "stacks").string();
    cfg.Paths.DataDir = (tmp.path() / "data").string();
    cfg.Customer.Domain = "example.test";
    cfg.Stacks.ComposeCommand = "docker compose";
    for (int i = 0; i < kStacks; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "app%03d", i);
      const std::string d = std::string("stacks/") + name + "/";
      tmp.Write(d + "docker-compose.yml", "services:\n  app:\n    image: fake/app:latest\n");
      tmp.Write(d + ".norvak.yml", std::string("display_name: Application ") + name + R"(
description: A self-hosted application for the home server, with a description of a few sentences.
category: media
subdomain: )" + name + R"(
resources:
  mem_request: 256M
  mem_limit: 512M
deploy_fields:
  - env_var: DOMAIN
    label: Domain
    type: domain
  - env_var: ADMIN_PASSWORD
    label: Admin password
    type: password
    description: The password of the first administrator.
  - env_var: SECRET_KEY
    type: secret
    generate: hex:32
app_info:
  tagline: Your own copy of it
  use_cases: [Photos, Documents, Sharing]
  first_steps: [Open the page, Log in, Invite the family]
  docs_url: https://docs.example.test/app
)");
      if (i % 2) {
        tmp.Write(d + "app.yaml",
                  "deployed: true\ndeployed_at: \"2026-12-01T10:00:00+01:00\"\n"
                  "env:\n  ADMIN_PASSWORD: x\n  DOMAIN: example.test\nlocked_fields: [DOMAIN]\n");
        ps += std::string(name) + "-app-1\tfake/app:latest\trunning\tUp 2 hours\t" + name + "\n";
      }
    }
    runner->SetHandler([this](const util::Command&) { return testing::FakeRunner::Ok(ps); });
    // Files written moments ago are read again once (their stamps may not show a
    // second change within the same clock tick); let that window pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  std::unique_ptr<stacks::Manager> make() {
    auto m = stacks::Manager::NewManager(cfg, logger, runner);
    if (!m) std::abort();
    return std::move(*m);
  }
};

void BM_RescanUnchanged(benchmark::State& state) {
  Fixture f;
  auto mgr = f.make();
  (void)mgr->ScanStacks();
  const uint64_t reads = mgr->StackFileReads();
  for (auto _ : state) {
    if (!mgr->ScanStacks()) state.SkipWithError("scan failed");
  }
  state.counters["files_parsed_per_scan"] =
      double(mgr->StackFileReads() - reads) / double(state.iterations());
}
BENCHMARK(BM_RescanUnchanged)->Unit(benchmark::kMillisecond);

void BM_FirstScan(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    state.PauseTiming();
    auto mgr = f.make();
    state.ResumeTiming();
    if (!mgr->ScanStacks()) state.SkipWithError("scan failed");
    state.PauseTiming();
    mgr.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
