// libFuzzer target for the configuration loader with its environment expansion
// (norvak_config_fuzz, built by scripts/fuzz.sh; seeds in config_corpus/). The
// input is the file's text; it is loaded through Load as the controller does
// (read, expand, parse, defaults, overrides, validation). A text without "$" is
// left as it is by the expansion; a configuration that loads passes validation
// again and has its required settings and defaults.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string gPath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // References the inputs may name; NORVAK_ overrides are left unset so that the
  // file decides.
  setenv("FUZZ_DOMAIN", "example.test", 1);
  setenv("FUZZ_EMPTY", "", 1);
  setenv("FUZZ_HASH", "$2a$10$abcdefghijklmnopqrstuv", 1);
  setenv("FUZZ_LINES", "a\nb: c", 1);
  char tmpl[] = "/tmp/norvak-config-fuzz-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) std::abort();
  close(fd);
  gPath = tmpl;
  std::atexit([] { unlink(gPath.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.find('$') == std::string_view::npos) check(norvak::config::expandEnv(text) == text);

  int fd = open(gPath.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  close(fd);

  auto cfg = norvak::config::Load(gPath);
  if (cfg) {
    check(static_cast<bool>(norvak::config::validate(*cfg)));
    check(!cfg->Customer.ID.empty() && !cfg->Customer.Domain.empty());
    check(!cfg->Paths.StacksDir.empty() && !cfg->Paths.DataDir.empty() && !cfg->Web.Listen.empty());
  }
  return 0;
}
