#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvak::util {

using OrderedJson = nlohmann::ordered_json;

// Serialises an answer: compact, invalid UTF-8 replaced, "<", ">" and "&" written
// as \u003c, \u003e and \u0026, floating-point numbers in their shortest form
// without a trailing ".0" (50, 0.25, 1e-7), a line feed at the end. Records keep their declared
// field order (ordered_json); maps must be inserted in sorted key order (std::map).
std::string DumpJSON(const OrderedJson& j);
std::string DumpJSON(const nlohmann::json& j);

// Calls f with each JSON object line of a tool's output (one object a line, as
// "restic --json" writes them). Lines are trimmed; blank lines, lines not
// starting with '{', lines that do not parse and values other than objects are
// passed over.
void ForEachJSONObjectLine(std::string_view out, const std::function<void(const nlohmann::json&)>& f);

}  // namespace norvak::util
