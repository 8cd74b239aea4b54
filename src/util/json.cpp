#include "util/json.h"

namespace norvak::util {
namespace {

// Escapes what a browser could take for markup, and the two line separators that
// end a script line, the way Go's encoder does. These bytes occur only inside
// strings in serialized JSON, so working on the text is safe.
std::string htmlSafe(const std::string& in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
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
  return htmlSafe(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string DumpJSON(const nlohmann::json& j) {
  return htmlSafe(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace norvak::util
