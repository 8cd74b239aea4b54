#include "stacks/stack_json.h"

#include "stacks/fields.h"
#include "util/gofmt.h"

namespace norvak::stacks {

namespace {

template <Record T>
util::OrderedJson tree(const T& rec);
template <class V>
util::OrderedJson value(const std::vector<V>& list);
template <Record T>
util::OrderedJson value(const T& rec);
template <class V>
util::OrderedJson value(const std::shared_ptr<V>& p);

util::OrderedJson value(const std::string& s) { return s; }
util::OrderedJson value(bool b) { return b; }
util::OrderedJson value(const util::TimePoint& t) { return util::FormatRFC3339Nano(t); }

util::OrderedJson value(const std::map<std::string, std::string>& m) {
  util::OrderedJson j = util::OrderedJson::object();
  for (const auto& [k, v] : m) j[k] = v;  // std::map: sorted keys
  return j;
}

template <class V>
util::OrderedJson value(const std::vector<V>& list) {
  util::OrderedJson a = util::OrderedJson::array();
  for (const auto& item : list) a.push_back(value(item));
  return a;
}

template <Record T>
util::OrderedJson value(const T& rec) {
  return tree(rec);
}

template <class V>
util::OrderedJson value(const std::shared_ptr<V>& p) {
  return value(*p);  // absent pointers are handled by the field's WhenEmpty
}

template <Record T>
util::OrderedJson tree(const T& rec) {
  util::OrderedJson j = util::OrderedJson::object();
  ForEachField(rec, [&](const auto& f, const auto& v) {
    if (f.empty != WhenEmpty::Write && IsEmptyMember(v)) {
      if (f.empty == WhenEmpty::Null) j[f.key] = nullptr;
      return;
    }
    j[f.key] = value(v);
  });
  return j;
}

}  // namespace

util::OrderedJson ToJSON(const DeployField& f) { return tree(f); }
util::OrderedJson ToJSON(const Metadata& m) { return tree(m); }
util::OrderedJson ToJSON(const AppConfig& c) { return tree(c); }
util::OrderedJson ToJSON(const ContainerInfo& c) { return tree(c); }
util::OrderedJson ToJSON(const Stack& s) { return tree(s); }

}  // namespace norvak::stacks
