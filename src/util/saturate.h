#pragma once

// Arithmetic on figures read from files and other programs (resource hints, sizes,
// counts): results saturate at the type's bounds instead of wrapping, so that an
// absurd figure stays absurdly large instead of turning negative.

#include <cstdint>
#include <limits>
#include <type_traits>

namespace norvak::util {

template <typename T>
  requires std::is_integral_v<T>
constexpr T AddSat(T a, T b) {
  T r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

template <typename T>
  requires std::is_integral_v<T>
constexpr T SubSat(T a, T b) {
  T r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  return 0;
}

template <typename T>
  requires std::is_integral_v<T>
constexpr T MulSat(T a, T b) {
  T r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>)
    if ((a < 0) != (b < 0)) return std::numeric_limits<T>::min();
  return std::numeric_limits<T>::max();
}

}  // namespace norvak::util
