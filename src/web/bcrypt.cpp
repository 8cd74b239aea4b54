#include "web/bcrypt.h"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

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

PasswordChecker::PasswordChecker(unsigned maxConcurrent, Verifier verify)
    : max_(maxConcurrent), verify_(std::move(verify)) {
  if (max_ == 0) max_ = std::thread::hardware_concurrency();
  if (max_ == 0) max_ = 1;
}

bool PasswordChecker::Check(std::string_view hash, std::string_view password) {
  {
    std::unique_lock lock(mu_);
    const uint64_t ticket = nextTicket_++;
    // Admit in ticket order: the oldest waiter first, as places free up.
    cv_.wait(lock, [&] {
      if (ticket == admitted_ && running_ < max_) {
        ++admitted_;
        ++running_;
        return true;
      }
      return false;
    });
    cv_.notify_all();  // the next ticket may fit too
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
  return verify_(hash, password);
}

}  // namespace norvak::web
