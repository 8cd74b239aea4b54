#include "util/error.h"

#include <cstring>

namespace norvak::util {

Error SystemError(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text = msg;
  // Go spells system errors in lower case ("no such file or directory").
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text));
}

}  // namespace norvak::util
