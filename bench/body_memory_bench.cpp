// Peak memory of the API body decoders on hostile bodies. Each case runs in a
// child process of its own, which reports its peak resident size (ru_maxrss)
// above the size it had before decoding; the whole-tree parse of the same body is
// shown beside it for comparison.
//
//   cmake --build build --target norvak_body_memory_bench && build/bench/norvak_body_memory_bench

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/router.h"

namespace {

long peakKB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The peak growth in MB while fn runs, measured in a fresh child.
double measure(const std::function<void()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    long before = peakKB();
    fn();
    double mb = (peakKB() - before) / 1024.0;
    (void)!write(fds[1], &mb, sizeof mb);
    _exit(0);
  }
  close(fds[1]);
  double mb = -1;
  (void)!read(fds[0], &mb, sizeof mb);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return mb;
}

}  // namespace

int main() {
  constexpr size_t kBody = 10 << 20;  // 10 MB, the size the HTTP server admits
  struct Case {
    const char* name;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({"10 MB of \"[\"", std::string(kBody, '[')});
  {
    std::string s = "{\"values\":{\"A\":\"1\"},\"x\":[";
    while (s.size() < kBody) s += "[],";
    s += "0]}";
    cases.push_back({"object with 10 MB of empty arrays", std::move(s)});
  }
  {
    std::string s = "{\"values\":{";
    for (int i = 0; s.size() < kBody; ++i) s += "\"K" + std::to_string(i) + "\":\"v\",";
    s += "\"end\":\"v\"}}";
    cases.push_back({"values with 10 MB of short entries", std::move(s)});
  }
  std::printf("| body | decoder peak (MB) | whole-tree parse peak (MB) |\n|---|---|---|\n");
  for (auto& c : cases) {
    const std::string& body = c.body;
    double dec = measure([&] {
      volatile bool ok = norvak::api::decodeValuesBody(body).has_value();
      (void)ok;
    });
    double tree = measure([&] {
      auto j = nlohmann::json::parse(body, nullptr, false);
      volatile bool obj = j.is_object();
      (void)obj;
    });
    std::printf("| %s | %.1f | %.1f |\n", c.name, dec, tree);
  }
  return 0;
}
