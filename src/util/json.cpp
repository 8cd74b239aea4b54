#include "util/json.h"

#include "util/strings.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace norvak::util {
namespace {

// A floating-point number in the form Go's encoder gives it: the shortest digits
// that read back as the same value, written out in full ("50", "0.25",
// "100000000000000000000") unless the magnitude is below 1e-6 or at least 1e21,
// which get an exponent without a padding zero ("1e-7", "1.5e+21"). The JSON
// library writes "50.0" and "1e-07" instead.
void appendGoFloat(std::string& out, std::string_view token) {
  double v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec != std::errc() || end != token.data() + token.size()) {
    out.append(token);
    return;
  }
  double abs = std::fabs(v);
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  if (r.ec != std::errc()) {
    out.append(token);
    return;
  }
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  size_t n = text.size();
  if (exp && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out += text[n - 1];
    return;
  }
  out.append(text);
}

// Escapes what a browser could take for markup, and the two line separators that
// end a script line, the way Go's encoder does; rewrites floating-point numbers in
// its form. The escaped bytes occur only inside strings in serialized JSON, the
// numbers only outside them.
std::string goForm(const std::string& in) {
  std::string out;
  out.reserve(in.size() + 16);
  bool inString = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        size_t j = i;
        bool isFloat = false;
        while (j < in.size() && std::strchr("+-.eE0123456789", in[j]) != nullptr && in[j] != '\0') {
          isFloat = isFloat || in[j] == '.' || in[j] == 'e' || in[j] == 'E';
          ++j;
        }
        std::string_view token(in.data() + i, j - i);
        if (isFloat) {
          appendGoFloat(out, token);
        } else {
          out.append(token);
        }
        i = j - 1;
        continue;
      }
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        // An escape: the next byte belongs to it (a quote there does not end the string).
        out += c;
        if (i + 1 < in.size()) out += in[++i];
        break;
      case '"':
        inString = false;
        out += c;
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xe2':
        if (i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
          out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace

std::string DumpJSON(const OrderedJson& j) {
  return goForm(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string DumpJSON(const nlohmann::json& j) {
  return goForm(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void ForEachJSONObjectLine(std::string_view out, const std::function<void(const nlohmann::json&)>& f) {
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = TrimSpace(out.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    f(j);
  }
}

}  // namespace norvak::util
