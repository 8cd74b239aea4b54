#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stacks/fields.h"
#include "stacks/types.h"
#include "util/gofmt.h"

namespace norvak::api {

// Writes stack records straight into JSON text, HTML-safe, byte for byte what
// util::DumpJSON(stacks::ToJSON(s)) gives but without building a JSON tree: the
// stack list is the API's hottest and largest answer (a few hundred kilobytes for
// a couple of hundred stacks). router_test.cpp pins the two forms together.
class StackWriter {
 public:
  StackWriter() { buf_.resize(4096); }

  void Stack(const stacks::Stack& s);
  // A JSON string, HTML-safe (<, >, & and the two line separators escaped).
  void String(std::string_view s);
  // Text written as it is.
  void Raw(std::string_view s) {
    reserve(s.size());
    s.copy(buf_.data() + len_, s.size());
    len_ += s.size();
  }
  void Raw(char c) {
    reserve(1);
    buf_[len_++] = c;
  }
  // Room for about n more bytes without growing.
  void Reserve(size_t n) { reserve(n); }
  // The text written so far; the writer is empty afterwards.
  std::string Take() {
    buf_.resize(len_);
    len_ = 0;
    return std::move(buf_);
  }

 private:
  // Appending through an index into a pre-sized string keeps the per-byte work
  // inline; the string is cut to length by Take.
  void reserve(size_t n) {
    if (len_ + n > buf_.size()) buf_.resize(std::max(buf_.size() * 2, len_ + n));
  }
  void key(std::string_view k) {  // "k": (keys are plain ASCII)
    reserve(k.size() + 3);
    buf_[len_++] = '"';
    k.copy(buf_.data() + len_, k.size());
    len_ += k.size();
    buf_[len_++] = '"';
    buf_[len_++] = ':';
  }
  void boolean(bool b) { Raw(b ? std::string_view("true") : std::string_view("false")); }
  // The members of a record by its field list (stacks/fields.h), and their values.
  template <class T>
  void record(const T& rec);
  void value(std::string_view s) { String(s); }
  void value(const std::string& s) { String(s); }
  void value(bool b) { boolean(b); }
  void value(const util::TimePoint& t);
  void value(const std::map<std::string, std::string>& m);
  template <class V>
  void value(const std::vector<V>& list);
  template <class V>
  void value(const std::shared_ptr<V>& p) { value(*p); }
  template <class T>
    requires stacks::Record<T>
  void value(const T& rec) { record(rec); }

  std::string buf_;
  size_t len_ = 0;
};

// The whole answer of the stack list: {"ok":true,"data":[...]} and a line feed.
std::string stackListBody(const std::vector<stacks::Stack>& list);
// The answer of one stack: {"ok":true,"data":{...}} and a line feed.
std::string stackBody(const stacks::Stack& s);

}  // namespace norvak::api
