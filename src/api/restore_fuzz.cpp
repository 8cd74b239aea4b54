// libFuzzer target for the restore endpoints through the router
// (norvak_restore_fuzz, built by scripts/fuzz.sh; seeds in restore_corpus/). The
// input holds a snapshot id, a restore body and the "restic ls" output the
// snapshot's listing gets, separated by newlines. restic is a stand-in that lists
// one snapshot; the answers are JSON with a status the API uses, never a 500 from
// a throw; "restic ls" runs only for an id that is the listed short id or the whole
// full id; and a restore body that does not decode answers 400 before anything runs.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/router.h"
#include "backup/manager.h"
#include "backup/restic.h"
#include "backup/restore.h"
#include "config/config.h"
#include "monitor/pinger.h"
#include "stacks/manager.h"
#include "util/log.h"
#include "testing/fuzz_check.h"

namespace {

namespace fs = std::filesystem;


constexpr char kShort[] = "abcdef12";
constexpr char kFull[] = "abcdef1234567890abcdef1234567890abcdef1234567890abcdef1234567890";

// restic and the engine: the snapshot list, the ls output of the case, nothing else.
class StandIn : public norvak::util::Runner {
 public:
  std::string lsOut;
  std::vector<std::string> lsIDs;

  norvak::util::ProcessResult Run(const norvak::util::Command& cmd) override {
    norvak::util::ProcessResult r;
    r.started = true;
    r.exitStatus = 0;
    std::lock_guard lock(mu_);
    if (cmd.args.size() >= 2 && cmd.args[0] == "snapshots") {
      r.out = std::string(R"([{"time":"2026-12-20T03:00:00Z","short_id":")") + kShort + R"(","id":")" + kFull +
              R"(","paths":["/srv/stacks"]}])";
    } else if (!cmd.args.empty() && cmd.args[0] == "ls") {
      // The snapshot is the argument after "--json" (options may come before it).
      auto json = std::find(cmd.args.begin(), cmd.args.end(), "--json");
      lsIDs.push_back(json != cmd.args.end() && json + 1 != cmd.args.end() ? *(json + 1) : "");
      r.out = lsOut;
    }
    return r;
  }

 private:
  std::mutex mu_;
};

struct World {
  std::string dir;
  norvak::config::Config cfg;
  std::shared_ptr<norvak::util::BufferSink> sink = std::make_shared<norvak::util::BufferSink>();
  norvak::util::Logger logger{sink, false};
  std::shared_ptr<StandIn> runner = std::make_shared<StandIn>();
  std::unique_ptr<norvak::stacks::Manager> stacks;
  std::unique_ptr<norvak::backup::ResticManager> restic;
  std::unique_ptr<norvak::monitor::Pinger> pinger;
  std::unique_ptr<norvak::backup::Manager> backups;
  std::unique_ptr<norvak::backup::Restorer> restorer;
  std::unique_ptr<norvak::api::Router> router;

  World() {
    dir = "/tmp/norvak_restore_fuzz." + std::to_string(::getpid());
    fs::create_directories(dir + "/stacks");
    fs::create_directories(dir + "/dumps");
    cfg.Customer.ID = "c-1";
    cfg.Backup.Enabled = true;
    cfg.Backup.ResticRepo = dir + "/repo";
    cfg.Backup.ResticPasswordFile = dir + "/pw";
    cfg.Paths.DataDir = dir + "/data";
    cfg.Paths.StacksDir = dir + "/stacks";
    cfg.Paths.DBDumpDir = dir + "/dumps";
    cfg.Stacks.ComposeCommand = "docker compose";
    auto m = norvak::stacks::Manager::NewManager(cfg, logger, runner);
    NORVAK_FUZZ_CHECK(m.has_value());
    stacks = std::move(*m);
    restic = std::make_unique<norvak::backup::ResticManager>(cfg, logger,
                                                             norvak::backup::ResticOptions{"restic", runner});
    pinger = std::make_unique<norvak::monitor::Pinger>("http://127.0.0.1:9", logger, false);
    backups = std::make_unique<norvak::backup::Manager>(cfg, *restic, logger, *pinger,
                                                        norvak::backup::ManagerOptions{runner, {}});
    restorer = std::make_unique<norvak::backup::Restorer>(cfg, *restic, *backups, *stacks, logger,
                                                          norvak::backup::RestoreOptions{runner, {}});
    router = std::make_unique<norvak::api::Router>(cfg, *stacks, nullptr, nullptr, logger, backups.get());
    router->SetRestorer(restorer.get());
  }
};

World& world() {
  static World* w = [] {
    auto* made = new World();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all("/tmp/norvak_restore_fuzz." + std::to_string(::getpid()), ec);
    });
    return made;
  }();
  return *w;
}

std::string percentEncode(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

norvak::http::Response serve(const std::string& method, const std::string& path, std::string body) {
  norvak::http::Request r;
  r.method = method;
  r.path = path;
  r.rawPath = path;
  r.target = path;
  r.body = std::move(body);
  auto w = world().router->ServeHTTP(r);
  auto j = nlohmann::json::parse(w.Body(), nullptr, false);
  NORVAK_FUZZ_CHECK(j.is_object() && j.contains("ok"));
  NORVAK_FUZZ_CHECK(w.status == 200 || w.status == 400 || w.status == 403 || w.status == 404 || w.status == 409 ||
        (w.status == 500 && j.value("error", "") != "Internal Server Error"));
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  const std::string id(in.substr(0, nl));
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto nl2 = rest.find('\n');
  const std::string body(rest.substr(0, nl2));
  const std::string ls(nl2 == std::string_view::npos ? std::string_view() : rest.substr(nl2 + 1));

  World& w = world();
  w.runner->lsOut = ls;
  w.runner->lsIDs.clear();
  if (id.find('/') == std::string::npos)  // a slash makes another route
    serve("GET", "/api/backup/snapshots/" + id + "/stacks", "");
  for (const auto& used : w.runner->lsIDs) NORVAK_FUZZ_CHECK(used == kShort || used == kFull);
  if (!w.runner->lsIDs.empty()) NORVAK_FUZZ_CHECK(id == kShort || id == kFull);

  w.runner->lsIDs.clear();
  auto answer = serve("POST", "/api/stacks/" + percentEncode(id.substr(0, 16)) + "/restore", body);
  if (!norvak::api::decodeRestoreBody(body)) NORVAK_FUZZ_CHECK(answer.status == 400 && w.runner->lsIDs.empty());
  return 0;
}
