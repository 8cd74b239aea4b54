/*
 * Reads a password from a descriptor and turns it into a bcrypt hash through the crypt library.
 * RunHashPassword ties the steps together: ReadPassword collects one line, HashPassword checks and
 * hashes it, and the result goes to out. The prompt and errors go to err, so out carries nothing
 * but the hash and can be redirected.
 */
#include "app/password_hash.h"

#include <crypt.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "util/random.h"

namespace norvak::app {

namespace {

constexpr size_t kBcryptMaxBytes = 72;
constexpr size_t kBcryptHashLength = 60;
constexpr size_t kMaxInput = 4096;


// Continues after partial writes and EINTR; any other failure ends it silently.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Switches terminal echo off for its lifetime when fd is a terminal.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    if (::isatty(fd) && ::tcgetattr(fd, &saved_) == 0) {
      termios t = saved_;
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // active_ is set only if the change succeeded, so the destructor restores exactly what was
      // altered, on every return path of ReadPassword.
      active_ = ::tcsetattr(fd, TCSAFLUSH, &t) == 0;
    }
  }
  ~NoEcho() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

util::Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.empty()) return util::Fail(util::Errorf("the password is empty"));
  if (password.size() > kBcryptMaxBytes)
    return util::Fail(util::Errorf("the password is longer than {} bytes", kBcryptMaxBytes));
  // crypt_rn takes a C string, so a NUL would cut the password short; the explicit length 3 keeps
  // the NUL in the search set.
  if (password.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return util::Fail(util::Errorf("the password holds a NUL or a line break"));

  char rbytes[16];
  if (auto st = util::FillRandom(rbytes, sizeof rbytes); !st)
    return util::Fail(util::Wrap(st.error(), "reading random bytes"));
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (::crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), rbytes, sizeof rbytes, salt,
                         sizeof salt) == nullptr)
    return util::Fail(util::Wrap(util::SystemError(errno), "making a bcrypt salt"));

  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(password);
  const char* h = ::crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  // The hash is copied before the wipe because h points into data.
  std::string hash = h ? h : "";
  ::explicit_bzero(pw.data(), pw.size());
  ::explicit_bzero(data.get(), sizeof(crypt_data));
  // Also catches a null result from crypt_rn, which became an empty string above.
  if (hash.size() != kBcryptHashLength || hash.rfind("$2b$", 0) != 0)
    return util::Fail(util::Errorf("bcrypt hashing failed"));
  return hash;
}

util::Result<std::string> ReadPassword(int fd, int promptFd) {
  NoEcho noEcho(fd);
  if (noEcho.active()) writeAll(promptFd, "Password: ");
  std::string line;
  char c;
  // Ends after 4097 bytes without a line end; that is still over the 72-byte limit, so
  // HashPassword refuses the input instead of hashing a shortened password.
  while (line.size() <= kMaxInput) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Fail(util::Wrap(util::SystemError(errno), "reading the password"));
    // n is tested first because c is not written at the end of input.
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  // The Enter key was not echoed either, so the cursor is still on the prompt line.
  if (noEcho.active()) writeAll(promptFd, "\n");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int RunHashPassword(int in, int out, int err) {
  auto pw = ReadPassword(in, err);
  util::Result<std::string> hash = pw ? HashPassword(*pw) : util::Result<std::string>(util::Fail(pw.error()));
  // Wiped before the result is examined, so both the error and the success path are covered.
  if (pw) ::explicit_bzero(pw->data(), pw->size());
  if (!hash) {
    writeAll(err, "hash-password: " + hash.error().text() + "\n");
    return 1;
  }
  writeAll(out, *hash + "\n");
  return 0;
}

}  // namespace norvak::app
