/*
 * Decodes URL-encoded form bodies one byte at a time. Feed passes each byte to a small state
 * machine whose state lives in members, so a pair or an escape may be cut between two calls. A "&"
 * or Finish closes the pair, stores its value in the fields that still lack one and resets the
 * state. The request helpers check the content type first and then run the body through this
 * decoder or ParseQuery.
 */
#include "http/forms.h"

#include "util/strings.h"

namespace norvak::http {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

FormDecoder::FormDecoder(std::initializer_list<std::string_view> names) {
  for (auto n : names) fields_.push_back({std::string(n), std::nullopt});
  for (const auto& f : fields_) longest_ = std::max(longest_, f.name.size());
}

FormDecoder::FormDecoder(const std::vector<std::string>& names) {
  for (const auto& n : names) fields_.push_back({n, std::nullopt});
  for (const auto& f : fields_) longest_ = std::max(longest_, f.name.size());
}

const std::optional<std::string>& FormDecoder::Value(std::string_view name) const {
  // Static because a reference is returned, which must stay valid after the call.
  static const std::optional<std::string> kNone;
  for (const auto& f : fields_)
    if (f.name == name) return f.value;
  return kNone;
}

void FormDecoder::Feed(std::string_view chunk) {
  for (char c : chunk) byte(c);
}

void FormDecoder::Finish() { endPair(); }

void FormDecoder::resetPair() {
  key_.clear();
  value_.clear();
  wanted_ = false;
  inValue_ = false;
  bad_ = false;
  empty_ = true;
  escape_ = 0;
  escapeValue_ = 0;
}

// Separators are tested on the raw byte, before decoding, so an escaped "&", ";" or "=" is plain
// data. A bad pair is still read up to its "&", where the next one starts afresh.
void FormDecoder::byte(char c) {
  if (c == '&') return endPair();
  empty_ = false;
  if (bad_) return;
  if (c == ';') {
    bad_ = true;
    return;
  }
  char decoded;
  if (escape_ > 0) {
    int h = hexDigit(c);
    if (h < 0) {
      bad_ = true;
      return;
    }
    // For "%26" this gives 2, then 2 * 16 + 6 = 38, which is "&".
    escapeValue_ = escapeValue_ * 16 + h;
    if (--escape_ > 0) return;
    decoded = static_cast<char>(escapeValue_);
  } else if (c == '%') {
    escape_ = 2;
    escapeValue_ = 0;
    return;
  } else if (c == '=' && !inValue_) {
    inValue_ = true;
    wanted_ = isWanted();
    return;
  } else {
    decoded = c == '+' ? ' ' : c;
  }
  if (!inValue_) {
    // The one byte beyond longest_ keeps a long key from matching: with "k" as the longest name,
    // "kkkk" is held as "kk".
    if (key_.size() <= longest_) key_.push_back(decoded);
  } else if (wanted_) {
    value_.push_back(decoded);
  }
}

bool FormDecoder::isWanted() const {
  for (const auto& f : fields_)
    if (!f.value && f.name == key_) return true;
  return false;
}

// An escape still open here, as in "password=%4", drops the pair.
void FormDecoder::endPair() {
  // A pair without "=" is all key, with an empty value. Every name asked for
  // (more than once, even) that has no value yet takes this one.
  if (!empty_ && !bad_ && escape_ == 0 && (inValue_ ? wanted_ : isWanted()))
    for (auto& f : fields_)
      if (!f.value && f.name == key_) f.value = value_;
  resetPair();
}

bool IsPostForm(const Request& r) {
  auto type = r.Header("content-type");
  if (!type) return false;
  std::string_view t = *type;
  if (auto semi = t.find(';'); semi != std::string_view::npos) t = t.substr(0, semi);
  return util::AsciiLower(util::TrimSpace(t)) == "application/x-www-form-urlencoded";
}

std::vector<std::pair<std::string, std::string>> ParsePostForm(const Request& r) {
  if (!IsPostForm(r)) return {};
  return ParseQuery(r.body);
}

std::vector<std::optional<std::string>> PostFormValues(const Request& r,
                                                       std::initializer_list<std::string_view> names) {
  FormDecoder d(names);
  if (IsPostForm(r)) {
    d.Feed(r.body);
    d.Finish();
  }
  // For other content types the decoder was never fed, so each entry is nullopt.
  std::vector<std::optional<std::string>> out;
  for (size_t i = 0; i < names.size(); ++i) out.push_back(d.Value(i));
  return out;
}

std::optional<std::string> PostFormValue(const Request& r, std::string_view name) {
  return std::move(PostFormValues(r, {name})[0]);
}

}  // namespace norvak::http
