#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/mutex.h"
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#if __has_include(<source_location>)
#include <source_location>
#endif

namespace norvak::util {

// Where a log call was written: std::source_location where the library has it;
// otherwise (clang 14 with libstdc++ 12, used for the fuzz builds) the same from
// the compiler's builtins, which also take the caller's place when they stand in a
// default argument.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.line_ = line;
    return loc;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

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
  util::Mutex mu_;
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
  mutable util::Mutex mu_;
  std::string text_ ABSL_GUARDED_BY(mu_);
};

// A format string, checked against its arguments at compile time, that also
// remembers where it was written, so that debug mode can add "file.cpp:123: ".
template <typename... Args>
struct LogFormat {
  template <typename S>
  consteval LogFormat(const S& s, SourceLocation loc = SourceLocation::current())
      : fmt(s), loc(loc) {}
  fmt::format_string<Args...> fmt;
  SourceLocation loc;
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

  void Line(std::string_view msg, SourceLocation loc = SourceLocation::current());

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
