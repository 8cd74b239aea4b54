// The only translation unit that includes Boost.Beast: it is slow to compile.
#include "http/http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>

#include "http/elastic_pool.h"
#include "util/strings.h"

namespace norvak::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

class SessionBase;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// "Mon, 02 Jan 2006 15:04:05 GMT", written once a second per thread.
std::string httpDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now == last) return text;
  last = now;
  std::tm tm{};
  gmtime_r(&now, &tm);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  text = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// The target without the scheme and authority of an absolute form
// ("http://h/a?b" is "/a?b").
std::string_view originForm(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto authority = target.find("//") + 2;
    auto slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target;
}

// A small content sniffer for answers that name no type: HTML, text or bytes.
std::string sniffContentType(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' ||
                             body[i] == '\r' || body[i] == '\f'))
    ++i;
  std::string head = util::AsciiLower(body.substr(i, 16));
  for (const char* tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<div",
                          "<table", "<p", "<a", "<h1", "<br", "<title", "<style", "<!--"}) {
    std::string_view t = tag;
    if (head.starts_with(t) && (t == "<!--" || head.size() == t.size() ||
                                head[t.size()] == ' ' || head[t.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  for (unsigned char c : body.substr(0, 512))
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7f)
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

std::string formatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// True when the request names no transfer coding or exactly one field "chunked".
// The parser takes a body as chunked only when "chunked" is the last coding and
// otherwise reads no body at all, so "gzip" or "chunked, identity" would leave
// the body to be read as the next request, which a proxy in front may not
// (request smuggling). Any other coding is refused, as other servers do.
bool chunkedOnly(const bhttp::request<bhttp::string_body>& req) {
  size_t fields = 0;
  bool chunked = false;
  for (const auto& f : req) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    ++fields;
    std::string v = util::AsciiLower(sv(f.value()));
    auto b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t");
    chunked = b != std::string::npos && v.substr(b, e - b + 1) == "chunked";
  }
  return fields == 0 || (fields == 1 && chunked);
}

// The request parser. The message type stores a field's name and value in at most
// 64 KiB each and throws beyond that, which would end the read without an answer;
// such a field is taken as an oversized head instead (431).
class RequestParser : public bhttp::request_parser<bhttp::string_body> {
  static constexpr size_t kMaxFieldSize = 65533;

  void on_field_impl(bhttp::field name, beast::string_view nameString, beast::string_view value,
                     beast::error_code& ec) override {
    if (nameString.size() > kMaxFieldSize || value.size() > kMaxFieldSize) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, nameString, value);
  }
};

// A response body that is either owned or shared with other answers; either way it
// is written from where it lies, as one buffer, without a copy.
struct SharedBody {
  struct value_type {
    std::shared_ptr<const std::string> shared;
    std::string owned;
    std::string_view view() const {
      return shared ? std::string_view(*shared) : std::string_view(owned);
    }
  };
  static std::uint64_t size(const value_type& v) { return v.view().size(); }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;
    template <bool isRequest, class Fields>
    writer(const bhttp::header<isRequest, Fields>&, const value_type& b) : body_(b) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      const std::string_view v = body_.view();
      if (v.empty()) return boost::none;
      return std::make_pair(net::const_buffer(v.data(), v.size()), false);
    }

   private:
    const value_type& body_;
  };
};

// A TLS server context from PEM files: TLS 1.2 or later, the certificate chain
// and a private key that belongs to it.
util::Result<std::shared_ptr<net::ssl::context>> loadTLSContext(const std::string& certFile,
                                                                 const std::string& keyFile) {
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                   net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1 |
                   net::ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  beast::error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return util::Fail(util::Errorf("reading TLS certificate {}: {}", certFile, ec.message()));
  ctx->use_private_key_file(keyFile, net::ssl::context::pem, ec);
  if (ec) return util::Fail(util::Errorf("reading TLS key {}: {}", keyFile, ec.message()));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    return util::Fail(util::Errorf("TLS key {} does not belong to certificate {}", keyFile, certFile));
  return ctx;
}

http::Response plainError(int status, std::string body) {
  http::Response res;
  res.status = status;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(body);
  return res;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(HttpServerOptions o, http::Handler h, util::Logger* l)
      : opts(withDefaults(std::move(o))), handler(std::move(h)), logger(l), pool(opts.maxHandlers) {
    spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  ~Impl() {
    if (spareFd >= 0) ::close(spareFd);
  }

  static HttpServerOptions withDefaults(HttpServerOptions o) {
    if (o.maxHandlers == 0) o.maxHandlers = MachineHandlerLimit();
    if (o.maxConnections == 0) o.maxConnections = ConnectionLimit();
    return o;
  }

  HttpServerOptions opts;
  http::Handler handler;
  util::Logger* logger;

  // Guards sessions, serving, shutdownStarted.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  bool shutdownStarted = false;
  std::atomic<bool> closing{false};
  std::stop_source stop;

  ElasticPool pool;

  // One I/O context per I/O thread, each run by that thread alone: a connection
  // lives on one of them (taken in turn), so its handlers never run at the same
  // time and no thread waits for or wakes another. Declared after the registry so
  // that sessions destroyed with the I/O contexts can still unregister themselves.
  std::vector<std::unique_ptr<net::io_context>> iocs = [n = opts.ioThreads > 0 ? opts.ioThreads : 1] {
    std::vector<std::unique_ptr<net::io_context>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<net::io_context>(1));
    return v;
  }();
  size_t nextIoc = 0;  // used by the acceptor only
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{net::make_strand(*iocs[0])};
  std::optional<net::steady_timer> acceptRetry;
  // Kept open so that, when the process runs out of descriptors, one can be freed
  // to accept and close the waiting connection instead of leaving it queued.
  int spareFd = -1;
  std::mutex ioMu;  // guards ioThreads, work, listening and opening/closing the acceptor
                    // outside the I/O threads
  std::vector<std::thread> ioThreads;
  bool listening = false;

  void accept();
  void onAccept(beast::error_code ec, tcp::socket socket);
  // The TLS settings new connections get (null: plain HTTP), replaced by ReloadTLS.
  std::mutex tlsMu;
  std::shared_ptr<net::ssl::context> tls;  // guarded by tlsMu
  std::shared_ptr<net::ssl::context> currentTLS() {
    std::lock_guard lock(tlsMu);
    return tls;
  }

  void unregister(SessionBase* s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
    cv.notify_all();
  }
  void stopIO() {
    std::lock_guard lock(ioMu);
    work.clear();
    for (auto& ioc : iocs) ioc->stop();
    for (auto& t : ioThreads) {
      if (!t.joinable()) continue;
      // Called on one of the I/O threads (from a callback it runs): it cannot join
      // itself, and a joinable thread must not be destroyed, so it is let go; it
      // ends when it returns to the stopped loop, holding the server until then.
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
    ioThreads.clear();
    // The close posted by Shutdown may not have run before the threads stopped;
    // with no I/O thread left the listener can be closed here directly.
    beast::error_code ec;
    acceptor.close(ec);
  }
};

namespace {

// What the registry of connections needs of one.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void CloseIfIdle() = 0;
};

// One connection, over plain TCP or TLS (Stream). All members are used on the
// connection's I/O thread only, except closing (atomic) reached through srv_.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;
  using std::enable_shared_from_this<Session<Stream>>::shared_from_this;

 public:
  // The read buffer holds at most a request head and one read beyond it: the
  // parser moves body bytes out as they come, but it keeps an unfinished chunk-size
  // line (or anything else it cannot parse yet) in the buffer, and nothing else
  // bounds that. A request that overflows it is cut off.
  // streamArgs: the socket, and for TLS the context (kept alive by tls).
  template <class... Args>
  Session(HttpServer::Impl* srv, std::shared_ptr<net::ssl::context> tls, Args&&... streamArgs)
      : srv_(srv), tls_(std::move(tls)), stream_(std::forward<Args>(streamArgs)...),
        buffer_(srv->opts.headerLimit + kReadSize) {
    beast::error_code ec;
    auto ep = lowest().socket().remote_endpoint(ec);
    if (!ec) remote_ = formatRemote(ep);
  }
  ~Session() override { srv_->unregister(this); }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->deadline_ = SteadyClock::now() + self->srv_->opts.readTimeout;
      if constexpr (kTLS) {
        // The handshake counts against the first request's read limit.
        self->state_ = State::Reading;
        self->lowest().expires_at(self->deadline_);
        self->stream_.async_handshake(net::ssl::stream_base::server, [self](beast::error_code ec) {
          if (ec || self->state_ == State::Closed) return self->closeNow();
          self->waitForRequest();
        });
      } else {
        self->waitForRequest();
      }
    });
  }

  // Called at shutdown: a connection waiting for its next request, or still
  // receiving one, is closed now (a client that sent half a request must not hold
  // up the drain); one whose request is being handled or answered finishes it and
  // then closes.
  void CloseIfIdle() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == State::Idle || self->state_ == State::Reading) self->closeNow();
    });
  }

 private:
  enum class State { Idle, Reading, Handling, Writing, Closed };

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void closeNow() {
    state_ = State::Closed;
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
  }

  void waitForRequest() {
    if (srv_->closing.load()) return closeNow();
    state_ = State::Idle;
    if (buffer_.size() > 0) return startRequest();  // pipelined bytes are waiting
    if (first_)
      lowest().expires_at(deadline_);
    else
      lowest().expires_after(srv_->opts.idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](
                                                       beast::error_code ec, size_t n) {
      if (ec || self->state_ == State::Closed) return self->closeNow();
      self->buffer_.commit(n);
      self->startRequest();
    });
  }

  void startRequest() {
    state_ = State::Reading;
    if (!first_) deadline_ = SteadyClock::now() + srv_->opts.readTimeout;
    first_ = false;
    // Until this request's head is read, an error answer must not follow the
    // previous request's method (no body after HEAD) or version.
    method_.clear();
    version_ = 11;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(srv_->opts.headerLimit));
    parser_->body_limit(srv_->opts.bodyLimit);
    lowest().expires_at(deadline_);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               self->onHeader(ec);
                             });
  }

  // Answers a request that could not be read (when the connection is still usable
  // for writing) and closes afterwards.
  bool failRead(beast::error_code ec, bool inBody = false) {
    if (inBody && ec == bhttp::error::buffer_overflow) {
      // A chunk line (size and extensions) longer than the read buffer holds.
      respondAndClose(plainError(400, "400 Bad Request"));
    } else if (ec == bhttp::error::body_limit) {
      respondAndClose(plainError(413, "http: request body too large\n"));
    } else if (ec == bhttp::error::header_limit) {
      respondAndClose(plainError(431, "431 Request Header Fields Too Large"));
    } else if (&ec.category() == &bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
               ec != bhttp::error::need_more && ec != bhttp::error::buffer_overflow) {
      respondAndClose(plainError(400, "400 Bad Request"));
    } else {
      closeNow();  // time-out, reset or end of stream
    }
    return true;
  }

  void onHeader(beast::error_code ec) {
    if (ec) {
      failRead(ec);
      return;
    }
    auto& req = parser_->get();
    version_ = req.version();
    keepAlive_ = req.keep_alive();
    method_ = std::string(req.method_string());
    if (version_ >= 11 && req.find(bhttp::field::host) == req.end()) {
      respondAndClose(plainError(400, "400 Bad Request: missing required Host header"));
      return;
    }
    if (version_ < 11 && req.find(bhttp::field::transfer_encoding) != req.end()) {
      // HTTP/1.0 has no chunked framing: a body so framed cannot be read reliably.
      respondAndClose(plainError(400, "400 Bad Request: transfer encoding on HTTP/1.0"));
      return;
    }
    if (!chunkedOnly(req)) {
      respondAndClose(plainError(501, "Unsupported transfer encoding"));
      return;
    }
    size_t limit = srv_->opts.bodyLimit;
    if (srv_->opts.requestBodyLimit) {
      std::string_view target = originForm(sv(req.target()));
      if (auto path = http::PercentDecode(target.substr(0, target.find('?')), false)) {
        size_t own = srv_->opts.requestBodyLimit(method_, *path);
        if (own != 0 && own < limit) limit = own;
      }
      parser_->body_limit(limit);
    }
    if (auto cl = parser_->content_length(); cl && *cl > limit) {
      respondAndClose(plainError(413, "http: request body too large\n"));
      return;
    }
    if (!parser_->is_done()) {
      auto expect = req.find(bhttp::field::expect);
      if (expect != req.end() && util::AsciiLower(sv(expect->value())) == "100-continue" && version_ >= 11) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        net::async_write(stream_, net::buffer(kContinue),
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                           if (ec) return self->closeNow();
                           self->readBody();
                         });
        return;
      }
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return dispatchRequest();
    lowest().expires_at(deadline_);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) {
                          self->failRead(ec, true);
                          return;
                        }
                        self->dispatchRequest();
                      });
  }

  void dispatchRequest() {
    lowest().expires_never();
    state_ = State::Handling;
    auto msg = parser_->release();
    parser_.reset();

    http::Request r;
    r.method = method_;
    r.target = std::string(msg.target());
    std::string_view target = originForm(r.target);
    auto q = target.find('?');
    r.rawPath = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
    if (auto frag = r.rawQuery.find('#'); frag != std::string::npos) r.rawQuery.resize(frag);
    auto path = http::PercentDecode(r.rawPath, false);
    if (!path || r.rawPath.empty() || (r.rawPath[0] != '/' && r.rawPath != "*")) {
      respondAndClose(plainError(400, "400 Bad Request"));
      return;
    }
    r.path = std::move(*path);
    for (const auto& f : msg) {
      std::string name = util::AsciiLower(sv(f.name_string()));
      auto [it, fresh] = r.headers.try_emplace(name, std::string(f.value()));
      if (fresh) continue;
      // Cookie fields may be split over several lines (and HTTP/2 proxies do so):
      // joined, no cookie is lost. Other names keep their last value.
      if (name == "cookie")
        it->second += "; " + std::string(f.value());
      else
        it->second = std::string(f.value());
    }
    r.body = std::move(msg.body());
    r.remoteAddr = remote_;
    r.secure = kTLS;
    r.ctx.stop = srv_->stop.get_token();

    if (srv_->opts.inlineRequest && srv_->opts.inlineRequest(r)) {
      // Answered from memory: on this I/O thread, without the hop to a handler.
      respond(callHandler(r));
      return;
    }

    auto gone = std::make_shared<std::stop_source>();
    r.clientGone = gone->get_token();
    watchForClose(gone);

    auto self = shared_from_this();
    auto owner = srv_->shared_from_this();
    // The task may hold the last reference to the server (after a shutdown that
    // gave up and the server's destruction). The connection points into the
    // server, so it must be released first: the references are dropped in that
    // order at the end of the task.
    // The request stays here until a worker has taken it: the busy answer needs it.
    auto req = std::make_shared<http::Request>(std::move(r));
    auto submitted = srv_->pool.Submit([owner, self, req]() mutable {
      http::Response res = self->callHandler(*req);
      net::post(self->stream_.get_executor(),
                [self, res = std::move(res)]() mutable { self->respond(std::move(res)); });
      self.reset();
      owner.reset();
    });
    if (submitted == ElasticPool::Submitted::Full) {
      http::Response busy = plainError(503, "503 Service Unavailable");
      if (srv_->opts.busyAnswer) {
        try {
          busy = srv_->opts.busyAnswer(*req);
        } catch (...) {
        }
      }
      respond(std::move(busy));
    } else if (submitted == ElasticPool::Submitted::Closed) {
      respondAndClose(plainError(503, "503 Service Unavailable"));
    }
  }

  // While the request is handled, a client that closes its connection is noticed:
  // its handler's clientGone is requested. Bytes of a pipelined next request end
  // the watch (they stay in the socket for the next read).
  void watchForClose(std::shared_ptr<std::stop_source> gone) {
    lowest().socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), gone](
                                                            beast::error_code ec) {
      if (ec || self->state_ != State::Handling) return;
      char c;
      ssize_t n = ::recv(self->lowest().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) gone->request_stop();
    });
  }

  // Runs on a handler thread. The only catch-all of the request path.
  http::Response callHandler(const http::Request& r) {
    try {
      return srv_->handler(r);
    } catch (const std::exception& e) {
      if (srv_->logger)
        srv_->logger->Printf("[ERROR] http: panic serving {}: {}", r.remoteAddr, e.what());
    } catch (...) {
      if (srv_->logger)
        srv_->logger->Printf("[ERROR] http: panic serving {}: unknown exception", r.remoteAddr);
    }
    return plainError(500, "Internal Server Error\n");
  }

  // For requests that were not read to the end: the answer is followed by a
  // lingering close, so that a client still sending its body reads the answer
  // instead of a reset.
  void respondAndClose(http::Response res) {
    keepAlive_ = false;
    linger_ = true;
    respond(std::move(res));
  }

  void drainThenClose() {
    auto scratch = std::make_shared<std::array<char, 16384>>();
    stream_.async_read_some(net::buffer(*scratch), [self = shared_from_this(), scratch](
                                                       beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kMaxLingerBytes) return self->closeNow();
      self->drainThenClose();
    });
  }

  void respond(http::Response in) {
    if (state_ == State::Closed) return;
    state_ = State::Writing;
    try {
      buildResponse(std::move(in));
    } catch (const std::exception& e) {
      // A head the message type cannot hold (a field over 64 KiB, say): the
      // client gets an error instead of a connection dropped without answer.
      if (srv_->logger)
        srv_->logger->Printf("[ERROR] http: cannot write the answer to {}: {}", remote_, e.what());
      buildResponse(plainError(500, "Internal Server Error\n"));
    }
    lowest().expires_after(srv_->opts.writeTimeout);
    bhttp::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->onWritten(ec);
    });
  }

  void buildResponse(http::Response in) {
    res_ = {};
    res_.version(version_ ? version_ : 11);
    if (in.status < 100 || in.status > 999) in = plainError(500, "Internal Server Error\n");
    res_.result(static_cast<unsigned>(in.status));
    bool hasType = false, hasDate = false;
    for (auto& [name, value] : in.headers) {
      if (!validHeaderName(name)) continue;
      std::string v = value;
      for (auto& c : v)
        if (c == '\r' || c == '\n') c = ' ';
      std::string ln = util::AsciiLower(name);
      // The server owns framing and connection headers.
      if (ln == "connection") {
        if (util::AsciiLower(v) == "close") keepAlive_ = false;  // the handler asks to close
        continue;
      }
      if (ln == "content-length" || ln == "transfer-encoding") continue;
      if (ln == "content-type") hasType = true;
      if (ln == "date") hasDate = true;
      res_.insert(name, v);
    }
    if (!hasDate) res_.set(bhttp::field::date, httpDate());
    bool noBody = (in.status >= 100 && in.status < 200) || in.status == 204 || in.status == 304;
    if (!noBody) {
      const std::string_view body = in.Body();
      if (!hasType && !body.empty()) res_.set(bhttp::field::content_type, sniffContentType(body));
      res_.content_length(body.size());
      if (method_ != "HEAD") {
        if (in.sharedBody)
          res_.body().shared = std::move(in.sharedBody);
        else
          res_.body().owned = std::move(in.body);
      }
    }
    res_.keep_alive(keepAlive_ && !srv_->closing.load());
  }

  void onWritten(beast::error_code ec) {
    if (ec) return closeNow();
    if (!res_.keep_alive()) {
      // Half-close first so that the client reads the whole answer.
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (linger_) {
        state_ = State::Writing;  // not idle: shutdown lets the drain end by itself
        buffer_.consume(buffer_.size());
        lowest().expires_after(kLingerTime);
        drainThenClose();
        return;
      }
      state_ = State::Closed;
      lowest().socket().close(ignored);
      return;
    }
    res_ = {};
    waitForRequest();
  }

  HttpServer::Impl* srv_;
  std::shared_ptr<net::ssl::context> tls_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  bhttp::response<SharedBody> res_;
  std::string remote_;
  std::string method_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool first_ = true;
  bool linger_ = false;
  size_t drained_ = 0;
  static constexpr auto kLingerTime = std::chrono::seconds(5);
  static constexpr size_t kReadSize = 64u << 10;  // the most one read adds to buffer_
  static constexpr size_t kMaxLingerBytes = 64u << 20;
  SteadyClock::time_point deadline_;
  State state_ = State::Idle;
};

}  // namespace

void HttpServer::Impl::accept() {
  net::io_context& ioc = *iocs[nextIoc++ % iocs.size()];
  acceptor.async_accept(ioc,
                        [this](beast::error_code ec, tcp::socket socket) {
                          onAccept(ec, std::move(socket));
                        });
}

void HttpServer::Impl::onAccept(beast::error_code ec, tcp::socket socket) {
  if (closing.load() || ec == net::error::operation_aborted) return;
  if ((ec == net::error::no_descriptors || ec.value() == ENFILE) && spareFd >= 0) {
    // Out of descriptors: free the spare one to take the waiting connection off
    // the queue and close it, so the listener keeps moving.
    ::close(spareFd);
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    accept();
    return;
  }
  if (ec) {
    // Out of descriptors and the like: try again shortly, as other servers do.
    acceptRetry.emplace(acceptor.get_executor());
    acceptRetry->expires_after(std::chrono::milliseconds(50));
    acceptRetry->async_wait([this](beast::error_code tec) {
      if (!tec && !closing.load()) accept();
    });
    return;
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  std::shared_ptr<SessionBase> session;
  std::function<void()> start;
  auto tlsContext = currentTLS();
  {
    std::lock_guard lock(mu);
    if (closing.load()) return;
    if (sessions.size() >= opts.maxConnections) {
      // Over the bound: closed at once (the client sees the connection end), and
      // the next connection is accepted as usual.
      socket.close(ignored);
      net::post(acceptor.get_executor(), [this] { accept(); });
      return;
    }
    if (tlsContext) {
      auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(this, tlsContext, std::move(socket),
                                                                               *tlsContext);
      start = [s] { s->Start(); };
      session = s;
    } else {
      auto s = std::make_shared<Session<beast::tcp_stream>>(this, nullptr, std::move(socket));
      start = [s] { s->Start(); };
      session = s;
    }
    sessions.emplace(session.get(), session);
  }
  start();
  accept();
}

util::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& hostport) {
  auto addrErr = [&](const char* why) {
    return util::Fail(util::Errorf("address {}: {}", hostport, why));
  };
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return addrErr("missing port in address");
  std::string host, port;
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr("missing port in address");
    if (hostport[end + 1] != ':') {
      if (end + 1 == colon) return addrErr("missing port in address");
      return addrErr("too many colons in address");
    }
    host = hostport.substr(1, end - 1);
    port = hostport.substr(end + 2);
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string::npos) return addrErr("too many colons in address");
    port = hostport.substr(colon + 1);
  }
  return std::make_pair(host, port);
}

HttpServer::HttpServer(HttpServerOptions opts, http::Handler handler, util::Logger* logger)
    : impl_(std::make_shared<Impl>(std::move(opts), std::move(handler), logger)) {}

HttpServer::~HttpServer() {
  impl_->closing = true;
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutdownStarted = true;
    impl_->cv.notify_all();
  }
  impl_->stop.request_stop();
  impl_->stopIO();
  // Handlers still running keep the implementation alive until they return.
}

util::Status HttpServer::ReloadTLS() {
  const auto& o = impl_->opts;
  if (o.tlsCertFile.empty() || o.tlsKeyFile.empty()) return {};
  auto ctx = loadTLSContext(o.tlsCertFile, o.tlsKeyFile);
  if (!ctx) return util::Fail(ctx.error());
  std::lock_guard lock(impl_->tlsMu);
  impl_->tls = std::move(*ctx);
  return {};
}

bool HttpServer::TLS() const { return impl_->currentTLS() != nullptr; }

util::Status HttpServer::Listen() {
  if (auto st = ReloadTLS(); !st) return util::Fail(util::Wrap(st.error(), "listen"));
  const std::string& addr = impl_->opts.listen;
  auto hp = SplitHostPort(addr);
  if (!hp) return util::Fail(util::Wrap(hp.error(), "listen tcp"));
  auto [host, portText] = *hp;

  int port = -1;
  bool numeric = portText.find_first_not_of("0123456789") == std::string::npos;
  if (portText.empty()) {
    port = 0;
  } else if (numeric) {
    if (portText.size() <= 5) port = std::stoi(portText);
    if (port > 65535) port = -1;
  } else {
    // A service name ("http") is looked up.
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(nullptr, portText.c_str(), &hints, &res) == 0 && res) {
      port = ntohs(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port);
      freeaddrinfo(res);
    }
  }
  if (port < 0) return util::Fail(util::Errorf("listen tcp: address {}: invalid port", addr));

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(net::ip::address_v6::any(), port);
    candidates.emplace_back(net::ip::address_v4::any(), port);
  } else {
    beast::error_code ec;
    auto ip = net::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(ip, port);
    } else {
      addrinfo hints{}, *res = nullptr;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_PASSIVE;
      if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return util::Fail(util::Errorf("listen tcp: lookup {}: no such host", host));
      // IPv4 first, as the usual resolvers for listening do.
      std::vector<tcp::endpoint> v4, v6;
      for (auto* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
          auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
          v4.emplace_back(net::ip::address_v4(ntohl(sin->sin_addr.s_addr)), port);
        } else if (p->ai_family == AF_INET6) {
          auto* sin6 = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
          net::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
          v6.emplace_back(net::ip::address_v6(b, sin6->sin6_scope_id), port);
        }
      }
      freeaddrinfo(res);
      if (!v4.empty()) candidates.push_back(v4.front());
      else if (!v6.empty()) candidates.push_back(v6.front());
      else return util::Fail(util::Errorf("listen tcp: lookup {}: no such host", host));
    }
  }

  // A shutdown may come from another thread (a signal during start-up): it either
  // finds the listener open and closes it, or this finds the shutdown begun and
  // does not open one.
  std::lock_guard ioLock(impl_->ioMu);
  if (impl_->closing.load()) return {};
  util::Error last;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    bool dualStack = host.empty() && ep.address().is_v6();
    beast::error_code ec;
    auto& acc = impl_->acceptor;
    if (acc.is_open()) acc.close(ec);
    acc.open(ep.protocol(), ec);
    if (ec) {
      last = util::Errorf("listen tcp {}: socket: {}", addr, util::SystemError(ec.value()).text());
      // No IPv6 on this host: fall back to IPv4 for "all interfaces".
      if (dualStack) continue;
      return util::Fail(last);
    }
    acc.set_option(net::socket_base::reuse_address(true), ec);
    if (dualStack) acc.set_option(net::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) {
      last = util::Errorf("listen tcp {}: bind: {}", addr, util::SystemError(ec.value()).text());
      beast::error_code ignored;
      acc.close(ignored);
      if (dualStack && ec.value() == EADDRNOTAVAIL) continue;
      return util::Fail(last);
    }
    acc.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      last = util::Errorf("listen tcp {}: listen: {}", addr, util::SystemError(ec.value()).text());
      beast::error_code ignored;
      acc.close(ignored);
      return util::Fail(last);
    }
    impl_->listening = true;
    return {};
  }
  return util::Fail(last);
}

int HttpServer::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

util::Status HttpServer::Serve() {
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->shutdownStarted) return {};
    {
      std::lock_guard ioLock(impl_->ioMu);
      if (!impl_->listening) return util::Fail(util::Errorf("http: server is not listening"));
      for (auto& ioc : impl_->iocs) impl_->work.emplace_back(ioc->get_executor());
      net::post(impl_->acceptor.get_executor(), [impl = impl_.get()] { impl->accept(); });
      for (auto& ioc : impl_->iocs)
        impl_->ioThreads.emplace_back([impl = impl_, ioc = ioc.get()] {
          for (;;) {
            try {
              ioc->run();
              return;
            } catch (const std::exception& e) {
              if (impl->logger) impl->logger->Printf("[ERROR] http: I/O loop: {}", e.what());
            }
          }
        });
    }
    impl_->cv.wait(lock, [&] { return impl_->shutdownStarted; });
  }
  return {};
}

util::Status HttpServer::Shutdown(std::chrono::milliseconds limit) {
  auto deadline = SteadyClock::now() + limit;
  std::vector<std::shared_ptr<SessionBase>> open;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closing = true;
    impl_->shutdownStarted = true;
    impl_->cv.notify_all();
    for (auto& [ptr, weak] : impl_->sessions)
      if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  net::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    if (impl->acceptRetry) impl->acceptRetry->cancel();
  });
  for (auto& s : open) s->CloseIfIdle();
  open.clear();  // our references must not keep the sessions alive

  bool drained;
  {
    std::unique_lock lock(impl_->mu);
    drained = impl_->cv.wait_until(lock, deadline, [&] { return impl_->sessions.empty(); });
  }
  if (!drained) {
    // Give up: cancel the stuck requests' contexts and stop serving them.
    impl_->stop.request_stop();
    impl_->stopIO();
    return util::Fail(util::Errorf("context deadline exceeded"));
  }
  impl_->stopIO();
  return {};
}

size_t HttpServer::BusyHandlers() const { return impl_->pool.Busy(); }
size_t HttpServer::HandlerThreads() const { return impl_->pool.Threads(); }
size_t HttpServer::MaxHandlers() const { return impl_->opts.maxHandlers; }
size_t HttpServer::MaxConnections() const { return impl_->opts.maxConnections; }
size_t HttpServer::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

size_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : static_cast<size_t>(rl.rlim_cur);
}

size_t ConnectionLimit() {
  rlimit rl{};
  size_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0)
    soft = rl.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : static_cast<size_t>(rl.rlim_cur);
  const size_t reserve = std::max<size_t>(64, soft / 8);
  return soft > reserve + 16 ? soft - reserve : 16;
}

}  // namespace norvak::http
