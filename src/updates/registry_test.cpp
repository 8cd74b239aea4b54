// The registry client against a small registry on 127.0.0.1 that asks for a token
// login, so that the login, the digest forms and the failure kinds are pinned.

#include "updates/registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace norvak::updates {
namespace {

// Answers by path: the manifests of test/app behind a token login whose token
// endpoint wants the basic login "user:pa:ss"; test/nodigest without a digest
// header; test/missing 404; test/broken 503. Anything that is not HTTP (a TLS
// hello) is closed unanswered. Records each request's first line and headers.
class TokenRegistry {
 public:
  TokenRegistry() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~TokenRegistry() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string domain() const { return fmt::format("127.0.0.1:{}", port_); }
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (in.size() > 2 && !std::isalpha(static_cast<unsigned char>(in[0]))) return;  // not HTTP
    }
    const std::string head = in.substr(0, in.find("\r\n\r\n"));
    {
      std::lock_guard l(mu_);
      requests_.push_back(head);
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    const bool isHead = line.starts_with("HEAD ");
    auto has = [&](const std::string& h) { return head.find(h) != std::string::npos; };
    std::string status = "404 Not Found", headers, body;
    const std::string digest = "sha256:" + std::string(64, 'a');
    if (line.find(" /token?") != std::string::npos) {
      // "user:pa:ss" in base64.
      if (has("Authorization: Basic dXNlcjpwYTpzcw==") && has("scope=repository%3Atest%2Fapp%3Apull") &&
          has("service=reg.test")) {
        status = "200 OK";
        body = R"({"token":"tok-123"})";
      } else {
        status = "401 Unauthorized";
      }
    } else if (line.find(" /v2/test/app/manifests/1 ") != std::string::npos) {
      if (has("Authorization: Bearer tok-123")) {
        status = "200 OK";
        headers = "Docker-Content-Digest: " + digest + "\r\n";
      } else {
        status = "401 Unauthorized";
        headers = fmt::format(
            "WWW-Authenticate: Bearer realm=\"http://127.0.0.1:{}/token\",service=\"reg.test\","
            "scope=\"repository:test/app:pull\"\r\n",
            port_);
      }
    } else if (line.find(" /v2/test/nodigest/manifests/1 ") != std::string::npos) {
      status = "200 OK";
      body = "manifest-body";
    } else if (line.find(" /v2/test/broken/manifests/1 ") != std::string::npos) {
      status = "503 Service Unavailable";
    }
    std::string out = fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n", status,
                                  body.size(), headers);
    if (!isHead) out += body;
    (void)!::write(c, out.data(), out.size());
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

class ScopedDockerConfig {
 public:
  explicit ScopedDockerConfig(const std::string& dir) {
    if (const char* old = std::getenv("DOCKER_CONFIG")) old_ = old;
    ::setenv("DOCKER_CONFIG", dir.c_str(), 1);
  }
  ~ScopedDockerConfig() {
    if (old_) ::setenv("DOCKER_CONFIG", old_->c_str(), 1);
    else ::unsetenv("DOCKER_CONFIG");
  }

 private:
  std::optional<std::string> old_;
};

TEST(HTTPRegistry, TokenLoginDigestFormsAndFailureKinds) {
  TokenRegistry reg;
  testing::TempDir dir;
  dir.Write("config.json", fmt::format(R"({{"auths": {{"{}": {{"auth": "dXNlcjpwYTpzcw=="}}}}}})", reg.domain()));
  ScopedDockerConfig env(dir.str());
  auto client = NewHTTPRegistry(std::chrono::seconds(5));
  auto ref = [&](const std::string& path) { return *ParseImageRef(reg.domain() + "/" + path + ":1"); };

  bool down = true;
  auto d = client->CurrentDigest(ref("test/app"), {}, &down);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, "sha256:" + std::string(64, 'a'));
  EXPECT_FALSE(down);
  // The manifest request accepts manifest lists and OCI indexes, so that the
  // digest is the one a pull records.
  bool acceptsLists = false;
  for (const auto& r : reg.requests())
    if (r.starts_with("HEAD /v2/test/app/") &&
        r.find("application/vnd.docker.distribution.manifest.list.v2+json") != std::string::npos &&
        r.find("application/vnd.oci.image.index.v1+json") != std::string::npos)
      acceptsLists = true;
  EXPECT_TRUE(acceptsLists);

  // Without a digest header the manifest's bytes name it.
  auto nd = client->CurrentDigest(ref("test/nodigest"), {}, &down);
  ASSERT_TRUE(nd) << nd.error().text();
  EXPECT_EQ(*nd, "sha256:436199da80362ca1f97f92d4200c0ed2ec539f4bc34656038a8f6d3dd638bc4c");

  // A refusal is an error of the registry's answer; a registry that fails (5xx)
  // or does not answer is unreachable.
  auto missing = client->CurrentDigest(ref("test/missing"), {}, &down);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(down);
  EXPECT_NE(missing.error().text().find("manifest unknown"), std::string::npos) << missing.error().text();
  auto broken = client->CurrentDigest(ref("test/broken"), {}, &down);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(down);
  auto closed = client->CurrentDigest(*ParseImageRef("127.0.0.1:9/test/app:1"), {}, &down);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(down);

  // Without the login in the client configuration the token endpoint refuses.
  dir.Write("config.json", "{}");
  auto anon = client->CurrentDigest(ref("test/app"), {}, &down);
  ASSERT_FALSE(anon);
  EXPECT_FALSE(down);
  EXPECT_NE(anon.error().text().find("HTTP 401"), std::string::npos) << anon.error().text();
  // The login went only to the token endpoint, never to the manifest requests.
  for (const auto& r : reg.requests())
    if (r.find(" /v2/") != std::string::npos) EXPECT_EQ(r.find("Authorization: Basic"), std::string::npos) << r;

}

}  // namespace
}  // namespace norvak::updates
