#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace norvak::app {

// True when the listen address ("host:port", "[v6]:port") can only be reached from
// this machine: a host in 127.0.0.0/8, ::1 (also as ::ffff:127.x.y.z) or the name
// localhost. An empty host (":8080", every interface), 0.0.0.0, any other address
// and any other name are not loopback.
bool IsLoopbackListen(std::string_view listen);

// The start-up warning for a controller that anyone on the network could use: an
// empty web.password_hash with a listen address that is not loopback. Empty when
// there is nothing to warn about.
std::string OpenAccessWarning(const config::Config& cfg);

}  // namespace norvak::app
