#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace norvak::testing {

// A small HTTP server on 127.0.0.1 that records every request and answers with a
// chosen status, for tests of the ping client and its callers. One connection at a
// time, one request per connection. Thread-safe.
class PingServer {
 public:
  enum class Mode {
    kAnswer,   // answer each request with the next status of the list (the last repeats)
    kSilent,   // read the request, record it, and never answer (the connection stays open)
    kTrickle,  // answer 200 one byte every trickleDelay
  };

  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::chrono::steady_clock::time_point at;  // when the request was read
  };

  explicit PingServer(std::vector<int> statuses = {200}, Mode mode = Mode::kAnswer)
      : statuses_(std::move(statuses)), mode_(mode) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0) {
      ::close(listen_);
      throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }

  ~PingServer() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_);
  }
  PingServer(const PingServer&) = delete;
  PingServer& operator=(const PingServer&) = delete;

  int port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetTrickleDelay(std::chrono::milliseconds d) { trickleDelayMs_ = d.count(); }
  // The body of every answer ("OK" unless set).
  void SetAnswerBody(std::string body) {
    std::lock_guard lock(mu_);
    answerBody_ = std::move(body);
  }
  // The statuses of the answers from now on (the last repeats).
  void SetStatuses(std::vector<int> statuses) {
    std::lock_guard lock(mu_);
    statuses_ = std::move(statuses);
    statusBase_ = requests_.size();
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until at least n requests were recorded or the limit passed.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Request r;
      if (!readRequest(fd, r)) {
        ::close(fd);
        continue;
      }
      int status = 200;
      {
        std::lock_guard lock(mu_);
        const size_t index = requests_.size() - statusBase_;
        if (!statuses_.empty()) status = statuses_[std::min(index, statuses_.size() - 1)];
        requests_.push_back(r);
      }
      cv_.notify_all();
      switch (mode_) {
        case Mode::kSilent:
          held_.push_back(fd);
          break;
        case Mode::kAnswer: {
          writeAll(fd, response(status));
          ::close(fd);
          break;
        }
        case Mode::kTrickle: {
          const std::string text = response(200);
          for (char c : text) {
            if (stop_ || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(trickleDelayMs_.load()));
          }
          ::close(fd);
          break;
        }
      }
    }
  }

  std::string response(int status) const {
    std::string body;
    {
      std::lock_guard lock(mu_);
      body = answerBody_;
    }
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: text/plain\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  static void writeAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Reads one request (headers, then Content-Length bytes of body); false when the
  // peer closed early or nothing came for two seconds.
  bool readRequest(int fd, Request& r) {
    std::string buf;
    size_t headerEnd = std::string::npos;
    size_t want = 0;
    char chunk[4096];
    while (true) {
      if (headerEnd != std::string::npos && buf.size() >= headerEnd + 4 + want) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return false;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      if (headerEnd == std::string::npos) {
        headerEnd = buf.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
          parseHead(buf.substr(0, headerEnd), r);
          auto it = r.headers.find("content-length");
          want = it == r.headers.end() ? 0 : std::stoul(it->second);
        }
      }
    }
    r.body = buf.substr(headerEnd + 4, want);
    r.at = std::chrono::steady_clock::now();
    return true;
  }

  static void parseHead(const std::string& head, Request& r) {
    size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = end + 2;
    }
  }

  std::vector<int> statuses_;  // guarded by mu_
  size_t statusBase_ = 0;       // guarded by mu_: the request count when statuses_ was set
  const Mode mode_;
  std::atomic<int64_t> trickleDelayMs_{50};
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::string answerBody_ = "OK";  // guarded by mu_
  std::vector<int> held_;  // silent mode's open connections; touched by the loop, then the destructor
  mutable std::mutex mu_;  // guards requests_
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace norvak::testing
