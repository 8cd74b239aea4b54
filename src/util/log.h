#pragma once

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace norvak::util {

// Where log lines go. Write receives one whole line, ending in a line feed.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Standard output (or another descriptor), one write(2) per line. mu_ keeps a line
// whole when the descriptor takes it in several parts (a pipe takes at most its
// buffer's size at a time).
class FdSink : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  std::mutex mu_;
  int fd_;
};

// Collects lines in memory; for tests. Guarded by mu_.
class BufferSink : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::string Text() const;
  std::vector<std::string> Lines() const;  // without their line feeds
  bool Contains(std::string_view needle) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A format string, checked against its arguments at compile time, that also
// remembers where it was written, so that debug mode can add "file.cpp:123: ".
template <typename... Args>
struct LogFormat {
  template <typename S>
  consteval LogFormat(const S& s, std::source_location loc = std::source_location::current())
      : fmt(s), loc(loc) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

// The process logger: "2006/01/02 15:04:05 " (local time), in debug mode the source
// file's base name and line, then the message, which carries its own tag
// ("[INFO] ..."). Nothing is filtered. Thread-safe; one sink write per line.
class Logger {
 public:
  Logger(std::shared_ptr<LogSink> sink, bool debug) : sink_(std::move(sink)), debug_(debug) {}

  bool debug() const { return debug_; }

  // Printf("[INFO] Scanned stacks: {} found", n). Formats with fmt; a line feed is
  // added when the message has none.
  template <typename... Args>
  void Printf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Line(fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }

  void Line(std::string_view msg, std::source_location loc = std::source_location::current());

 private:
  std::shared_ptr<LogSink> sink_;
  bool debug_;
};

// The date and time prefix of a line, "2006/01/02 15:04:05 ", in local time.
std::string LogTimestamp();

// Writes a line with the date/time prefix straight to standard error (the few
// messages that do not go through the logger).
void StderrLine(std::string_view msg);

}  // namespace norvak::util
