/*
 * Counts the bytes already written and asks getrandom for the remainder until the count reaches n;
 * zero bytes succeed without a call.
 */
#include "util/random.h"

#include <sys/random.h>

#include <cerrno>

namespace norvak::util {

Status FillRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError(errno));
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace norvak::util
