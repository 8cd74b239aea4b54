#include "util/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace norvak::util {
namespace {

TEST(Logger, PrefixAndDebugPosition) {
  auto sink = std::make_shared<BufferSink>();
  Logger info(sink, false);
  info.Printf("[INFO] Scanned stacks: {} found", 3);
  info.Line("[WARN] already ended\n");
  Logger debug(sink, true);
  debug.Line("[DEBUG] x");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO\] Scanned stacks: 3 found)")))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" [WARN] already ended")) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\S+ \S+ log_test\.cpp:\d+: \[DEBUG\] x)"))) << lines[2];
  // One line feed per line, never two.
  EXPECT_EQ(sink->Text().find("\n\n"), std::string::npos);
}

}  // namespace
}  // namespace norvak::util
