#include "web/bcrypt.h"

#include <crypt.h>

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
  const std::string setting(hash), phrase(password);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // On failure crypt_rn gives null or a text starting with "*".
  if (out == nullptr || out[0] == '*') return false;
  if (std::strlen(out) != hash.size()) return false;
  return CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
}

unsigned PasswordChecker::DefaultConcurrency() { return std::max(1u, util::UsableCores() / 2); }

PasswordChecker::PasswordChecker(unsigned maxConcurrent, Verifier verify, size_t maxWaiting)
    : max_(maxConcurrent ? maxConcurrent : DefaultConcurrency()), verify_(std::move(verify)), maxWaiting_(maxWaiting) {}

size_t PasswordChecker::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

PasswordChecker::Outcome PasswordChecker::Check(std::string_view hash, std::string_view password,
                                                std::stop_token cancel) {
  {
    std::unique_lock lock(mu_);
    if (queue_.size() >= maxWaiting_) return Outcome::Busy;
    const uint64_t ticket = nextTicket_++;
    auto me = queue_.insert(queue_.end(), ticket);
    // Admitted in arrival order: the oldest waiter first, as places free up.
    bool admitted = cv_.wait(lock, cancel, [&] { return queue_.begin() == me && running_ < max_; });
    queue_.erase(me);
    if (!admitted) {
      cv_.notify_all();  // the waiter behind may now be first
      return Outcome::Cancelled;
    }
    ++running_;
    cv_.notify_all();  // the next waiter may fit too
  }
  // The place is given back however the comparison ends.
  struct Release {
    PasswordChecker* self;
    ~Release() {
      {
        std::lock_guard lock(self->mu_);
        --self->running_;
      }
      self->cv_.notify_all();
    }
  } release{this};
  return verify_(hash, password) ? Outcome::Match : Outcome::Mismatch;
}

}  // namespace norvak::web
