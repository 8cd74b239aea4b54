#pragma once

#include "stacks/types.h"
#include "util/json.h"

namespace norvak::stacks {

// JSON forms of the stack records, keys in declared order as the API answers them.
// Map keys (AppConfig env) come sorted; DeployField options are left out when empty;
// a Stack's "containers" is null when it has none and "app_config" is left out when
// absent; "last_updated" is RFC 3339 with fractional seconds.
util::OrderedJson ToJSON(const Stack& s);
util::OrderedJson ToJSON(const Metadata& m);
util::OrderedJson ToJSON(const DeployField& f);
util::OrderedJson ToJSON(const AppConfig& c);
util::OrderedJson ToJSON(const ContainerInfo& c);

}  // namespace norvak::stacks
