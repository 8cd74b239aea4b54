#pragma once

#include <cstddef>

#include "util/error.h"

namespace norvak::util {

// Fills buf with n bytes from the kernel's secure random source (getrandom),
// retrying short reads and interruptions. Error: the system error text.
[[nodiscard]] Status FillRandom(void* buf, size_t n);

}  // namespace norvak::util
