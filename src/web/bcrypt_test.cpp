#include "web/bcrypt.h"

#include <condition_variable>
#include <mutex>

#include "util/cpus.h"

#include <crypt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace norvak::web {
namespace {

// A hash of password with the given scheme prefix, made by the system's crypt.
std::string makeHash(const char* prefix, const std::string& password, unsigned long cost = 4) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn(prefix, cost, nullptr, 0, salt, sizeof salt)) return "";
  crypt_data data{};
  const char* out = crypt_rn(password.c_str(), salt, &data, sizeof data);
  return out && out[0] != '*' ? out : "";
}

// crypt of password with a ready setting ("ab" for traditional DES).
std::string cryptWith(const char* setting, const std::string& password) {
  crypt_data data{};
  const char* out = crypt_rn(password.c_str(), setting, &data, sizeof data);
  return out && out[0] != '*' ? out : "";
}

TEST(Bcrypt, EachAcceptedPrefixVerifies) {
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    SCOPED_TRACE(prefix);
    std::string hash = makeHash(prefix, "correct horse");
    ASSERT_EQ(hash.size(), 60u) << hash;
    ASSERT_EQ(hash.substr(0, 4), prefix);
    EXPECT_TRUE(IsBcryptHash(hash));
    EXPECT_TRUE(BcryptMatches(hash, "correct horse"));
    EXPECT_FALSE(BcryptMatches(hash, "correct hors"));
    EXPECT_FALSE(BcryptMatches(hash, "correct horse "));
    EXPECT_FALSE(BcryptMatches(hash, ""));
  }
}

TEST(Bcrypt, EverythingElseFailsClosed) {
  const std::string pw = "secret";
  const std::string good = makeHash("$2b$", pw);
  ASSERT_FALSE(good.empty());
  // Hashes the system's crypt would accept for this very password, in other schemes.
  const std::string des = cryptWith("ab", pw);  // traditional DES: "ab" and 11 characters
  const std::string sha512 = makeHash("$6$", pw, 5000);
  const std::string yescrypt = makeHash("$y$", pw, 5);
  std::string otherVariant = good;
  otherVariant[2] = 'x';  // $2x$: the broken old variant
  const std::string cases[] = {
      "",
      pw,                      // the password itself as "hash"
      "ab",                    // two characters read as an old DES salt
      des,
      sha512,
      yescrypt,
      otherVariant,
      good.substr(0, 59),
      good + "x",
      good.substr(0, 7),
      "$2b$4$" + good.substr(6),                       // one cost digit
      good.substr(0, 7) + std::string(53, '*'),        // outside the alphabet
      good.substr(0, 6) + "x" + good.substr(7),        // no "$" after the cost
      "  " + good.substr(2),
  };
  for (const auto& hash : cases) {
    SCOPED_TRACE(hash);
    EXPECT_FALSE(BcryptMatches(hash, pw));
  }
  EXPECT_TRUE(BcryptMatches(good, pw));
  // The C interface would end the phrase at the NUL and compare "secret" alone.
  EXPECT_FALSE(BcryptMatches(good, std::string("secret\0more", 11)));
}

TEST(PasswordChecker, RunsAtMostTheLimitAtOnceAndServesEveryone) {
  std::atomic<int> running{0}, peak{0}, done{0};
  PasswordChecker checker(2, [&](std::string_view, std::string_view pw) {
    int now = ++running;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    ++done;
    return pw == "ok";
  });
  EXPECT_EQ(checker.MaxConcurrent(), 2u);
  std::vector<std::thread> threads;
  std::atomic<int> matches{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (checker.Check("h", i % 2 ? "ok" : "no") == PasswordChecker::Outcome::Match) ++matches;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(matches.load(), 4);
  EXPECT_EQ(peak.load(), 2);
}

TEST(PasswordChecker, AThrowingComparisonGivesItsPlaceBack) {
  PasswordChecker checker(1, [](std::string_view, std::string_view pw) -> bool {
    if (pw == "boom") throw std::runtime_error("boom");
    return true;
  });
  EXPECT_THROW(checker.Check("h", "boom"), std::runtime_error);
  EXPECT_EQ(checker.Check("h", "fine"), PasswordChecker::Outcome::Match);  // would wait forever without the release
}

// The comparisons run below the request handlers' priority, whichever thread asks.
TEST(PasswordChecker, ComparesOnLowerPriorityWorkers) {
  std::atomic<int> nice{-100};
  PasswordChecker checker(1, [&](std::string_view, std::string_view) {
    errno = 0;
    nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    return true;
  });
  EXPECT_EQ(checker.Check("h", "x"), PasswordChecker::Outcome::Match);
  EXPECT_EQ(nice.load(), std::max(10, ::getpriority(PRIO_PROCESS, 0)));
}

TEST(PasswordChecker, DefaultsToHalfTheUsableCores) {
  PasswordChecker checker(0);
  EXPECT_EQ(checker.MaxConcurrent(), std::max(1u, util::UsableCores() / 2));
  EXPECT_EQ(checker.MaxWaiting(), 64u);
}

// One comparison holds the only place; the queue then fills to its bound and the
// next caller is turned away at once; a waiter whose client left gets no
// comparison and frees its place in the queue.
TEST(PasswordChecker, BoundsTheQueueAndDropsWaitersWhoseClientLeft) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> compared{0};
  PasswordChecker checker(
      1,
      [&](std::string_view, std::string_view pw) {
        ++compared;
        if (pw == "hold") {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return release; });
        }
        return true;
      },
      2);
  std::thread holder([&] { checker.Check("h", "hold"); });
  while (compared.load() == 0) std::this_thread::yield();

  std::stop_source leaving;
  std::atomic<int> cancelled{0}, matched{0};
  std::thread w1([&] {
    if (checker.Check("h", "a", leaving.get_token()) == PasswordChecker::Outcome::Cancelled) ++cancelled;
  });
  while (checker.Waiting() < 1) std::this_thread::yield();
  std::thread w2([&] {
    if (checker.Check("h", "b") == PasswordChecker::Outcome::Match) ++matched;
  });
  while (checker.Waiting() < 2) std::this_thread::yield();
  EXPECT_EQ(checker.Check("h", "c"), PasswordChecker::Outcome::Busy);
  leaving.request_stop();
  w1.join();
  EXPECT_EQ(cancelled.load(), 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  w2.join();
  EXPECT_EQ(matched.load(), 1);
  EXPECT_EQ(compared.load(), 2);  // the holder and the second waiter, nobody else
}

}  // namespace
}  // namespace norvak::web
