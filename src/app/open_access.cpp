/*
 * Cuts the host out of a listen address, tests it as a name, then as IPv4, then as IPv6, without a
 * name lookup, and builds the start-up warning from the answer; a host that matches none counts as
 * not loopback.
 */
#include "app/open_access.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "util/strings.h"

namespace norvak::app {

bool IsLoopbackListen(std::string_view listen) {
  std::string host;
  if (!listen.empty() && listen.front() == '[') {
    auto close = listen.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(listen.substr(1, close - 1));
  } else {
    auto colon = listen.rfind(':');
    host = std::string(colon == std::string_view::npos ? listen : listen.substr(0, colon));
  }
  if (host.empty()) return false;
  if (util::AsciiLower(host) == "localhost") return true;
  in_addr v4{};
  // After ntohl the top byte is the first number of the address: 127 for 127.1.2.3.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address holds its IPv4 part in bytes 12 to 15, so byte 12 is 127 for
    // ::ffff:127.0.0.1.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string OpenAccessWarning(const config::Config& cfg) {
  if (!cfg.Web.PasswordHash.empty() || IsLoopbackListen(cfg.Web.Listen)) return "";
  return "[WARN] web.password_hash is empty and web.listen " + cfg.Web.Listen +
         " is not a loopback address: anyone on the network can use the web interface and "
         "the API and read the apps' saved passwords";
}

}  // namespace norvak::app
