#pragma once

namespace norvak::util {

// Build texts, set by the build: "dev", "unknown", "unknown" when not available.
extern const char* const Version;
extern const char* const BuildTime;
extern const char* const GitCommit;

}  // namespace norvak::util
