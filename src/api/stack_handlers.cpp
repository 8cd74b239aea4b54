// Endpoints that change stacks or read their logs and HDD data, and the manual
// catalog sync.

#include <charconv>
#include <climits>
#include <exception>
#include <initializer_list>
#include <utility>

#include "api/router.h"
#include "updates/transaction.h"
#include "stacks/delete.h"
#include "sync/syncer.h"
#include "util/gofmt.h"

namespace norvak::api {

namespace {

using util::ErrorKind;

// The status of a failed operation, chosen by the kind its error was made with
// (the text may quote compose output, which says anything). Each endpoint names
// the kinds it answers specially; every other kind is 500.
int statusFor(const util::Error& e, std::initializer_list<std::pair<ErrorKind, int>> table) {
  for (const auto& [kind, status] : table)
    if (e.kind() == kind) return status;
  return 500;
}

// The request bodies are read as a stream of parser events, never as a tree: only
// the one member a handler needs is kept, everything else is skipped, and parsing
// stops at the first event that shows the body cannot decode (a top level that is
// not an object, a value of the wrong type, nesting deeper than kMaxBodyDepth). So
// the memory a body costs stays below its own size whatever it holds. Only the
// first JSON value counts; anything after it is ignored.
constexpr int kMaxBodyDepth = 64;

// Events of one body whose top level must be an object (or, with nullTopLevel,
// null). A member named `member` at the top level is handed to the derived class
// (onMember*); every other member is skipped. Returning false from an event stops
// the parse, and the body counts as not decoded.
template <typename Derived>
class BodySax {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  BodySax(std::string_view member, bool nullTopLevel) : member_(member), nullTopLevel_(nullTopLevel) {}

  bool null() { return scalar(Kind::Null, nullptr); }
  bool boolean(bool v) { return scalar(Kind::Bool, &v); }
  bool number_integer(number_integer_t) { return scalar(Kind::Other, nullptr); }
  bool number_unsigned(number_unsigned_t) { return scalar(Kind::Other, nullptr); }
  bool number_float(number_float_t, const string_t&) { return scalar(Kind::Other, nullptr); }
  bool string(string_t& v) { return scalar(Kind::String, &v); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (memberDepth_ != 0) return false;  // inside the member: only flat values
    if (depth_ == 1 && inMember_) {
      if (!self().onMemberObjectStart()) return false;
      memberDepth_ = depth_ + 1;
    }
    return enter();
  }
  bool key(string_t& k) {
    if (depth_ == 1) {
      inMember_ = k == member_;
      return true;
    }
    if (memberDepth_ != 0 && depth_ == memberDepth_) return self().onMemberKey(k);
    return true;
  }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;  // the top level is not an object
    if (depth_ == 1 && inMember_) return false;
    if (memberDepth_ != 0) return false;  // inside the member: only flat values
    return enter();
  }
  bool end_array() { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 protected:
  enum class Kind { Null, Bool, String, Other };

 private:
  Derived& self() { return static_cast<Derived&>(*this); }

  bool enter() {
    if (++depth_ > kMaxBodyDepth) return false;
    return true;
  }
  bool leave() {
    if (memberDepth_ != 0 && depth_ == memberDepth_) memberDepth_ = 0;
    if (--depth_ == 1) inMember_ = false;
    return true;
  }
  bool scalar(Kind kind, void* value) {
    if (depth_ == 0) return kind == Kind::Null && nullTopLevel_;
    if (depth_ == 1) {
      if (!inMember_) return true;
      inMember_ = false;
      return self().onMemberScalar(kind, value);
    }
    if (memberDepth_ != 0 && depth_ == memberDepth_) return self().onMemberItem(kind, value);
    return true;
  }

  std::string_view member_;
  bool nullTopLevel_;
  int depth_ = 0;           // 1: inside the top-level object
  bool inMember_ = false;   // the top-level key just read is the member
  int memberDepth_ = 0;     // the member's own object level, when it is an object
};

// {"values": {"NAME": "text" or null, ...} or null}: the texts.
class ValuesSax : public BodySax<ValuesSax> {
 public:
  ValuesSax() : BodySax("values", true) {}
  std::map<std::string, std::string> values;

  bool onMemberObjectStart() {
    values.clear();  // a repeated member replaces the earlier one
    return true;
  }
  bool onMemberKey(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool onMemberScalar(Kind kind, void*) {
    if (kind != Kind::Null) return false;
    values.clear();
    return true;
  }
  bool onMemberItem(Kind kind, void* value) {
    if (kind == Kind::Null) {
      values[key_] = "";
    } else if (kind == Kind::String) {
      values[key_] = std::move(*static_cast<std::string*>(value));
    } else {
      return false;
    }
    return true;
  }

 private:
  std::string key_;
};

// {"version": "<text>"}: the text; absent, null or another type leaves it unset.
class VersionSax : public BodySax<VersionSax> {
 public:
  VersionSax() : BodySax("version", true) {}
  std::optional<std::string> version;

  bool onMemberObjectStart() { return false; }
  bool onMemberKey(std::string&) { return false; }
  bool onMemberScalar(Kind kind, void* value) {
    if (kind == Kind::String) version = std::move(*static_cast<std::string*>(value));
    else if (kind != Kind::Null) return false;
    return true;
  }
  bool onMemberItem(Kind, void*) { return false; }
};

// {"remove_hdd_data": true or false}.
class RemoveHDDSax : public BodySax<RemoveHDDSax> {
 public:
  RemoveHDDSax() : BodySax("remove_hdd_data", false) {}
  bool flag = false;

  bool onMemberObjectStart() { return false; }
  bool onMemberKey(std::string&) { return false; }
  bool onMemberScalar(Kind kind, void* value) {
    if (kind == Kind::Null) return true;  // leaves the flag as it is
    if (kind != Kind::Bool) return false;
    flag = *static_cast<bool*>(value);
    return true;
  }
  bool onMemberItem(Kind, void*) { return false; }
};

// Runs the events of the body's first JSON value through sax; false when the body
// holds no JSON value or sax stopped it.
template <typename Sax>
bool parseBody(std::string_view body, Sax& sax) {
  try {
    return nlohmann::json::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json,
                                     /*strict=*/false);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<std::map<std::string, std::string>> decodeValuesBody(std::string_view body) {
  ValuesSax sax;
  if (!parseBody(body, sax)) return std::nullopt;
  return std::move(sax.values);
}

std::optional<std::string> decodeVersionMember(std::string_view body) {
  VersionSax sax;
  if (!parseBody(body, sax)) return std::nullopt;
  return std::move(sax.version);
}

bool decodeRemoveHDDData(std::string_view body) {
  RemoveHDDSax sax;
  if (!parseBody(body, sax)) return false;
  return sax.flag;
}

int parseLinesParam(const std::optional<std::string>& text) {
  constexpr int kDefault = 100;
  if (!text || text->empty()) return kDefault;
  std::string_view s = *text;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kDefault;
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (end != s.data() + s.size()) return kDefault;
  // A whole number beyond the range of long long is still a whole number: it
  // saturates like any other large one.
  if (ec == std::errc::result_out_of_range) return negative ? kDefault : INT_MAX;
  if (ec != std::errc()) return kDefault;
  if (negative || n <= 0) return kDefault;
  // The log operation caps the count; larger numbers only need to stay large.
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

void Router::deployStack(http::Response& w, const http::Request& r, const std::string& name) {
  logger_.Printf("[API] Deploy requested for stack: {}", util::LogSafe(name));
  auto values = decodeValuesBody(r.body);
  if (!values) {
    writeJSON(w, 400, failure("invalid request body"));
    return;
  }
  auto warning = stackMgr_.DeployStack(name, *values);
  if (!warning) {
    const std::string& text = warning.error().text();
    logger_.Printf("[API] Deploy failed for {}: {}", util::LogSafe(name), text);
    // A stack that is not registered answers 500 here.
    int status = statusFor(warning.error(), {{ErrorKind::InvalidInput, 400}, {ErrorKind::Conflict, 409}});
    writeJSON(w, status, failure(text));
    return;
  }
  util::OrderedJson data = nullptr;
  if (!warning->empty()) data = util::OrderedJson{{"warning", *warning}};
  writeJSON(w, 200, success("Stack " + name + " deployed", std::move(data)));
}

void Router::actionStack(http::Response& w, const std::string& action, const std::string& name) {
  logger_.Printf("[API] {} requested for stack: {}", action, util::LogSafe(name));
  if (action != "restart" && cfg_.IsProtectedStack(name)) {
    writeJSON(w, 403, failure(fmt::format("cannot {} protected stack {}", action, name)));
    return;
  }
  util::Status st;
  if (action == "start") {
    st = stackMgr_.StartStack(name);
  } else if (action == "stop") {
    st = stackMgr_.StopStack(name);
  } else if (action == "restart") {
    st = stackMgr_.RestartStack(name);
  } else {
    if (updater_) return updateStack(w, name);
    st = stackMgr_.UpdateStack(name);
  }
  if (!st) {
    int status = statusFor(st.error(), {{ErrorKind::NotFound, 404}, {ErrorKind::Protected, 403}, {ErrorKind::Conflict, 409}});
    writeJSON(w, status, failure(st.error().text()));
    return;
  }
  writeJSON(w, 200, success("Stack " + name + " " + action + " completed"));
}

// The update as a transaction: a refusal answers 404/409, an update that failed
// 500 with its text and the step that failed.
void Router::updateStack(http::Response& w, const std::string& name) {
  auto out = updater_->Run(name);
  if (!out) {
    int status = statusFor(out.error(), {{ErrorKind::NotFound, 404}, {ErrorKind::Conflict, 409}});
    writeJSON(w, status, failure(out.error().text()));
    return;
  }
  if (!out->ok()) {
    apiResponse r = failure(out->Error->text());
    r.Data = util::OrderedJson{{"failed_step", out->FailedStep}, {"outcome", out->Outcome}};
    writeJSON(w, 500, ToJSON(r));
    return;
  }
  writeJSON(w, 200, success("Stack " + name + " update completed"));
}

void Router::updateOptionalConfig(http::Response& w, const http::Request& r,
                                  const std::string& name) {
  logger_.Printf("[API] Optional config update requested for stack: {}", util::LogSafe(name));
  auto values = decodeValuesBody(r.body);
  if (!values) {
    writeJSON(w, 400, failure("invalid request body"));
    return;
  }
  auto st = stackMgr_.UpdateOptionalConfig(name, *values, decodeVersionMember(r.body));
  if (!st) {
    logger_.Printf("[API] Optional config update failed for {}: {}", util::LogSafe(name),
                   st.error().text());
    writeJSON(w, statusFor(st.error(), {{ErrorKind::Conflict, 409}}), failure(st.error().text()));
    return;
  }
  writeJSON(w, 200,
            success(st->Restarted ? "Beállítások frissítve, az alkalmazás újraindult." : "Beállítások frissítve",
                    util::OrderedJson{{"restarted", st->Restarted}, {"version", st->Version}}));
}

void Router::getStackLogs(http::Response& w, const http::Request& r, const std::string& name) {
  int lines = parseLinesParam(http::QueryValue(r, "lines"));
  auto logs = stackMgr_.GetLogs(name, lines);
  if (!logs) {
    writeJSON(w, 500, failure(logs.error().text()));
    return;
  }
  writeJSON(w, 200, success("", util::OrderedJson{{"logs", *logs}}));
}

void Router::getStackHDDData(http::Response& w, const std::string& name) {
  auto data = stackMgr_.GetStackHDDData(name);
  if (!data) {
    writeJSON(w, 404, failure(data.error().text()));
    return;
  }
  writeJSON(w, 200, success("", data->ToJSON()));
}

void Router::deleteStack(http::Response& w, const http::Request& r, const std::string& name) {
  logger_.Printf("[API] Delete requested for stack: {}", util::LogSafe(name));
  bool removeHDD = decodeRemoveHDDData(r.body);
  auto result = stackMgr_.DeleteStack(name, removeHDD);
  if (!result) {
    const std::string& text = result.error().text();
    logger_.Printf("[API] Delete failed for {}: {}", util::LogSafe(name), text);
    int status = statusFor(result.error(), {{ErrorKind::Conflict, 409},
                                            {ErrorKind::NotFound, 404},
                                            {ErrorKind::Protected, 403}});
    writeJSON(w, status, failure(text));
    return;
  }
  writeJSON(w, 200, success("Stack " + name + " deleted", result->ToJSON()));
}

void Router::triggerSync(http::Response& w) {
  logger_.Line("[API] Manual catalog sync requested");
  if (!syncer_) {
    writeJSON(w, 429, failure("Git sync is disabled (no repo_url configured)"));
    return;
  }
  sync::SyncResult res = syncer_->TriggerSync();
  if (res.OK) {
    logger_.Printf("[API] Catalog sync completed: {}", res.Message);
    writeJSON(w, 200, success(res.Message, res.ToJSON()));
    return;
  }
  writeJSON(w, 429, failure(res.Message));
}

}  // namespace norvak::api
