#pragma once

// The fuzz targets' own check: aborts with the failed condition named, so that
// the fuzzer keeps the input and its report says which property broke.

#include <cstdio>
#include <cstdlib>

#define NORVAK_FUZZ_CHECK(cond)                                                 \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);   \
      std::abort();                                                             \
    }                                                                           \
  } while (0)
