#pragma once

// Small typed readers over yaml-cpp nodes for the stack files. yaml-cpp does not
// check types on its own: each reader checks the node kind, records a message for a
// mismatch (naming the line and the key) and leaves the target unchanged, so a
// caller gets everything that could be read plus the list of problems.

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "stacks/fields.h"

namespace norvak::stacks::yamlread {

class Reader {
 public:
  std::vector<std::string> errors;

  bool ok() const { return errors.empty(); }
  // Go-like summary of the problems: "yaml: unmarshal errors:\n  line 3: ...".
  std::string text() const {
    std::string s = "yaml: unmarshal errors:";
    for (const auto& e : errors) s += "\n  " + e;
    return s;
  }

  void mismatch(const YAML::Node& n, const std::string& key, const char* want) {
    errors.push_back(fmt::format("line {}: cannot unmarshal {} into {} ({})", n.Mark().line + 1,
                                 kindName(n), want, key));
  }

  // A scalar read as text (numbers and booleans are taken as written).
  void str(const YAML::Node& parent, const char* key, std::string& out) {
    YAML::Node n = parent[key];
    if (!n.IsDefined() || n.IsNull()) return;
    if (!n.IsScalar()) return mismatch(n, key, "string");
    out = n.Scalar();
  }

  void boolean(const YAML::Node& parent, const char* key, bool& out) {
    YAML::Node n = parent[key];
    if (!n.IsDefined() || n.IsNull()) return;
    if (n.IsScalar()) {
      std::string v = n.Scalar();
      std::string l = v;
      std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
      bool quoted = n.Tag() == "!";
      if (!quoted && (l == "true" || l == "yes" || l == "on")) {
        out = true;
        return;
      }
      if (!quoted && (l == "false" || l == "no" || l == "off")) {
        out = false;
        return;
      }
    }
    mismatch(n, key, "bool");
  }

  void strList(const YAML::Node& parent, const char* key, std::vector<std::string>& out) {
    YAML::Node n = parent[key];
    if (!n.IsDefined() || n.IsNull()) return;
    if (!n.IsSequence()) return mismatch(n, key, "[]string");
    std::vector<std::string> v;
    for (const auto& item : n) {
      if (item.IsNull()) {
        v.emplace_back();
      } else if (item.IsScalar()) {
        v.push_back(item.Scalar());
      } else {
        mismatch(item, key, "string");
      }
    }
    out = std::move(v);
  }

  void strMap(const YAML::Node& parent, const char* key, std::map<std::string, std::string>& out) {
    YAML::Node n = parent[key];
    if (!n.IsDefined() || n.IsNull()) return;
    if (!n.IsMap()) return mismatch(n, key, "map[string]string");
    std::map<std::string, std::string> m;
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) {
        mismatch(kv.first, key, "string");
        continue;
      }
      if (kv.second.IsNull()) {
        m[kv.first.Scalar()] = "";
      } else if (kv.second.IsScalar()) {
        m[kv.first.Scalar()] = kv.second.Scalar();
      } else {
        mismatch(kv.second, key + std::string(".") + kv.first.Scalar(), "string");
      }
    }
    out = std::move(m);
  }

  // Calls fn for each mapping item of the list under key.
  template <typename T, typename Fn>
  void list(const YAML::Node& parent, const char* key, std::vector<T>& out, Fn fn) {
    YAML::Node n = parent[key];
    if (!n.IsDefined() || n.IsNull()) return;
    if (!n.IsSequence()) return mismatch(n, key, "list");
    std::vector<T> v;
    for (const auto& item : n) {
      T t{};
      if (item.IsMap()) {
        fn(item, t);
      } else if (!item.IsNull()) {
        mismatch(item, key, "mapping");
        continue;
      }
      v.push_back(std::move(t));
    }
    out = std::move(v);
  }

  // Calls fn with the mapping under key (absent or null: nothing).
  template <typename Fn>
  void object(const YAML::Node& parent, const char* key, Fn fn) {
    YAML::Node n = parent[key];
    if (!n.IsDefined() || n.IsNull()) return;
    if (!n.IsMap()) return mismatch(n, key, "mapping");
    fn(n);
  }

 private:
  static const char* kindName(const YAML::Node& n) {
    switch (n.Type()) {
      case YAML::NodeType::Sequence: return "!!seq";
      case YAML::NodeType::Map: return "!!map";
      case YAML::NodeType::Null: return "!!null";
      default: return "!!str";
    }
  }
};

// Reads every member of a record from the mapping n by its field list (stacks/fields.h).
template <Record T>
void Decode(Reader& r, const YAML::Node& n, T& rec);

inline void readMember(Reader& r, const YAML::Node& n, const char* key, std::string& out) { r.str(n, key, out); }
inline void readMember(Reader& r, const YAML::Node& n, const char* key, bool& out) { r.boolean(n, key, out); }
inline void readMember(Reader& r, const YAML::Node& n, const char* key, std::vector<std::string>& out) {
  r.strList(n, key, out);
}
inline void readMember(Reader& r, const YAML::Node& n, const char* key, std::map<std::string, std::string>& out) {
  r.strMap(n, key, out);
}
template <Record T>
void readMember(Reader& r, const YAML::Node& n, const char* key, T& out) {
  r.object(n, key, [&](const YAML::Node& m) { Decode(r, m, out); });
}
template <Record T>
void readMember(Reader& r, const YAML::Node& n, const char* key, std::vector<T>& out) {
  r.list(n, key, out, [&](const YAML::Node& m, T& item) { Decode(r, m, item); });
}

template <Record T>
void Decode(Reader& r, const YAML::Node& n, T& rec) {
  ForEachField(rec, [&](const auto& f, auto& v) { readMember(r, n, f.key, v); });
}

// The parser's message in Go's wording: "yaml: line 3: <what>".
inline std::string parseErrorText(const YAML::Exception& e) {
  if (e.mark.is_null()) return "yaml: " + e.msg;
  return fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg);
}

}  // namespace norvak::stacks::yamlread
