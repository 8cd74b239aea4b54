// GET /api/notifications and POST /api/notifications/test.

#include "api/router.h"
#include "notify/notifier.h"
#include "util/gofmt.h"

namespace norvak::api {

namespace {

// Turns what the notifier reports into JSON, for the recent events with the channel states and for
// a test send. Both handlers answer 200 even without a notifier or when a channel fails, so a
// client has to read each entry's own fields. Times go out in local time, except the zero time,
// which skips the local conversion so that its text does not vary with the server's time zone.
std::string when(util::TimePoint t) {
  return util::IsZeroTime(t) ? util::FormatRFC3339Nano(t) : util::FormatRFC3339NanoLocal(t);
}

}  // namespace

// The last 10 events (newest first) with their delivery, and every channel's state.
void Router::notifications(http::Response& w) {
  util::OrderedJson events = util::OrderedJson::array();
  util::OrderedJson channels = util::OrderedJson::array();
  // Both values were created as arrays above, so without a notifier the client gets [] and not
  // null.
  if (notifier_) {
    for (const auto& e : notifier_->Recent(10)) {
      util::OrderedJson j = util::OrderedJson::object();
      j["time"] = when(e.time);
      j["event"] = e.event;
      j["stack"] = e.stack;
      j["resolved"] = e.resolved;
      j["severity"] = e.severity;
      j["text"] = e.text;
      j["operator_text"] = e.operatorText;
      j["audiences"] = e.audiences;
      j["delivery"] = e.delivery;
      // True only for the exact text "sent"; every other delivery state counts as not delivered
      // and can be read from "delivery".
      j["delivered"] = e.delivery == "sent";
      events.push_back(std::move(j));
    }
    for (const auto& c : notifier_->Channels()) {
      util::OrderedJson j = util::OrderedJson::object();
      j["channel"] = c.channel;
      j["audience"] = c.audience;
      j["configured"] = c.configured;
      j["queued"] = c.queued;
      j["last_attempt"] = when(c.lastAttempt);
      j["last_ok"] = c.lastOK;
      j["last_error"] = c.lastError;
      channels.push_back(std::move(j));
    }
  }
  util::OrderedJson data = util::OrderedJson::object();
  data["events"] = std::move(events);
  data["channels"] = std::move(channels);
  writeJSON(w, 200, withData(std::move(data)));
}

// A test message to every configured channel, each channel's result.
void Router::testNotifications(http::Response& w) {
  util::OrderedJson results = util::OrderedJson::array();
  if (notifier_) {
    for (const auto& r : notifier_->SendTest()) {
      util::OrderedJson j = util::OrderedJson::object();
      j["channel"] = r.channel;
      j["audience"] = r.audience;
      j["ok"] = r.ok;
      j["error"] = r.error;
      results.push_back(std::move(j));
    }
  }
  util::OrderedJson data = util::OrderedJson::object();
  data["results"] = std::move(results);
  writeJSON(w, 200, withData(std::move(data)));
}

}  // namespace norvak::api
