// Memory of a 1 GB dump: streams a database dump of DUMP_MB megabytes (default
// 1024) from a child process into the dump directory with DumpOne, validates it
// with ValidateDump, and reports the controller's peak resident memory growth over
// each step (VmHWM after resetting it through /proc/self/clear_refs). Target: at
// most 5 MB growth. Exits 1 when it is missed.
//
//   build/bench/norvak_validate_bench [dir]     (dir: where the files go, default /tmp)

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup/dbdump.h"
#include "util/log.h"
#include "util/runner.h"

namespace {

long statusKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// A plausible dump: header, tables, and rows up to the size.
void writeDump(const std::string& path, long long bytes, int tables) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string chunk;
  chunk.reserve(1 << 20);
  chunk += "--\n-- PostgreSQL database dump\n--\n\nSET statement_timeout = 0;\n";
  long long written = 0;
  int made = 0;
  long row = 0;
  while (written < bytes) {
    if (made < tables && row % 100000 == 0) {
      chunk += "CREATE TABLE public.t" + std::to_string(made++) + " (\n    id integer NOT NULL,\n    body text\n);\n";
    }
    chunk += "INSERT INTO public.t0 VALUES (" + std::to_string(row++) +
             ", 'Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor');\n";
    if (chunk.size() >= (1 << 20)) {
      written += ::write(fd, chunk.data(), chunk.size());
      chunk.clear();
    }
  }
  ::write(fd, chunk.data(), chunk.size());
  ::close(fd);
}

// docker exec stands in as "cat" of the prepared dump; the rest answers as a
// running container.
struct CatRunner : norvak::util::Runner {
  std::string source;
  norvak::util::SystemRunner real;
  norvak::util::ProcessResult Run(const norvak::util::Command& c) override {
    if (c.args[0] == "inspect") {
      norvak::util::ProcessResult r;
      r.started = true;
      r.exitStatus = 0;
      r.out = "true\n";
      return r;
    }
    norvak::util::Command cat = c;
    cat.program = "cat";
    cat.args = {source};
    return real.Run(cat);
  }
};

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::string base = argc > 1 ? argv[1] : "/tmp";
  const char* mbEnv = std::getenv("DUMP_MB");
  const long long mb = mbEnv ? std::atoll(mbEnv) : 1024;
  const fs::path dir = fs::path(base) / ("norvak-validate-bench." + std::to_string(::getpid()));
  fs::create_directories(dir / "dumps");
  const std::string source = (dir / "source.sql").string();
  const int tables = 40;
  writeDump(source, mb << 20, tables);

  auto sink = std::make_shared<norvak::util::BufferSink>();
  norvak::util::Logger logger(sink, false);
  CatRunner runner;
  runner.source = source;
  norvak::backup::DiscoveredDB db{"shop-db", "id", "postgres", "postgres", "shop", "shop"};

  bool ok = true;
  auto step = [&](const char* name, auto fn) {
    resetPeak();
    long before = statusKB("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    fn();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long peak = statusKB("VmHWM:");
    long growth = peak - before;
    bool pass = growth <= 5 * 1024;
    ok = ok && pass;
    std::printf("| %s | %lld MB | %.2f s | %ld KB | %ld KB | %ld KB | <= 5 MB | %s |\n", name, mb, secs, before, peak,
                growth, pass ? "pass" : "FAIL");
  };
  std::printf("| step | file | time | RSS before | peak RSS | growth | target | result |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  norvak::backup::DumpResult res;
  step("DumpOne (child output streamed into the .tmp file, renamed)",
       [&] { res = norvak::backup::DumpOne(runner, {}, (dir / "dumps").string(), logger, db); });
  if (res.Error) {
    std::printf("dump failed: %s\n", res.Error->text().c_str());
    ok = false;
  }
  norvak::backup::DumpValidation v;
  step("ValidateDump (streaming)", [&] { v = norvak::backup::ValidateDump(res.FilePath, "postgres"); });
  if (!v.Valid || v.TableCount != tables) {
    std::printf("unexpected validation: valid=%d tables=%d error=%s\n", v.Valid, v.TableCount, v.Error.c_str());
    ok = false;
  }
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
