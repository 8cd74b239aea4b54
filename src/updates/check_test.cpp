// The update check: reference and header parsing, and against the real engine and
// the local registry, a newer image found without a pull and then taken by an
// unattended update.

#include "updates/check.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "testing/engine.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "updates/auto_update.h"
#include "util/log.h"
#include "util/runner.h"
#include "util/strings.h"
#include "util/zone.h"

namespace norvak::updates {
namespace {

TEST(ParseImageRef, TheEnginesNormalForm) {
  struct Case {
    const char* in;
    const char* domain;  // nullptr: refused
    const char* path;
    const char* tag;
    const char* digest;
  } cases[] = {
      {"nginx", "docker.io", "library/nginx", "latest", ""},
      {"nginx:1.25", "docker.io", "library/nginx", "1.25", ""},
      {"grafana/grafana:10", "docker.io", "grafana/grafana", "10", ""},
      {"docker.io/nginx", "docker.io", "library/nginx", "latest", ""},
      {"index.docker.io/library/nginx:1", "docker.io", "library/nginx", "1", ""},
      {"127.0.0.1:5000/test/busybox:1", "127.0.0.1:5000", "test/busybox", "1", ""},
      {"localhost/app", "localhost", "app", "latest", ""},
      {"localhost:5000/app:v2", "localhost:5000", "app", "v2", ""},
      {"ghcr.io/org/sub/app:1.0-rc.1", "ghcr.io", "org/sub/app", "1.0-rc.1", ""},
      {"nginx@sha256:0123abcd", "docker.io", "library/nginx", "", "sha256:0123abcd"},
      {"nginx:1@sha256:0123abcd", "docker.io", "library/nginx", "1", "sha256:0123abcd"},
      {"", nullptr, "", "", ""},
      {"Nginx", nullptr, "", "", ""},
      {"nginx:", nullptr, "", "", ""},
      {"nginx:1:2", nullptr, "", "", ""},
      {"nginx@sha256:xyz", nullptr, "", "", ""},
      {"127.0.0.1:5000/", nullptr, "", "", ""},
      {"a//b", nullptr, "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseImageRef(c.in);
    if (!c.domain) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, (ImageRef{c.domain, c.path, c.tag, c.digest})) << c.in;
  }
}

TEST(IsInsecureRegistry, LoopbackOnly) {
  for (const char* d : {"127.0.0.1:5000", "127.1.2.3", "localhost", "localhost:5000", "[::1]:5000", "::1"})
    EXPECT_TRUE(IsInsecureRegistry(d)) << d;
  // These sit just outside the rule: 128 is the first octet after the loopback block, and
  // "localhost.example" only begins like the accepted name, which has to match whole.
  for (const char* d : {"docker.io", "192.0.2.1:5000", "128.0.0.1", "localhost.example", "[2001:db8::1]:5000"})
    EXPECT_FALSE(IsInsecureRegistry(d)) << d;
}

// The engine client's logins: "auth" or user and password, keys in any of the forms
// the client writes; helper-kept entries and broken ones are left out.
TEST(ParseDockerAuths, KeysAndForms) {
  // The key with a scheme and a path is reduced to its host and then to "docker.io". Of the
  // entries left out, "ghcr.io" holds neither an "auth" nor a user name, and "!!!" is three
  // characters long where base64 needs a multiple of four.
  auto a = ParseDockerAuths(R"({"auths": {
      "https://index.docker.io/v1/": {"auth": "dXNlcjpwYTpzcw=="},
      "http://127.0.0.1:5000": {"username": "u2", "password": "p2"},
      "ghcr.io": {},
      "bad.example": {"auth": "!!!"},
      "nocolon.example": {"auth": "dXNlcg=="}
    }, "credsStore": "desktop"})");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ(a->at("docker.io").Username, "user");
  // The password keeps its own colon because the decoded login is split at the first one only.
  EXPECT_EQ(a->at("docker.io").Password, "pa:ss");
  EXPECT_EQ(a->at("127.0.0.1:5000").Username, "u2");
  EXPECT_TRUE(ParseDockerAuths("{}")->empty());
  EXPECT_FALSE(ParseDockerAuths("not json"));
  EXPECT_FALSE(ParseDockerAuths(R"({"auths": []})"));
}

TEST(ParseAuthChallenge, BearerAndBasic) {
  // The comma inside the quoted scope must not end the parameter, or "push" would be lost from the
  // value.
  auto b = ParseAuthChallenge(
      R"(Bearer realm="https://auth.example/token",service="registry.example",scope="repository:a/b:pull,push")");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Scheme, "bearer");
  EXPECT_EQ(b->Params["realm"], "https://auth.example/token");
  EXPECT_EQ(b->Params["service"], "registry.example");
  EXPECT_EQ(b->Params["scope"], "repository:a/b:pull,push");
  auto basic = ParseAuthChallenge(R"(Basic realm="Registry Realm")");
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->Scheme, "basic");
  EXPECT_EQ(basic->Params["realm"], "Registry Realm");
  EXPECT_FALSE(ParseAuthChallenge("  "));
}

TEST(LocalDigestFor, MatchesTheReferencesRepository) {
  const ImageRef ref = *ParseImageRef("127.0.0.1:5000/test/app:2");
  const std::vector<std::string> digests = {"127.0.0.1:5000/other@sha256:aa", "127.0.0.1:5000/test/app@sha256:bb",
                                            "127.0.0.1:5000/test/app@sha256:cc", "garbage"};
  EXPECT_EQ(LocalDigestFor(ref, digests, "sha256:cc"), "sha256:cc");  // the one equal to the registry's
  // Neither bb nor cc equals dd, so the earlier one stands. The first entry names another
  // repository and "garbage" has no "@".
  EXPECT_EQ(LocalDigestFor(ref, digests, "sha256:dd"), "sha256:bb");
  EXPECT_EQ(LocalDigestFor(*ParseImageRef("nginx:1"), {"nginx@sha256:ee"}, "x"), "sha256:ee");
  EXPECT_EQ(LocalDigestFor(ref, {"127.0.0.1:5000/other@sha256:aa"}, "x"), std::nullopt);
}

TEST(ParseComposeImages, ServicesWithAnImage) {
  // "built" has no image key and drops out. "web" is written before "db" but comes after it in the
  // result, as the list is sorted.
  auto r = ParseComposeImages(R"(services:
  web: {image: "127.0.0.1:5000/web:2", network_mode: none}
  db: {image: postgres:15}
  built: {build: .}
version: '2.4'
)");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (std::vector<ServiceImage>{{"db", "postgres:15"}, {"web", "127.0.0.1:5000/web:2"}}));
  EXPECT_FALSE(ParseComposeImages("services: [a]\n"));
  EXPECT_FALSE(ParseComposeImages("{unclosed"));
}

// A registry that answers from a table and counts the questions.
class TableRegistry : public Registry {
 public:
  std::map<std::string, std::string> digests;  // reference name:tag -> digest
  std::map<std::string, int> asked;
  util::Result<std::string> CurrentDigest(const ImageRef& ref, const util::Context&, bool* unreachable) override {
    const std::string key = ref.Name() + ":" + ref.Tag;
    ++asked[key];
    // The flag stays false even for a name that is not in the table, so the Checker sees a
    // registry that answered with a refusal and goes on asking it about other images.
    if (unreachable) *unreachable = false;
    auto it = digests.find(key);
    if (it == digests.end()) return util::Fail(util::Errorf("manifest unknown"));
    return it->second;
  }
};

// One run asks once per image however many stacks use it; a stack that is no
// longer deployed loses its result and its flag; an update leaves nothing
// available without asking the registry.
TEST(Checker, OneQuestionPerImageStaleStacksAndAnUpdate) {
  testing::TempDir tmp;
  config::Config cfg;
  cfg.Paths.StacksDir = (tmp.path() / "stacks").string();
  cfg.Paths.DataDir = (tmp.path() / "data").string();
  cfg.Stacks.ComposeCommand = "docker-compose";
  for (const char* n : {"one", "two", "three"}) {
    tmp.Write(std::string("stacks/") + n + "/docker-compose.yml", "services: {}\n");
    tmp.Write(std::string("stacks/") + n + "/app.yaml", "deployed: true\n");
  }
  auto runner = std::make_shared<testing::FakeRunner>();
  // Answers an image inspection with an ID, a tab and one repo digest, and other commands with an
  // empty success. The tag is cut at the last colon, so "reg.example/shared:1" yields
  // "reg.example/shared@sha256:old".
  runner->SetHandler([](const util::Command& c) {
    if (c.args.size() >= 2 && c.args[0] == "image" && c.args[1] == "inspect") {
      const std::string& img = c.args.back();
      return testing::FakeRunner::Ok("sha256:id\t" + img.substr(0, img.rfind(':')) + "@sha256:old\n");
    }
    return testing::FakeRunner::Ok("");
  });
  auto sink = std::make_shared<util::BufferSink>();
  util::Logger logger(sink, false);
  auto m = stacks::Manager::NewManager(cfg, logger, runner);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE((*m)->ScanStacks());
  auto registry = std::make_shared<TableRegistry>();
  // "shared" differs from the local sha256:old and counts as an update, while "own" matches it.
  // "reg.example/gone:1" is absent, so the registry refuses it.
  registry->digests = {{"reg.example/shared:1", "sha256:new"}, {"reg.example/own:1", "sha256:old"}};
  CheckerOptions opts;
  opts.runner = runner;
  opts.registry = registry;
  opts.images = [](const stacks::Stack& s, const util::Context&) -> util::Result<std::vector<ServiceImage>> {
    if (s.Name == "three") return std::vector<ServiceImage>{{"app", "reg.example/own:1"}};
    return std::vector<ServiceImage>{{"app", "reg.example/shared:1"}, {"db", "reg.example/gone:1"}};
  };
  Checker checker(**m, logger, opts);
  ASSERT_TRUE(checker.Run({}));
  // The second of the two stacks takes the digest that the first one left in the run's memo.
  EXPECT_EQ(registry->asked["reg.example/shared:1"], 1);
  EXPECT_EQ(registry->asked["reg.example/gone:1"], 2);  // refusals are not remembered
  EXPECT_TRUE(checker.Get("one")->Available());
  // "db" was refused, so it is not among the compared services and leaves no trace in the key.
  EXPECT_EQ(checker.Get("one")->Key(), "app=sha256:new");
  EXPECT_TRUE((*m)->GetStack("two")->UpdateAvailable);
  EXPECT_FALSE(checker.Get("three")->Available());
  EXPECT_FALSE((*m)->GetStack("three")->UpdateAvailable);
  EXPECT_TRUE(sink->Contains("[WARN] Update check of one (reg.example/gone:1): manifest unknown"));

  const int before = registry->asked["reg.example/shared:1"];
  checker.MarkUpdated("one");
  EXPECT_FALSE(checker.Get("one")->Available());
  EXPECT_FALSE((*m)->GetStack("one")->UpdateAvailable);
  EXPECT_EQ(registry->asked["reg.example/shared:1"], before);

  // "two" is no longer deployed.
  tmp.Write("stacks/two/app.yaml", "deployed: false\n");
  // The Manager has to scan again before the run, because the Checker takes the deployed state
  // from it and not from the file.
  ASSERT_TRUE((*m)->ScanStacks());
  ASSERT_TRUE(checker.Run({}));
  EXPECT_FALSE(checker.Get("two"));
  EXPECT_FALSE((*m)->GetStack("two")->UpdateAvailable);
  EXPECT_EQ(checker.All().size(), 2u);
}

// ---- against the real engine and the local registry ----

util::ProcessResult docker(std::vector<std::string> args, const std::string& dir = "") {
  util::Command c;
  c.program = "docker";
  c.args = std::move(args);
  c.dir = dir;
  c.timeout = std::chrono::seconds(120);
  return util::DefaultRunner()->Run(c);
}

// The ID is that of the image the local tag points at now, so it shows whether something moved the
// tag.
std::string imageID(const std::string& ref) {
  auto r = docker({"image", "inspect", "--format", "{{.Id}}", ref});
  return std::string(util::TrimSpace(r.out));
}

// A container keeps the image ID it was created from even after the tag moves, so this tells a
// recreated container from one that was left running.
std::string containerImage(const std::string& container) {
  auto r = docker({"inspect", "--format", "{{.Image}}", container});
  return std::string(util::TrimSpace(r.out));
}

// A new image with the same content and another label: another ID and digest.
std::string commitVariant(const std::string& from, const std::string& as, const std::string& label) {
  // The container is created but not started, as commit needs only its file system and
  // configuration. The label goes into the image's configuration and so changes the ID.
  auto c = docker({"create", "--network", "none", from, "true"});
  EXPECT_TRUE(c.ok()) << c.err;
  const std::string id(util::TrimSpace(c.out));
  auto m = docker({"commit", "--change", "LABEL variant=" + label, id, as});
  EXPECT_TRUE(m.ok()) << m.err;
  docker({"rm", id});
  return imageID(as);
}

// One stack for an engine test: temporary folders, a unique name and image reference, and a
// configuration ready for a Manager. The test creates the Manager itself, once the files it should
// find are in place. The destructor removes the container and the images, also when a failed
// assertion ends the test early.
struct RegistryStack {
  RegistryStack() : logger(sink, false) {
    static std::atomic<int> n{0};
    // The process ID keeps test runs on the same engine apart, and the counter keeps the stacks
    // within one process apart.
    name = fmt::format("nvk-upd-{}-{}", ::getpid(), n++);
    ref = fmt::format("{}/test/{}:1", testing::EnvOr("NORVAK_TEST_REGISTRY", "127.0.0.1:5000"), name);
    cfg.Paths.StacksDir = (tmp.path() / "stacks").string();
    cfg.Paths.DataDir = (tmp.path() / "data").string();
    cfg.Customer.Domain = "example.test";
    cfg.Stacks.ComposeCommand = "docker-compose";
    cfg.Stacks.UpdateWindow = "03:00-05:00";
    cfg.Stacks.AutoUpdate = {name};
    dir = cfg.Paths.StacksDir + "/" + name;
    // Doubled braces are fmt's escape, so the file holds a plain ${APP_IMAGE}. Its value is in
    // app.yaml below, so the image is known only once compose has resolved the configuration. The
    // trap lets the shell end on TERM without waiting for the sleep.
    tmp.Write("stacks/" + name + "/docker-compose.yml", fmt::format(R"(version: "2.4"
services:
  app:
    image: ${{APP_IMAGE}}
    network_mode: none
    stop_grace_period: 1s
    command: ["sh", "-c", "trap 'exit 0' TERM; sleep 300 & wait"]
)"));
    tmp.Write("stacks/" + name + "/.norvak.yml", "display_name: Upd\n");
    tmp.Write("stacks/" + name + "/app.yaml", fmt::format("deployed: true\nenv: {{APP_IMAGE: '{}'}}\n", ref));
  }
  ~RegistryStack() {
    mgr.reset();
    docker({"rm", "-f", name + "_app_1"});
    docker({"image", "rm", "-f", ref, ref + "-v2"});
  }

  testing::TempDir tmp;
  std::string name, ref, dir;
  config::Config cfg;
  // Must stay declared before logger: members are initialised in the order of declaration, and the
  // constructor hands sink to logger.
  std::shared_ptr<util::BufferSink> sink = std::make_shared<util::BufferSink>();
  util::Logger logger;
  std::unique_ptr<stacks::Manager> mgr;
};

// v1 pushed and running; v2 pushed to the same tag: the check finds it without
// pulling (the local image and the running container stay v1), the stack's
// update_available is set, and an unattended update in the window (clock given)
// takes v2, after which the check finds nothing more.
TEST(UpdateCheckEngineTest, ANewerImageIsFoundWithoutAPullAndTakenInTheWindow) {
  NORVAK_REQUIRE_ENGINE();
  RegistryStack s;
  const std::string v1 = commitVariant(testing::TestImage(), s.ref, "v1");
  // The push is what gives the local image a repo digest. Without one, checkOne would skip the
  // service as not pulled.
  ASSERT_TRUE(docker({"push", s.ref}).ok());
  auto m = stacks::Manager::NewManager(s.cfg, s.logger);
  ASSERT_TRUE(m) << m.error().text();
  s.mgr = std::move(*m);
  ASSERT_TRUE(s.mgr->ScanStacks());
  ASSERT_TRUE(s.mgr->StartStack(s.name)) << s.sink->Text();
  const std::string container = s.name + "_app_1";
  ASSERT_EQ(containerImage(container), v1);

  Checker checker(*s.mgr, s.logger);
  ASSERT_TRUE(checker.Run({}));
  auto first = checker.Get(s.name);
  ASSERT_TRUE(first) << s.sink->Text();
  ASSERT_EQ(first->Services.size(), 1u) << s.sink->Text();
  EXPECT_FALSE(first->Available());
  EXPECT_FALSE(s.mgr->GetStack(s.name)->UpdateAvailable);

  // v2 goes to the registry under the same tag; the local tag points at v1 again.
  const std::string v2 = commitVariant(testing::TestImage(), s.ref, "v2");
  ASSERT_NE(v1, v2);
  ASSERT_TRUE(docker({"push", s.ref}).ok());
  // commitVariant left the local tag on v2. Moving it back to v1 gives the state of a host that
  // pulled before v2 was pushed.
  ASSERT_TRUE(docker({"tag", v1, s.ref}).ok());
  ASSERT_TRUE(docker({"tag", v2, s.ref + "-v2"}).ok());  // keeps v2 from being dangling
  ASSERT_EQ(imageID(s.ref), v1);

  ASSERT_TRUE(checker.Run({}));
  auto second = checker.Get(s.name);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Services.size(), 1u);
  EXPECT_TRUE(second->Available()) << s.sink->Text();
  EXPECT_EQ(second->Services[0].Service, "app");
  EXPECT_EQ(second->Services[0].Image, s.ref);
  EXPECT_EQ(second->Services[0].Current, first->Services[0].Latest);
  EXPECT_NE(second->Services[0].Latest, second->Services[0].Current);
  EXPECT_TRUE(s.mgr->GetStack(s.name)->UpdateAvailable);
  EXPECT_EQ(imageID(s.ref), v1) << "the check pulled";
  EXPECT_EQ(containerImage(container), v1);

  // The window, with a clock at 03:10 Budapest time and no backups.
  util::TimePoint now = absl::ToChronoTime(
      absl::FromCivil(absl::CivilSecond(2027, 1, 3, 3, 10, 0), util::ControllerZone()));
  AutoUpdaterOptions o;
  o.now = [&now] { return now; };
  // Checks again right after the update, so the stored result and the Manager's flag rest on the
  // digests of the image just taken.
  o.update = [&](const std::string& stack) -> util::Status {
    if (auto st = s.mgr->UpdateStack(stack); !st) return st;
    return checker.CheckStack(stack);
  };
  o.candidates = [&checker] {
    std::vector<StackUpdate> out;
    for (auto& [_, u] : checker.All()) out.push_back(u);
    return out;
  };
  std::vector<std::string> suffixes;
  o.report = [&suffixes](const std::string& suffix, const std::string&) { suffixes.push_back(suffix); };
  AutoUpdater updater(s.cfg, s.logger, std::move(o));
  updater.Tick({});
  ASSERT_EQ(suffixes, std::vector<std::string>{""}) << s.sink->Text();
  EXPECT_EQ(imageID(s.ref), v2);
  EXPECT_EQ(containerImage(container), v2);
  EXPECT_FALSE(checker.Get(s.name)->Available());
  EXPECT_FALSE(s.mgr->GetStack(s.name)->UpdateAvailable);
  auto st = updater.Status();
  ASSERT_TRUE(st.LastRun);
  ASSERT_EQ(st.LastRun->Results.size(), 1u);
  EXPECT_EQ(st.LastRun->Results[0].Outcome, kOutcomeUpdated);
}

// A registry that cannot be reached is warned about once per run, however many
// stacks use it, and their results say nothing is available.
TEST(UpdateCheckEngineTest, AnUnreachableRegistryIsWarnedAboutOncePerRun) {
  NORVAK_REQUIRE_ENGINE();
  RegistryStack a, b;
  // 127.0.0.1:9 (discard) refuses connections.
  for (RegistryStack* s : {&a, &b}) {
    s->ref = fmt::format("127.0.0.1:9/test/{}:1", s->name);
    s->tmp.Write("stacks/" + s->name + "/app.yaml", fmt::format("deployed: true\nenv: {{APP_IMAGE: '{}'}}\n", s->ref));
  }
  // Both stacks in one stacks folder.
  std::filesystem::rename(b.dir, a.cfg.Paths.StacksDir + "/" + b.name);
  auto m = stacks::Manager::NewManager(a.cfg, a.logger);
  ASSERT_TRUE(m) << m.error().text();
  a.mgr = std::move(*m);
  ASSERT_TRUE(a.mgr->ScanStacks());
  // The local side as a pull from that registry would have left it.
  struct DigestRunner : util::Runner {
    util::ProcessResult Run(const util::Command& c) override {
      if (c.args.size() >= 2 && c.args[0] == "image" && c.args[1] == "inspect") {
        util::ProcessResult r;
        r.started = true;
        r.exitStatus = 0;
        const std::string& img = c.args.back();
        r.out = "sha256:local\t" + img.substr(0, img.rfind(':')) + "@sha256:aaaa\n";
        return r;
      }
      return util::DefaultRunner()->Run(c);
    }
  };
  CheckerOptions opts;
  opts.runner = std::make_shared<DigestRunner>();
  Checker checker(*a.mgr, a.logger, opts);
  ASSERT_TRUE(checker.Run({}));
  size_t warnings = 0;
  for (const auto& line : a.sink->Lines())
    if (line.find("[WARN] Update check: registry 127.0.0.1:9 cannot be reached") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1u) << a.sink->Text();
  for (RegistryStack* s : {&a, &b}) {
    auto r = checker.Get(s->name);
    // Both stacks still get a result, with no services in it, because a registry failure does not
    // fail the check of a stack.
    ASSERT_TRUE(r) << s->name;
    EXPECT_FALSE(r->Available());
    EXPECT_TRUE(r->Services.empty());
  }
}

}  // namespace
}  // namespace norvak::updates
