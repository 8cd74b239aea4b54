// Endpoints that change stacks or read their logs and HDD data, and the manual
// catalog sync.

#include <charconv>
#include <climits>
#include <exception>
#include <initializer_list>
#include <utility>
#include <sstream>

#include "api/router.h"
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

// Reads the first JSON value of the body; anything after it is ignored. nullopt
// when there is no value or it is not JSON.
std::optional<nlohmann::json> firstJSONValue(std::string_view body) {
  try {
    std::istringstream in{std::string(body)};
    nlohmann::json j;
    in >> j;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::map<std::string, std::string>> decodeValuesBody(std::string_view body) {
  auto j = firstJSONValue(body);
  if (!j) return std::nullopt;
  std::map<std::string, std::string> values;
  if (j->is_null()) return values;
  if (!j->is_object()) return std::nullopt;
  auto it = j->find("values");
  if (it == j->end() || it->is_null()) return values;
  if (!it->is_object()) return std::nullopt;
  for (const auto& [key, v] : it->items()) {
    if (v.is_null()) {
      values[key] = "";
    } else if (v.is_string()) {
      values[key] = v.get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  return values;
}

bool decodeRemoveHDDData(std::string_view body) {
  auto j = firstJSONValue(body);
  if (!j || !j->is_object()) return false;
  auto it = j->find("remove_hdd_data");
  if (it == j->end() || !it->is_boolean()) return false;
  return it->get<bool>();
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
    st = stackMgr_.UpdateStack(name);
  }
  if (!st) {
    int status = statusFor(st.error(), {{ErrorKind::NotFound, 404}, {ErrorKind::Protected, 403}});
    writeJSON(w, status, failure(st.error().text()));
    return;
  }
  writeJSON(w, 200, success("Stack " + name + " " + action + " completed"));
}

void Router::updateOptionalConfig(http::Response& w, const http::Request& r,
                                  const std::string& name) {
  logger_.Printf("[API] Optional config update requested for stack: {}", util::LogSafe(name));
  auto values = decodeValuesBody(r.body);
  if (!values) {
    writeJSON(w, 400, failure("invalid request body"));
    return;
  }
  if (auto st = stackMgr_.UpdateOptionalConfig(name, *values); !st) {
    logger_.Printf("[API] Optional config update failed for {}: {}", util::LogSafe(name),
                   st.error().text());
    writeJSON(w, 500, failure(st.error().text()));
    return;
  }
  writeJSON(w, 200, success("Beállítások frissítve"));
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
