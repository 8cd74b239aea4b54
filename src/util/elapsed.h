#pragma once

#include <chrono>

namespace norvak::util {

// Seconds since a steady-clock reading, for "took %.1fs" log lines.
inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace norvak::util
