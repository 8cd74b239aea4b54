/*
 * Checks CleanPath against a table of input and expected pairs: empty input, the root, doubled
 * slashes, and ".." both below and above the starting point.
 */
#include "util/path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace norvak::util {
namespace {

TEST(CleanPath, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},          {"/", "/"},         {"//a//b/", "/a/b"}, {"/a/./b/..", "/a"},
      {"/../x", "/x"},    {"a/../../b", "../b"}, {"./", "."},     {"/mnt/hdd/", "/mnt/hdd"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace norvak::util
