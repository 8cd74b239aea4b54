#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>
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

// Runs bcrypt comparisons on maxConcurrent worker threads of its own, which run
// at a lower scheduling priority (nice 10) than the request handlers; callers
// wait for their turn in arrival order, at most maxWaiting of them (beyond that a
// caller is turned away at once). A flood of logins then takes those cores, at a
// lower priority, and a bounded number of handler threads, leaving the rest of
// the server responsive. A waiter whose cancel token is requested (its client has
// gone) leaves at once; a comparison not yet begun is then dropped.
// Thread-safe: mu_ guards the queue and the jobs' results.
class PasswordChecker {
 public:
  using Verifier = std::function<bool(std::string_view hash, std::string_view password)>;
  enum class Outcome { Match, Mismatch, Busy, Cancelled };
  // maxConcurrent 0: half the usable cores (util::UsableCores), at least 1. verify
  // is the comparison (BcryptMatches; tests give another).
  explicit PasswordChecker(unsigned maxConcurrent, Verifier verify = BcryptMatches, size_t maxWaiting = 64);
  // Stops the workers after their current comparison.
  ~PasswordChecker();
  PasswordChecker(const PasswordChecker&) = delete;
  PasswordChecker& operator=(const PasswordChecker&) = delete;
  // Busy: maxWaiting callers were already waiting. Cancelled: cancel was requested
  // before the comparison ended. An exception of verify reaches the caller.
  Outcome Check(std::string_view hash, std::string_view password, std::stop_token cancel = {});
  unsigned MaxConcurrent() const { return max_; }
  size_t MaxWaiting() const { return maxWaiting_; }
  // Callers waiting for a worker now.
  size_t Waiting() const;
  // The default of maxConcurrent: half of util::UsableCores(), at least 1.
  static unsigned DefaultConcurrency();

 private:
  struct job {
    std::string hash, password;
    bool started = false, done = false, result = false;
    std::exception_ptr error;
  };
  void work(std::stop_token stop);

  unsigned max_;
  Verifier verify_;
  size_t maxWaiting_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // a job queued, a job done, or stop
  std::deque<std::shared_ptr<job>> queue_;  // not yet started, oldest first
  std::vector<std::jthread> workers_;
};

}  // namespace norvak::web
