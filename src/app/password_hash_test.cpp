/*
 * Checks password hashing against the system's own crypt library, and the command around it over
 * real pipes. Hashes are not compared with fixed text, as the salt changes from call to call; they
 * are checked by shape and by hashing the candidate again. Input comes from a pipe whose write end
 * is already closed, and outputs are read back once their write ends are closed too. Where a cost
 * is passed it is 4, bcrypt's lowest, which keeps the tests quick.
 */
#include "app/password_hash.h"

#include <crypt.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

namespace norvak::app {
namespace {

// What a login check does: hash the candidate with the stored hash as salt.
bool verifies(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* h = ::crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  return h != nullptr && hash == h;
}

// A pipe holding the text, its write end closed; returns the read end.
int pipeWith(const std::string& text) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Nothing reads yet, so the text must fit in the pipe's buffer or this write would block the
  // test.
  EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  return fds[0];
}

std::string drain(int fd) {
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

TEST(HashPassword, MakesASaltedBcryptHashThatVerifiesOnlyThePassword) {
  auto a = HashPassword("correct horse", 4);
  auto b = HashPassword("correct horse", 4);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(std::regex_match(*a, std::regex(R"(\$2b\$04\$[./A-Za-z0-9]{53})"))) << *a;
  EXPECT_NE(*a, *b);  // a fresh salt each time
  EXPECT_TRUE(verifies("correct horse", *a));
  EXPECT_TRUE(verifies("correct horse", *b));
  EXPECT_FALSE(verifies("correct horsf", *a));
  EXPECT_FALSE(verifies("correct hors", *a));

  auto def = HashPassword("x");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->substr(0, 7), "$2b$12$");
}

TEST(HashPassword, RefusesWhatBcryptWouldNotReadWhole) {
  // The length 3 keeps the NUL inside the last string; built from the literal alone it would be
  // just "a".
  const std::string cases[] = {"", std::string(73, 'a'), "a\nb", "a\rb", std::string("a\0b", 3)};
  for (const auto& pw : cases) EXPECT_FALSE(HashPassword(pw, 4)) << pw.size();
  // 72 bytes is the most bcrypt reads; every byte of it counts.
  std::string longest(72, 'a');
  auto h = HashPassword(longest, 4);
  ASSERT_TRUE(h);
  EXPECT_TRUE(verifies(longest, *h));
  // Differs from the hashed password in byte 72 alone, so a hash that dropped that byte would
  // accept it.
  EXPECT_FALSE(verifies(std::string(71, 'a') + "b", *h));
}

TEST(ReadPassword, TakesTheFirstLineWithoutItsEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"secret\n", "secret"},       {"secret\r\nmore\n", "secret"}, {"secret", "secret"},
      {"", ""},                     {"\n", ""},                     {"  sp ace \n", "  sp ace "},
  };
  for (const auto& [in, want] : cases) {
    int fd = pipeWith(in);
    auto got = ReadPassword(fd, -1);
    ::close(fd);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(RunHashPassword, PrintsTheHashOrAnErrorAndTheStatus) {
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  int in = pipeWith("demo-password\n");
  EXPECT_EQ(RunHashPassword(in, out[1], err[1]), 0);
  ::close(in);
  ::close(out[1]);
  ::close(err[1]);
  // read reports the end only once the write ends are closed, so the closes above must come first.
  std::string hash = drain(out[0]);
  EXPECT_EQ(drain(err[0]), "");
  // 60 characters of hash ("$2b$", two cost digits, "$" and 53 more) and the newline.
  ASSERT_EQ(hash.size(), 61u);
  EXPECT_EQ(hash.back(), '\n');
  hash.pop_back();
  EXPECT_TRUE(verifies("demo-password", hash));

  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  in = pipeWith("");
  EXPECT_EQ(RunHashPassword(in, out[1], err[1]), 1);
  ::close(in);
  ::close(out[1]);
  ::close(err[1]);
  EXPECT_EQ(drain(out[0]), "");
  EXPECT_EQ(drain(err[0]), "hash-password: the password is empty\n");
}

}  // namespace
}  // namespace norvak::app
