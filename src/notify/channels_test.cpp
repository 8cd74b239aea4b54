// The channels against real protocol peers on 127.0.0.1: Debian's aiosmtpd with a
// certificate made here (STARTTLS, TLS from the start, a server without TLS), and
// small HTTP receivers for the Telegram API and the webhook. Secrets stay in
// their files: never in an error text or a log line.

#include "notify/channels.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "notify/notifier.h"
#include "testing/ping_server.h"
#include "testing/temp_dir.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/runner.h"

// posix_spawn takes the child's environment as an argument; passing this one lets the Python
// server inherit the test's own.
extern char** environ;

namespace norvak::notify {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kPassword = "s3cret-mail-pass";
constexpr const char* kToken = "123456:bot-token-XYZ";

// A self-signed certificate for 127.0.0.1 (and a second, unrelated one).
struct Certs {
  testing::TempDir dir;
  std::string cert, key, other;
  Certs() {
    cert = (dir.path() / "cert.pem").string();
    key = (dir.path() / "key.pem").string();
    other = (dir.path() / "other.pem").string();
    make(cert, key);
    // The second certificate signs nothing the server presents; given to the client as its CA
    // file, it makes the verification fail.
    make(other, (dir.path() / "other-key.pem").string());
  }
  // A failed openssl run is only recorded, so the constructor goes on and the test ends as failed
  // even if later steps pass.
  void make(const std::string& c, const std::string& k) {
    util::Command cmd;
    cmd.program = "openssl";
    // Being self-signed, the certificate can also serve as its own CA file. The subjectAltName
    // entry is of type IP because the client connects to an address and the name check compares it
    // with IP entries. With -nodes the key has no passphrase, so the server can load it
    // unattended.
    cmd.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", k, "-out", c, "-days", "2",
                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
    cmd.timeout = 60s;
    auto r = util::DefaultRunner()->Run(cmd);
    if (!r.ok()) ADD_FAILURE() << "openssl: " << r.err;
  }
};

// tests/fakes/smtp_server.py in one mode, killed at the end.
class SmtpServer {
 public:
  // Starts the server as a child process and returns once it has written its port to a file, or
  // after 30 seconds. On failure port() is 0, which the tests check before going on.
  SmtpServer(const std::string& mode, const Certs& certs, const std::string& passwordFile) {
    out_ = dir_.path() / "mail";
    fs::create_directories(out_);
    const std::string script = std::string(NORVAK_SOURCE_DIR) + "/tests/fakes/smtp_server.py";
    // posix_spawn does not search PATH, so the interpreter is given by its full path. The strings
    // have to stay unchanged in args until the spawn, as argv only points into them.
    std::vector<std::string> args = {"/usr/bin/python3", script, mode, certs.cert, certs.key,
                                     out_.string(), "mailer", passwordFile};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The port file doubles as the sign that the server is up. The loop is skipped when the spawn
    // failed, and the deadline ends it if the server exits without writing the file.
    while (pid_ > 0 && !fs::exists(out_ / "port") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    auto port = util::ReadFile((out_ / "port").string());
    port_ = port ? std::stoi(*port) : 0;
  }
  ~SmtpServer() {
    // A pid of -1 must not reach kill, where it would mean every process this user may signal.
    // waitpid then reaps the child, so no zombie is left and the server is gone when the
    // destructor returns.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  // Reads the mails in the order of their numbers, 000.json, 001.json and so on, up to the first
  // missing one. Each call reads from the start again, so callers can poll it.
  std::vector<nlohmann::json> Received() const {
    std::vector<nlohmann::json> out;
    for (int i = 0;; ++i) {
      auto data = util::ReadFile((out_ / fmt::format("{:03d}.json", i)).string());
      if (!data) break;
      out.push_back(nlohmann::json::parse(*data));
    }
    return out;
  }

 private:
  testing::TempDir dir_;
  fs::path out_;
  pid_t pid_ = -1;
  int port_ = 0;
};

bool aiosmtpdInstalled() { return fs::exists("/usr/lib/python3/dist-packages/aiosmtpd"); }

// One delivery per case: how the server talks, how the controller is set up, and
// what comes of it.
TEST(EmailChannelTest, DeliveryOverEachTLSMode) {
  if (!aiosmtpdInstalled()) GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/install-deps.sh)";
  Certs certs;
  testing::TempDir tmp;
  // The file ends in a line break; the login with the right password succeeds only if that is
  // stripped.
  const std::string passwordFile = tmp.Write("smtp-password", std::string(kPassword) + "\n").string();
  const std::string wrongFile = tmp.Write("wrong-password", "not-it\n").string();
  struct Case {
    const char* name;
    const char* serverMode;
    const char* tls;
    std::string ca;
    std::string password;
    bool ok;
    const char* error;  // part of the failure text
  };
  // Each failing row differs from the first in one setting, so the expected text points to that
  // setting alone.
  const Case cases[] = {
      {"starttls", "starttls", "starttls", certs.cert, passwordFile, true, ""},
      {"tls from the start", "tls", "tls", certs.cert, passwordFile, true, ""},
      {"certificate not trusted", "starttls", "starttls", certs.other, passwordFile, false, "certificate"},
      {"server offers no STARTTLS", "plain", "starttls", certs.cert, passwordFile, false, "TLS"},
      {"wrong password", "starttls", "starttls", certs.cert, wrongFile, false, "Login denied"},
      {"password file missing", "starttls", "starttls", certs.cert, tmp.str() + "/absent", false,
       "reading password file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case starts with an empty mail directory, so Received() counts this
    // case's mail only.
    SmtpServer server(c.serverMode, certs, passwordFile);
    ASSERT_GT(server.port(), 0);
    config::SMTPConfig smtp;
    smtp.Host = "127.0.0.1";
    smtp.Port = server.port();
    smtp.Username = "mailer";
    smtp.PasswordFile = c.password;
    smtp.From = "controller@example.test";
    smtp.TLS = c.tls;
    smtp.CAFile = c.ca;
    auto ch = NewEmailChannel(smtp, 20s);
    // The subject tries to add a Bcc header through a line break, and the body holds a line with a
    // lone dot, which ends the message in raw SMTP. Both have to arrive unchanged as plain
    // content.
    Outgoing m{"owner@example.test", "A Fotók alkalmazás nem fut\r\nBcc: evil@example.test",
               "A Fotók alkalmazás 14:05 óta nem fut.\n.\nMásodik sor.", ""};
    auto st = ch->Send(m);
    ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().text());
    auto got = server.Received();
    if (!c.ok) {
      EXPECT_THAT(st.error().text(), HasSubstr(c.error));
      EXPECT_THAT(st.error().text(), Not(HasSubstr(kPassword)));
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["from"], "controller@example.test");
    EXPECT_EQ(got[0]["to"], nlohmann::json::array({"owner@example.test"}));
    EXPECT_TRUE(got[0]["tls"].get<bool>());
    EXPECT_TRUE(got[0]["authenticated"].get<bool>());
    // The line break in the subject stays inside the subject: no header of its own.
    EXPECT_EQ(got[0]["subject"], "A Fotók alkalmazás nem fut\r\nBcc: evil@example.test");
    EXPECT_EQ(got[0]["body"], "A Fotók alkalmazás 14:05 óta nem fut.\n.\nMásodik sor.");
  }
}

// The Telegram API as the bot token's owner sees it: the token in the path only,
// the chat and the text in the JSON body; a refusal names the status, never the token.
TEST(TelegramChannelTest, SendMessageAndRefusal) {
  testing::PingServer api({200});
  api.SetAnswerBody(R"({"ok":true,"result":{"message_id":7}})");
  testing::TempDir tmp;
  config::TelegramConfig tg;
  tg.BotTokenFile = tmp.Write("bot-token", std::string(kToken) + "\n").string();
  // The extra slash tests how base and path are joined: the request below must still have a single
  // one before "bot".
  tg.APIBase = api.BaseURL() + "/";
  auto ch = NewTelegramChannel(tg, 10s);
  ASSERT_TRUE(ch->Send({"-100200300", "", "Szia! Próba.", ""}));
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, std::string("/bot") + kToken + "/sendMessage");
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["chat_id"], "-100200300");
  EXPECT_EQ(body["text"], "Szia! Próba.");

  api.SetStatuses({401});
  api.SetAnswerBody(R"({"ok":false,"description":"Unauthorized"})");
  auto st = ch->Send({"-100200300", "", "x", ""});
  ASSERT_FALSE(st);
  // The answer carries a description, but the expected text is the bare status; the equality check
  // therefore also rules out the token.
  EXPECT_EQ(st.error().text(), "HTTP 401");
  api.SetStatuses({200});
  // A 2xx status alone is no success for Telegram: with "ok" false in the answer, Send has to
  // fail.
  api.SetAnswerBody(R"({"ok":false})");
  st = ch->Send({"-100200300", "", "x", ""});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("\"ok\": true"));

  tg.BotTokenFile = tmp.str() + "/none";
  // The missing file shows as a failed Send, not as a failure to create the channel.
  st = NewTelegramChannel(tg, 10s)->Send({"1", "", "x", ""});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("reading bot token file " + tmp.str() + "/none"));
}

TEST(WebhookChannelTest, PostsTheJSONAsIs) {
  // The statuses answer the two posts in turn: 204 shows that success is not tied to 200, and 500
  // has to come back as the error.
  testing::PingServer hook({204, 500});
  auto ch = NewWebhookChannel(hook.BaseURL() + "/in", 10s);
  ASSERT_TRUE(ch->Send({"", "", "", R"({"event":"app_down"})"}));
  auto st = ch->Send({"", "", "", "{}"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "HTTP 500");
  auto reqs = hook.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/in");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].body, R"({"event":"app_down"})");
}

// The whole path with real channels: an event goes out by mail (STARTTLS, login)
// and Telegram to the customer and by the webhook to the operator; a receiver
// that refuses is retried and dropped. Neither secret shows in the log or in the
// API's channel states.
TEST(NotifierChannelsTest, RealChannelsEndToEndAndSecretsStayHidden) {
  if (!aiosmtpdInstalled()) GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/install-deps.sh)";
  Certs certs;
  testing::TempDir tmp;
  const std::string passwordFile = tmp.Write("smtp-password", std::string(kPassword) + "\n").string();
  SmtpServer mail("starttls", certs, passwordFile);
  ASSERT_GT(mail.port(), 0);
  testing::PingServer telegram({401});  // refuses: retried, then dropped
  telegram.SetAnswerBody(R"({"ok":false})");
  testing::PingServer hook({200});

  config::Config cfg;
  cfg.Customer.ID = "c-7";
  cfg.Customer.Email = "owner@example.test";
  // No operator mail address or chat id is set, so three endpoints result: mail and Telegram for
  // the customer, the webhook for the operator.
  cfg.Customer.TelegramChatID = "4242";
  cfg.Paths.DataDir = tmp.str() + "/data";
  auto& n = cfg.Notifications;
  n.CustomerEvents = {"backup_failed"};
  n.OperatorEvents = {"backup_failed"};
  n.OperatorWebhookURL = hook.BaseURL() + "/hook";
  n.SMTP = {"127.0.0.1", mail.port(), "mailer", passwordFile, "controller@example.test", "starttls", certs.cert};
  n.Telegram = {tmp.Write("bot-token", kToken).string(), telegram.BaseURL()};
  auto sink = std::make_shared<util::BufferSink>();
  util::Logger logger(sink, false);
  NotifierOptions opts;
  opts.gatherWindow = 0ms;
  // Three delays allow four attempts: the first one and a retry after each delay.
  opts.retryDelays = {10ms, 10ms, 10ms};
  Notifier notifier(cfg, logger, opts);
  notifier.Start();
  notifier.Report(Event::BackupFailed, EventInfo::Reason("backup: restic init failed: exit status 1"));

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The three outcomes arrive independently, so the loop waits for all of them. After a timeout
  // the assertions below show which one is missing.
  while ((mail.Received().empty() || hook.Requests().empty() ||
          !sink->Contains("Notification dropped after 4 attempts (telegram to customer): HTTP 401")) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(mail.Received().size(), 1u) << sink->Text();
  EXPECT_EQ(mail.Received()[0]["subject"], "Nem sikerült a biztonsági mentés");
  ASSERT_EQ(hook.Requests().size(), 1u);
  auto body = nlohmann::json::parse(hook.Requests()[0].body);
  EXPECT_EQ(body["customer_id"], "c-7");
  EXPECT_EQ(body["event"], "backup_failed");
  EXPECT_THAT(body["text"].get<std::string>(), HasSubstr("restic init failed"));
  EXPECT_TRUE(sink->Contains("Notification dropped after 4 attempts (telegram to customer): HTTP 401"))
      << sink->Text();
  EXPECT_EQ(telegram.Requests().size(), 4u);

  // Test messages go to each endpoint directly, past the queue. Telegram still refuses but gets a
  // result of its own, so three are expected.
  auto tests = notifier.SendTest();
  EXPECT_EQ(tests.size(), 3u);
  // Stop saves the state a last time after the worker has ended, so the file read below no longer
  // changes.
  notifier.Stop();
  const std::string state = util::ReadFile(cfg.Paths.DataDir + "/notifications.json").value_or("");
  for (const char* secret : {kPassword, kToken}) {
    EXPECT_FALSE(sink->Contains(secret)) << secret;
    EXPECT_THAT(state, Not(HasSubstr(secret)));
    for (const auto& c : notifier.Channels()) EXPECT_THAT(c.lastError, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace norvak::notify
