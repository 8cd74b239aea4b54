/*
 * Checks the logger through its two sinks: line layout through a BufferSink, and whole lines under
 * concurrency through an FdSink on a pipe.
 */
#include "util/log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string_view>
#include <thread>
#include <vector>

namespace norvak::util {
namespace {

TEST(Logger, PrefixAndDebugPosition) {
  auto sink = std::make_shared<BufferSink>();
  // Both loggers share one sink, so their lines land in a single buffer in call order.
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

// Lines far longer than a pipe's buffer, from several threads at once: each must
// reach the reader whole, never mixed with another thread's line.
TEST(Logger, ConcurrentLongLinesStayWhole) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string got;
  // The reader must run alongside the writers: the output exceeds the pipe's buffer, and write
  // would block forever without it.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    Logger log(std::make_shared<FdSink>(p[1]), false);
    // Declared after log, so the jthreads are joined before log is destroyed.
    std::vector<std::jthread> writers;
    for (char c : {'a', 'b', 'c', 'd'}) {
      writers.emplace_back([&log, c] {
        const std::string body(256 * 1024, c);
        for (int i = 0; i < 8; ++i) log.Line(body);
      });
    }
  }
  ::close(p[1]);
  // read returns 0 only once the write end is closed, so joining before that close would hang.
  reader.join();
  ::close(p[0]);
  size_t lines = 0;
  for (size_t start = 0; start < got.size();) {
    size_t nl = got.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string_view line(got.data() + start, nl - start);
    // The prefix is 20 characters: 10 for the date, 8 for the time and two spaces.
    ASSERT_EQ(line.size(), 20u + 256 * 1024) << "line " << lines;
    std::string_view body = line.substr(20);
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string_view::npos) << "line " << lines << " is mixed";
    ++lines;
    start = nl + 1;
  }
  // Four writers with eight lines each.
  EXPECT_EQ(lines, 32u);
}

}  // namespace
}  // namespace norvak::util
