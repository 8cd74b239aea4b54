#include "util/json.h"

#include <gtest/gtest.h>

namespace norvak::util {
namespace {

TEST(DumpJSON, EscapesAndLayout) {
  struct Case {
    const char* name;
    OrderedJson in;
    std::string want;
  };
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

TEST(DumpJSON, PlainJsonSortsKeys) {
  nlohmann::json j = {{"b", "<"}, {"a", 2}};
  EXPECT_EQ(DumpJSON(j), "{\"a\":2,\"b\":\"\\u003c\"}\n");
}

}  // namespace
}  // namespace norvak::util
