#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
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
// their turn in arrival order, at most maxWaiting of them (beyond that a caller is
// turned away at once). A flood of logins then takes those cores and a bounded
// number of handler threads, leaving the rest of the server responsive. A waiter
// whose cancel token is requested (its client has gone) leaves the queue without
// a comparison. Thread-safe: mu_ guards the queue and the running count.
class PasswordChecker {
 public:
  using Verifier = std::function<bool(std::string_view hash, std::string_view password)>;
  enum class Outcome { Match, Mismatch, Busy, Cancelled };
  // maxConcurrent 0: half the usable cores (util::UsableCores), at least 1. verify
  // is the comparison (BcryptMatches; tests give another).
  explicit PasswordChecker(unsigned maxConcurrent, Verifier verify = BcryptMatches, size_t maxWaiting = 64);
  // Busy: maxWaiting callers were already waiting. Cancelled: cancel was requested
  // before this caller's turn came.
  Outcome Check(std::string_view hash, std::string_view password, std::stop_token cancel = {});
  unsigned MaxConcurrent() const { return max_; }
  size_t MaxWaiting() const { return maxWaiting_; }
  // Callers waiting for their turn now.
  size_t Waiting() const;
  // The default of maxConcurrent: half of util::UsableCores(), at least 1.
  static unsigned DefaultConcurrency();

 private:
  unsigned max_;
  Verifier verify_;
  size_t maxWaiting_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::list<uint64_t> queue_;  // tickets of the waiters, oldest first
  uint64_t nextTicket_ = 0;
  unsigned running_ = 0;
};

}  // namespace norvak::web
