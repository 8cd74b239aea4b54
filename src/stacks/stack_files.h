#pragma once

// The two stack files as text: the parsers and the writer behind LoadMetadata,
// LoadAppConfig and SaveAppConfig (manager.h), for the fuzz targets and tests.

#include <optional>
#include <string>
#include <string_view>

#include "stacks/types.h"

namespace norvak::stacks {

// The "app.yaml" text of a record: the header line, then deployed, deployed_at,
// env (sorted keys) and locked_fields. Every record reads back as itself with
// ParseAppConfig, whatever bytes its texts hold.
std::string RenderAppConfig(const AppConfig& c);
// An "app.yaml" text; nullopt when it does not parse or a key has the wrong type.
std::optional<AppConfig> ParseAppConfig(std::string_view text);

// Whether a variable name can be saved in "app.yaml" and handed to compose as
// NAME=value: it reads back as itself, and holds neither "=" nor a NUL byte (the
// environment could not carry it).
bool IsStorableEnvName(std::string_view name);

// The ".norvak.yml" text of the stack directory whose base name is base, with the
// defaults and field rules of LoadMetadata. *problem receives the message that
// LoadMetadata writes to standard error ("" when there is none).
Metadata ParseMetadata(std::string_view text, const std::string& base, std::string* problem);

}  // namespace norvak::stacks
