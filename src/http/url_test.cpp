/*
 * Holds the URL helpers to literal inputs and expected results, calling them directly on strings
 * or on a Request with just rawQuery filled in.
 */
#include <gtest/gtest.h>

#include "http/types.h"

namespace norvak::http {
namespace {

TEST(PercentDecode, Cases) {
  struct Case {
    std::string in;
    bool plus;
    std::optional<std::string> want;
  };
  // "%2B" with plus set must stay "+": the decoded byte is not looked at again. The "%00" case
  // needs the explicit length, as a plain literal would end at the NUL.
  const Case cases[] = {
      {"plain", false, "plain"},
      {"a%20b", false, "a b"},
      {"%2Fetc%2fpasswd", false, "/etc/passwd"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B", true, "+"},
      {"%e2%82%ac", false, "\xe2\x82\xac"},
      {"%00", false, std::string("\0", 1)},
      {"", false, ""},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"abc%", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"%g0", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plus), c.want) << c.in;
}

TEST(ParseQuery, KeepsOrderAndRepeatsAndSkipsBadPairs) {
  auto q = ParseQuery("tail=10&name=a+b&x=%41&tail=20&flag&=v&&bad=%zz&semi=1;2&e=");
  // Missing here are the empty pair in "&&", "bad" for its escape and "semi" for its semicolon.
  std::vector<std::pair<std::string, std::string>> want = {
      {"tail", "10"}, {"name", "a b"}, {"x", "A"}, {"tail", "20"}, {"flag", ""}, {"", "v"}, {"e", ""}};
  EXPECT_EQ(q, want);
  EXPECT_TRUE(ParseQuery("").empty());
  // "=" inside the value belongs to the value.
  EXPECT_EQ(ParseQuery("k=a=b"), (std::vector<std::pair<std::string, std::string>>{{"k", "a=b"}}));
}

TEST(QueryValue, FirstValueOrNothing) {
  Request r;
  r.rawQuery = "tail=10&tail=20&empty=&since=1h%2030m";
  EXPECT_EQ(QueryValue(r, "tail"), "10");
  // A present but empty value differs from nullopt, which means no such name.
  EXPECT_EQ(QueryValue(r, "empty"), "");
  EXPECT_EQ(QueryValue(r, "since"), "1h 30m");
  EXPECT_EQ(QueryValue(r, "missing"), std::nullopt);
}

}  // namespace
}  // namespace norvak::http
