/*
 * Splits image references into their parts and asks a registry over HTTP which digest a reference
 * has now. CurrentDigest looks up a login in the Docker client's configuration and tries one or
 * two URL schemes through digestAt. That sends a HEAD request, answers a 401 by way of authorise,
 * and falls back to GET when no usable digest header came. All requests pass through ask and
 * perform, and a transport flag travels back up to separate a registry that gave no useful answer
 * from one that refused. Nothing is cached between calls; the only member is the time-out.
 */
#include "updates/registry.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "util/curl.h"
#include "util/fs.h"
#include "util/gofmt.h"
#include "util/json.h"
#include "util/strings.h"

namespace norvak::updates {

// The index and manifest list types matter for images built for several platforms: with them the
// registry can answer with the digest of the list itself, not with that of a single platform's
// manifest.
const char* const kManifestAccept =
    "application/vnd.oci.image.index.v1+json, application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.docker.distribution.manifest.v2+json, application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.v1+prettyjws";

namespace {

// Empty parts are kept, so "a//b" gives "a", "" and "b", and the caller can refuse the empty one.
// The views point into the caller's text.
std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t p = s.find('/', start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A path component: lower-case letters and digits, separated by ".", "_", "__" or
// runs of "-".
bool validComponent(std::string_view c) {
  if (c.empty() || !isLowerAlnum(c.front()) || !isLowerAlnum(c.back())) return false;
  for (char ch : c)
    if (!isLowerAlnum(ch) && ch != '.' && ch != '_' && ch != '-') return false;
  return true;
}

bool validTag(std::string_view t) {
  if (t.empty() || t.size() > 128) return false;
  // The cast is needed because std::isalnum is undefined for negative values, which a plain char
  // can hold for bytes outside ASCII.
  if (!(std::isalnum(static_cast<unsigned char>(t[0])) || t[0] == '_')) return false;
  for (char ch : t)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '.' && ch != '-') return false;
  return true;
}

// Requires text on both sides of the first colon and only hex digits after it. It is applied to
// references and also to the header a registry sends.
bool validDigest(std::string_view d) {
  const size_t colon = d.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= d.size()) return false;
  for (char ch : d.substr(colon + 1))
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

// The names of Docker Hub in one form; other names stay as written.
std::string normaliseDomain(std::string d) {
  std::string lower = d;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "docker.io" || lower == "index.docker.io" || lower == "registry-1.docker.io") return "docker.io";
  return d;
}

}  // namespace

// Takes the text apart from the right, digest, then tag, and then splits domain from path.
// "localhost:5000/app:v2" loses "v2" as its tag, "localhost:5000" is recognised as the domain and
// "app" is the path. A reference that breaks a rule gives an InvalidInput error which quotes the
// whole text.
util::Result<ImageRef> ParseImageRef(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return util::Fail(util::Errorf(util::ErrorKind::InvalidInput, "image reference {}: {}", util::Quote(text), why));
  };
  ImageRef ref;
  std::string_view rest = text;
  // The digest has to go first, since the colon in "sha256:.." would otherwise be taken for the
  // start of a tag.
  if (const size_t at = rest.find('@'); at != std::string_view::npos) {
    ref.Digest = std::string(rest.substr(at + 1));
    if (!validDigest(ref.Digest)) return bad("malformed digest");
    rest = rest.substr(0, at);
  }
  // A tag is after the last ":" that no "/" follows.
  if (const size_t colon = rest.rfind(':');
      colon != std::string_view::npos && rest.find('/', colon) == std::string_view::npos) {
    ref.Tag = std::string(rest.substr(colon + 1));
    if (!validTag(ref.Tag)) return bad("malformed tag");
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) return bad("no name");
  const size_t slash = rest.find('/');
  std::string_view first = rest.substr(0, slash);
  // The part before the first slash is a host only if it has a dot or a colon, is "localhost" or
  // has a capital letter, which a path may not contain. So "ghcr.io/org/app" names a registry,
  // while "grafana/grafana" is a path on Docker Hub.
  if (slash != std::string_view::npos &&
      (first.find_first_of(".:") != std::string_view::npos || first == "localhost" ||
       std::any_of(first.begin(), first.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))) {
    ref.Domain = normaliseDomain(std::string(first));
    rest = rest.substr(slash + 1);
  } else {
    ref.Domain = "docker.io";
  }
  if (rest.empty()) return bad("no name");
  for (std::string_view part : splitSlash(rest))
    if (!validComponent(part)) return bad("malformed name");
  ref.Path = std::string(rest);
  // Done after the domain is normalised, so "index.docker.io/nginx" gets the "library/" prefix
  // just as "nginx" does.
  if (ref.Domain == "docker.io" && ref.Path.find('/') == std::string::npos) ref.Path = "library/" + ref.Path;
  // A reference with only a digest keeps an empty tag, because the digest already fixes the image.
  if (ref.Tag.empty() && ref.Digest.empty()) ref.Tag = "latest";
  return ref;
}

// True for loopback hosts only, judged by the text alone: a name other than "localhost" is not
// resolved. The answer decides whether plain HTTP may be tried, whether certificates are verified
// and whether a login may go over HTTP.
bool IsInsecureRegistry(std::string_view domain) {
  std::string host(domain);
  if (host.starts_with("[")) {
    // "[::1]:5000" becomes "::1". Without brackets, a port is cut off only when there is exactly
    // one colon, so a bare "::1" stays whole.
    const size_t close = host.find(']');
    host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (const size_t colon = host.find(':'); colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
    host = host.substr(0, colon);
  }
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

namespace {

// "https://index.docker.io/v1/" -> "docker.io"; "http://host:5000" -> "host:5000".
std::string authKeyHost(std::string key) {
  // The scheme has to go first, or its own slashes would be found as the start of the path.
  if (const size_t scheme = key.find("://"); scheme != std::string::npos) key = key.substr(scheme + 3);
  if (const size_t slash = key.find('/'); slash != std::string::npos) key = key.substr(0, slash);
  return normaliseDomain(std::move(key));
}

std::optional<std::string> base64Decode(std::string_view in) {
  std::string s(util::TrimSpace(in));
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::string out(s.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (s.ends_with("==")) len -= 2;
  else if (s.ends_with("=")) len -= 1;
  // Eight characters ending in one "=" decode to six counted bytes, of which five are kept.
  out.resize(len);
  return out;
}

}  // namespace

util::Result<std::map<std::string, Credentials>> ParseDockerAuths(std::string_view text) {
  std::map<std::string, Credentials> out;
  // With exceptions switched off, malformed text gives a discarded value, which the next line
  // turns into an error.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return util::Fail(util::Errorf("client configuration: not a JSON object"));
  auto auths = j.find("auths");
  if (auths == j.end() || auths->is_null()) return out;
  if (!auths->is_object()) return util::Fail(util::Errorf("client configuration: \"auths\" is not an object"));
  for (const auto& [key, entry] : auths->items()) {
    if (!entry.is_object()) continue;
    Credentials c;
    // A non-empty "auth" string takes precedence. If it cannot be decoded or has no colon, the
    // entry is dropped and its "username" and "password" are not tried.
    if (auto a = entry.find("auth"); a != entry.end() && a->is_string() && !a->get<std::string>().empty()) {
      auto decoded = base64Decode(a->get<std::string>());
      if (!decoded) continue;
      const size_t colon = decoded->find(':');
      if (colon == std::string::npos) continue;
      c.Username = decoded->substr(0, colon);
      c.Password = decoded->substr(colon + 1);
    } else {
      auto u = entry.find("username");
      auto p = entry.find("password");
      if (u == entry.end() || p == entry.end() || !u->is_string() || !p->is_string()) continue;
      c.Username = u->get<std::string>();
      c.Password = p->get<std::string>();
    }
    if (c.Username.empty() && c.Password.empty()) continue;
    // Keys that reduce to the same host share one entry, and the one visited later replaces the
    // earlier.
    out[authKeyHost(key)] = std::move(c);
  }
  return out;
}

std::string DockerConfigPath() {
  // DOCKER_CONFIG names a folder, not the file. An empty variable counts as unset, here and for
  // HOME.
  if (const char* d = std::getenv("DOCKER_CONFIG"); d && *d) return std::string(d) + "/config.json";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/root") + "/.docker/config.json";
}

// Reads the scheme up to the first space and then name=value pairs. Scheme and names are put in
// lower case so that lookups such as Params["realm"] work however the registry writes them; values
// keep their case. A scheme alone gives a challenge without parameters.
std::optional<AuthChallenge> ParseAuthChallenge(std::string_view header) {
  std::string_view h = util::TrimSpace(header);
  const size_t sp = h.find(' ');
  AuthChallenge c;
  c.Scheme = std::string(h.substr(0, sp));
  std::transform(c.Scheme.begin(), c.Scheme.end(), c.Scheme.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (c.Scheme.empty()) return std::nullopt;
  if (sp == std::string_view::npos) return c;
  std::string_view rest = h.substr(sp + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == ',')) ++i;
    const size_t eq = rest.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(util::TrimSpace(rest.substr(i, eq - i)));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
    i = eq + 1;
    std::string value;
    if (i < rest.size() && rest[i] == '"') {
      ++i;
      while (i < rest.size() && rest[i] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value.push_back(rest[i++]);
      }
      ++i;  // the closing quote
    } else {
      const size_t end = rest.find(',', i);
      value = std::string(util::TrimSpace(rest.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end == std::string_view::npos ? rest.size() : end;
    }
    c.Params[key] = std::move(value);
  }
  return c;
}

namespace {

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last of each
  std::string body;
};

constexpr size_t kMaxBody = 4 << 20;  // a manifest list is a few kilobytes

// libcurl may deliver a body in several pieces, so they are appended. Returning a number other
// than the one delivered makes libcurl abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  if (r->body.size() + size * n > kMaxBody) return 0;  // too big: fails the transfer
  r->body.append(data, size * n);
  return size * n;
}

// Called for each header line, the status line included; that and the closing blank line have no
// colon and store nothing. Names in lower case let digestAt and authorise look them up directly.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) r->headers.clear();  // a new response (after a redirect)
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    r->headers[name] = std::string(util::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

// A non-zero return aborts the transfer, which is how a cancelled context ends a request that is
// already under way.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* ctx = static_cast<const util::Context*>(user);
  return ctx->Done() ? 1 : 0;
}

// basic is borrowed, so the credentials must outlive the request. Of the methods only "HEAD" is
// treated specially; any other value is sent as a GET.
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  const Credentials* basic = nullptr;
  bool verifyTLS = true;
};

// One request; error: the transfer failed (connection, TLS, time-out, cancel).
util::Result<Response> perform(const Request& q, std::chrono::milliseconds timeout, const util::Context& ctx) {
  util::CurlGlobalInit();
  util::CurlEasy h(curl_easy_init());
  if (!h) return util::Fail(util::Errorf("curl_easy_init failed"));
  CURL* c = h.get();
  Response r;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  for (const auto& hd : q.headers) list = curl_slist_append(list, hd.c_str());
  // Frees the list at the end of the function. libcurl does not copy it, so it has to live until
  // the transfer is over.
  util::CurlSlist headers(list);
  curl_easy_setopt(c, CURLOPT_URL, q.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  if (q.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for its time-outs, which is needed in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  // libcurl calls the progress function only when this is switched off, so cancelling depends on
  // it.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (!q.verifyTLS) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (q.basic) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, q.basic->Username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, q.basic->Password.c_str());
    // Never to another host a redirect leads to.
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK)
    return util::Fail(util::Errorf("{}", errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
  // An HTTP error status is not a failure here: a 404 comes back as a Response, and the callers
  // judge the status.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

// Hashes the exact bytes received, since a manifest's digest is defined over them; parsing and
// printing the JSON again could change it. Each byte becomes two hex digits, 0x0a giving "0a".
std::string sha256Digest(std::string_view body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), md, &len, EVP_sha256(), nullptr);
  std::string out = "sha256:";
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// "repository:a/b:pull" becomes "repository%3Aa%2Fb%3Apull". The loop variable is unsigned so that
// bytes above 0x7f give two hex digits.
std::string urlEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Credentials go only over HTTPS or to a loopback address.
bool safeFor(const std::string& url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string host = url.substr(7);
  host = host.substr(0, host.find('/'));
  return IsInsecureRegistry(host);
}

// The time-out applies to each request, and one CurrentDigest may need several: the HEAD, a login,
// the HEAD again and a GET, for up to two schemes.
class HTTPRegistry final : public Registry {
 public:
  explicit HTTPRegistry(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  util::Result<std::string> CurrentDigest(const ImageRef& ref, const util::Context& ctx, bool* unreachable) override {
    if (unreachable) *unreachable = false;
    std::optional<Credentials> creds;
    // Read on each call, so a login added later is picked up without a restart. If the file cannot
    // be read or parsed, the registry is asked without credentials.
    if (auto text = util::ReadFile(DockerConfigPath())) {
      if (auto auths = ParseDockerAuths(*text)) {
        if (auto it = auths->find(ref.Domain); it != auths->end()) creds = it->second;
      }
    }
    // Docker Hub serves its API under another host name than the one in references; the login was
    // looked up under "docker.io" before this.
    const std::string host = ref.Domain == "docker.io" ? "registry-1.docker.io" : ref.Domain;
    const std::string path = fmt::format("/v2/{}/manifests/{}", ref.Path, ref.Digest.empty() ? ref.Tag : ref.Digest);
    const bool insecure = IsInsecureRegistry(ref.Domain);
    std::vector<std::string> schemes = {"https"};
    if (insecure) schemes.push_back("http");
    util::Error last("no attempt");
    for (const auto& scheme : schemes) {
      const std::string url = scheme + "://" + host + path;
      bool transport = false;
      auto d = digestAt(url, ref, creds ? &*creds : nullptr, !insecure, ctx, transport);
      if (d) return d;
      last = d.error();
      if (!transport) return util::Fail(last);  // the registry answered: no other scheme
    }
    // Reached only when every scheme tried ended with the transport flag set. The Checker then
    // skips this domain for the rest of its run.
    if (unreachable) *unreachable = true;
    return util::Fail(last);
  }

 private:
  util::Result<std::string> digestAt(const std::string& url, const ImageRef& ref, const Credentials* creds,
                                     bool verifyTLS, const util::Context& ctx, bool& transport) {
    Request q;
    q.method = "HEAD";
    q.url = url;
    q.verifyTLS = verifyTLS;
    q.headers = {std::string("Accept: ") + kManifestAccept};
    auto r = ask(q, ctx, transport, "asking " + url);
    if (!r) return util::Fail(r.error());
    if (r->status == 401) {
      auto login = authorise(*r, ref, creds, url, verifyTLS, ctx, transport);
      if (!login) return util::Fail(login.error());
      // An empty bearer stands for basic login, which authorise returns only when creds is not
      // null.
      if (login->bearer.empty()) q.basic = creds;
      else q.headers.push_back("Authorization: Bearer " + login->bearer);
      // Asked once more and no further: a second 401 ends as "unauthorized" below.
      r = ask(q, ctx, transport, "asking " + url);
      if (!r) return util::Fail(r.error());
    }
    if (r->status >= 500) {
      // A server error is treated like a failed connection, so the next scheme is tried if there
      // is one.
      transport = true;
      return util::Fail(util::Errorf("asking {}: HTTP {}", url, r->status));
    }
    if (r->status == 401 || r->status == 403) return util::Fail(util::Errorf("asking {}: unauthorized", url));
    if (r->status == 404) return util::Fail(util::Errorf("asking {}: manifest unknown", url));
    if (r->status != 200) return util::Fail(util::Errorf("asking {}: HTTP {}", url, r->status));
    // A malformed digest header is treated as a missing one and leads to the GET below, so only a
    // well-formed value is returned.
    if (auto d = r->headers.find("docker-content-digest"); d != r->headers.end() && validDigest(d->second))
      return d->second;
    // No digest header on HEAD: the manifest's own bytes name it.
    q.method = "GET";
    auto g = ask(q, ctx, transport, "asking " + url);
    if (!g) return util::Fail(g.error());
    if (g->status != 200) return util::Fail(util::Errorf("asking {}: HTTP {}", url, g->status));
    if (auto d = g->headers.find("docker-content-digest"); d != g->headers.end() && validDigest(d->second))
      return d->second;
    return sha256Digest(g->body);
  }

  // perform, with a failure to get any answer marked as transport and wrapped in step.
  util::Result<Response> ask(const Request& q, const util::Context& ctx, bool& transport, const std::string& step) {
    auto r = perform(q, timeout_, ctx);
    if (!r) {
      transport = true;
      return util::Fail(util::Wrap(r.error(), "{}", step));
    }
    return r;
  }

  struct Login {
    std::string bearer;  // empty: basic login with the credentials
  };

  // Turns a 401 into what the second request needs. A "basic" challenge yields an empty Login,
  // which tells digestAt to attach the credentials itself; a "bearer" challenge leads to a token
  // request at the realm's address. Other schemes, and a bearer challenge without a realm, are
  // errors.
  util::Result<Login> authorise(const Response& r, const ImageRef& ref, const Credentials* creds,
                                const std::string& url, bool verifyTLS, const util::Context& ctx, bool& transport) {
    auto h = r.headers.find("www-authenticate");
    auto ch = h == r.headers.end() ? std::nullopt : ParseAuthChallenge(h->second);
    if (!ch) return util::Fail(util::Errorf("asking {}: unauthorized (no challenge)", url));
    if (ch->Scheme == "basic") {
      if (!creds) return util::Fail(util::Errorf("asking {}: unauthorized (no credentials for {})", url, ref.Domain));
      if (!safeFor(url)) return util::Fail(util::Errorf("asking {}: refusing to send credentials over plain HTTP", url));
      return Login{};
    }
    if (ch->Scheme != "bearer" || ch->Params["realm"].empty())
      return util::Fail(util::Errorf("asking {}: unsupported login {}", url, util::Quote(ch->Scheme)));
    const std::string realm = ch->Params["realm"];
    if (!realm.starts_with("https://") && !realm.starts_with("http://"))
      return util::Fail(util::Errorf("asking {}: login address {} is not http(s)", url, util::Quote(realm)));
    // The realm may already carry a query, in which case the parameters are added to it.
    std::string tokenURL = realm + (realm.find('?') == std::string::npos ? "?" : "&");
    // A challenge without a scope gets one for reading this repository, such as
    // "repository:library/nginx:pull".
    std::string scope = ch->Params.count("scope") ? ch->Params["scope"] : "repository:" + ref.Path + ":pull";
    tokenURL += "scope=" + urlEscape(scope);
    if (ch->Params.count("service")) tokenURL += "&service=" + urlEscape(ch->Params["service"]);
    Request q;
    q.url = tokenURL;
    q.verifyTLS = verifyTLS;
    // When the credentials are not attached, the token is still requested, only anonymously, which
    // can be enough for a public image.
    if (creds && safeFor(tokenURL)) q.basic = creds;
    auto t = ask(q, ctx, transport, "login at " + realm);
    if (!t) return util::Fail(t.error());
    if (t->status >= 500) {
      transport = true;
      return util::Fail(util::Errorf("login at {}: HTTP {}", realm, t->status));
    }
    if (t->status != 200) return util::Fail(util::Errorf("login at {}: HTTP {}", realm, t->status));
    nlohmann::json j = nlohmann::json::parse(t->body, nullptr, false);
    // The token may come under either name, and the first non-empty string is used. A body that is
    // not a JSON object falls through to the error below.
    for (const char* key : {"token", "access_token"}) {
      if (j.is_object() && j.contains(key) && j[key].is_string() && !j[key].get<std::string>().empty())
        return Login{j[key].get<std::string>()};
    }
    return util::Fail(util::Errorf("login at {}: no token in the answer", realm));
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<Registry> NewHTTPRegistry(std::chrono::milliseconds timeout) {
  return std::make_unique<HTTPRegistry>(timeout);
}

}  // namespace norvak::updates
