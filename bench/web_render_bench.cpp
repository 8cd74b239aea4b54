// In-process cost of the web pages: the dashboard rendered through the page router
// (view model, shared layout, template expansion, headers) and the login page.
// Target: a page of the shared layout in at most 1 ms.
#include <benchmark/benchmark.h>

#include <memory>

#include "config/config.h"
#include "util/log.h"
#include "web/server.h"

namespace {

using norvak::web::Server;

struct Env {
  Env() : logger(std::make_shared<norvak::util::BufferSink>(), false) {
    cfg.Customer.Name = "Kovács és Társa Kft.";
    cfg.Customer.Domain = "kovacs.example";
    cfg.Web.PasswordHash = "$2b$10$abcdefghijklmnopqrstuuK7nZ1Q4cN0sV1m7oYqQxJ8s3mS0x5mW";
    auto s = Server::NewServer(cfg, nullptr, nullptr, nullptr, logger, "1.4.2");
    if (!s) abort();
    server = std::move(*s);
  }
  norvak::config::Config cfg;
  norvak::util::Logger logger;
  std::unique_ptr<Server> server;
};

// Built on the first call and shared by all benchmarks here.
Env& env() {
  static Env e;
  return e;
}

// The three path fields are equal, which fits only paths without a query string or escapes.
norvak::http::Request get(const char* path) {
  norvak::http::Request r;
  r.method = "GET";
  r.path = r.rawPath = r.target = path;
  return r;
}

void BM_DashboardPage(benchmark::State& state) {
  auto r = get("/dashboard");
  for (auto _ : state) {
    auto w = env().server->ServeHTTP(r);
    benchmark::DoNotOptimize(w.body.data());
  }
}
BENCHMARK(BM_DashboardPage)->Unit(benchmark::kMicrosecond);

void BM_StacksPage(benchmark::State& state) {
  auto r = get("/stacks");
  for (auto _ : state) {
    auto w = env().server->ServeHTTP(r);
    benchmark::DoNotOptimize(w.body.data());
  }
}
BENCHMARK(BM_StacksPage)->Unit(benchmark::kMicrosecond);

// The wrapped handler returns an empty response, so any page body has to come from RequireAuth.
void BM_LoginPage(benchmark::State& state) {
  auto handler = env().server->RequireAuth([](const norvak::http::Request&) { return norvak::http::Response{}; });
  auto r = get("/login");
  for (auto _ : state) {
    auto w = handler(r);
    benchmark::DoNotOptimize(w.body.data());
  }
}
BENCHMARK(BM_LoginPage)->Unit(benchmark::kMicrosecond);

// A static file through the same ServeHTTP, for comparison with the rendered pages.
void BM_StyleSheet(benchmark::State& state) {
  auto r = get("/static/style.css");
  for (auto _ : state) {
    auto w = env().server->ServeHTTP(r);
    benchmark::DoNotOptimize(w.body.data());
  }
}
BENCHMARK(BM_StyleSheet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
