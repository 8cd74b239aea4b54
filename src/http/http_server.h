#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/types.h"
#include "util/error.h"
#include "util/log.h"

namespace norvak::http {

struct HttpServerOptions {
  // "host:port" or ":port" (all interfaces); a host name is looked up.
  std::string listen = ":8080";
  // From the first byte of a request until its body has been read.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(30);
  // For writing one response (not for the handler that computes it).
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
  // Waiting on a kept-alive connection for its next request.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  size_t bodyLimit = 10u << 20;    // larger bodies get 413
  // A smaller limit for some requests, chosen from the method and the decoded path
  // once the head is read (0 or empty: bodyLimit). A body over it gets 413 before
  // any of it is read when its length is declared, or as soon as it passes the
  // limit when it is chunked.
  std::function<size_t(std::string_view method, std::string_view path)> requestBodyLimit;
  size_t headerLimit = 1u << 20;   // larger headers get 431
  int ioThreads = 2;
  // Handlers run on their own threads, created on demand up to this many at once
  // (0: MachineHandlerLimit()). When all are busy a request gets busyAnswer.
  size_t maxHandlers = 0;
  // Open connections at most (0: ConnectionLimit()); a connection beyond it is
  // accepted and closed at once, so the listener never stalls.
  size_t maxConnections = 0;
  // Requests for which this holds are handled on the connection's I/O thread
  // instead of a handler thread: only for answers that read memory and never
  // block (empty: every request goes to a handler thread).
  std::function<bool(const Request&)> inlineRequest;
  // The answer when every handler thread is busy (empty: a plain 503).
  http::Handler busyAnswer;
  // PEM files of the certificate (chain) and its key: when both are set the
  // listener speaks HTTPS only (TLS 1.2 and later).
  std::string tlsCertFile;
  std::string tlsKeyFile;
};

// Raises the process's soft limit of open files to its hard limit and returns the
// soft limit in force afterwards.
size_t RaiseOpenFileLimit();
// The connection bound for the current open-file limit: the soft limit less a
// reserve (an eighth, at least 64) for files, pipes of child processes and the like.
size_t ConnectionLimit();

// The one HTTP/1.1 listener. Connections are served by a few I/O threads (each
// connection by one of them), so idle keep-alive connections hold no thread; each request's
// handler runs on a worker thread of its own, so a slow handler delays no other
// request, except the requests that inlineRequest picks, which are answered on the
// I/O thread without that hop. Every request's ctx is cancelled when a graceful shutdown gives up, or
// when the server is destroyed.
// The connection registry and the serve/shutdown flags are guarded by one mutex
// inside the implementation.
class HttpServer {
 public:
  // logger receives "[ERROR]" lines for handlers that throw; may be null.
  HttpServer(HttpServerOptions opts, http::Handler handler, util::Logger* logger);
  // Stops the I/O threads; handlers still running are not waited for.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens. Errors read like "listen tcp :8080: bind: address already in
  // use" or "listen tcp: address x: missing port in address". Once Shutdown has
  // begun (on another thread, say) it succeeds without opening the port.
  [[nodiscard]] util::Status Listen();
  // The bound port (after Listen).
  int Port() const;
  // Serves until Shutdown begins, then returns at once (without waiting for the
  // drain); returns at once without error when Shutdown came first. Error when
  // Listen has not succeeded.
  [[nodiscard]] util::Status Serve();
  // Graceful shutdown: stops accepting, closes at once every connection that has
  // no request being handled (idle, or with a request only partly received), lets
  // the requests in progress finish (their answers carry "Connection: close") and
  // waits for them up to limit. Error "context deadline exceeded" when the limit
  // passes first; stuck handlers are then left running.
  [[nodiscard]] util::Status Shutdown(std::chrono::milliseconds limit);
  // Reads the certificate and key files again (a renewed certificate): new
  // connections use them, open ones keep theirs. On error (a file that does not
  // read or a key that does not fit) the previous ones stay in force. Nothing to
  // do without TLS.
  [[nodiscard]] util::Status ReloadTLS();
  bool TLS() const;
  // Handlers still running (non-zero after a shutdown that gave up).
  size_t BusyHandlers() const;
  // Handler threads alive, and the bounds in force.
  size_t HandlerThreads() const;
  size_t MaxHandlers() const;
  size_t MaxConnections() const;
  // Connections open now.
  size_t OpenConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Go's textual form of a listen address split into host and port; errors as Go
// words them ("address x: missing port in address").
[[nodiscard]] util::Result<std::pair<std::string, std::string>> SplitHostPort(
    const std::string& hostport);

}  // namespace norvak::http
