/*
 * Delivers one notification by mail, Telegram or webhook, each transport being a Channel whose
 * Send blocks for a single libcurl transfer and returns a Status. The Telegram and webhook
 * channels share postJSON, while the mail channel drives SMTP itself and takes its message text
 * from BuildMail. Secrets are read from their files by ReadSecretFile on each Send, so a replaced
 * file takes effect with the next message. Every transfer has a time limit and also ends early
 * once the caller's stop token is triggered. Nothing is retried here: a failure goes back to the
 * caller as an error text.
 */
#include "notify/channels.h"

#include <cstring>
#include <ctime>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/curl.h"
#include "util/fs.h"
#include "util/random.h"

namespace norvak::notify {

namespace {

// Keeps the first 64 KiB of an answer and drops the rest. It still reports the full length as
// taken, because libcurl treats a smaller count as a write error and aborts the transfer.
size_t collectBody(char* p, size_t size, size_t n, void* out) {
  auto* s = static_cast<std::string*>(out);
  const size_t len = size * n;
  if (s->size() < 64 * 1024) s->append(p, std::min(len, 64 * 1024 - s->size()));
  return len;
}

// Transfers watch the stop token through libcurl's progress callback.
int abortOnStop(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl abort, so curl_easy_perform fails and a stop is reported like
  // any other transfer error.
  return static_cast<std::stop_token*>(token)->stop_requested() ? 1 : 0;
}
// The token is passed by address, so it must outlive the transfer; both callers pass their own
// by-value parameter.
void watchStop(CURL* c, std::stop_token* stop) {
  // Progress reporting is off by default in libcurl, and abortOnStop would not be called without
  // this.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abortOnStop);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, stop);
}

// errbuf must be zeroed before the transfer: libcurl does not fill it for every error, and an
// empty one selects the generic text for rc.
std::string curlError(CURLcode rc, const char* errbuf) {
  return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

// Gives 2*n hex digits. If no random bytes can be had it returns the clock's tick count in decimal
// instead, so callers must not rely on the length.
std::string randomHex(size_t n) {
  std::string bytes(n, '\0');
  if (!util::FillRandom(bytes.data(), n)) return std::to_string(util::Clock::now().time_since_epoch().count());
  std::string out;
  for (char b : bytes) out += fmt::format("{:02x}", static_cast<uint8_t>(b));
  return out;
}

// The longest prefix of s of at most max bytes that does not end inside a UTF-8
// character (at least one byte when s is not empty).
size_t utf8Cut(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  // s[n] is the first byte left out; while it is a continuation byte the cut would split a
  // character, so it moves back. With max 45 and a two-byte character at 44 and 45, s[45] is a
  // continuation byte and the cut becomes 44.
  size_t n = max;
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  // Reached with 0 only when no character start was found, as in malformed text; cutting at max
  // keeps BuildMail's loop moving forward.
  return n == 0 ? max : n;
}

std::string base64(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Three bytes become four characters of six bits each. The test is written as i + 2 < size
  // because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += tbl[(v >> k) & 63];
  }
  // One or two bytes may remain, and padding fills the group to four characters: "M" gives "TQ=="
  // and "Ma" gives "TWE=".
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Common settings of an HTTP(S) POST of a JSON body.
util::Status postJSON(const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                      std::string* answer, std::stop_token stop) {
  util::CurlGlobalInit();
  util::CurlEasy h(curl_easy_init());
  if (!h) return util::Fail(util::Error("creating HTTP request failed"));
  char errbuf[CURL_ERROR_SIZE] = {0};
  util::CurlSlist headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  // Appending returns the list's head, so ownership is released for the call and taken back from
  // its result. The empty "Expect:" stops libcurl from waiting for "100 Continue" before a longer
  // body.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // libcurl keeps this pointer without copying the data, so body must stay unchanged until the
  // transfer is over.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, answer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  watchStop(c, &stop);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return util::Fail(util::Error(curlError(rc, errbuf)));
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // Redirects are not followed, as libcurl does so only on request; a 302 therefore ends here as
  // "HTTP 302".
  if (code < 200 || code > 299) return util::Fail(util::Errorf("HTTP {}", code));
  return {};
}

// Sends each message over its own SMTP transfer to one recipient. The settings are a private copy
// and never change after construction.
class EmailChannel : public Channel {
 public:
  EmailChannel(config::SMTPConfig smtp, std::chrono::milliseconds timeout)
      : smtp_(std::move(smtp)), timeout_(timeout) {}

  util::Status Send(const Outgoing& m, std::stop_token stop) override {
    util::CurlGlobalInit();
    std::string password;
    // Without a user name there is no login, and the password file is neither needed nor read.
    if (!smtp_.Username.empty()) {
      auto p = ReadSecretFile(smtp_.PasswordFile, "password");
      if (!p) return util::Fail(p.error());
      password = std::move(*p);
    }
    const std::string mail = BuildMail(smtp_.From, m.recipient, m.subject, m.text, util::Clock::now());
    // Tracks how much of the mail libcurl has already fetched. Once pos reaches the end the
    // callback returns 0, which marks the end of the message.
    struct Reader {
      const std::string* data;
      size_t pos = 0;
    } reader{&mail};
    // The plus sign turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs.
    auto read = +[](char* buf, size_t size, size_t n, void* ud) -> size_t {
      auto* r = static_cast<Reader*>(ud);
      const size_t len = std::min(size * n, r->data->size() - r->pos);
      std::memcpy(buf, r->data->data() + r->pos, len);
      r->pos += len;
      return len;
    };

    util::CurlEasy h(curl_easy_init());
    if (!h) return util::Fail(util::Error("creating SMTP request failed"));
    CURL* c = h.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    // A bare IPv6 address needs brackets to keep its colons apart from the port: host "::1" with
    // port 587 becomes "[::1]:587". A host already in brackets is left alone.
    const bool v6 = smtp_.Host.find(':') != std::string::npos && smtp_.Host.front() != '[';
    const std::string url = fmt::format("{}://{}{}{}:{}", smtp_.TLS == "tls" ? "smtps" : "smtp", v6 ? "[" : "",
                                        smtp_.Host, v6 ? "]" : "", smtp_.Port);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // "tls" encrypts from the first byte through smtps. Any value other than "tls" and "none"
    // starts in plain SMTP and requires STARTTLS, so the transfer fails if the server does not
    // offer it.
    curl_easy_setopt(c, CURLOPT_USE_SSL, smtp_.TLS == "none" ? CURLUSESSL_NONE : CURLUSESSL_ALL);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Names the CA bundle the server's certificate is checked against; when empty, libcurl's
    // default stays in force.
    if (!smtp_.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, smtp_.CAFile.c_str());
    if (!smtp_.Username.empty()) {
      curl_easy_setopt(c, CURLOPT_USERNAME, smtp_.Username.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
    }
    const std::string from = "<" + smtp_.From + ">";
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    // libcurl does not copy this list, so rcpt has to live until the transfer has ended.
    util::CurlSlist rcpt(curl_slist_append(nullptr, ("<" + m.recipient + ">").c_str()));
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_READFUNCTION, read);
    curl_easy_setopt(c, CURLOPT_READDATA, &reader);
    // Upload mode is what makes libcurl send a mail, pulling its text through the read callback.
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    watchStop(c, &stop);
    const CURLcode rc = curl_easy_perform(c);
    // The password's copy is wiped before the buffer goes back to the heap.
    std::fill(password.begin(), password.end(), '\0');
    // Tested only after the wipe above, so that the password is overwritten on failure as well as
    // on success.
    if (rc != CURLE_OK) return util::Fail(util::Error(curlError(rc, errbuf)));
    return {};
  }

 private:
  const config::SMTPConfig smtp_;
  const std::chrono::milliseconds timeout_;
};

// Posts to the bot API's sendMessage method. Success needs both a 2xx status and a JSON answer
// whose "ok" is true.
class TelegramChannel : public Channel {
 public:
  TelegramChannel(config::TelegramConfig tg, std::chrono::milliseconds timeout)
      : tg_(std::move(tg)), timeout_(timeout) {
    while (!tg_.APIBase.empty() && tg_.APIBase.back() == '/') tg_.APIBase.pop_back();
  }

  util::Status Send(const Outgoing& m, std::stop_token stop) override {
    auto token = ReadSecretFile(tg_.BotTokenFile, "bot token");
    if (!token) return util::Fail(token.error());
    // When this is serialised below, the replace handler turns invalid UTF-8 into U+FFFD; the
    // default handler would throw out of Send.
    nlohmann::json body = {{"chat_id", m.recipient}, {"text", m.text}, {"disable_web_page_preview", true}};
    std::string answer;
    // The token is part of the address by the API's design; the address is never
    // logged, and libcurl's error texts name the host only.
    auto st = postJSON(tg_.APIBase + "/bot" + *token + "/sendMessage",
                       body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), timeout_, &answer, stop);
    std::fill(token->begin(), token->end(), '\0');
    if (!st) return st;
    // Parsing with exceptions off yields a discarded value for malformed text, which then fails
    // the is_object test.
    nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
    if (!j.is_object() || !j.contains("ok") || j["ok"] != true)
      return util::Fail(util::Error("telegram answered without \"ok\": true"));
    return {};
  }

 private:
  // Not const, unlike the other channels' settings, because the constructor trims trailing slashes
  // from APIBase in place.
  config::TelegramConfig tg_;
  const std::chrono::milliseconds timeout_;
};

// Posts the message's ready-made JSON unchanged and judges the outcome by the status code alone.
// The answer is collected because collectBody needs a string to write to, then ignored.
class WebhookChannel : public Channel {
 public:
  WebhookChannel(std::string url, std::chrono::milliseconds timeout) : url_(std::move(url)), timeout_(timeout) {}
  util::Status Send(const Outgoing& m, std::stop_token stop) override {
    std::string answer;
    return postJSON(url_, m.json, timeout_, &answer, stop);
  }

 private:
  const std::string url_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace

// The channel copies the settings, so smtp need not outlive this call; the caller owns the result.
std::unique_ptr<Channel> NewEmailChannel(const config::SMTPConfig& smtp, std::chrono::milliseconds timeout) {
  return std::make_unique<EmailChannel>(smtp, timeout);
}
std::unique_ptr<Channel> NewTelegramChannel(const config::TelegramConfig& tg, std::chrono::milliseconds timeout) {
  return std::make_unique<TelegramChannel>(tg, timeout);
}
std::unique_ptr<Channel> NewWebhookChannel(std::string url, std::chrono::milliseconds timeout) {
  return std::make_unique<WebhookChannel>(std::move(url), timeout);
}

// Builds the complete message, headers and body, with CRLF line ends. The subject and text are
// encoded, whereas from and to are written as given.
std::string BuildMail(const std::string& from, const std::string& to, const std::string& subject,
                      const std::string& text, util::TimePoint date) {
  std::time_t secs = util::Clock::to_time_t(date);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Fixed English names keep the date header independent of the process's locale. Time 0 gives
  // "Thu, 01 Jan 1970 00:00:00 +0000".
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string when = fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} +0000", days[tm.tm_wday], tm.tm_mday,
                                       months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string domain = "localhost";
  // The sender's domain follows the last "@"; an address without one, or with nothing after it,
  // keeps "localhost".
  if (auto at = from.rfind('@'); at != std::string::npos && at + 1 < from.size()) domain = from.substr(at + 1);
  std::string out;
  out += "Date: " + when + "\r\n";
  out += "From: <" + from + ">\r\n";
  out += "To: <" + to + ">\r\n";
  // Encoded whole, so that no character of the subject (a stack's name) can end
  // the header: words of at most 45 bytes (75 characters encoded), cut between
  // UTF-8 characters, on folded lines; at most 300 bytes of it.
  out += "Subject:";
  const std::string_view subj = std::string_view(subject).substr(0, utf8Cut(subject, 300));
  // A subject of 100 ASCII bytes becomes words of 45, 45 and 10 bytes; 45 bytes encode to 60
  // characters, 72 with the markers. Each further word starts on a new line with a space, which
  // marks it as a continuation. An empty subject adds no word.
  for (size_t i = 0; i < subj.size();) {
    const size_t n = utf8Cut(subj.substr(i), 45);
    out += (i == 0 ? " " : "\r\n ");
    out += "=?UTF-8?B?" + base64(subj.substr(i, n)) + "?=";
    i += n;
  }
  out += "\r\n";
  // A fresh ID is made on every call, so sending the same notification again produces a different
  // message.
  out += "Message-ID: <" + randomHex(16) + "@" + domain + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  // The empty line ends the headers; whatever follows is body.
  out += "\r\n";
  const std::string body = base64(text);
  // Mail limits base64 lines to 76 characters: 200 characters give lines of 76, 76 and 48. An
  // empty text adds no lines.
  for (size_t i = 0; i < body.size(); i += 76) out += body.substr(i, 76) + "\r\n";
  return out;
}

// The word in what serves only to name the secret in error texts, which carry the path but never
// the content.
util::Result<std::string> ReadSecretFile(const std::string& path, const char* what) {
  if (path.empty()) return util::Fail(util::Errorf("no {} file configured", what));
  auto data = util::ReadFile(path);
  if (!data) return util::Fail(util::Wrap(data.error(), "reading {} file {}", what, path));
  std::string s = std::move(*data);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  // Tested after trimming, so a file holding just a line break counts as empty too.
  if (s.empty()) return util::Fail(util::Errorf("{} file {} is empty", what, path));
  return s;
}

}  // namespace norvak::notify
