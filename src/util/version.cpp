/*
 * Defines the three build texts, each taken from a macro the build may set, with a fallback text
 * otherwise.
 */
#include "util/version.h"

#ifndef NORVAK_VERSION
#define NORVAK_VERSION "dev"
#endif
#ifndef NORVAK_BUILD_TIME
#define NORVAK_BUILD_TIME "unknown"
#endif
#ifndef NORVAK_GIT_COMMIT
#define NORVAK_GIT_COMMIT "unknown"
#endif

namespace norvak::util {

const char* const Version = NORVAK_VERSION;
const char* const BuildTime = NORVAK_BUILD_TIME;
const char* const GitCommit = NORVAK_GIT_COMMIT;

}  // namespace norvak::util
