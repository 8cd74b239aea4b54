/*
 * Answers the controller's web requests: RequireAuth wraps a handler with the session, origin and
 * CSRF checks, and ServeHTTP picks the page by path. ServeHTTP checks no session itself, so it
 * relies on being called through such a wrapper. Page handlers build a view, fill a template
 * dictionary from it and render it with the session's CSRF token. Sessions live in one map under
 * sessionsMu_, changed by login and logout and swept by a background thread that NewServer starts
 * and the destructor joins. Login, the reveal of a stored setting and the recovery key page share
 * one limiter for wrong passwords.
 */
#include "web/server.h"

#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <mutex>

#include "http/cookies.h"
#include "http/forms.h"
#include "stacks/manager.h"
#include "util/gofmt.h"
#include "util/json.h"
#include "util/strings.h"
#include "web/static_files.h"
#include "web/backup_view.h"
#include "web/pages.h"
#include "web/views.h"
#include "scheduler/scheduler.h"
#include "backup/manager.h"
#include "backup/recovery_key.h"

namespace norvak::web {

namespace {

// Under this prefix a missing session gives a 401 in JSON instead of a redirect, and the CSRF
// token is read from the header alone.
constexpr char kAPIPrefix[] = "/api/";

http::Response plain(int status, std::string body) {
  http::Response w;
  w.status = status;
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.body = std::move(body);
  return w;
}

// A 302 with a short link as its body for GET and HEAD (location is one of this
// file's fixed addresses, so it needs no escaping).
http::Response found(const http::Request& r, const std::string& location) {
  http::Response w;
  w.status = 302;
  w.SetHeader("Location", location);
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  if (r.method == "GET" || r.method == "HEAD") w.body = "<a href=\"" + location + "\">Found</a>.\n\n";
  return w;
}

// Used for API paths, where a redirect to the login page would hand a script HTML in place of an
// error it can parse.
http::Response authRequired() {
  http::Response w;
  w.status = 401;
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Cache-Control", "no-store");
  w.body = R"({"ok":false,"error":"authentication required"})";
  return w;
}

// n random bytes from the secure source as 2n lowercase hex characters.
std::string randomHex(size_t n) {
  std::vector<unsigned char> raw(n);
  if (RAND_bytes(raw.data(), static_cast<int>(n)) != 1) {
    // Without a secure random source no token may be handed out.
    throw std::runtime_error("secure random source failed");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : raw) {
    // High half first, so that byte 0x3f becomes "3f": 0x3f >> 4 is 3 and 0x3f & 15 is 15.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Two empty strings do not match. The token functions return an empty string for "no token", so a
// missing token cannot equal a missing answer. The sizes must agree before CRYPTO_memcmp, which
// reads a.size() bytes from both.
bool equalConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The body is sent as it stands, so it must already be valid JSON: nothing is escaped here.
http::Response jsonError(int status, std::string_view body) {
  http::Response w;
  w.status = status;
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Cache-Control", "no-store");
  w.body = std::string(body);
  return w;
}

// The 421 is returned before the wrapped handler runs, so the page headers that ServeHTTP would
// add have to be added here.
http::Response misdirected(const http::Request& r) {
  if (r.path.starts_with(kAPIPrefix)) return jsonError(421, R"({"ok":false,"error":"misdirected request: unknown host"})");
  http::Response w = plain(421, "421 Misdirected Request: unknown host\n");
  AddPageHeaders(w);
  return w;
}

http::Response notJSON() {
  return jsonError(415, R"({"ok":false,"error":"unsupported content type: application/json expected"})");
}

// A state-changing API request with a body or a declared type must be JSON.
bool jsonRequired(const http::Request& r) {
  if (!r.path.starts_with(kAPIPrefix) || IsSafeMethod(r.method)) return false;
  auto ct = r.Header("content-type");
  // A bare POST with no body and no declared type passes, as there is nothing to parse. A type
  // declared on an empty body is still checked.
  if (!ct && r.body.empty()) return false;
  return !IsJSONContentType(ct.value_or(""));
}

// The name between "/stacks/" and suffix, removed in that order (each when present).
std::string stackNameBetween(std::string_view path, std::string_view suffix) {
  // The caller has checked that path starts with "/stacks/"; remove_prefix would otherwise run
  // past the end of a short path. "/stacks/web/logs" with "/logs" gives "web". "/stacks/logs"
  // passes the router's test too, since the two parts share a slash: it leaves "logs", which no
  // longer ends with "/logs" and is returned whole.
  path.remove_prefix(std::string_view("/stacks/").size());
  if (path.ends_with(suffix)) path.remove_suffix(suffix.size());
  return std::string(path);
}

}  // namespace

http::Response NotFound() { return plain(404, "404 page not found\n"); }

void AddPageHeaders(http::Response& w) {
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Referrer-Policy", "same-origin");
  w.SetHeader("X-Frame-Options", "DENY");
  // A policy that a handler has set for its own answer is kept; the default goes only to answers
  // without one.
  for (const auto& h : w.headers)
    if (h.first == "Content-Security-Policy") return;
  w.SetHeader("Content-Security-Policy", kPageCSP);
}

// Members are initialised in the order the class declares them, not in the order of this list.
// passwords_ and limiter_ read opts_, so opts_ must stay declared before both.
Server::Server(const config::Config& cfg, stacks::Manager* stackMgr, system::CPUCollector* cpuCollector,
               backup::Manager* backupMgr, util::Logger& logger, std::string version, ServerOptions opts)
    : cfg_(cfg),
      stackMgr_(stackMgr),
      cpuCollector_(cpuCollector),
      backupMgr_(backupMgr),
      logger_(logger),
      version_(std::move(version)),
      opts_(std::move(opts)),
      passwords_(opts_.maxPasswordChecks, opts_.verify, opts_.maxPasswordWaiting),
      limiter_(opts_.steadyNow) {
  for (const auto& p : cfg_.Web.TrustedProxies)
    if (auto n = util::IPNetwork::Parse(p)) trustedProxies_.push_back(*n);  // checked by config::Load
  // A new key at each start: a login form rendered before a restart carries a token that no longer
  // matches and is refused. Loading the page again gives a matching token, even for the old
  // cookie. The 64 hex characters themselves are the key; they are not turned back into bytes.
  loginKey_ = randomHex(32);
}

// Loads what can fail before anything runs: on an error the half-built server is destroyed while
// its clean-up thread has not been started, and the caller gets the reason with the step it came
// from.
util::Result<std::unique_ptr<Server>> Server::NewServer(const config::Config& cfg, stacks::Manager* stackMgr,
                                                        system::CPUCollector* cpuCollector,
                                                        backup::Manager* backupMgr, util::Logger& logger,
                                                        std::string version, ServerOptions opts) {
  std::unique_ptr<Server> s(
      new Server(cfg, stackMgr, cpuCollector, backupMgr, logger, std::move(version), std::move(opts)));
  if (auto st = s->tmpl_.Load(); !st) return util::Fail(util::Wrap(st.error(), "loading templates"));
  if (auto st = StaticFiles::Get(); !st) return util::Fail(util::Wrap(st.error(), "loading static files"));
  // Started last, when the object is complete. The thread keeps a raw pointer, which stays valid
  // while the unique_ptr is moved around because the Server itself does not move.
  s->cleanup_ = std::jthread([raw = s.get()](std::stop_token stop) { raw->cleanupSessions(stop); });
  return s;
}

// The thread uses sessions_, sessionsMu_ and opts_, so it must have ended before the members are
// destroyed. It is not joinable when NewServer failed before starting it.
Server::~Server() {
  cleanup_.request_stop();
  if (cleanup_.joinable()) cleanup_.join();
}

// ---- sessions ----

std::string Server::createSession() {
  // token goes to the browser in the session cookie, while csrf goes into the pages and must come
  // back with each change. Both are made before the lock is taken, so a failing random source
  // throws without touching the map.
  std::string token = randomHex(32);
  std::string csrf = randomHex(32);
  util::TimePoint expires = opts_.now() + kSessionLifetime;
  util::WriterLock lock(sessionsMu_);
  sessions_[token] = session{token, expires, std::move(csrf)};
  return token;
}

// Returns an empty string for an unknown or expired session, which equalConstantTime then refuses
// to match. The result is a copy, as the entry may be erased once the lock is released.
std::string Server::csrfTokenOf(std::string_view token) const {
  util::ReaderLock lock(sessionsMu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end() || opts_.now() > it->second.expiresAt) return {};
  // The lookup has already matched the key; this compares the whole stored token again without
  // stopping at the first difference.
  if (!equalConstantTime(it->second.token, token)) return {};
  return it->second.csrf;
}

// The token the pages are rendered with: that of the first live session among the request's
// cookies, since a browser can send several cookies of one name. It is empty under open access,
// where there are no sessions.
std::string Server::csrfTokenFor(const http::Request& r) const {
  if (cfg_.Web.PasswordHash.empty()) return {};
  for (const auto& c : http::CookieValues(r, kSessionCookie))
    if (std::string t = csrfTokenOf(c); !t.empty()) return t;
  return {};
}

bool Server::csrfTokenMatches(const http::Request& r) const {
  // The header wins over the form field. For API paths the form is not read at all, so a script
  // must send the header.
  std::string given = r.Header(kCSRFHeader).value_or("");
  if (given.empty() && !r.path.starts_with(kAPIPrefix)) given = http::PostFormValue(r, kCSRFField).value_or("");
  if (given.empty()) return false;
  bool match = false;
  // Every live session of the request is tried (a planted cookie may come first);
  // each comparison runs in full.
  for (const auto& c : http::CookieValues(r, kSessionCookie)) {
    std::string t = csrfTokenOf(c);
    match |= equalConstantTime(t, given);
  }
  return match;
}

// A pre-session cookie is "<32 hex>.<expiry in Unix seconds>"; its form token is
// the HMAC-SHA256 of that text under a key made at start, so no state is kept
// for the visitors of the login page.
std::string Server::loginTokenFor(std::string_view cookie) const {
  auto dot = cookie.find('.');
  // The dot must stand at index 32, right after the hex part; a cookie without a dot gives npos
  // and fails here as well. With 33 characters used, the limit of 64 leaves at most 31 digits for
  // the expiry.
  if (dot != 32 || cookie.size() > 64) return {};
  std::string_view expiry = cookie.substr(dot + 1);
  // stoll alone would accept leading spaces, a sign, or digits followed by other text, so only
  // pure digits go on.
  if (expiry.empty() || expiry.find_first_not_of("0123456789") != std::string_view::npos) return {};
  int64_t until = 0;
  try {
    // Digits can still overflow: 31 of them pass the length check, while stoll throws for values
    // above 9223372036854775807.
    until = std::stoll(std::string(expiry));
  } catch (...) {
    return {};
  }
  // The expiry is part of the text under the HMAC, so a cookie with a changed expiry gives a
  // different token from the one in the form already rendered.
  if (std::chrono::system_clock::to_time_t(opts_.now()) > until) return {};
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The whole cookie text is authenticated, dot and expiry included. SHA-256 gives 32 bytes, so
  // the token is 64 hex characters.
  if (!HMAC(EVP_sha256(), loginKey_.data(), static_cast<int>(loginKey_.size()),
            reinterpret_cast<const unsigned char*>(cookie.data()), cookie.size(), mac, &len))
    return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

// Here the form field comes first and the header is the fallback. A malformed or expired cookie
// yields an empty token, which cannot match, not even when nothing was given. The loop goes
// through all the cookies without stopping at a match.
bool Server::loginTokenMatches(const http::Request& r) const {
  std::string given = http::PostFormValue(r, kCSRFField).value_or("");
  if (given.empty()) given = r.Header(kCSRFHeader).value_or("");
  bool match = false;
  for (const auto& c : http::CookieValues(r, kLoginCookie)) match |= equalConstantTime(loginTokenFor(c), given);
  return match;
}

// Answers failed origin checks as well as failed token checks, with the same 403, and in JSON for
// pages too. The log line is what helps to tell the cases apart.
http::Response Server::refuse(const http::Request& r) {
  std::string origin = r.Header("origin").value_or("");
  // Without an Origin header the log shows Sec-Fetch-Site when the browser sent it: "cross-site"
  // is logged as "none, Sec-Fetch-Site cross-site".
  if (origin.empty())
    origin = r.Header("sec-fetch-site") ? "none, Sec-Fetch-Site " + *r.Header("sec-fetch-site") : "none";
  logger_.Printf("[WARN] Refused {} {} from {}: missing or wrong CSRF token (origin {})", util::LogSafe(r.method),
                 util::LogSafe(r.path), util::LogSafe(r.remoteAddr), util::LogSafe(origin));
  return jsonError(403, R"({"ok":false,"error":"request refused: missing or wrong CSRF token"})");
}

bool Server::isValidSession(std::string_view token) const {
  util::ReaderLock lock(sessionsMu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return false;
  if (opts_.now() > it->second.expiresAt) return false;  // stays until the clean-up
  const std::string& stored = it->second.token;
  // CRYPTO_memcmp reads token.size() bytes from both sides, so the lengths must be equal first.
  if (stored.size() != token.size()) return false;
  return CRYPTO_memcmp(stored.data(), token.data(), token.size()) == 0;
}

size_t Server::removeExpiredSessions() {
  util::TimePoint now = opts_.now();
  util::WriterLock lock(sessionsMu_);
  // The same limit as in isValidSession and csrfTokenOf: at exactly expiresAt a session still
  // counts as live, and it is erased only after that moment. The result is the number of sessions
  // removed.
  return std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expiresAt < now; });
}

size_t Server::sessionCount() const {
  util::ReaderLock lock(sessionsMu_);
  return sessions_.size();
}

// Runs on the clean-up thread until a stop is requested. The mutex is local and guards no data;
// the wait merely needs a lock to release. removeExpiredSessions takes sessionsMu_ itself.
void Server::cleanupSessions(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    // The predicate stays false, so the wait ends either after cleanupInterval or at once when a
    // stop is requested. A stray wake-up goes back to waiting, and the line below tells a stop
    // from a passed interval.
    if (cv.wait_for(lock, stop, opts_.cleanupInterval, [] { return false; })) return;
    if (stop.stop_requested()) return;
    removeExpiredSessions();
  }
}

// ---- login check, login and logout ----

size_t RequestBodyLimit(std::string_view method, std::string_view path) {
  // Only a POST to /login gets a limit here; handleLogin compares the body it received with the
  // same constant.
  return method == "POST" && path == "/login" ? kLoginBodyLimit : 0;
}

// Wraps next with the checks that decide whether it runs at all. The returned handler keeps a
// pointer to this Server and must not outlive it. The order matters: open paths first, then login
// and logout with their own rules, then the session, and last the checks on changing requests.
http::Handler Server::RequireAuth(http::Handler next) {
  return [this, next = std::move(next)](const http::Request& r) -> http::Response {
    const std::string& path = r.path;
    // Answered in both modes without a session, and before the host check, so a probe needs
    // neither a login nor an allowed host name.
    if (path == "/api/health") return next(r);
    const bool changes = !IsSafeMethod(r.method);
    if (cfg_.Web.PasswordHash.empty()) {
      // Open access: no session to steal, but the pages must not be driven by
      // other sites, nor through a rebound DNS name.
      if (!HostAllowed(r.Header("host").value_or(""), cfg_.Customer.Domain, cfg_.Web.AllowedHosts))
        return misdirected(r);
      // Without sessions there is no CSRF token to compare, so the origin check alone decides
      // about changing requests.
      if (changes && !SameOrigin(r, ViewClient(r, trustedProxies_))) return refuse(r);
      if (jsonRequired(r)) return notJSON();
      return next(r);
    }
    // These two files are open to visitors without a session, for reading only; the other static
    // files need a login.
    if ((path == "/static/style.css" || path == "/static/norvak-logo.svg") && !changes) return next(r);
    if (path == "/login") {
      http::Response w;
      if (r.method == "POST") {
        ClientView client = ViewClient(r, trustedProxies_);
        if (!SameOrigin(r, client)) return refuse(r);
        w = handleLogin(r, client);
      } else {
        // All methods but POST get the form, with no message in it.
        w = renderLogin(r, "");
      }
      AddPageHeaders(w);
      return w;
    }
    if (path == "/logout") {
      http::Response w;
      // A GET must not end a session: a link or an image on another page could send one.
      if (r.method != "POST") {
        w = plain(405, "405 method not allowed\n");
        w.SetHeader("Allow", "POST");
      } else {
        if (!SameOrigin(r, ViewClient(r, trustedProxies_))) return refuse(r);
        // Without a live session there is nothing to end and no token to ask for.
        if (!csrfTokenFor(r).empty() && !csrfTokenMatches(r)) return refuse(r);
        w = handleLogout(r);
      }
      AddPageHeaders(w);
      return w;
    }
    bool valid = false;
    // One live session is enough. A stale cookie of the same name may come first and must not hide
    // the live one.
    for (const auto& c : http::CookieValues(r, kSessionCookie))
      if (isValidSession(c)) {
        valid = true;
        break;
      }
    // Comes before the CSRF check: without a session there is no token that could match, and the
    // visitor would get a 403 instead of the way to the login page.
    if (!valid) {
      if (path.starts_with(kAPIPrefix)) return authRequired();
      http::Response w = found(r, "/login");
      AddPageHeaders(w);
      return w;
    }
    // The token is looked at only when the origin check has passed; a changing request needs both.
    if (changes && (!SameOrigin(r, ViewClient(r, trustedProxies_)) || !csrfTokenMatches(r))) return refuse(r);
    // An HTML form cannot send application/json, so this also keeps plain forms away from the API.
    // It comes last, so a request without a session gets the 401 and not the 415.
    if (jsonRequired(r)) return notJSON();
    return next(r);
  };
}

// Joins two reasons to give up, the client leaving and the request's context stopping, into the
// single token that Check takes. A stop_callback runs at once if its stop was already requested,
// so a late call starts out cancelled. The callbacks refer to cancel and are declared after it,
// hence destroyed before it.
PasswordChecker::Outcome Server::checkPassword(const http::Request& r, std::string_view password) {
  std::stop_source cancel;
  std::stop_callback onGone(r.clientGone, [&] { cancel.request_stop(); });
  std::stop_callback onStop(r.ctx.stop, [&] { cancel.request_stop(); });
  return passwords_.Check(cfg_.Web.PasswordHash, password, cancel.get_token());
}

// The checks run from cheap to costly: size, connection, login token, empty password, waiting time
// and only then the password itself. A request refused on the way costs no password check and does
// not count as a failed login.
http::Response Server::handleLogin(const http::Request& r, const ClientView& client) {
  if (r.body.size() > kLoginBodyLimit) return plain(413, "http: request body too large\n");
  // Over plain HTTP from another machine the browser drops the Secure cookie: a
  // session made now could never be used.
  const bool plainLAN = !r.secure && !client.peer.IsLoopback() && !(client.viaTrustedProxy && client.scheme == "https");
  if (plainLAN) {
    std::string msg = "Ez a kapcsolat nem titkosított, ezért a böngésző nem tudja megőrizni a bejelentkezést. "
                      "Nyisd meg a vezérlőt HTTPS-en.";
    // The address is added only when TLS is configured here and the request named an authority;
    // otherwise the message stands alone.
    if (cfg_.Web.TLS() && !client.authority.empty()) msg += " https://" + client.authority + "/";
    logger_.Printf("[WARN] Login over plain HTTP from {} refused", util::LogSafe(r.remoteAddr));
    return renderLogin(r, msg);
  }
  if (!loginTokenMatches(r)) return refuse(r);
  std::string password = http::PostFormValue(r, "password").value_or("");
  if (password.empty()) return renderLogin(r, "Kérjük adja meg a jelszót");
  auto tooMany = [&](int64_t seconds) {
    http::Response w = renderLogin(
        r, fmt::format("Túl sok sikertelen próbálkozás. Próbáld újra {} másodperc múlva.", seconds), 429);
    w.SetHeader("Retry-After", std::to_string(seconds));
    return w;
  };
  // Asked before the password is checked, so even the right password has to wait while the client
  // is held back.
  if (int64_t wait = limiter_.RetryAfter(client.address); wait > 0) return tooMany(wait);
  switch (checkPassword(r, password)) {
    case PasswordChecker::Outcome::Busy:
      // No free place for the check says nothing about the password: the client is told to retry
      // in one second and no failure is counted.
      return tooMany(1);
    case PasswordChecker::Outcome::Cancelled:
      return plain(503, "503 login check dropped\n");
    case PasswordChecker::Outcome::Mismatch:
      logger_.Printf("[WARN] Failed login from {}", util::LogSafe(r.remoteAddr));
      if (opts_.onLoginFailed) opts_.onLoginFailed(client.address);
      // The call counts the failed attempt, and its result says whether the flood line is to be
      // logged.
      if (limiter_.Failure(client.address))
        logger_.Printf("[WARN] Login flood from {}: {} failed logins within 10 minutes",
                       util::LogSafe(client.address), LoginLimiter::kFloodFailures);
      return renderLogin(r, "Hibás jelszó");
    case PasswordChecker::Outcome::Match:
      break;
  }
  limiter_.Success(client.address);
  // Each login makes a new token, whatever session cookie the request brought along, so a token
  // known before the login gains nothing from it.
  std::string token = createSession();
  http::Response w = found(r, "/");
  // The cookie lives as long as the session on the server, as both use kSessionLifetime. The
  // secure flag is the reason why plain connections from other machines were turned away above.
  http::AddSetCookie(w, {.name = kSessionCookie,
                         .value = token,
                         .path = "/",
                         .maxAge = static_cast<int>(std::chrono::seconds(kSessionLifetime).count()),
                         .httpOnly = true,
                         .secure = true,
                         .sameSite = "Strict"});
  logger_.Printf("[INFO] Login from {}", util::LogSafe(r.remoteAddr));
  return w;
}

http::Response Server::handleLogout(const http::Request& r) {
  // Ends each session the request names, not just the first. Erasing an unknown or already expired
  // token does nothing.
  for (const auto& cookie : http::CookieValues(r, kSessionCookie)) {
    util::WriterLock lock(sessionsMu_);
    sessions_.erase(cookie);
  }
  http::Response w = found(r, "/login");
  http::SetCookie expire;
  expire.name = kSessionCookie;
  // A browser replaces a cookie only when name and path agree, so the path must be the one used at
  // login. A lifetime of 0 then makes the browser drop it.
  expire.path = "/";
  expire.maxAge = 0;
  http::AddSetCookie(w, expire);
  return w;
}

http::Response Server::renderLogin(const http::Request& r, const std::string& message, int status) {
  LoginView v;
  v.customerName = cfg_.Customer.Name;
  v.error = message;
  ctemplate::TemplateDictionary d("login");
  v.Fill(&d);
  std::string token;
  // A cookie that is still good is kept. A new one would replace it in the browser, and a login
  // form open in another tab would then carry a token that no longer fits.
  for (const auto& c : http::CookieValues(r, kLoginCookie))
    if (token = loginTokenFor(c); !token.empty()) break;
  std::optional<std::string> fresh;
  if (token.empty()) {
    const auto lifetime = std::chrono::seconds(kSessionLifetime);
    // Builds the form that loginTokenFor accepts: 16 random bytes give 32 hex characters, then the
    // dot and the expiry in seconds.
    fresh = fmt::format("{}.{}", randomHex(16), std::chrono::system_clock::to_time_t(opts_.now() + lifetime));
    token = loginTokenFor(*fresh);
  }
  http::Response w = render("login", d, token);
  // render reports a broken template with status 500, which must not be covered by the status
  // asked for, such as 429.
  if (w.status == 200) w.status = status;
  // Sent only when it is new, and limited to the login address by its path, so the browser leaves
  // it out of requests for the other pages.
  if (fresh)
    http::AddSetCookie(w, {.name = kLoginCookie,
                           .value = *fresh,
                           .path = "/login",
                           .maxAge = static_cast<int>(std::chrono::seconds(kSessionLifetime).count()),
                           .httpOnly = true,
                           .secure = true,
                           .sameSite = "Strict"});
  w.SetHeader("Cache-Control", "no-store");
  return w;
}

// ---- pages ----

http::Response Server::render(const std::string& name, ctemplate::TemplateDictionary& dict,
                              const std::string& csrf) {
  // A global value also reaches the templates included by this one, so the token need not be set
  // again for each part.
  dict.SetTemplateGlobalValue("CSRF_TOKEN", csrf);
  http::Response w;
  // On failure the partly written body is dropped with w. The reader gets a general message and
  // the log gets the details.
  if (auto st = tmpl_.Render(name, dict, &w.body); !st) {
    logger_.Printf("[ERROR] Template error ({}): {}", name, st.error().text());
    return plain(500, "500 belső hiba: az oldal nem állítható elő (a részletek a vezérlő naplójában).\n");
  }
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  return w;
}

http::Response Server::notFoundPage(const std::string& csrf) {
  ctemplate::TemplateDictionary d("error");
  layoutView("", "Nem található").Fill(&d);
  d.SetValue("HEADING", "Az oldal nem található");
  d.SetValue("MESSAGE", "Ezen a címen nincs oldal, vagy az alkalmazás, amelyhez tartozott, már nincs meg.");
  d.SetValue("ADVICE", "Ellenőrizd a címet, vagy válaszd ki az oldalt a menüből.");
  http::Response w = render("error", d, csrf);
  if (w.status == 200) w.status = 404;
  return w;
}

LayoutView Server::layoutView(const std::string& page, const std::string& title) const {
  return LayoutView{page, title, cfg_.Customer.Name, cfg_.Customer.Domain, version_};
}

// Each cache holds one page: the last view, the token it was rendered with and the HTML. Two
// sessions that load the same page in turn therefore replace each other's entry. The view itself
// is built by the caller at every request; only the rendering is saved.
template <class View>
http::Response Server::renderView(const std::string& name, const View& view, pageCache<View>& cache,
                                  const std::string& csrf) {
  // The page holds the session's CSRF token: a rendering is reused only for the
  // same session.
  {
    util::MutexLock lock(cache.mu);
    if (cache.view && *cache.view == view && cache.csrf == csrf) {
      http::Response w;
      w.body = *cache.body;
      w.SetHeader("Content-Type", "text/html; charset=utf-8");
      return w;
    }
  }
  // Rendering happens outside the lock, so a slow template does not block other readers. Two
  // requests may render the same view at once; the later one to store its result wins.
  ctemplate::TemplateDictionary d(name);
  view.Fill(&d);
  http::Response w = render(name, d, csrf);
  // An error page is not stored, so the next request tries the template again.
  if (w.status == 200) {
    auto body = std::make_shared<const std::string>(w.body);
    util::MutexLock lock(cache.mu);
    cache.view = view;
    cache.csrf = csrf;
    cache.body = std::move(body);
  }
  return w;
}

system::SystemInfo Server::systemInfo() const {
  if (opts_.systemInfo) return opts_.systemInfo();
  return system::GetInfo(cfg_.Paths.HDDPath, cpuCollector_);
}

namespace {
// The backup status as the pages show it, or nothing without a backup Manager.
std::optional<backup::FullBackupStatus> fullBackupStatus(backup::Manager* mgr, const config::Config& cfg) {
  if (!mgr) return std::nullopt;
  // Read once, so that both next runs are counted from the same moment.
  util::TimePoint now = util::Clock::now();
  backup::FullBackupStatus st = mgr->GetFullStatus(scheduler::nextDailyRun(cfg.Backup.DBDumpSchedule, now),
                                                   scheduler::nextDailyRun(cfg.Backup.ResticSchedule, now));
  // Without a remote copy the pointer is null, and the remote fields stay as GetFullStatus left
  // them.
  if (const backup::RemoteCopier* remote = mgr->Remote()) {
    st.RemoteEnabled = true;
    st.Remote = remote->Status();
  }
  return st;
}
}  // namespace

// The name must mean a file directly in assetsDir: "../x.webp" fails on the slash, and "." and
// ".." are refused by name. A directory does not count as an asset, while a symbolic link to a
// regular file does, because stat follows links.
bool Server::assetExists(const std::string& file) const {
  if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..") return false;
  struct stat st {};
  return ::stat((opts_.assetsDir + "/" + file).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Each source may be missing: without a stack manager the list is empty, without a backup manager
// the summary gets a null status, and the cards with unset callbacks are not built.
http::Response Server::dashboardHandler(const std::string& csrf) {
  std::vector<stacks::Stack> all;
  if (stackMgr_) all = stackMgr_->GetStacks();
  DashboardView v = DashboardView::Build(layoutView("dashboard", "Vezérlőpult"), all);
  for (auto& card : v.stacks) ResolveImages(card, [this](const std::string& f) { return assetExists(f); });
  v.host = HostView::Build(systemInfo());
  auto st = fullBackupStatus(backupMgr_, cfg_);
  v.backup = BuildBackupSummary(cfg_.Backup.Enabled, st ? &*st : nullptr, cfg_.Monitoring.Thresholds.BackupMaxAgeHours);
  if (opts_.notifications) v.notifications = NotificationsCardView::Build(opts_.notifications());
  if (opts_.autoUpdates)
    if (auto au = opts_.autoUpdates()) v.autoUpdates = AutoUpdateCardView::Build(*au);
  return renderView("dashboard", v, dashboardCache_, csrf);
}

http::Response Server::stacksHandler(const std::string& csrf) {
  std::vector<stacks::Stack> all;
  if (stackMgr_) all = stackMgr_->GetStacks();
  StacksView v = StacksView::Build(layoutView("stacks", "Alkalmazások"), all);
  for (auto& card : v.stacks) ResolveImages(card, [this](const std::string& f) { return assetExists(f); });
  return renderView("stacks", v, stacksCache_, csrf);
}

http::Response Server::appDetailHandler(const std::string& slug, const std::string& csrf) {
  if (!stackMgr_) return notFoundPage(csrf);
  // The address carries the slug, not the stack's name. The first stack with that slug is shown,
  // and the calls below use its name.
  for (const auto& s : stackMgr_->GetStacks()) {
    if (s.Meta.Slug != slug) continue;
    std::map<std::string, std::string> current;
    if (auto ac = stackMgr_->LoadAppConfigByName(s.Name)) current = ac->Env;
    AppInfoView v =
        AppInfoView::Build(layoutView("stacks", s.Meta.DisplayName), s, current, stacks::AppConfigVersion(s.Dir()));
    ResolveImages(v.stack, [this](const std::string& f) { return assetExists(f); });
    // The list from Build is replaced by the files that exist. With only numbers 1 and 3 present
    // there are two entries, and they keep those numbers. A stack without a slug gets none.
    v.screenshots.clear();
    for (int n = 1; n <= 3 && !s.Meta.Slug.empty(); ++n)
      if (assetExists(fmt::format("{}-screenshot-{}.webp", s.Meta.Slug, n)))
        v.screenshots.push_back(screenshotURL(s.Meta.Slug, n));
    v.restore = backupMgr_ && s.Deployed && !s.Protected;
    if (opts_.lastUpdate)
      if (auto u = opts_.lastUpdate(s.Name)) v.lastUpdate = LastUpdateView::Build(*u);
    if (v.stack.updateAvailable && opts_.updateChanges) v.updateChanges = opts_.updateChanges(s.Name);
    ctemplate::TemplateDictionary d("app_info");
    v.Fill(&d);
    http::Response w = render("app_info", d, csrf);
    // The settings form holds stored values, secrets among them: never kept by a cache.
    w.SetHeader("Cache-Control", "no-store");
    return w;
  }
  return notFoundPage(csrf);
}

http::Response Server::logsHandler(const http::Request& r, const std::string& name, const std::string& csrf) {
  std::optional<stacks::Stack> s;
  if (stackMgr_) s = stackMgr_->GetStack(name);
  if (!s) return notFoundPage(csrf);
  std::string logs;
  if (auto got = stackMgr_->GetLogs(name, 200)) {
    logs = std::move(*got);
    // An app without containers: compose prints at most its "Attaching to" line.
    bool onlyAttaching = true;
    // Goes line by line and stops at the first line that is neither blank nor an "Attaching to"
    // line. Without a newline substr takes all that is left, and rest then becomes empty and ends
    // the loop. Empty logs leave the flag true.
    for (std::string_view rest = logs; !rest.empty() && onlyAttaching;) {
      size_t nl = rest.find('\n');
      std::string_view line = util::TrimSpace(rest.substr(0, nl));
      if (!line.empty() && !line.starts_with("Attaching to")) onlyAttaching = false;
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    const bool noContainers = !s->Containers || s->Containers->empty();
    // Both conditions are needed: an app whose containers have written nothing yet keeps its empty
    // log instead of being told that it has no container.
    if (onlyAttaching && noContainers)
      logs = s->Deployed ? "Az alkalmazásnak most nincs konténere, ezért naplója sincs. Indítsd el az Alkalmazások oldalon.\n"
                         : "Az alkalmazás nincs telepítve, ezért még nincs naplója. Telepíteni az Alkalmazások oldalon lehet.\n";
  } else {
    logs = "A naplók most nem kérhetők le. Próbáld újra a Frissítés gombbal; ha nem múlik el, nézd meg, fut-e a "
           "konténer-motor.\n\nA hiba: " + got.error().text();
  }
  // Branches off after the texts above are chosen, so the raw form carries the same hints and
  // errors, also with status 200.
  if (http::QueryValue(r, "raw") == std::optional<std::string>("1")) {
    http::Response w = plain(200, std::move(logs));
    w.SetHeader("Cache-Control", "no-store");
    return w;
  }
  LogsView v{layoutView("logs", s->Meta.DisplayName + " — Naplók"), StackCardView::Build(*s, cfg_.Customer.Domain),
             std::move(logs)};
  ctemplate::TemplateDictionary d("logs");
  v.Fill(&d);
  http::Response w = render("logs", d, csrf);
  // The container logs may hold secrets: never kept by a cache, like the raw form.
  w.SetHeader("Cache-Control", "no-store");
  return w;
}

http::Response Server::deployHandler(const std::string& name, const std::string& csrf) {
  if (!stackMgr_) return notFoundPage(csrf);
  auto fields = stackMgr_->GetDeployFields(name);
  if (!fields) return notFoundPage(csrf);
  auto s = stackMgr_->GetStack(name);
  if (!s) return notFoundPage(csrf);
  // These names refer into fields, and meta is moved from when the view is built below. Whatever
  // needs meta, such as its resources, must come before that.
  auto& [meta, appConfig] = *fields;
  std::optional<MemoryInfo> memory;
  // The memory figures are worked out only for an app that is not deployed yet; for a deployed one
  // the view gets none. An unknown total is passed on as empty, not as 0.
  if (!(appConfig && appConfig->Deployed)) {
    auto total = opts_.totalMemoryMB ? opts_.totalMemoryMB() : system::GetTotalMemoryMB();
    memory = MemoryInfo::Compute(total ? std::optional<int64_t>(*total) : std::nullopt,
                                 cfg_.System.ReservedMemoryMB, stackMgr_->CommittedMemory(), meta.Resources);
  }
  std::string title = s->Meta.DisplayName + " — Telepítés";
  DeployView v = DeployView::Build(layoutView("deploy", title), *s, std::move(meta), appConfig, memory);
  ResolveImages(v.stack, [this](const std::string& f) { return assetExists(f); });
  ctemplate::TemplateDictionary d("deploy");
  v.Fill(&d);
  return render("deploy", d, csrf);
}

// Gives one stored setting of an app as JSON. The key is looked up only after the password check,
// so a wrong password does not reveal which settings exist.
http::Response Server::revealHandler(const http::Request& r, const std::string& name) {
  auto answer = [](int status, const util::OrderedJson& body) {
    http::Response w;
    w.status = status;
    w.SetHeader("Content-Type", "application/json");
    w.SetHeader("Cache-Control", "no-store");
    w.body = util::DumpJSON(body);
    return w;
  };
  if (r.method != "POST") return answer(405, {{"ok", false}, {"error", "POST szükséges"}});
  std::optional<stacks::Stack> s;
  if (stackMgr_) s = stackMgr_->GetStack(name);
  if (!s) return answer(404, {{"ok", false}, {"error", "Nincs ilyen alkalmazás."}});
  const std::string key = http::PostFormValue(r, "key").value_or("");
  const std::string password = http::PostFormValue(r, "password").value_or("");
  // Asked again even with a valid session: the value is a secret. Wrong passwords
  // count towards the login limiter like failed logins.
  if (!cfg_.Web.PasswordHash.empty()) {
    const ClientView client = ViewClient(r, trustedProxies_);
    if (int64_t wait = limiter_.RetryAfter(client.address); wait > 0) {
      http::Response w = answer(429, {{"ok", false},
                                      {"error", fmt::format("Túl sok sikertelen próbálkozás. Próbáld újra {} "
                                                            "másodperc múlva.", wait)}});
      w.SetHeader("Retry-After", std::to_string(wait));
      return w;
    }
    // An empty password counts as wrong without running the costly check, and below it is not
    // reported to the limiter.
    const auto outcome = password.empty() ? PasswordChecker::Outcome::Mismatch : checkPassword(r, password);
    // Neither outcome says whether the password was right, so the limiter is left alone.
    if (outcome == PasswordChecker::Outcome::Busy || outcome == PasswordChecker::Outcome::Cancelled)
      return answer(503, {{"ok", false}, {"error", "A jelszó most nem ellenőrizhető; próbáld újra."}});
    if (outcome != PasswordChecker::Outcome::Match) {
      logger_.Printf("[WARN] Refused to show a stored setting of {} to {}: wrong password", util::LogSafe(name),
                     util::LogSafe(r.remoteAddr));
      if (!password.empty()) limiter_.Failure(client.address);
      return answer(403, {{"ok", false}, {"error", "Hibás jelszó."}});
    }
  }
  auto app = stackMgr_->LoadAppConfigByName(name);
  // The default iterator only fills the place when there is no configuration. The next line tests
  // app first, so it is not compared in that case.
  auto it = app ? app->Env.find(key) : decltype(app->Env.end()){};
  if (!app || it == app->Env.end()) return answer(404, {{"ok", false}, {"error", "Nincs ilyen tárolt beállítás."}});
  // The log names the setting and the app but leaves out the value.
  logger_.Printf("[INFO] Stored setting {} of {} shown to {}", util::LogSafe(key), util::LogSafe(name),
                 util::LogSafe(r.remoteAddr));
  return answer(200, {{"ok", true}, {"data", {{"key", key}, {"value", it->second}}}});
}

http::Response Server::monitoringHandler(const std::string& csrf) {
  MonitoringView v{layoutView("monitoring", "Rendszermonitor"), HostView::Build(systemInfo(), true)};
  ctemplate::TemplateDictionary d("monitoring");
  v.Fill(&d);
  return render("monitoring", d, csrf);
}

http::Response Server::backupsHandler(const std::string& csrf) {
  auto st = fullBackupStatus(backupMgr_, cfg_);
  BackupsView v = BackupsView::Build(layoutView("backups", "Biztonsági mentés"), st ? &*st : nullptr);
  // The notice stays until recoveryKeyHandler has shown the key once and recorded that.
  v.keyNotSaved = backupMgr_ && !backup::RecoveryKeyShown(cfg_);
  ctemplate::TemplateDictionary d("backups");
  v.Fill(&d);
  return render("backups", d, csrf);
}

namespace {

// A shell word in single quotes.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  // Nothing is special to the shell inside single quotes, so an inner quote has to close the word,
  // add an escaped quote and open it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// Shows the backup passwords and the recovery command after the web password has been entered
// again. A GET just leads back to the backups page, so the key cannot be opened by a link or a
// bookmark.
http::Response Server::recoveryKeyHandler(const http::Request& r, const std::string& csrf) {
  if (!backupMgr_) return notFoundPage(csrf);
  if (r.method != "POST") return found(r, "/backups");
  RecoveryKeyView v;
  v.layout = layoutView("backups", "Helyreállítási kulcs");
  // v is captured by reference, so each call renders what v holds at that moment: the error or the
  // key fields must be set before calling. A template failure keeps its 500.
  auto page = [&](int status = 200) {
    ctemplate::TemplateDictionary d("recovery_key");
    v.Fill(&d);
    http::Response w = render("recovery_key", d, csrf);
    if (w.status == 200) w.status = status;
    w.SetHeader("Cache-Control", "no-store");
    return w;
  };
  // Without a web password there is nothing to enter again: the key stays hidden.
  if (cfg_.Web.PasswordHash.empty()) {
    v.error = "A kulcs csak webes jelszóval védett vezérlőben jeleníthető meg (web.password_hash).";
    return page(403);
  }
  const ClientView client = ViewClient(r, trustedProxies_);
  auto tooMany = [&](int64_t seconds) {
    v.error = fmt::format("Túl sok sikertelen próbálkozás. Próbáld újra {} másodperc múlva.", seconds);
    http::Response w = page(429);
    w.SetHeader("Retry-After", std::to_string(seconds));
    return w;
  };
  // The limiter is shared with the login, so failures there also hold back this page, and the
  // other way round.
  if (int64_t wait = limiter_.RetryAfter(client.address); wait > 0) return tooMany(wait);
  const std::string password = http::PostFormValue(r, "password").value_or("");
  if (password.empty()) {
    v.error = "Kérjük adja meg a jelszót";
    return page(400);
  }
  switch (checkPassword(r, password)) {
    case PasswordChecker::Outcome::Busy:
      return tooMany(1);
    case PasswordChecker::Outcome::Cancelled:
      return plain(503, "503 password check dropped\n");
    case PasswordChecker::Outcome::Mismatch:
      logger_.Printf("[WARN] Wrong password for the recovery key from {}", util::LogSafe(r.remoteAddr));
      if (limiter_.Failure(client.address))
        logger_.Printf("[WARN] Login flood from {}: {} failed logins within 10 minutes",
                       util::LogSafe(client.address), LoginLimiter::kFloodFailures);
      v.error = "Hibás jelszó";
      return page(403);
    case PasswordChecker::Outcome::Match:
      break;
  }
  auto key = backup::ReadRecoveryKey(cfg_);
  if (!key) {
    logger_.Printf("[ERROR] Recovery key could not be read: {}", key.error().text());
    v.error = "A kulcs nem olvasható: " + key.error().text();
    return page(500);
  }
  // Filled only after a matching password and a successful read; the error pages above are
  // rendered while these fields are still unset.
  v.password = key->Password;
  v.localRepo = key->LocalRepo;
  v.remoteRepo = key->RemoteRepo;
  v.remotePassword = key->RemotePassword;
  v.env = key->RemoteEnv;
  // The one command of a new machine, given this configuration's file (with the
  // repository address and its keys) and the password in its file.
  const std::string configPath = cfg_.FilePath.empty() ? std::string(backup::kConfigFilePath) : cfg_.FilePath;
  // The file of the remote repository is named when there is such a repository and a password file
  // is configured for it. In the other cases it is the local repository's file.
  v.passwordFile = key->RemoteRepo.empty() || cfg_.Backup.Remote.PasswordFile.empty()
                       ? cfg_.Backup.ResticPasswordFile
                       : cfg_.Backup.Remote.PasswordFile;
  v.configPath = configPath;
  // The path is quoted because the command is meant for a shell, where a space would split it in
  // two.
  v.command = "norvak-controller --recover --config " + shellQuote(configPath);
  // Recorded once, before the page is sent. If recording fails the key is still shown, and the
  // notice on the backups page stays.
  if (!backup::RecoveryKeyShown(cfg_))
    if (auto st = backup::MarkRecoveryKeyShown(cfg_); !st)
      logger_.Printf("[WARN] Could not record that the recovery key was shown: {}", st.error().text());
  logger_.Printf("[INFO] Recovery key shown to {}", util::LogSafe(r.remoteAddr));
  return page();
}

// The first matching branch wins, so exact addresses and narrower prefixes must stay above the
// general "/static/" branch. The stack pages are told apart by the end of the path, with the name
// cut out between.
http::Response Server::ServeHTTP(const http::Request& r) {
  const std::string& p = r.path;
  // Empty under open access or without a live session; the pages are then rendered with an empty
  // token.
  const std::string csrf = csrfTokenFor(r);
  http::Response w;
  if (p == "/" || p == "/dashboard") {
    w = dashboardHandler(csrf);
  } else if (p == "/stacks") {
    w = stacksHandler(csrf);
  } else if (p == "/backups") {
    w = backupsHandler(csrf);
  } else if (p == "/backups/recovery-key") {
    w = recoveryKeyHandler(r, csrf);
  } else if (p == "/monitoring") {
    w = monitoringHandler(csrf);
  } else if (p.starts_with("/stacks/") && p.ends_with("/logs")) {
    w = logsHandler(r, stackNameBetween(p, "/logs"), csrf);
  } else if (p.starts_with("/stacks/") && p.ends_with("/deploy")) {
    w = deployHandler(stackNameBetween(p, "/deploy"), csrf);
  } else if (p == "/static/style.css") {
    w = serveCSSHandler();
  } else if (p.starts_with("/stacks/") && p.ends_with("/settings/reveal")) {
    w = revealHandler(r, stackNameBetween(p, "/settings/reveal"));
  } else if (p == "/static/app-settings.js") {
    w = serveSettingsJSHandler();
  } else if (p == "/static/chart.min.js") {
    w = serveChartJSHandler();
  } else if (p == "/static/norvak-logo.svg") {
    w = serveLogoHandler();
  } else if (p == "/static/norvak.js") {
    w = serveScriptHandler(r);
  } else if (p.starts_with("/static/assets/")) {
    w = serveAsset(r, std::string_view(p).substr(std::string_view("/static/assets/").size()));
  } else if (p.starts_with("/apps/")) {
    // Everything after "/apps/" is taken as the slug, further slashes included, so a longer path
    // ends on the not-found page unless a slug is equal to it.
    w = appDetailHandler(p.substr(std::string_view("/apps/").size()), csrf);
  } else if (p.starts_with("/static/")) {
    // Reached by static paths that no branch above took. They get a short plain text, while other
    // unknown addresses get the full HTML page with its menu.
    w = NotFound();
  } else {
    w = notFoundPage(csrf);
  }
  // Done in one place for all branches, so a new handler gets these headers without setting them
  // itself.
  AddPageHeaders(w);
  return w;
}

}  // namespace norvak::web
