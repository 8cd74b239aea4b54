#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stacks/deploy.h"
#include "stacks/manager.h"
#include "system/info.h"
#include "testing/engine.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "util/log.h"
#include "util/runner.h"

namespace norvak::stacks {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;

// ---- free functions ----

TEST(ParseMemoryMB, Table) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"", 0},          {"   ", 0},      {"512M", 512},   {"512m", 512},   {"512MB", 512},
      {"512mb", 512},   {"1G", 1024},    {"1.5G", 1536},  {"2GB", 2048},   {"2gb", 2048},
      {"300", 300},     {" 256M ", 256}, {"0.7M", 0},     {"1.9", 1},      {"512 M", 0},
      {"1 G", 0},       {"512Mi", 0},    {"1GiB", 0},     {"100K", 0},     {"abc", 0},
      {"M", 0},         {"-512M", -512}, {"1e3M", 1000},  {"inf", 0},      {"0x10M", 0},
      {"1e30G", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseMemoryMB(text), want) << text;
}

TEST(GenerateValue, ShapesOfGeneratedValues) {
  auto hex = generateValue("hex:16");
  ASSERT_TRUE(hex) << hex.error().text();
  EXPECT_TRUE(std::regex_match(*hex, std::regex("[0-9a-f]{32}"))) << *hex;

  auto pw = generateValue("password:24");
  ASSERT_TRUE(pw);
  EXPECT_TRUE(std::regex_match(*pw, std::regex("[A-Za-z0-9]{24}"))) << *pw;
  EXPECT_NE(*pw, *generateValue("password:24"));

  // The length is read up to the first non-digit, after blanks and a sign.
  EXPECT_EQ(generateValue("password:24abc")->size(), 24u);
  EXPECT_EQ(generateValue("hex: +4")->size(), 8u);

  EXPECT_EQ(*generateValue("static:hello"), "hello");
  EXPECT_EQ(*generateValue("static:"), "");
  EXPECT_EQ(*generateValue("static:a:b:c"), "a:b:c");
}

TEST(GenerateValue, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty generator spec"},
      {"password24", "invalid generator spec: \"password24\" (expected type:param)"},
      {"password:0", "invalid password length: \"0\""},
      {"password:-3", "invalid password length: \"-3\""},
      {"password:", "invalid password length: \"\""},
      {"hex:abc", "invalid hex length: \"abc\""},
      {"Hex:16", "unknown generator type: \"Hex\""},
      {"uuid:4", "unknown generator type: \"uuid\""},
      {"password:4097", "invalid password length: \"4097\" (at most 4096)"},
      {"hex:99999999999999999999999", "invalid hex length: \"99999999999999999999999\" (at most 4096)"},
  };
  for (const auto& [spec, want] : cases) {
    auto r = generateValue(spec);
    ASSERT_FALSE(r) << spec;
    EXPECT_EQ(r.error().text(), want) << spec;
  }
  EXPECT_EQ(generateValue("password:4096")->size(), 4096u);
}

TEST(RandomAlphanumeric, UsesTheWholeAlphabetEvenly) {
  auto r = randomAlphanumeric(62 * 400);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 62u * 400);
  std::map<char, int> counts;
  for (char c : *r) counts[c]++;
  ASSERT_EQ(counts.size(), 62u);
  // Expected 400 each; a modulo-biased draw over 256 gives the first 8 characters
  // about 5/4 of the others' share, so their summed count would lie near 3950.
  int first8 = 0;
  for (char c : std::string("abcdefgh")) first8 += counts[c];
  EXPECT_LT(first8, 3600);
  EXPECT_GT(first8, 2800);
  EXPECT_EQ(*randomAlphanumeric(0), "");
}

// ---- DeployStack through the Manager ----

constexpr int64_t kGiB4 = 4096;

class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Paths.StacksDir = (tmp_.path() / "stacks").string();
    cfg_.Paths.DataDir = (tmp_.path() / "data").string();
    cfg_.Customer.Domain = "home.example.test";
    cfg_.Stacks.ComposeCommand = "docker compose";
    cfg_.Logging.Level = "info";
    runner_->SetHandler([this](const util::Command& c) { return handle(c); });
  }

  util::ProcessResult handle(const util::Command& c) {
    if (c.program == "docker" && c.args.size() >= 3 && c.args[0] == "compose" &&
        c.args[1] == "up") {
      ups_++;
      return upResult_;
    }
    return FakeRunner::Ok("");
  }

  // A stack directory with a compose file and, when given, metadata and app.yaml.
  fs::path addStack(const std::string& name, const std::string& meta,
                    const std::string& appYaml = "") {
    tmp_.Write("stacks/" + name + "/docker-compose.yml",
               "services:\n  web:\n    image: busybox\n");
    if (!meta.empty()) tmp_.Write("stacks/" + name + "/.norvak.yml", meta);
    if (!appYaml.empty()) tmp_.Write("stacks/" + name + "/app.yaml", appYaml);
    return tmp_.path() / "stacks" / name;
  }

  Manager& manager() {
    if (!mgr_) {
      auto m = Manager::NewManager(cfg_, logger_, runner_);
      // Thrown, not dereferenced: GoogleTest reports the exception as the test's failure.
      if (!m) throw std::runtime_error("NewManager failed: " + m.error().text());
      mgr_ = std::move(*m);
      mgr_->SetTotalMemoryReader([this]() -> util::Result<int64_t> {
        if (totalMB_ < 0) return util::Fail(util::Error("could not read MemTotal from /proc/meminfo"));
        return totalMB_;
      });
      auto scanned = mgr_->ScanStacks();
      EXPECT_TRUE(scanned) << scanned.error().text();
    }
    return *mgr_;
  }

  std::vector<util::Command> upCalls() const {
    std::vector<util::Command> out;
    for (const auto& c : runner_->Calls()) {
      if (c.program == "docker" && c.args.size() >= 2 && c.args[1] == "up") out.push_back(c);
    }
    return out;
  }

  std::string log() const { return sink_->Text(); }

  testing::TempDir tmp_;
  config::Config cfg_;
  std::shared_ptr<util::BufferSink> sink_ = std::make_shared<util::BufferSink>();
  util::Logger logger_{sink_, false};
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::unique_ptr<Manager> mgr_;
  int64_t totalMB_ = 16384;
  util::ProcessResult upResult_ = FakeRunner::Ok("");
  std::atomic<int> ups_{0};
};

constexpr const char* kFullMeta = R"(display_name: Notes
resources:
  mem_request: 256M
  mem_limit: 512M
deploy_fields:
  - env_var: APP_DOMAIN
    label: Domain
    type: domain
  - env_var: DB_KEY
    label: DB key
    type: secret
    generate: hex:16
  - env_var: ADMIN_TOKEN
    label: Admin token
    type: secret
    generate: password:24
  - env_var: APP_MODE
    label: Mode
    type: secret
    generate: static:prod
  - env_var: ADMIN_PW
    label: Admin jelszó
    type: password
  - env_var: TITLE
    label: Title
    type: text
    default: Default title
  - env_var: MOTTO
    label: Motto
    type: text
    default: never used
  - env_var: COLOR
    label: Colour
    type: select
    default: red
    options:
      - value: red
        label: Red
      - value: blue
        label: Blue
  - env_var: DATA_DIR
    label: Data
    type: path
  - env_var: NAME
    label: Name
    type: text
    locked_after_deploy: true
)";

TEST_F(DeployTest, ResolvesEveryFieldWritesAppYamlAndRunsUp) {
  fs::path dir = addStack("notes", kFullMeta);
  const std::string dataDir = (tmp_.path() / "data-dir").string();
  fs::create_directories(dataDir);

  auto warn = manager().DeployStack("notes", {{"APP_DOMAIN", "evil.example"},
                                              {"DB_KEY", "user-chosen"},
                                              {"ADMIN_PW", "s3cr3t-pw"},
                                              {"MOTTO", ""},
                                              {"COLOR", "blue"},
                                              {"DATA_DIR", dataDir},
                                              {"UNKNOWN", "ignored"}});
  ASSERT_TRUE(warn) << warn.error().text();
  EXPECT_EQ(*warn, "");

  auto cfg = LoadAppConfig(dir.string());
  ASSERT_TRUE(cfg);
  const auto& env = cfg->Env;
  EXPECT_EQ(env.at("APP_DOMAIN"), "home.example.test");
  EXPECT_TRUE(std::regex_match(env.at("DB_KEY"), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(env.at("ADMIN_TOKEN"), std::regex("[A-Za-z0-9]{24}")));
  EXPECT_EQ(env.at("APP_MODE"), "prod");
  EXPECT_EQ(env.at("ADMIN_PW"), "s3cr3t-pw");
  EXPECT_EQ(env.at("TITLE"), "Default title");  // not sent: the default
  EXPECT_EQ(env.count("MOTTO"), 0u);            // sent empty: left out, no default
  EXPECT_EQ(env.at("COLOR"), "blue");
  EXPECT_EQ(env.at("DATA_DIR"), dataDir);
  EXPECT_EQ(env.count("NAME"), 0u);
  EXPECT_EQ(env.count("UNKNOWN"), 0u);
  EXPECT_EQ(env.size(), 8u);

  // The exact file: header, the four keys in order, env sorted, locked names in
  // field order (a locked field without a value is still listed).
  std::string text = testing::ReadAll(dir / "app.yaml");
  std::smatch at;
  ASSERT_TRUE(std::regex_search(
      text, at, std::regex("deployed_at: \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d))\"\n")));
  // Texts that could read back as something else (leading digit, blank, slash)
  // are quoted.
  auto sc = [](const std::string& v) {
    return std::isalpha(static_cast<unsigned char>(v[0])) ? v : "\"" + v + "\"";
  };
  const std::string want =
      "# Auto-generated by norvak-controller \xE2\x80\x94 do not edit locked fields manually\n"
      "deployed: true\n"
      "deployed_at: \"" + at[1].str() + "\"\n"
      "env:\n"
      "    ADMIN_PW: s3cr3t-pw\n"
      "    ADMIN_TOKEN: " + sc(env.at("ADMIN_TOKEN")) + "\n"
      "    APP_DOMAIN: home.example.test\n"
      "    APP_MODE: prod\n"
      "    COLOR: blue\n"
      "    DATA_DIR: \"" + dataDir + "\"\n"
      "    DB_KEY: " + sc(env.at("DB_KEY")) + "\n"
      "    TITLE: \"Default title\"\n"
      "locked_fields:\n"
      "    - APP_DOMAIN\n"
      "    - DB_KEY\n"
      "    - ADMIN_TOKEN\n"
      "    - APP_MODE\n"
      "    - NAME\n";
  EXPECT_EQ(text, want);
  EXPECT_EQ(fs::status(dir / "app.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // compose up -d in the stack's directory with the values and DOMAIN last.
  auto ups = upCalls();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].args, (std::vector<std::string>{"compose", "up", "-d"}));
  EXPECT_EQ(fs::path(ups[0].dir), dir);
  ASSERT_TRUE(ups[0].env);
  const auto& cenv = *ups[0].env;
  EXPECT_EQ(cenv.back(), "DOMAIN=home.example.test");
  std::set<std::string> entries(cenv.begin(), cenv.end());
  EXPECT_TRUE(entries.count("ADMIN_PW=s3cr3t-pw"));
  EXPECT_TRUE(entries.count("DB_KEY=" + env.at("DB_KEY")));

  // The registry shows the stack deployed with the new state.
  auto st = manager().GetStack("notes");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Deployed);
  ASSERT_TRUE(st->AppConfig);
  EXPECT_EQ(st->AppConfig->Env, env);

  // Log at the default level: the count of values but no value lines (those are
  // for logging.level debug); no secret appears anywhere.
  const std::string l = log();
  EXPECT_NE(l.find("[INFO] Memory check: total=16384MB, reserved=384MB, usable=16000MB, "
                   "committed_req=0MB, new_req=256MB, remaining=15744MB"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("[DEBUG] Deploy notes: received 7 user values"), std::string::npos);
  EXPECT_EQ(l.find("[DEBUG]   "), std::string::npos) << l;
  EXPECT_EQ(l.find("blue"), std::string::npos) << l;
  EXPECT_NE(l.find("[INFO] Deploying stack notes with 8 env vars: [ADMIN_PW, ADMIN_TOKEN, "
                   "APP_DOMAIN, APP_MODE, COLOR, DATA_DIR, DB_KEY, TITLE]"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("[INFO] Stack notes deployed successfully (took "), std::string::npos);
  for (const char* secret : {"s3cr3t-pw", "user-chosen"}) {
    EXPECT_EQ(l.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(l.find(env.at("DB_KEY")), std::string::npos);
  EXPECT_EQ(l.find(env.at("ADMIN_TOKEN")), std::string::npos);
}

// At logging.level debug the values are logged, redacted for every key whose name
// suggests a secret (in any case) and for password fields.
TEST_F(DeployTest, DebugLogsValuesRedactingKeysThatNameSecrets) {
  cfg_.Logging.Level = "debug";
  addStack("plain", "deploy_fields:\n  - env_var: X\n    label: X\n  - env_var: PIN\n    label: PIN\n    type: password\n");
  const std::map<std::string, std::string> values = {
      {"my_Password_2", "abc"}, {"CLIENT_SECRET", "abcd"}, {"API_KEY", "k-123"},    {"GITHUB_TOKEN", "t-1"},
      {"BasicAuth", "u:p"},     {"SMTP_PASS", "pw"},       {"CREDENTIALS", "c"},     {"private_pem", "pem"},
      {"TLS_CERT", "crt"},      {"PIN", "1234"},           {"X", "shown"},
      {"Y\n2026/01/01 00:00:00 [INFO] forged", "v"}};
  ASSERT_TRUE(manager().DeployStack("plain", values));
  const std::string l = log();
  for (const auto& [key, value] : values) {
    if (key == "X" || key.starts_with("Y")) continue;
    EXPECT_NE(l.find(fmt::format("[DEBUG]   {} = [REDACTED, len={}]", key, value.size())), std::string::npos) << key;
    EXPECT_EQ(l.find("= " + util::Quote(value)), std::string::npos) << key;
  }
  EXPECT_NE(l.find("[DEBUG]   X = \"shown\""), std::string::npos);
  // A key with a line break cannot forge a log line of its own.
  EXPECT_NE(l.find("[DEBUG]   \"Y\\n2026/01/01 00:00:00 [INFO] forged\" = \"v\""),
            std::string::npos)
      << l;
}

// Every refusal before the file is written leaves no app.yaml, runs nothing and
// leaves the registry as it was.
TEST_F(DeployTest, RefusalsChangeNothing) {
  struct Case {
    std::string meta;
    std::map<std::string, std::string> values;
    std::string want;
  };
  const std::string pwMeta =
      "deploy_fields:\n  - env_var: PW\n    label: Jelszó\n    type: password\n";
  const std::string reqMeta =
      "deploy_fields:\n  - env_var: USER\n    label: Felhasználó\n    required: true\n";
  const std::vector<Case> cases = {
      {pwMeta, {}, "a(z) \"Jelszó\" mező kitöltése kötelező — használja a Generálás gombot vagy "
                   "írjon be egy jelszót"},
      {pwMeta, {{"PW", ""}}, "a(z) \"Jelszó\" mező kitöltése kötelező — használja a Generálás "
                             "gombot vagy írjon be egy jelszót"},
      {reqMeta, {}, "a(z) \"Felhasználó\" (USER) mező kitöltése kötelező"},
      {reqMeta, {{"USER", ""}}, "a(z) \"Felhasználó\" (USER) mező kitöltése kötelező"},
      {"deploy_fields:\n  - env_var: D\n    label: Dir\n    type: path\n",
       {{"D", "/no/such/dir/anywhere"}},
       "path \"/no/such/dir/anywhere\" does not exist for field \"Dir\""},
      {"deploy_fields:\n  - env_var: K\n    label: K\n    type: secret\n    generate: hex:x\n",
       {},
       "generating K: invalid hex length: \"x\""},
      {"deploy_fields:\n  - env_var: K\n    label: K\n    type: secret\n    generate: pw24\n",
       {},
       "generating K: invalid generator spec: \"pw24\" (expected type:param)"},
      {"deploy_fields:\n  - env_var: K\n    label: K\n    type: secret\n", {},
       "generating K: empty generator spec"},
      {"deploy_fields:\n  - env_var: K\n    label: K\n    type: secret\n    generate: uuid:1\n",
       {},
       "generating K: unknown generator type: \"uuid\""},
      {"resources:\n  mem_request: 1G\n", {},
       "Nincs elég memória az alkalmazás telepítéséhez. Szükséges: 1024 MB, Elérhető: 712 MB "
       "(összesen: 4096 MB, ebből 3000 MB már foglalt, 384 MB rendszer számára fenntartva)"},
  };
  addStack("big", "resources:\n  mem_request: 3000M\n  mem_limit: 3000M\n",
           "deployed: true\nenv: {}\n");
  totalMB_ = kGiB4;
  for (size_t i = 0; i < cases.size(); ++i) {
    addStack("s" + std::to_string(i), cases[i].meta);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "s" + std::to_string(i);
    auto r = manager().DeployStack(name, cases[i].values);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), cases[i].want) << name;
    EXPECT_FALSE(fs::exists(tmp_.path() / "stacks" / name / "app.yaml")) << name;
    auto st = manager().GetStack(name);
    EXPECT_FALSE(st->Deployed);
    EXPECT_FALSE(st->AppConfig);
  }
  EXPECT_EQ(ups_.load(), 0);

  auto missing = manager().DeployStack("nope", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "stack \"nope\" not found");
}

TEST_F(DeployTest, AlreadyDeployedIsRefusedBeforeTheMemoryCheck) {
  fs::path dir = addStack("done", "resources:\n  mem_request: 1M\n",
                          "deployed: true\nenv:\n  A: b\n");
  const std::string before = testing::ReadAll(dir / "app.yaml");
  auto r = manager().DeployStack("done", {{"A", "c"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stack \"done\" is already deployed; use update instead");
  EXPECT_EQ(log().find("Memory check"), std::string::npos);
  EXPECT_EQ(log().find("received"), std::string::npos);
  EXPECT_EQ(testing::ReadAll(dir / "app.yaml"), before);

  // deployed: false lets the deploy go on; a file that does not parse is kept, since
  // it may hold the passwords a running stack was deployed with.
  addStack("again", "", "deployed: false\n");
  fs::path broken = addStack("broken", "", "deployed: [\n  PASS: s3cret\n");
  ASSERT_TRUE(manager().ScanStacks());
  EXPECT_TRUE(manager().DeployStack("again", {}));
  auto b = manager().DeployStack("broken", {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "reading app config: " + (broken / "app.yaml").string() +
                                  " exists but does not parse; fix or remove it first");
  EXPECT_EQ(testing::ReadAll(broken / "app.yaml"), "deployed: [\n  PASS: s3cret\n");
}

TEST_F(DeployTest, MemoryAdmission) {
  struct Case {
    std::string request, limit;
    bool ok;
    std::string warning;
    std::string logLine;
  };
  const std::string peak =
      "Az alkalmazások csúcsterhelése meghaladhatja a rendelkezésre álló memóriát. Normál "
      "használat mellett ez nem okoz problémát.";
  const std::vector<Case> cases = {
      {"512M", "", true, "",
       "total=4096MB, reserved=384MB, usable=3712MB, committed_req=3000MB, new_req=512MB, "
       "remaining=200MB"},
      {"712M", "", true, "", "remaining=0MB"},  // fills the usable memory exactly
      {"713M", "", false, "", "remaining=-1MB"},
      {"100M", "1100M", true, peak, "new_req=100MB"},  // limits 3000+1100 > 4096
      {"100M", "1096M", true, "", "new_req=100MB"},    // limits 3000+1096 = 4096
      {"5000 M", "", true, "", "new_req=0MB, remaining=712MB"},
      {"5000Mi", "", true, "", "new_req=0MB"},
      {"", "", true, "", "new_req=0MB"},
  };
  addStack("big", "resources:\n  mem_request: 3000M\n  mem_limit: 3000M\n",
           "deployed: true\nenv: {}\n");
  for (size_t i = 0; i < cases.size(); ++i) {
    addStack("m" + std::to_string(i), "resources:\n  mem_request: \"" + cases[i].request +
                                          "\"\n  mem_limit: \"" + cases[i].limit + "\"\n");
  }
  totalMB_ = kGiB4;
  manager();
  for (size_t i = 0; i < cases.size(); ++i) {
    sink_->Clear();
    auto r = manager().DeployStack("m" + std::to_string(i), {});
    EXPECT_EQ(bool(r), cases[i].ok) << i << " " << (r ? "" : r.error().text());
    if (r) {
      EXPECT_EQ(*r, cases[i].warning) << i;
    }
    if (!r) {
      EXPECT_TRUE(r.error().contains("memória"));
    }
    EXPECT_NE(log().find(cases[i].logLine), std::string::npos) << i << "\n" << log();
    // Keep the commitment at 3000 MB for the next case.
    if (r) {
      fs::remove(tmp_.path() / "stacks" / ("m" + std::to_string(i)) / "app.yaml");
      ASSERT_TRUE(manager().ScanStacks());
    }
  }
}

// Absurd hints of stacks deployed while the check was skipped must not wrap the
// sums around: the commitment stays huge, so a new request is refused and a new
// limit gives the warning.
TEST_F(DeployTest, HugeHintsDoNotWrapTheCommitment) {
  for (const char* n : {"h1", "h2", "h3"}) {
    addStack(n, "resources:\n  mem_request: 4e18\n  mem_limit: 4e18\n", "deployed: true\nenv: {}\n");
  }
  addStack("req", "resources:\n  mem_request: 100M\n");
  addStack("lim", "resources:\n  mem_limit: 4e18\n");
  totalMB_ = kGiB4;
  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(manager().CommittedMemory().RequestMB, max);
  EXPECT_EQ(manager().CommittedMemory().LimitMB, max);

  auto r = manager().DeployStack("req", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            fmt::format("Nincs elég memória az alkalmazás telepítéséhez. Szükséges: 100 MB, "
                        "Elérhető: {} MB (összesen: 4096 MB, ebből {} MB már foglalt, 384 MB "
                        "rendszer számára fenntartva)",
                        3712 - max, max));
  EXPECT_NE(log().find(fmt::format("committed_req={}MB, new_req=100MB, remaining={}MB", max,
                                   3712 - max - 100)),
            std::string::npos)
      << log();

  auto w = manager().DeployStack("lim", {});
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_NE(*w, "");
}

TEST_F(DeployTest, UnreadableMemorySkipsTheCheck) {
  addStack("huge", "resources:\n  mem_request: 999G\n  mem_limit: 999G\n");
  totalMB_ = -1;
  auto r = manager().DeployStack("huge", {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "");
  EXPECT_NE(log().find("[WARN] Cannot read system memory: could not read MemTotal from "
                       "/proc/meminfo — skipping memory check"),
            std::string::npos);
  EXPECT_EQ(log().find("Memory check"), std::string::npos);
}

TEST_F(DeployTest, FailedUpRollsBackAndAllowsANewDeploy) {
  fs::path dir = addStack(
      "wiki", "deploy_fields:\n  - env_var: KEY\n    label: Key\n    type: secret\n"
              "    generate: hex:8\n  - env_var: USER\n    label: User\n");
  upResult_ = FakeRunner::Exit(1, "", "no such image");
  auto r = manager().DeployStack("wiki", {{"USER", "anna"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "docker compose up failed: exit code 1\nstderr: no such image");
  EXPECT_NE(log().find("[ERROR] Stack wiki deploy failed after "), std::string::npos);

  auto cfg = LoadAppConfig(dir.string());
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->Deployed);
  EXPECT_EQ(cfg->Env.at("USER"), "anna");
  const std::string firstKey = cfg->Env.at("KEY");
  EXPECT_EQ(firstKey.size(), 16u);
  EXPECT_EQ(cfg->LockedFields, std::vector<std::string>{"KEY"});
  auto st = manager().GetStack("wiki");
  EXPECT_FALSE(st->Deployed);
  EXPECT_FALSE(st->AppConfig);

  upResult_ = FakeRunner::Ok("");
  ASSERT_TRUE(manager().DeployStack("wiki", {{"USER", "anna"}}));
  cfg = LoadAppConfig(dir.string());
  EXPECT_TRUE(cfg->Deployed);
  // The secret the first attempt wrote is kept: its database may already use it.
  EXPECT_EQ(cfg->Env.at("KEY"), firstKey);
  EXPECT_TRUE(manager().GetStack("wiki")->Deployed);
}

// A catalog variable name longer than YAML's 1024-character implicit keys: the
// deploy's app.yaml reads back, so the next scan still shows the stack deployed
// and a second deploy is refused as one.
TEST_F(DeployTest, LongVariableNameSurvivesTheNextScan) {
  const std::string longName(1500, 'V');
  fs::path dir = addStack("long", "deploy_fields:\n  - env_var: " + longName + "\n    label: L\n"
                                  "    default: x\n  - env_var: SHORT\n    label: S\n");
  ASSERT_TRUE(manager().DeployStack("long", {{"SHORT", "s"}}));
  ASSERT_TRUE(manager().ScanStacks());
  auto st = manager().GetStack("long");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Deployed);
  ASSERT_TRUE(st->AppConfig);
  EXPECT_EQ(st->AppConfig->Env.at(longName), "x");
  auto again = manager().DeployStack("long", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), util::ErrorKind::Conflict);
}

TEST_F(DeployTest, RegistryShowsDeployedWhileUpRuns) {
  addStack("slow", "");
  bool seenDeployed = false;
  runner_->SetHandler([&](const util::Command& c) {
    if (c.args.size() >= 2 && c.args[1] == "up") {
      auto st = mgr_->GetStack("slow");
      seenDeployed = st && st->Deployed && st->AppConfig && st->AppConfig->Deployed;
    }
    return FakeRunner::Ok("");
  });
  ASSERT_TRUE(manager().DeployStack("slow", {}));
  EXPECT_TRUE(seenDeployed);
}

TEST_F(DeployTest, ConcurrentDeploysOfOneStackRunUpOnce) {
  addStack("twice", "");
  manager();
  // The first memory reading lingers so that an unserialised second deploy would
  // pass the deployed check before the first writes app.yaml.
  std::atomic<int> reads{0};
  mgr_->SetTotalMemoryReader([&]() -> util::Result<int64_t> {
    if (reads++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return int64_t{16384};
  });
  util::Result<std::string> a, b;
  std::thread t1([&] { a = mgr_->DeployStack("twice", {}); });
  std::thread t2([&] { b = mgr_->DeployStack("twice", {}); });
  t1.join();
  t2.join();
  EXPECT_EQ(ups_.load(), 1);
  EXPECT_NE(bool(a), bool(b));
  const auto& refused = a ? b : a;
  EXPECT_TRUE(refused.error().contains("already deployed"));
}

// Two deploys of different stacks at the same moment: the second one's check sees
// the first one's reservation, so together they cannot overcommit. The first
// memory reading lingers; without the admission lock both would read the same
// commitment and pass.
TEST_F(DeployTest, ConcurrentDeploysOfTwoStacksCannotOvercommit) {
  addStack("one", "resources:\n  mem_request: 3G\n");
  addStack("two", "resources:\n  mem_request: 3G\n");
  manager();
  std::atomic<int> reads{0};
  mgr_->SetTotalMemoryReader([&]() -> util::Result<int64_t> {
    if (reads++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return int64_t{4096 + 384};  // room for one of them
  });
  util::Result<std::string> a, b;
  std::thread t1([&] { a = mgr_->DeployStack("one", {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread t2([&] { b = mgr_->DeployStack("two", {}); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().contains("memória")) << b.error().text();
  EXPECT_EQ(ups_.load(), 1);
  EXPECT_NE(log().find("committed_req=3072MB, new_req=3072MB, remaining=-2048MB"), std::string::npos)
      << log();
}

// A deploy that fails first must still let the other one in.
TEST_F(DeployTest, AFailedDeployReleasesItsReservation) {
  addStack("one", "resources:\n  mem_request: 3G\n");
  addStack("two", "resources:\n  mem_request: 3G\n");
  totalMB_ = 4096 + 384;
  upResult_ = FakeRunner::Exit(1, "", "boom");
  ASSERT_FALSE(manager().DeployStack("one", {}));
  upResult_ = FakeRunner::Ok("");
  auto r = manager().DeployStack("two", {});
  EXPECT_TRUE(r) << r.error().text();
}

// When app.yaml cannot be written back after a failed up, it still says deployed:
// true and a later deploy would be refused: that must not pass silently.
TEST_F(DeployTest, AFailedRollbackWriteIsLogged) {
  fs::path dir = addStack("wiki", "");
  runner_->SetHandler([&](const util::Command& c) {
    if (c.args.size() >= 2 && c.args[1] == "up") {
      // Something takes the file's place: the rename onto it fails.
      fs::remove(dir / "app.yaml");
      fs::create_directories(dir / "app.yaml" / "x");
      return FakeRunner::Exit(1, "", "boom");
    }
    return FakeRunner::Ok("");
  });
  ASSERT_FALSE(manager().DeployStack("wiki", {}));
  EXPECT_NE(log().find("[ERROR] Failed to save app.yaml for wiki after the failed deploy: writing " +
                       (dir / "app.yaml").string() + ": "),
            std::string::npos)
      << log();
}

TEST_F(DeployTest, DomainFieldNeedsAConfiguredDomain) {
  addStack("d", "deploy_fields:\n  - env_var: DOM\n    label: Domain\n    type: domain\n");
  cfg_.Customer.Domain = "";
  auto r = manager().DeployStack("d", {{"DOM", "given.example"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "a(z) \"Domain\" (DOM) mező kitöltése kötelező");
}

TEST_F(DeployTest, GetDeployFieldsAndCommittedMemory) {
  addStack("a", "display_name: A\nresources:\n  mem_request: 1G\n  mem_limit: 2G\n",
           "deployed: true\nenv:\n  X: y\n");
  addStack("b", "resources:\n  mem_request: 512M\n  mem_limit: 1.5G\n",
           "deployed: true\nenv: {}\n");
  addStack("c", "resources:\n  mem_request: 4G\n");  // not deployed: not counted
  MemoryCommitment c = manager().CommittedMemory();
  EXPECT_EQ(c.RequestMB, 1536);
  EXPECT_EQ(c.LimitMB, 3584);

  auto f = manager().GetDeployFields("a");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first.DisplayName, "A");
  ASSERT_TRUE(f->second);
  EXPECT_EQ(f->second->Env.at("X"), "y");
  auto none = manager().GetDeployFields("c");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->second);
  auto missing = manager().GetDeployFields("zz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "stack \"zz\" not found");
}

// The admission check reads this host's memory by default.
TEST_F(DeployTest, RequestAboveThisHostsMemoryIsRefused) {
  auto total = system::GetTotalMemoryMB();
  ASSERT_TRUE(total) << total.error().text();
  addStack("giant", "resources:\n  mem_request: 100000G\n");
  auto m = Manager::NewManager(cfg_, logger_, runner_);
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->ScanStacks());
  auto r = (*m)->DeployStack("giant", {});
  ASSERT_FALSE(r);
  const int64_t usable = *total - 384;
  EXPECT_EQ(r.error().text(),
            fmt::format("Nincs elég memória az alkalmazás telepítéséhez. Szükséges: 102400000 MB, "
                        "Elérhető: {} MB (összesen: {} MB, ebből 0 MB már foglalt, 384 MB "
                        "rendszer számára fenntartva)",
                        usable, *total));
}

// ---- real engine ----

std::string runOut(const std::vector<std::string>& argv) {
  util::Command c;
  c.program = argv[0];
  c.args.assign(argv.begin() + 1, argv.end());
  c.timeout = std::chrono::seconds(60);
  auto r = util::DefaultRunner()->Run(c);
  return r.out;
}

TEST(DeployEngineTest, RealStackGetsTheResolvedValues) {
  NORVAK_REQUIRE_ENGINE();
  testing::TempDir tmp;
  const std::string name = "ndeploy" + std::to_string(::getpid());
  config::Config cfg;
  cfg.Paths.StacksDir = (tmp.path() / "stacks").string();
  cfg.Paths.DataDir = (tmp.path() / "data").string();
  cfg.Customer.Domain = "real.example.test";
  cfg.Stacks.ComposeCommand = "docker-compose";
  const std::string hostDir = (tmp.path() / "hostdir").string();
  fs::create_directories(hostDir);
  tmp.Write("stacks/" + name + "/docker-compose.yml",
            "version: \"2.4\"\n"
            "services:\n"
            "  app:\n"
            "    image: " + testing::TestImage() + "\n"
            "    network_mode: none\n"
            "    command: [\"sh\", \"-c\", \"trap 'exit 0' TERM; while true; do sleep 1; done\"]\n"
            "    environment:\n"
            "      - DOMAIN\n"
            "      - APP_URL\n"
            "      - DB_KEY\n"
            "      - SESSION_PW\n"
            "      - ADMIN_PW\n"
            "      - TIER\n"
            "      - DATA_DIR\n"
            "    volumes:\n"
            "      - ${DATA_DIR}:/data\n");
  tmp.Write("stacks/" + name + "/.norvak.yml",
            "deploy_fields:\n"
            "  - {env_var: APP_URL, label: Domain, type: domain}\n"
            "  - {env_var: DB_KEY, label: Key, type: secret, generate: \"hex:16\"}\n"
            "  - {env_var: SESSION_PW, label: Session, type: secret, generate: \"password:20\"}\n"
            "  - {env_var: ADMIN_PW, label: Admin, type: password}\n"
            "  - env_var: TIER\n    label: Tier\n    type: select\n    default: small\n"
            "    options: [{value: small, label: S}, {value: large, label: L}]\n"
            "  - {env_var: DATA_DIR, label: Data, type: path, required: true}\n");
  auto sink = std::make_shared<util::BufferSink>();
  util::Logger logger(sink, false);
  auto m = Manager::NewManager(cfg, logger);
  ASSERT_TRUE(m) << m.error().text();
  Manager& mgr = **m;
  ASSERT_TRUE(mgr.ScanStacks());

  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      util::Command c;
      c.program = "docker-compose";
      c.args = {"down", "--volumes", "-t", "1"};
      c.dir = dir;
      c.env = util::Environ();
      c.env->push_back("DATA_DIR=/tmp");
      c.timeout = std::chrono::seconds(60);
      util::DefaultRunner()->Run(c);
    }
  } cleanup{(tmp.path() / "stacks" / name).string()};

  auto r = mgr.DeployStack(name, {{"ADMIN_PW", "Adm1n-Pass"}, {"TIER", "large"},
                                  {"DATA_DIR", hostDir}});
  ASSERT_TRUE(r) << r.error().text() << "\n" << sink->Text();
  auto cfgFile = LoadAppConfig((tmp.path() / "stacks" / name).string());
  ASSERT_TRUE(cfgFile);

  const std::string container = name + "_app_1";
  std::string envOut =
      runOut({"docker", "inspect", "--format", "{{range .Config.Env}}{{println .}}{{end}}",
              container});
  std::set<std::string> got;
  std::string line;
  std::istringstream in(envOut);
  while (std::getline(in, line)) got.insert(line);
  for (const std::string& want : std::vector<std::string>{"DOMAIN=real.example.test", "APP_URL=real.example.test",
        "DB_KEY=" + cfgFile->Env.at("DB_KEY"), "SESSION_PW=" + cfgFile->Env.at("SESSION_PW"),
        "ADMIN_PW=Adm1n-Pass", "TIER=large", "DATA_DIR=" + hostDir}) {
    EXPECT_TRUE(got.count(want)) << want << "\n" << envOut;
  }
  EXPECT_TRUE(std::regex_match(cfgFile->Env.at("DB_KEY"), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(cfgFile->Env.at("SESSION_PW"), std::regex("[A-Za-z0-9]{20}")));
  EXPECT_EQ(sink->Text().find("Adm1n-Pass"), std::string::npos);
  auto st = mgr.GetStack(name);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Deployed);
  EXPECT_EQ(st->State, kStateRunning);
}

// A deploy that fails after its database has initialised its volume: the retry
// must give the database the same secret, or the application could never log in.
// The "database" stores its secret on first start and refuses any other one later;
// the first attempt fails because the second service runs as an unknown user.
TEST(DeployEngineTest, ARetriedDeployKeepsTheSecretTheVolumeWasMadeWith) {
  NORVAK_REQUIRE_ENGINE();
  testing::TempDir tmp;
  const std::string name = "nsecret" + std::to_string(::getpid());
  config::Config cfg;
  cfg.Paths.StacksDir = (tmp.path() / "stacks").string();
  cfg.Paths.DataDir = (tmp.path() / "data").string();
  cfg.Customer.Domain = "real.example.test";
  cfg.Stacks.ComposeCommand = "docker-compose";
  const std::string idle = "trap 'exit 0' TERM; while true; do sleep 1; done";
  tmp.Write("stacks/" + name + "/docker-compose.yml",
            "version: \"2.4\"\n"
            "services:\n"
            "  db:\n"
            "    image: " + testing::TestImage() + "\n"
            "    network_mode: none\n"
            "    environment: [DB_SECRET]\n"
            "    command: [\"sh\", \"-c\", \"if [ -f /data/secret ]; then "
            "[ \\\"$$(cat /data/secret)\\\" = \\\"$$DB_SECRET\\\" ] || { echo refused; exit 1; }; "
            "else echo \\\"$$DB_SECRET\\\" > /data/secret; fi; " + idle + "\"]\n"
            "    volumes: [\"data:/data\"]\n"
            "  app:\n"
            "    image: " + testing::TestImage() + "\n"
            "    network_mode: none\n"
            "    user: \"${APP_USER}\"\n"
            "    depends_on: [db]\n"
            "    command: [\"sh\", \"-c\", \"" + idle + "\"]\n"
            "volumes:\n"
            "  data:\n");
  tmp.Write("stacks/" + name + "/.norvak.yml",
            "deploy_fields:\n"
            "  - {env_var: DB_SECRET, label: Secret, type: secret, generate: \"hex:16\"}\n"
            "  - {env_var: APP_USER, label: User, type: text, default: \"0\"}\n");
  auto sink = std::make_shared<util::BufferSink>();
  util::Logger logger(sink, false);
  auto m = Manager::NewManager(cfg, logger);
  ASSERT_TRUE(m) << m.error().text();
  Manager& mgr = **m;
  ASSERT_TRUE(mgr.ScanStacks());
  const std::string dir = (tmp.path() / "stacks" / name).string();
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      util::Command c;
      c.program = "docker-compose";
      c.args = {"down", "--volumes", "-t", "1"};
      c.dir = dir;
      c.env = util::Environ();
      c.env->push_back("APP_USER=0");
      c.timeout = std::chrono::seconds(60);
      util::DefaultRunner()->Run(c);
    }
  } cleanup{dir};

  auto first = mgr.DeployStack(name, {{"APP_USER", "nosuchuser"}});
  ASSERT_FALSE(first) << sink->Text();
  auto saved = LoadAppConfig(dir);
  ASSERT_TRUE(saved);
  ASSERT_FALSE(saved->Deployed);
  const std::string secret = saved->Env.at("DB_SECRET");
  const std::string db = name + "_db_1";
  std::string stored;
  for (int i = 0; i < 100 && stored.empty(); ++i) {
    stored = runOut({"docker", "exec", db, "cat", "/data/secret"});
    if (stored.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(stored, secret + "\n") << "the database did not initialise its volume\n" << sink->Text();

  auto retry = mgr.DeployStack(name, {{"APP_USER", "0"}});
  ASSERT_TRUE(retry) << retry.error().text() << "\n" << sink->Text();
  saved = LoadAppConfig(dir);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Deployed);
  EXPECT_EQ(saved->Env.at("DB_SECRET"), secret);
  // A database given another secret would have refused it and ended by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(runOut({"docker", "inspect", "--format", "{{.State.Running}}", db}), "true\n")
      << runOut({"docker", "logs", db});
  EXPECT_EQ(runOut({"docker", "exec", db, "cat", "/data/secret"}), secret + "\n");
}

}  // namespace
}  // namespace norvak::stacks
