#include "monitor/pinger.h"

#include <mutex>
#include <thread>
#include <utility>

#include <curl/curl.h>

#include "util/error.h"
#include "util/gofmt.h"

namespace norvak::monitor {

namespace {

// libcurl's global set-up, once per process, before the first handle.
void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer's body is not wanted: take it and drop it.
size_t discardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One POST. Success for a 2xx answer; otherwise "HTTP <code>" or the transfer's
// failure (connect, time-out) as libcurl words it.
util::Status postOnce(const std::string& url, std::string_view body,
                      std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return util::Fail(util::Errorf("creating HTTP request failed"));
  char errbuf[CURL_ERROR_SIZE] = {0};
  // An empty "Expect:" keeps libcurl from waiting for a "100 Continue" before
  // sending a longer body; nothing is added.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Expect:"));
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: safe in threads
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return util::Fail(util::Error(std::move(text)));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) return util::Fail(util::Errorf("HTTP {}", code));
  return {};
}

}  // namespace

std::string TrimBaseURL(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

Pinger::Pinger(std::string baseURL, util::Logger& logger, bool enabled, PingerOptions opts)
    : baseURL_(std::move(baseURL)), logger_(logger), enabled_(enabled), opts_(std::move(opts)) {
  curlGlobalInit();
}

void Pinger::send(std::string_view uuid, std::string_view suffix, std::string_view body) const {
  if (!enabled_ || uuid.empty() || uuid.starts_with("CHANGEME")) return;
  const std::string url = baseURL_ + "/ping/" + std::string(uuid) + std::string(suffix);

  util::Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      if (opts_.sleep) {
        opts_.sleep(opts_.retryPause);
      } else {
        std::this_thread::sleep_for(opts_.retryPause);
      }
    }
    auto st = postOnce(url, body, opts_.requestTimeout);
    if (st) return;
    last = st.error();
  }
  logger_.Printf("[WARN] Health ping failed after {} attempts ({}): {}", kAttempts,
                 util::LogSafe(uuid), last.text());
}

}  // namespace norvak::monitor
