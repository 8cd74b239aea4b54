// libFuzzer target for the API's request decoders (norvak_body_fuzz, built by
// scripts/fuzz.sh; seeds in body_corpus/). The event-stream decoders are checked
// against a plain reading of the whole JSON tree: wherever the tree parses and
// nests no deeper than the decoders' limit, both give the same answer; deeper
// bodies never decode (the restore body included). The "lines" parameter is
// always a positive count.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/router.h"

namespace {

using Json = nlohmann::json;
using Values = std::map<std::string, std::string>;
constexpr int kMaxDepth = 64;

void check(bool ok) {
  if (!ok) std::abort();
}

int depthOf(const Json& j) {
  if (!j.is_structured()) return 0;
  int deepest = 0;
  for (const auto& item : j) deepest = std::max(deepest, depthOf(item));
  return deepest + 1;
}

// The whole tree of a body that is exactly one JSON value; nullopt otherwise. A
// callback stops runaway nesting before the tree grows (tooDeep), and notes a key
// repeated within one object (duplicate): the tree keeps only its last value,
// while the decoders, like the reference semantics they follow, refuse a wrong
// type in any of them.
std::optional<Json> wholeTree(std::string_view body, bool& tooDeep, bool& duplicate) {
  tooDeep = false;
  duplicate = false;
  std::vector<std::set<std::string>> keys;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth > kMaxDepth + 2) tooDeep = true;
    if (tooDeep) return false;
    switch (event) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  Json j = Json::parse(body.begin(), body.end(), cb, /*allow_exceptions=*/false);
  if (tooDeep || j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<Values> referenceValues(const Json& j) {
  Values values;
  if (j.is_null()) return values;
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("values");
  if (it == j.end() || it->is_null()) return values;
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

bool referenceFlag(const Json& j) {
  if (!j.is_object()) return false;
  auto it = j.find("remove_hdd_data");
  if (it == j.end() || it->is_null()) return false;
  return it->is_boolean() && it->get<bool>();
}

std::optional<std::pair<std::string, bool>> referenceRestore(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto id = j.find("snapshot_id");
  if (id == j.end() || !id->is_string()) return std::nullopt;
  bool database = false;
  if (auto db = j.find("database"); db != j.end() && !db->is_null()) {
    if (!db->is_boolean()) return std::nullopt;
    database = db->get<bool>();
  }
  return std::pair{id->get<std::string>(), database};
}

std::optional<std::pair<std::string, bool>> decodedRestore(std::string_view body) {
  auto b = norvak::api::decodeRestoreBody(body);
  if (!b) return std::nullopt;
  return std::pair{b->snapshotID, b->database};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto values = norvak::api::decodeValuesBody(body);
  bool flag = norvak::api::decodeRemoveHDDData(body);
  auto restore = decodedRestore(body);

  bool tooDeep = false, duplicate = false;
  auto tree = wholeTree(body, tooDeep, duplicate);
  if (tooDeep || (tree && depthOf(*tree) > kMaxDepth)) {
    check(!values.has_value());
    check(!flag);
    check(!restore.has_value());
  } else if (tree && !duplicate) {
    check(values == referenceValues(*tree));
    check(flag == referenceFlag(*tree));
    check(restore == referenceRestore(*tree));
  }

  int lines = norvak::api::parseLinesParam(std::string(body.substr(0, 64)));
  check(lines >= 1);
  return 0;
}
