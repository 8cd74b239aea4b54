#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/error.h"

namespace norvak::stacks {

// The memory that the deployed stacks have asked for, in whole MB.
struct MemoryCommitment {
  int64_t RequestMB = 0;  // sum of the deployed stacks' mem_request
  int64_t LimitMB = 0;    // sum of the deployed stacks' mem_limit
};

// Reads the host's total memory in MB (the deploy admission check's source).
using TotalMemoryReader = std::function<util::Result<int64_t>()>;

// The largest length or byte count a generator spec may ask for.
inline constexpr int64_t kMaxGeneratedLength = 4096;

// A memory hint ("512M", "1.5G", "2GB", "300") in whole MB, truncated toward zero.
// 0 when the text is empty or cannot be read: a blank before the unit, or a unit
// other than G, GB, M and MB (Mi, GiB, K), gives 0.
int64_t ParseMemoryMB(const std::string& text);

// A value from a generator spec "type:param": "static:<text>", "password:<n>"
// (n letters and digits), "hex:<n>" (n random bytes as 2n lowercase hex digits).
// Errors: "empty generator spec", "invalid generator spec: %q (expected type:param)",
// "unknown generator type: %q", "invalid password length: %q",
// "invalid hex length: %q", "reading random bytes: %w", and a length above
// kMaxGeneratedLength.
[[nodiscard]] util::Result<std::string> generateValue(const std::string& spec);

// length characters drawn uniformly and independently from [a-zA-Z0-9] with the
// kernel's secure random source; the source's error when it fails.
[[nodiscard]] util::Result<std::string> randomAlphanumeric(int64_t length);

}  // namespace norvak::stacks
