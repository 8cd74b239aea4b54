#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace norvak::app {

inline constexpr int kPasswordHashCost = 12;

// A bcrypt hash ("$2b$12$" and 53 more characters) of the password, with a fresh
// random salt, for web.password_hash. Fails for an empty password, one longer than
// the 72 bytes bcrypt reads (the rest would be ignored silently) and one holding a
// NUL or a line break. Thread-safe.
[[nodiscard]] util::Result<std::string> HashPassword(std::string_view password,
                                                     int cost = kPasswordHashCost);

// Reads the password from fd up to the first line end or the end of input; the line
// end ("\n" or "\r\n") is not part of it. On a terminal the typed text is not echoed
// and a prompt goes to promptFd. Fails when nothing can be read.
[[nodiscard]] util::Result<std::string> ReadPassword(int fd, int promptFd);

// The "-hash-password" command: reads the password from in, writes the hash and a
// line end to out, or an error line to err. Returns the exit status (0 or 1).
int RunHashPassword(int in, int out, int err);

}  // namespace norvak::app
