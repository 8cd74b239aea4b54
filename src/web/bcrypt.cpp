/*
 * Checks passwords against bcrypt hashes and limits how many checks run at once. Check queues a
 * job under mu_ and waits on cv_; a worker takes the oldest job, verifies it without the lock,
 * stores the outcome and wakes the waiters. Callers and workers share one condition variable, so
 * notify_all is needed: a single wake-up could reach a thread whose condition is still false.
 */
#include "web/bcrypt.h"

#include <crypt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <algorithm>

#include "util/cpus.h"

#include <openssl/crypto.h>

namespace norvak::web {

namespace {

bool bcryptAlphabet(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

}  // namespace

bool IsBcryptHash(std::string_view hash) {
  // 60 characters: a 4 character prefix, 2 cost digits, "$", then 53 of salt and digest. Only the
  // form is checked, so a cost of 99 passes here.
  if (hash.size() != 60) return false;
  std::string_view prefix = hash.substr(0, 4);
  if (prefix != "$2a$" && prefix != "$2b$" && prefix != "$2y$") return false;
  if (!(hash[4] >= '0' && hash[4] <= '9' && hash[5] >= '0' && hash[5] <= '9')) return false;
  if (hash[6] != '$') return false;
  for (char c : hash.substr(7))
    if (!bcryptAlphabet(c)) return false;
  return true;
}

bool BcryptMatches(std::string_view hash, std::string_view password) {
  if (!IsBcryptHash(hash)) return false;
  // The C interface ends the phrase at a NUL: "a\0b" would otherwise match "a".
  if (password.find('\0') != std::string_view::npos) return false;
  // crypt_rn needs NUL-terminated text, which a string_view does not promise.
  const std::string setting(hash), phrase(password);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // On failure crypt_rn gives null or a text starting with "*".
  if (out == nullptr || out[0] == '*') return false;
  if (std::strlen(out) != hash.size()) return false;
  // Compares in constant time, so the duration does not tell how much of the hash agreed.
  return CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
}

// One core gives 1 / 2 = 0, raised to 1; eight cores give 4.
unsigned PasswordChecker::DefaultConcurrency() { return std::max(1u, util::UsableCores() / 2); }

PasswordChecker::PasswordChecker(unsigned maxConcurrent, Verifier verify, size_t maxWaiting)
    : max_(maxConcurrent ? maxConcurrent : DefaultConcurrency()), verify_(std::move(verify)), maxWaiting_(maxWaiting) {
  for (unsigned i = 0; i < max_; ++i) workers_.emplace_back([this](std::stop_token st) { work(st); });
}

PasswordChecker::~PasswordChecker() {
  // All workers are told to stop before the first join, so they wind down together.
  for (auto& w : workers_) w.request_stop();
  cv_.notify_all();
  workers_.clear();  // joins
}

void PasswordChecker::work(std::stop_token stop) {
  // Below the request handlers: a flood of logins yields the cores to them.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  std::unique_lock lock(mu_);
  while (true) {
    // After a stop request this still returns true while jobs are queued, so a worker ends only
    // once the queue is empty.
    if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
    std::shared_ptr<job> j = std::move(queue_.front());
    queue_.pop_front();
    j->started = true;
    // Verifying is slow; without the lock other callers can queue and other workers can run.
    lock.unlock();
    bool result = false;
    std::exception_ptr error;
    try {
      result = verify_(j->hash, j->password);
    } catch (...) {
      // Kept for Check to rethrow in the caller; an exception leaving the thread would end the
      // process.
      error = std::current_exception();
    }
    lock.lock();
    j->result = result;
    j->error = error;
    j->done = true;
    cv_.notify_all();
  }
}

size_t PasswordChecker::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

PasswordChecker::Outcome PasswordChecker::Check(std::string_view hash, std::string_view password,
                                                std::stop_token cancel) {
  std::unique_lock lock(mu_);
  // Counts jobs not yet taken by a worker; a limit of 0 refuses every call.
  if (queue_.size() >= maxWaiting_) return Outcome::Busy;
  // Shared ownership keeps the job alive for its worker when a cancelled caller returns first.
  auto j = std::make_shared<job>();
  j->hash = hash;
  j->password = password;
  queue_.push_back(j);
  cv_.notify_all();
  if (!cv_.wait(lock, cancel, [&] { return j->done; })) {
    // Not begun: taken out of the queue; begun: its worker finishes it unheeded.
    if (!j->started) std::erase(queue_, j);
    return Outcome::Cancelled;
  }
  if (j->error) std::rethrow_exception(j->error);
  return j->result ? Outcome::Match : Outcome::Mismatch;
}

}  // namespace norvak::web
