#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "stacks/types.h"
#include "util/error.h"

namespace norvak::stacks {

// The memory that the deployed stacks have asked for, in whole MB.
struct MemoryCommitment {
  int64_t RequestMB = 0;  // sum of the deployed stacks' mem_request
  int64_t LimitMB = 0;    // sum of the deployed stacks' mem_limit
};

// The memory admission rule of a deploy, in whole MB. Every sum and difference
// saturates at the int64 range instead of wrapping: hints come from catalog
// metadata and may be absurdly large.
struct MemoryAdmission {
  int64_t UsableMB = 0;          // the total minus the reserve
  int64_t CommittedMB = 0;       // the deployed stacks' requests
  int64_t RequestMB = 0;         // the new stack's mem_request (0: none or unreadable)
  int64_t AfterMB = 0;           // committed plus the new request
  int64_t AvailableMB = 0;       // usable minus committed
  int64_t RemainingMB = 0;       // usable minus after
  int64_t Percent = 0;           // after as a percentage of usable (0 when nothing is usable)
  int64_t CommittedPercent = 0;  // committed as a percentage of usable
  bool Refused = false;      // a request that does not fit in what is left of usable
  bool PeakWarning = false;  // the limits together, this one's included, exceed the total
};

// The admission of a stack with hints on a host of totalMB with reservedMB kept
// for the system and committed already promised. The deploy refuses what this
// refuses, and the deploy page shows these figures.
MemoryAdmission AdmitMemory(int64_t totalMB, int64_t reservedMB, const MemoryCommitment& committed,
                            const ResourceHints& hints);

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
