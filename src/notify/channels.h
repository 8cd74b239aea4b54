#pragma once

// The ways a notification leaves the controller: e-mail over SMTP, a Telegram bot,
// and the operator's webhook. Each Send is one delivery attempt, bounded by the
// channel's time limit; retries are the Notifier's. Secrets (the SMTP password, the
// bot token) are read from their files at each attempt and never appear in an
// error text.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "config/config.h"
#include "util/error.h"
#include "util/gofmt.h"

namespace norvak::notify {

// One message on its way to one recipient.
struct Outgoing {
  std::string recipient;  // e-mail address or chat id; unused by the webhook
  std::string subject;    // e-mail only
  std::string text;
  std::string json;       // the webhook's body
};

inline constexpr std::chrono::seconds kSendTimeout{30};

class Channel {
 public:
  virtual ~Channel() = default;
  // Delivers m or fails with the reason ("HTTP 502", the mail server's or the
  // connection's failure as libcurl words it, "reading password file: ...").
  // A stop request aborts the transfer.
  [[nodiscard]] virtual util::Status Send(const Outgoing& m, std::stop_token stop = {}) = 0;
};

// E-mail through notifications.smtp: "tls" connects with TLS from the start,
// "starttls" requires the upgrade (a server without it is a failure), "none" sends
// in clear. The server's certificate and name are checked (against smtp.ca_file
// when set). Body and subject are UTF-8 (base64 body, RFC 2047 subject).
std::unique_ptr<Channel> NewEmailChannel(const config::SMTPConfig& smtp,
                                         std::chrono::milliseconds timeout = kSendTimeout);
// Telegram's sendMessage at telegram.api_base with the token of bot_token_file;
// success needs a 2xx answer whose JSON says "ok": true.
std::unique_ptr<Channel> NewTelegramChannel(const config::TelegramConfig& tg,
                                            std::chrono::milliseconds timeout = kSendTimeout);
// A JSON POST of m.json to url; a 2xx answer is success.
std::unique_ptr<Channel> NewWebhookChannel(std::string url, std::chrono::milliseconds timeout = kSendTimeout);

// The message as the mail server receives it (headers, empty line, base64 body),
// lines ending in CRLF. For tests.
std::string BuildMail(const std::string& from, const std::string& to, const std::string& subject,
                      const std::string& text, util::TimePoint date);
// A secret file's content without its trailing line breaks. Error "reading <what>
// file <path>: <cause>" or "<what> file <path> is empty".
[[nodiscard]] util::Result<std::string> ReadSecretFile(const std::string& path, const char* what);

}  // namespace norvak::notify
