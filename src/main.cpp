#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/flags.h"
#include "app/password_hash.h"
#include "app/signals.h"
#include "backup/recover.h"
#include "config/config.h"
#include "util/log.h"
#include "util/version.h"

namespace {

void writeFd(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

namespace app = norvak::app;
namespace config = norvak::config;
namespace util = norvak::util;

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the
  // shutdown task alone receives these signals.
  app::BlockShutdownSignals();
  // Two heap arenas instead of one per core and busy thread: after a burst of
  // concurrent requests the memory of many arenas would stay with the process.
  // The allocator's own setting, when given, is left to rule.
  if (!std::getenv("MALLOC_ARENA_MAX") && !std::getenv("GLIBC_TUNABLES")) ::mallopt(M_ARENA_MAX, 2);

  std::string program = argc > 0 ? argv[0] : "norvak-controller";
  app::Flags flags = app::ParseFlags(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (flags.outcome == app::Flags::Outcome::Help) {
    writeFd(2, app::Usage(program));
    return 0;
  }
  if (flags.outcome == app::Flags::Outcome::Error) {
    writeFd(2, flags.error + "\n" + app::Usage(program));
    return 2;
  }
  if (flags.version) {
    writeFd(1, fmt::format("norvak-controller {} (built {}, commit {})\n", util::Version,
                           util::BuildTime, util::GitCommit));
    return 0;
  }

  if (flags.hashPassword) return app::RunHashPassword(0, 1, 2);

  auto cfg = config::Load(flags.configPath);
  if (!cfg) {
    util::StderrLine(
        fmt::format("[FATAL] Failed to load config from {}: {}", flags.configPath, cfg.error().text()));
    return 1;
  }

  util::Logger logger(std::make_shared<util::FdSink>(1), cfg->IsDebug());
  if (flags.recover) {
    logger.Printf("[INFO] norvak-controller {} recovering (customer: {})", util::Version, cfg->Customer.ID);
    // SIGINT or SIGTERM stops the recovery at its next step (restic and compose
    // are stopped as in a shutdown).
    std::stop_source stop;
    std::jthread waiter([&stop](std::stop_token st) {
      if (app::WaitForShutdownSignal(st) != 0) stop.request_stop();
    });
    norvak::util::Context ctx;
    ctx.stop = stop.get_token();
    auto summary = norvak::backup::RecoverServer(*cfg, flags.snapshot, logger, {}, ctx);
    waiter.request_stop();
    return summary.ok() ? 0 : 1;
  }
  logger.Printf("[INFO] norvak-controller {} starting (customer: {}, domain: {})", util::Version,
                cfg->Customer.ID, cfg->Customer.Domain);
  return app::Run(*cfg, logger);
}
