#include "api/stack_writer.h"

#include <algorithm>
#include <array>

#include "util/gofmt.h"
#include "util/json.h"

namespace norvak::api {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as an escape: control bytes, the quote, the backslash and
// the three characters a browser could take for markup.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

}  // namespace

void StackWriter::String(std::string_view s) {
  // Texts with bytes above ASCII go through the JSON library, which replaces
  // invalid UTF-8; DumpJSON adds the HTML escapes and a line feed (dropped here).
  for (unsigned char c : s) {
    if (c >= 0x80) {
      std::string enc = util::DumpJSON(util::OrderedJson(std::string(s)));
      enc.pop_back();
      Raw(enc);
      return;
    }
  }
  // At most six bytes per input byte.
  reserve(s.size() * 6 + 2);
  char* p = buf_.data() + len_;
  *p++ = '"';
  for (unsigned char c : s) {
    if (!kNeedsEscape[c]) {
      *p++ = static_cast<char>(c);
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\b': *p++ = 'b'; break;
      case '\f': *p++ = 'f'; break;
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      default:  // other control bytes and <, >, &
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xf];
    }
  }
  *p++ = '"';
  len_ = static_cast<size_t>(p - buf_.data());
}

void StackWriter::value(const util::TimePoint& t) { String(util::FormatRFC3339Nano(t)); }

void StackWriter::value(const std::map<std::string, std::string>& m) {
  Raw('{');
  bool first = true;
  for (const auto& [k, v] : m) {  // std::map: sorted keys
    if (!first) Raw(',');
    first = false;
    String(k);
    Raw(':');
    String(v);
  }
  Raw('}');
}

template <class V>
void StackWriter::value(const std::vector<V>& list) {
  Raw('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) Raw(',');
    value(list[i]);
  }
  Raw(']');
}

template <class T>
void StackWriter::record(const T& rec) {
  Raw('{');
  bool first = true;
  stacks::ForEachField(rec, [&](const auto& f, const auto& v) {
    if (f.empty != stacks::WhenEmpty::Write && stacks::IsEmptyMember(v)) {
      if (f.empty == stacks::WhenEmpty::Omit) return;
      if (!first) Raw(',');
      first = false;
      key(f.key);
      Raw("null");
      return;
    }
    if (!first) Raw(',');
    first = false;
    key(f.key);
    value(v);
  });
  Raw('}');
}

void StackWriter::Stack(const stacks::Stack& s) { record(s); }

std::string stackListBody(const std::vector<stacks::Stack>& list) {
  StackWriter w;
  w.Reserve(64 + list.size() * 2048);
  w.Raw("{\"ok\":true,\"data\":[");
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) w.Raw(',');
    w.Stack(list[i]);
  }
  w.Raw("]}\n");
  return w.Take();
}

std::string stackBody(const stacks::Stack& s) {
  StackWriter w;
  w.Raw("{\"ok\":true,\"data\":");
  w.Stack(s);
  w.Raw("}\n");
  return w.Take();
}

}  // namespace norvak::api
