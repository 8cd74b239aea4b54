// libFuzzer target for durations and quoting (norvak_gofmt_fuzz, built by
// scripts/fuzz.sh; seeds in gofmt_corpus/). A duration that parses prints to a
// text that parses back to it, and so does any count of nanoseconds; a quoted
// text is valid UTF-8 without control bytes and unquotes to the original bytes;
// LogSafe never lets a line feed through.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "util/gofmt.h"

namespace {

// Aborts instead of using assert, so a failed property still stops the run when NDEBUG is defined,
// and libFuzzer keeps the input as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// Writes r in the shortest UTF-8 form that holds it: U+00A0 becomes 0xC0|2 = 0xC2, then 0x80|0x20
// = 0xA0. The caller must keep r at or below 0x10FFFF; surrogates are not refused here.
void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's strconv.Unquote for double-quoted texts: \xNN gives the byte itself,
// \u and \U the code point in UTF-8.
std::optional<std::string> unquote(std::string_view q) {
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash with nothing after it, as when the closing quote was itself escaped, is refused.
    if (++i >= q.size()) return std::nullopt;
    // Reads exactly n digits after q[i] and leaves i on the last of them, so the loop's ++i steps
    // past the escape. Eight digits just fill the 32 bits of v, so it cannot overflow.
    auto hex = [&](size_t n) -> std::optional<uint32_t> {
      uint32_t v = 0;
      for (size_t k = 1; k <= n; ++k) {
        if (i + k >= q.size()) return std::nullopt;
        int d = hexDigit(q[i + k]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
      }
      i += n;
      return v;
    };
    switch (q[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        auto v = hex(2);
        if (!v) return std::nullopt;
        // The raw byte is appended, not a code point: \xff must give back the single byte 0xFF
        // rather than the two bytes of U+00FF.
        out += static_cast<char>(*v);
        break;
      }
      case 'u':
      case 'U': {
        auto v = hex(q[i] == 'u' ? 4 : 8);
        if (!v || *v > 0x10FFFF) return std::nullopt;
        appendUTF8(out, *v);
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// n is the number of continuation bytes the lead byte announces, and r collects the payload bits.
// The range check after the loop needs both.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t r;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, r = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, r = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, r = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      r = (r << 6) | (cc & 0x3F);
    }
    // Smallest code point for each n, which catches overlong forms: C0 AF decodes to 0x2F, below
    // kMin[1] = 0x80.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::util;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Text that does not parse is no failure. Only the value has to survive, since the text may
  // change: "1.5h" prints as "1h30m0s".
  if (auto d = ParseDuration(text)) {
    auto again = ParseDuration(FormatDuration(*d));
    check(again.has_value() && *again == *d);
  }
  // Raw bytes reach the whole int64 range, including INT64_MIN, which parsed text would seldom
  // hit. memcpy is used because data need not be aligned for an int64_t.
  if (size >= 8) {
    int64_t ns;
    std::memcpy(&ns, data, 8);
    std::chrono::nanoseconds d(ns);
    auto back = ParseDuration(FormatDuration(d));
    check(back.has_value() && *back == d);
  }

  std::string q = Quote(text);
  check(validUTF8(q));
  // The loop variable is unsigned because UTF-8 bytes from 0x80 up would be negative in a signed
  // char and fail the lower bound.
  for (unsigned char c : q) check(c >= 0x20 && c != 0x7f);
  auto back = unquote(q);
  check(back.has_value() && *back == text);

  std::string safe = LogSafe(text);
  check(safe.find('\n') == std::string::npos && safe.find('\r') == std::string::npos);
  return 0;
}
