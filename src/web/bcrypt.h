#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace norvak::web {

// Whether hash has the form of a bcrypt hash this program accepts: 60 characters,
// "$2a$", "$2b$" or "$2y$", two cost digits, "$" and 53 characters of bcrypt's
// alphabet ("./A-Za-z0-9").
bool IsBcryptHash(std::string_view hash);

// Whether password matches the bcrypt hash. Anything but a match is false: a hash
// that is not of the accepted form (an empty text, another scheme, a plain text
// that the system's crypt would read as an old DES salt), a password holding a
// NUL byte, or a failure of the hash function. The computed hash is compared with
// the configured one in constant time. Takes about 50 ms at cost 10.
bool BcryptMatches(std::string_view hash, std::string_view password);

// Runs bcrypt comparisons, at most a fixed number at once; further callers wait
// their turn in arrival order. A flood of logins then takes those cores and no
// more, leaving the rest of the server responsive. Thread-safe: mu_ guards the
// ticket counters.
class PasswordChecker {
 public:
  using Verifier = std::function<bool(std::string_view hash, std::string_view password)>;
  // maxConcurrent 0: the number of cores (at least 1). verify is the comparison
  // (BcryptMatches; tests give another).
  explicit PasswordChecker(unsigned maxConcurrent, Verifier verify = BcryptMatches);
  bool Check(std::string_view hash, std::string_view password);
  unsigned MaxConcurrent() const { return max_; }

 private:
  unsigned max_;
  Verifier verify_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextTicket_ = 0;  // handed to the next caller
  uint64_t admitted_ = 0;    // callers below this ticket may run (or have run)
  unsigned running_ = 0;
};

}  // namespace norvak::web
