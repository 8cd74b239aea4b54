/*
 * Compares the JSON writer's output byte for byte and feeds the line reader mixed tool output. The
 * writer tests include the closing line feed, so key order, escapes and number form are pinned
 * together. The reader test collects what reaches the callback, in order, by serializing each
 * object again.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace norvak::util {
namespace {

TEST(DumpJSON, EscapesAndLayout) {
  struct Case {
    const char* name;
    OrderedJson in;
    std::string want;
  };
  // A double backslash in an expected text is a single one in the output. The invalid byte \xff
  // comes out as U+FFFD, the bytes ef bf bd.
  const Case cases[] = {
      {"declared order kept", OrderedJson{{"ok", true}, {"data", 1}, {"a", nullptr}},
       "{\"ok\":true,\"data\":1,\"a\":null}\n"},
      {"html characters", OrderedJson{{"m", "<script>a&b</script>"}},
       "{\"m\":\"\\u003cscript\\u003ea\\u0026b\\u003c/script\\u003e\"}\n"},
      {"line separators", OrderedJson("a\u2028b\u2029c"), "\"a\\u2028b\\u2029c\"\n"},
      {"other UTF-8 kept", OrderedJson("Hibás jelszó ✓"), "\"Hibás jelszó ✓\"\n"},
      {"invalid UTF-8 replaced", OrderedJson(std::string("a\xff" "b")), "\"a\xef\xbf\xbd" "b\"\n"},
      {"controls escaped", OrderedJson(std::string("a\nb\x01")), "\"a\\nb\\u0001\"\n"},
      {"empty array", OrderedJson::array(), "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DumpJSON(c.in), c.want);
  }
}

// The keys go in as b, a and come out as a, b, because nlohmann::json keeps objects in a sorted
// map. This overload escapes markup too.
TEST(DumpJSON, PlainJsonSortsKeys) {
  nlohmann::json j = {{"b", "<"}, {"a", 2}};
  EXPECT_EQ(DumpJSON(j), "{\"a\":2,\"b\":\"\\u003c\"}\n");
}

TEST(DumpJSON, FloatsInShortestForm) {
  struct Case {
    double in;
    const char* want;
  };
  // The rows sit on both sides of the limits: 1e20 is written in full and 1e21 with an exponent,
  // 0.000001 in full and 1e-7 with an exponent. Zero is below the lower limit but still gets no
  // exponent.
  const Case cases[] = {
      {50.0, "50"},
      {0.0, "0"},
      {-0.0, "-0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {-3.75, "-3.75"},
      {123456789.0, "123456789"},
      {1e16, "10000000000000000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1e-300, "1e-300"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DumpJSON(OrderedJson{{"v", c.in}}), std::string("{\"v\":") + c.want + "}\n") << c.want;
  }
  // Integers, and number-like text inside strings, stay as they are.
  OrderedJson mixed = {{"n", 10}, {"neg", -7}, {"big", INT64_MAX}, {"s", "1.0e-07 \"2.0\" \\ 3.0"},
                       {"list", {1.0, 2, 0.5}}};
  // The escaped quote must not end the string for the number rewriter; otherwise the 2.0 after it
  // would turn into 2.
  EXPECT_EQ(DumpJSON(mixed), "{\"n\":10,\"neg\":-7,\"big\":9223372036854775807,"
                             "\"s\":\"1.0e-07 \\\"2.0\\\" \\\\ 3.0\",\"list\":[1,2,0.5]}\n");
}

// A tool's output mixes progress text, damaged lines and values of other kinds
// among its object lines; only whole objects reach the caller, in order.
TEST(ForEachJSONObjectLine, PassesOverAllButObjectLines) {
  // The first object has blanks and a carriage return to trim. The line with n 2 lacks its brace,
  // and the one with n 3 fails as a whole because of the text after it. The last line counts
  // although no line feed ends it.
  const std::string out =
      "\n"
      "  {\"n\":1}  \r\n"
      "repository 1a2b opened\n"
      "   \n"
      "[{\"n\":9}]\n"
      "{\"n\":2\n"
      "{\"n\":3} trailing\n"
      "\"text\"\n"
      "{}\n"
      "{\"n\":4}";
  std::vector<std::string> seen;
  ForEachJSONObjectLine(out, [&](const nlohmann::json& j) { seen.push_back(j.dump()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"{\"n\":1}", "{}", "{\"n\":4}"}));

  int calls = 0;
  ForEachJSONObjectLine("", [&](const nlohmann::json&) { ++calls; });
  ForEachJSONObjectLine("\n\n", [&](const nlohmann::json&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace norvak::util
