// Peak memory of the API body decoders (and the form decoder) on hostile bodies. Each case runs in a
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
#include "http/forms.h"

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
  using Decoder = std::function<void(const std::string&)>;
  const Decoder values = [](const std::string& b) {
    volatile bool ok = norvak::api::decodeValuesBody(b).has_value();
    (void)ok;
  };
  const Decoder restore = [](const std::string& b) {
    volatile bool ok = norvak::api::decodeRestoreBody(b).has_value();
    (void)ok;
  };
  const Decoder tree = [](const std::string& b) {
    auto j = nlohmann::json::parse(b, nullptr, false);
    volatile bool obj = j.is_object();
    (void)obj;
  };
  // Forms: the streaming decoder that keeps one field, beside the list of every pair.
  const Decoder form = [](const std::string& b) {
    norvak::http::FormDecoder d({"password"});
    d.Feed(b);
    d.Finish();
    volatile bool ok = d.Value(0).has_value();
    (void)ok;
  };
  const Decoder formList = [](const std::string& b) {
    volatile size_t n = norvak::http::ParseQuery(b).size();
    (void)n;
  };
  struct Case {
    const char* name;
    std::string body;
    const Decoder* decoder;
    const Decoder* reference;
  };
  std::vector<Case> cases;
  cases.push_back({"values: 10 MB of \"[\"", std::string(kBody, '['), &values, &tree});
  {
    std::string s = "{\"values\":{\"A\":\"1\"},\"x\":[";
    while (s.size() < kBody) s += "[],";
    s += "0]}";
    cases.push_back({"values: object with 10 MB of empty arrays", std::move(s), &values, &tree});
  }
  {
    std::string s = "{\"values\":{";
    for (int i = 0; s.size() < kBody; ++i) s += "\"K" + std::to_string(i) + "\":\"v\",";
    s += "\"end\":\"v\"}}";
    cases.push_back({"values: 10 MB of short entries", std::move(s), &values, &tree});
  }
  cases.push_back({"restore: 10 MB of \"[\"", std::string(kBody, '['), &restore, &tree});
  {
    std::string s = "{\"snapshot_id\":\"aaaaaaaa\",\"x\":[";
    while (s.size() < kBody) s += "[],";
    s += "0]}";
    cases.push_back({"restore: object with 10 MB of empty arrays", std::move(s), &restore, &tree});
  }
  {
    std::string s;
    while (s.size() < kBody) s += "a=1&";
    s += "password=x";
    cases.push_back({"form: 10 MB of \"a=1&\" (vs. the list of pairs)", std::move(s), &form, &formList});
  }
  std::printf("| body | decoder peak (MB) | whole-tree parse peak (MB) |\n|---|---|---|\n");
  for (auto& c : cases) {
    const std::string& body = c.body;
    double dec = measure([&] { (*c.decoder)(body); });
    double ref = measure([&] { (*c.reference)(body); });
    std::printf("| %s | %.1f | %.1f |\n", c.name, dec, ref);
  }
  return 0;
}
