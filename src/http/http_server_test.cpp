#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "http/http_server.h"

namespace norvak::http {
namespace {

using namespace std::chrono_literals;

// A raw client: plain sockets, so that the test sees exactly what goes over the wire.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }

  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one response (headers and a Content-Length body). Empty on close/time-out.
  std::string ReadResponse(std::chrono::milliseconds limit = 10s, bool head = false) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t len = 0;
        auto cl = lowerHead(end).find("content-length: ");
        if (cl != std::string::npos && !head) len = std::stoul(buf_.substr(cl + 16));
        if (buf_.size() >= end + 4 + len) {
          std::string out = buf_.substr(0, end + 4 + len);
          buf_.erase(0, end + 4 + len);
          return out;
        }
      }
      if (!fill(until)) return "";
    }
  }

  // True when the server closed the connection within the limit.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (fill(until)) {
    }
    return closed_;
  }

 private:
  std::string lowerHead(size_t end) const {
    std::string h = buf_.substr(0, end + 2);
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h;
  }
  bool fill(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
  std::string buf_;
};

std::string get(std::string path, std::string extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// Runs a server on 127.0.0.1 with a free port and serves it on a thread.
struct Running {
  explicit Running(http::Handler h, HttpServerOptions opts = {}) {
    opts.listen = "127.0.0.1:0";
    server = std::make_unique<HttpServer>(opts, std::move(h), nullptr);
    auto st = server->Listen();
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    port = server->Port();
    serving = std::thread([this] { (void)server->Serve(); });
  }
  ~Running() {
    if (!shut) (void)server->Shutdown(5s);
    serving.join();
  }
  util::Status Shutdown(std::chrono::milliseconds limit) {
    shut = true;
    return server->Shutdown(limit);
  }
  std::unique_ptr<HttpServer> server;
  int port = 0;
  bool shut = false;
  std::thread serving;
};

http::Response echo(const http::Request& r) {
  http::Response res;
  res.SetHeader("Content-Type", "text/plain");
  res.body = r.method + " " + r.path + " q=" + r.rawQuery + " body=" + r.body +
             " host=" + r.Header("host").value_or("-");
  return res;
}

TEST(HttpServer, RequestFieldsKeepAliveAndHeaders) {
  Running srv(echo);
  Conn c(srv.port);
  ASSERT_TRUE(c.ok());
  c.Send("POST /a%20b/c?x=1&y=%41 HTTP/1.1\r\nHost: h1\r\nContent-Length: 3\r\n\r\nabc");
  std::string r1 = c.ReadResponse();
  EXPECT_TRUE(r1.starts_with("HTTP/1.1 200 OK\r\n")) << r1;
  EXPECT_NE(r1.find("Content-Length: "), std::string::npos);
  EXPECT_NE(r1.find("Date: "), std::string::npos);
  EXPECT_NE(r1.find("POST /a b/c q=x=1&y=%41 body=abc host=h1"), std::string::npos) << r1;
  // The same connection serves the next request, also when two arrive at once.
  c.Send(get("/one") + get("/two"));
  std::string r2 = c.ReadResponse(), r3 = c.ReadResponse();
  EXPECT_NE(r2.find("GET /one"), std::string::npos) << r2;
  EXPECT_NE(r3.find("GET /two"), std::string::npos) << r3;
  // HEAD gets the length but no body.
  c.Send("HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string r4 = c.ReadResponse(10s, true);
  EXPECT_NE(r4.find("Content-Length: 23\r\n"), std::string::npos) << r4;
  // Nothing follows the head: the next answer starts right after it.
  c.Send(get("/after"));
  EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 200 OK"));
}

TEST(HttpServer, BadRequestsAreAnsweredAndClosed) {
  HttpServerOptions opts;
  opts.bodyLimit = 100;
  Running srv(echo, opts);
  struct Case {
    std::string request, statusLine;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 101\r\n\r\n", "HTTP/1.1 413 "},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" +
           std::string(128, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      // One field larger than a message head can hold, within the header limit.
      {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"G@T / HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 "},
      // Framing that a proxy in front could read differently: the body must never
      // be taken for a second request.
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + get("/smuggled"),
       "HTTP/1.1 501 "},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n" +
           get("/smuggled"),
       "HTTP/1.1 501 "},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\nContent-Length: 4\r\n\r\n" +
           get("/smuggled"),
       "HTTP/1.1 501 "},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" + get("/smuggled"),
       "HTTP/1.1 501 "},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" + get("/smuggled"),
       "HTTP/1.1 400 "},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 30\r\n\r\nx" +
           get("/smuggled"),
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    Conn conn(srv.port);
    conn.Send(c.request);
    std::string r = conn.ReadResponse();
    EXPECT_TRUE(r.starts_with(c.statusLine)) << c.request << "\n---\n" << r;
    EXPECT_EQ(conn.ReadResponse(1s), "") << c.request;  // no second answer
    EXPECT_TRUE(conn.ClosedWithin(5s)) << c.request;
  }
  {
    // An unreadable request after a HEAD: its error answer carries its body.
    Conn conn(srv.port);
    conn.Send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(conn.ReadResponse(10s, true).starts_with("HTTP/1.1 200 "));
    conn.Send("G@T / HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string r = conn.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 400 ")) << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\n400 Bad Request")) << r;
  }
  // Expect: 100-continue gets the interim answer, then the real one.
  Conn conn(srv.port);
  conn.Send("POST /e HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(conn.ReadResponse().starts_with("HTTP/1.1 100 Continue"));
  conn.Send("hi");
  EXPECT_NE(conn.ReadResponse().find("body=hi"), std::string::npos);
}

TEST(HttpServer, AnEndlessChunkLineIsCutInsteadOfBuffered) {
  // The body limit counts chunk data only and the header limit the head only: a
  // chunk-size line that never ends would otherwise be kept in memory whole until
  // the read limit, as fast as a client can send it. It is answered 400 like any
  // other malformed body, then closed.
  HttpServerOptions opts;
  opts.headerLimit = 64u << 10;
  Running srv(echo, opts);
  Conn c(srv.port);
  c.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;");
  std::thread flood([&c] {
    std::string junk(64u << 10, 'a');
    for (int i = 0; i < 64; ++i) c.Send(junk);  // 4 MiB; stops once the server closes
  });
  std::string r = c.ReadResponse();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400 ")) << r;
  EXPECT_TRUE(c.ClosedWithin(5s));
  flood.join();
}

TEST(HttpServer, ARequestsOwnBodyLimitRefusesBeforeReading) {
  // The limit is chosen from the method and the decoded path once the head is in.
  HttpServerOptions opts;
  opts.requestBodyLimit = [](std::string_view method, std::string_view path) -> size_t {
    return method == "POST" && path == "/login" ? 8 : 0;
  };
  Running srv(echo, opts);
  struct Case {
    std::string request, statusLine;
  };
  const Case cases[] = {
      // Declared too long: refused with nothing of the body sent at all.
      {"POST /login HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\n", "HTTP/1.1 413 "},
      {"POST /%6cogin HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n", "HTTP/1.1 413 "},
      {"POST http://t/login?x=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\n", "HTTP/1.1 413 "},
      // Chunked: refused once the data passes the limit.
      {"POST /login HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\naaaaa\r\n5\r\naaaaa\r\n",
       "HTTP/1.1 413 "},
      {"POST /login HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\n12345678", "HTTP/1.1 200 "},
      {"POST /other HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\n123456789", "HTTP/1.1 200 "},
      {"PUT /login HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\n123456789", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    Conn conn(srv.port);
    conn.Send(c.request);
    std::string r = conn.ReadResponse();
    EXPECT_TRUE(r.starts_with(c.statusLine)) << c.request << "\n---\n" << r;
  }
}

TEST(HttpServer, HandlerExceptionsAnswer500AndHeadersAreSanitised) {
  Running srv([](const http::Request& r) -> http::Response {
    if (r.path == "/throw") throw std::runtime_error("boom");
    http::Response res;
    if (r.path == "/huge-header") {  // more than the response head can hold
      res.headers.emplace_back("X-Huge", std::string(70000, 'a'));
      return res;
    }
    res.headers.emplace_back("Set-Cookie", "a=1");
    res.headers.emplace_back("Set-Cookie", "b=2");
    res.headers.emplace_back("X-Evil", "v\r\nInjected: yes");
    res.headers.emplace_back("Bad Name", "x");
    res.body = "<!DOCTYPE html><p>hi</p>";
    return res;
  });
  Conn c(srv.port);
  c.Send(get("/throw"));
  EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 500 "));
  c.Send(get("/huge-header"));
  std::string huge = c.ReadResponse();
  EXPECT_TRUE(huge.starts_with("HTTP/1.1 500 ")) << huge.substr(0, 200);
  EXPECT_EQ(huge.find("X-Huge"), std::string::npos);
  c.Send(get("/ok"));
  std::string r = c.ReadResponse();
  EXPECT_NE(r.find("Set-Cookie: a=1\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("Set-Cookie: b=2\r\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("\r\nInjected"), std::string::npos) << r;
  EXPECT_EQ(r.find("Bad Name"), std::string::npos) << r;
  EXPECT_NE(r.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << r;
}

// A log sink that runs a hook for one line.
class HookSink : public util::LogSink {
 public:
  void Write(std::string_view line) override {
    if (hook && line.find(needle) != std::string_view::npos) hook();
  }
  std::string needle;
  std::function<void()> hook;
};

// Stopping the server from a callback that runs on one of its I/O threads (here a
// log line written there) must not end the process: the thread cannot join itself.
TEST(HttpServer, StoppingFromAnIOThreadDoesNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto sink = std::make_shared<HookSink>();
        util::Logger logger(sink, false);
        HttpServerOptions opts;
        opts.listen = "127.0.0.1:0";
        opts.ioThreads = 2;
        auto server = std::make_unique<HttpServer>(
            opts,
            [](const http::Request&) {
              http::Response res;
              res.headers.emplace_back("X-Huge", std::string(70000, 'a'));  // fails on the I/O thread
              return res;
            },
            &logger);
        std::promise<void> stopped;
        sink->needle = "cannot write the answer";
        sink->hook = [&] {
          (void)server->Shutdown(0ms);
          stopped.set_value();
        };
        if (!server->Listen()) std::exit(2);
        std::thread serving([&] { (void)server->Serve(); });
        Conn c(server->Port());
        c.Send(get("/"));
        if (stopped.get_future().wait_for(10s) != std::future_status::ready) std::exit(3);
        serving.join();
        server.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HttpServer, SlowHandlersAndIdleConnectionsDoNotDelayOthers) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> blocked{0};
  Running srv([&, gate](const http::Request& r) {
    if (r.path == "/slow") {
      ++blocked;
      gate.wait();
    }
    return echo(r);
  });
  std::vector<std::unique_ptr<Conn>> idle, slow;
  for (int i = 0; i < 50; ++i) idle.push_back(std::make_unique<Conn>(srv.port));
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<Conn>(srv.port));
    slow.back()->Send(get("/slow"));
  }
  for (int i = 0; i < 2000 && blocked.load() < 40; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(blocked.load(), 40);
  Conn quick(srv.port);
  quick.Send(get("/quick"));
  EXPECT_NE(quick.ReadResponse(10s).find("GET /quick"), std::string::npos);
  release.set_value();
  for (auto& s : slow) EXPECT_NE(s->ReadResponse().find("GET /slow"), std::string::npos);
}

TEST(HttpServer, ShutdownClosesIdleAndFinishesInFlight) {
  std::promise<void> release, entered;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> cancelled{false};
  Running srv([&, gate](const http::Request& r) {
    if (r.path == "/slow") {
      entered.set_value();
      gate.wait();
      cancelled = r.ctx.Done();
    }
    return echo(r);
  });
  Conn idle(srv.port), busy(srv.port), partial(srv.port), silent(srv.port);
  idle.Send(get("/first"));
  ASSERT_FALSE(idle.ReadResponse().empty());
  busy.Send(get("/slow"));
  entered.get_future().wait();
  // Half a request: without its close the drain would wait for the read limit.
  partial.Send("POST /half HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  std::this_thread::sleep_for(50ms);

  auto result = std::async(std::launch::async, [&] { return srv.Shutdown(10s); });
  EXPECT_TRUE(idle.ClosedWithin(5s));
  EXPECT_TRUE(partial.ClosedWithin(5s));
  EXPECT_TRUE(silent.ClosedWithin(5s));
  // No new connections are taken.
  Conn late(srv.port);
  if (late.ok()) {
    EXPECT_TRUE(late.ClosedWithin(5s));
  }
  release.set_value();
  std::string r = busy.ReadResponse();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 ")) << r;
  EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
  EXPECT_TRUE(busy.ClosedWithin(5s));
  auto st = result.get();
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_FALSE(cancelled.load());
}

TEST(HttpServer, ShutdownGivesUpOnAStuckHandlerAndCancelsItsContext) {
  auto stuckDone = std::make_shared<std::promise<bool>>();
  auto entered = std::make_shared<std::promise<void>>();
  auto done = stuckDone->get_future();
  Running srv([stuckDone, entered](const http::Request& r) {
    entered->set_value();
    while (!r.ctx.Done()) std::this_thread::sleep_for(5ms);
    stuckDone->set_value(true);
    return echo(r);
  });
  Conn c(srv.port);
  c.Send(get("/stuck"));
  entered->get_future().wait();
  auto st = srv.Shutdown(200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(HttpServer, AHandlerMayOutliveTheServer) {
  // The process ends without waiting for stuck handlers, but tests and early exits
  // destroy the server: a handler returning afterwards must find nothing freed.
  auto gate = std::make_shared<std::promise<void>>();
  auto entered = std::make_shared<std::promise<void>>();
  auto returned = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  auto returnedF = returned->get_future();
  // Held by the handler, which the server owns: gone once the server is freed.
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> serverAlive = sentinel;
  {
    Running srv([open, entered, returned, sentinel](const http::Request& r) {
      entered->set_value();
      open.wait();
      returned->set_value();
      return echo(r);
    });
    Conn c(srv.port);
    c.Send(get("/stuck"));
    entered->get_future().wait();
    EXPECT_FALSE(srv.Shutdown(100ms));
  }  // server destroyed while its handler still runs
  sentinel.reset();
  EXPECT_FALSE(serverAlive.expired());
  gate->set_value();
  ASSERT_EQ(returnedF.wait_for(10s), std::future_status::ready);
  // The worker frees the server when it drops the request; the connection goes
  // after it.
  for (int i = 0; i < 1000 && !serverAlive.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(serverAlive.expired());
  std::this_thread::sleep_for(300ms);
}

TEST(HttpServer, ShutdownWithoutConnectionsStopsListeningAtOnce) {
  // The drain can end before the I/O threads got round to closing the listener;
  // the process then stops its components for up to half a minute while the port
  // would still take connections and never answer them.
  for (int i = 0; i < 20; ++i) {
    Running srv(echo);
    ASSERT_TRUE(srv.Shutdown(1s));
    Conn late(srv.port);
    EXPECT_FALSE(late.ok()) << "round " << i;
  }
}

TEST(HttpServer, ShutdownBeforeListenLeavesThePortClosed) {
  // A signal can arrive while start-up is still binding the listener.
  HttpServer probe({.listen = "127.0.0.1:0"}, echo, nullptr);
  ASSERT_TRUE(probe.Listen());
  int port = probe.Port();
  ASSERT_TRUE(probe.Shutdown(1s));

  HttpServer server({.listen = "127.0.0.1:" + std::to_string(port)}, echo, nullptr);
  ASSERT_TRUE(server.Shutdown(1s));
  EXPECT_TRUE(server.Listen());
  EXPECT_FALSE(Conn(port).ok());
  EXPECT_TRUE(server.Serve());  // returns at once
}

TEST(HttpServer, TimeLimitsCloseSlowAndIdleConnections) {
  HttpServerOptions opts;
  opts.readTimeout = 200ms;
  opts.idleTimeout = 300ms;
  Running srv(echo, opts);
  Conn silent(srv.port), partial(srv.port), kept(srv.port);
  partial.Send("GET / HTTP/1.1\r\nHost");
  kept.Send(get("/once"));
  EXPECT_FALSE(kept.ReadResponse().empty());
  EXPECT_TRUE(silent.ClosedWithin(5s));
  EXPECT_TRUE(partial.ClosedWithin(5s));
  EXPECT_TRUE(kept.ClosedWithin(5s));
}

TEST(HttpServer, ReadLimitCoversTheWholeRequestAndWriteLimitAClientThatNeverReads) {
  HttpServerOptions opts;
  opts.readTimeout = 300ms;
  opts.writeTimeout = 300ms;
  Running srv([](const http::Request& r) {
    http::Response res;
    res.body = r.path == "/big" ? std::string(64u << 20, 'b') : "ok";
    return res;
  }, opts);
  // A byte every 50 ms, in the head and in the body: each read is quick, the
  // request is not.
  for (std::string head : {"GET / HTTP/1.1\r\nHost: t\r\n", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n"}) {
    Conn c(srv.port);
    bool body = head.starts_with("POST");
    c.Send(head);
    auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread drip([&] {
      for (int i = 0; i < 60 && !stop; ++i) {
        c.Send(body ? std::string_view("x") : std::string_view(i % 2 ? "\n" : "X: y\r"));
        std::this_thread::sleep_for(50ms);
      }
    });
    bool closed = c.ClosedWithin(2s);
    auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    drip.join();
    EXPECT_TRUE(closed) << head;
    EXPECT_LT(took, 2s) << head;
  }
  // A client that asks for a large answer and never reads it: the write is cut
  // at its limit, so the rest of the answer never arrives.
  Conn reader(srv.port);
  reader.Send(get("/big"));
  std::this_thread::sleep_for(1500ms);
  std::string got = reader.ReadResponse(5s);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(reader.ClosedWithin(5s));
}

TEST(HttpServer, ListenErrors) {
  HttpServer first({.listen = "127.0.0.1:0"}, echo, nullptr);
  ASSERT_TRUE(first.Listen());
  std::string addr = "127.0.0.1:" + std::to_string(first.Port());
  HttpServer second({.listen = addr}, echo, nullptr);
  auto st = second.Listen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "listen tcp " + addr + ": bind: address already in use");

  const std::pair<std::string, std::string> cases[] = {
      {"8080", "listen tcp: address 8080: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"a:b:1", "listen tcp: address a:b:1: too many colons in address"},
  };
  for (const auto& [listen, want] : cases) {
    HttpServer s({.listen = listen}, echo, nullptr);
    auto r = s.Listen();
    ASSERT_FALSE(r) << listen;
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST(SplitHostPort, Forms) {
  EXPECT_EQ(*SplitHostPort(":8080"), std::make_pair(std::string(""), std::string("8080")));
  EXPECT_EQ(*SplitHostPort("[::1]:80"), std::make_pair(std::string("::1"), std::string("80")));
  EXPECT_EQ(*SplitHostPort("localhost:80"),
            std::make_pair(std::string("localhost"), std::string("80")));
  EXPECT_FALSE(SplitHostPort("[::1]"));
}

// Memory-only requests are answered on the I/O thread while every handler thread
// is blocked; other requests then get the busy answer at once instead of queueing.
TEST(HttpServer, InlineRequestsPassAFullPoolAndTheRestAreRefused) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> blocked{0};
  HttpServerOptions opts;
  opts.maxHandlers = 4;
  opts.inlineRequest = [](const http::Request& r) { return r.path == "/health"; };
  opts.busyAnswer = [](const http::Request&) {
    http::Response res;
    res.status = 503;
    res.SetHeader("Content-Type", "application/json");
    res.body = "{\"ok\":false}\n";
    return res;
  };
  Running srv([&, gate](const http::Request& r) {
    if (r.path == "/slow") {
      ++blocked;
      gate.wait();
    }
    return echo(r);
  }, opts);
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Conn>(srv.port));
    slow.back()->Send(get("/slow"));
  }
  for (int i = 0; i < 2000 && blocked.load() < 4; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(blocked.load(), 4);

  Conn c(srv.port);
  for (int i = 0; i < 3; ++i) {
    c.Send(get("/health"));
    std::string r = c.ReadResponse(5s);
    EXPECT_NE(r.find("GET /health"), std::string::npos) << r;
    c.Send(get("/other"));
    r = c.ReadResponse(5s);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 503 ")) << r;
    EXPECT_NE(r.find("{\"ok\":false}\n"), std::string::npos) << r;
  }
  EXPECT_EQ(srv.server->HandlerThreads(), 4u);
  release.set_value();
  for (auto& s : slow) EXPECT_NE(s->ReadResponse().find("GET /slow"), std::string::npos);
  // Free again: the same connection is served by a handler.
  c.Send(get("/other"));
  EXPECT_NE(c.ReadResponse(5s).find("GET /other"), std::string::npos);
}

// A shared body goes out whole to every connection, also inline, and not after HEAD.
TEST(HttpServer, SharedBodiesAreSentWhole) {
  auto big = std::make_shared<const std::string>([] {
    std::string b;
    for (int i = 0; b.size() < (3u << 20); ++i) b += std::to_string(i) + ",";
    return b;
  }());
  HttpServerOptions opts;
  opts.inlineRequest = [](const http::Request& r) { return r.path == "/inline"; };
  Running srv([big](const http::Request&) {
    http::Response res;
    res.SetHeader("Content-Type", "text/plain");
    res.sharedBody = big;
    res.body = "ignored";
    return res;
  }, opts);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<Conn>(srv.port));
    conns.back()->Send(get(i % 2 ? "/inline" : "/pool") + get("/again"));
  }
  for (auto& c : conns)
    for (int k = 0; k < 2; ++k) {
      std::string r = c->ReadResponse(20s);
      ASSERT_NE(r.find("Content-Length: " + std::to_string(big->size()) + "\r\n"), std::string::npos);
      EXPECT_TRUE(r.ends_with("\r\n\r\n" + *big));
    }
  Conn h(srv.port);
  h.Send("HEAD /inline HTTP/1.1\r\nHost: t\r\n\r\n" + get("/next"));
  std::string head = h.ReadResponse(5s, true);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(big->size()) + "\r\n"), std::string::npos);
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "HEAD answer carries a body";
  EXPECT_TRUE(h.ReadResponse(20s).starts_with("HTTP/1.1 200 "));
}

// Beyond the connection bound a new connection is accepted and closed at once; the
// listener goes on, and a freed place is taken by the next one.
TEST(HttpServer, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  HttpServerOptions opts;
  opts.maxConnections = 5;
  Running srv(echo, opts);
  EXPECT_EQ(srv.server->MaxConnections(), 5u);
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(std::make_unique<Conn>(srv.port));
    held.back()->Send(get("/held"));
    ASSERT_FALSE(held.back()->ReadResponse(5s).empty());
  }
  for (int i = 0; i < 20; ++i) {
    Conn extra(srv.port);
    extra.Send(get("/extra"));
    EXPECT_TRUE(extra.ClosedWithin(2s)) << i;
  }
  held.pop_back();
  std::string r;
  for (int i = 0; i < 100 && r.empty(); ++i) {  // the freed place is seen shortly
    Conn next(srv.port);
    next.Send(get("/next"));
    r = next.ReadResponse(2s);
    if (r.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(r.find("GET /next"), std::string::npos);
  for (auto& c : held) {
    c->Send(get("/still"));
    EXPECT_NE(c->ReadResponse(5s).find("GET /still"), std::string::npos);
  }
}

// HTTP/1.0 has no chunked framing: such a body is refused instead of decoded.
TEST(HttpServer, TransferEncodingOnHTTP10IsABadRequest) {
  std::atomic<int> handled{0};
  Running srv([&](const http::Request& r) {
    ++handled;
    return echo(r);
  });
  for (const char* te : {"chunked", "gzip, chunked"}) {
    Conn c(srv.port);
    c.Send(std::string("POST /x HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: ") + te +
           "\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    std::string r = c.ReadResponse(5s);
    EXPECT_TRUE(r.starts_with("HTTP/1.0 400 ")) << r;
    EXPECT_TRUE(c.ClosedWithin(6s));
  }
  EXPECT_EQ(handled.load(), 0);
  Conn ok(srv.port);
  ok.Send("POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_NE(ok.ReadResponse(5s).find("body=abc"), std::string::npos);
}

// The open-file soft limit is raised to the hard one, and the connection bound
// stays below it.
TEST(HttpServer, OpenFileLimitIsRaised) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_LT(ConnectionLimit(), 512u);
  const size_t soft = RaiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(soft, static_cast<size_t>(after.rlim_cur));
  EXPECT_LT(ConnectionLimit(), soft);
  EXPECT_GE(ConnectionLimit(), soft / 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// A Cookie field given twice (as HTTP/2 proxies split it) is joined, so the
// second field's session is not lost; other repeated fields keep their last value.
TEST(HttpServer, RepeatedCookieFieldsAreJoined) {
  Running srv([](const http::Request& r) {
    http::Response res;
    res.body = r.Header("cookie").value_or("-") + "|" + r.Header("x-a").value_or("-") + "|" +
               (r.secure ? "tls" : "plain");
    return res;
  });
  Conn c(srv.port);
  c.Send("GET / HTTP/1.1\r\nHost: t\r\nCookie: a=1\r\nX-A: first\r\nCookie: b=2; c=3\r\nX-A: last\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("a=1; b=2; c=3|last|plain"), std::string::npos);
}

// A client that closes its connection while its request is handled is noticed:
// the request's clientGone is requested, so queued work for it can be dropped.
TEST(HttpServer, AClosedConnectionRequestsClientGone) {
  std::promise<void> started;
  std::promise<bool> noticed;
  Running srv([&](const http::Request& r) {
    started.set_value();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    bool gone = cv.wait_for(lock, r.clientGone, 20s, [] { return false; }) || r.clientGone.stop_requested();
    noticed.set_value(gone);
    return http::Response{};
  });
  auto fut = noticed.get_future();
  {
    Conn c(srv.port);
    c.Send(get("/wait"));
    started.get_future().wait();
  }  // closed here
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

}  // namespace
}  // namespace norvak::http
