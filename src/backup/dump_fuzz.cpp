// libFuzzer target for the dump checks (norvak_dump_fuzz, built by
// scripts/fuzz.sh; seeds in dump_corpus/). ValidateDump, reading a file of any
// bytes as a stream, counts the same CREATE TABLE lines and finds the same header
// as a reading of the whole text line by line; the file's size and time come back
// within the clock's years. The container helpers take any name and environment.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "backup/dbdump.h"
#include "util/rfc3339.h"
#include "util/strings.h"
#include "testing/fuzz_check.h"

namespace {


struct Reference {
  int tables = 0;
  bool header = false;
};

Reference reference(std::string_view text, std::string_view type) {
  Reference r;
  int lineNo = 0;
  while (true) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (lineNo < 10 && !r.header) {
      if (type == "mariadb")
        r.header = line.starts_with("-- MariaDB dump") || line.starts_with("-- MySQL dump") ||
                   line.starts_with("-- mysqldump");
      else if (type == "postgres")
        r.header = line.starts_with("-- PostgreSQL database dump");
    }
    std::string_view t = line;
    while (!t.empty() && norvak::util::IsSpace(t.front())) t.remove_prefix(1);
    if (t.size() >= 12 && norvak::util::AsciiLower(t.substr(0, 12)) == "create table") ++r.tables;
    ++lineNo;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    std::string p = "/tmp/norvak_dump_fuzz." + std::to_string(::getpid()) + ".sql";
    std::atexit([] { ::unlink(("/tmp/norvak_dump_fuzz." + std::to_string(::getpid()) + ".sql").c_str()); });
    return p;
  }();
  if (size == 0) return 0;
  const char* types[] = {"postgres", "mariadb", "other"};
  const std::string_view type = types[data[0] % 3];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto v = norvak::backup::ValidateDump(path, type);
  NORVAK_FUZZ_CHECK(v.FileSize == static_cast<int64_t>(text.size()));
  NORVAK_FUZZ_CHECK(v.ModTime >= norvak::util::MinClockTime() && v.ModTime <= norvak::util::MaxClockTime());
  if (text.size() >= 100) {
    const Reference want = reference(text, type);
    NORVAK_FUZZ_CHECK(v.TableCount == want.tables);
    NORVAK_FUZZ_CHECK(v.Valid == (want.header && want.tables > 0));
  } else {
    NORVAK_FUZZ_CHECK(!v.Valid && !v.Error.empty());
  }

  const std::string name(text.substr(0, 64));
  NORVAK_FUZZ_CHECK(std::string_view(name).starts_with(norvak::backup::deriveStackName(name)));
  const auto kind = norvak::backup::classifyImage(text);
  NORVAK_FUZZ_CHECK(kind.empty() || kind == "postgres" || kind == "mariadb");
  std::vector<std::string> env;
  for (std::string_view rest = text; !rest.empty();) {
    auto nl = rest.find('\n');
    env.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  norvak::backup::DiscoveredDB db;
  db.Type = std::string(type == "other" ? "" : type);
  norvak::backup::applyDBEnv(db, env);
  (void)norvak::backup::mariaDBPasswordFrom(env);
  return 0;
}
