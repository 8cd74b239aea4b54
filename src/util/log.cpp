/*
 * Builds log lines and brings them to a descriptor or a memory buffer. Logger::Line and StderrLine
 * first put the timestamp, message and closing line feed into one string; the former then hands it
 * to its sink, the latter writes it straight to descriptor 2. Each sink locks its own mutex for
 * the call, so lines written through one sink do not mix.
 */
#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace norvak::util {

namespace {

// write may take only part of the text, so the rest is sent in further rounds. An interrupted call
// is repeated; on another error the remainder is dropped without telling the caller.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void FdSink::Write(std::string_view line) {
  util::MutexLock lock(mu_);
  writeAll(fd_, line);
}

void BufferSink::Write(std::string_view line) {
  util::MutexLock lock(mu_);
  text_.append(line);
}

std::string BufferSink::Text() const {
  util::MutexLock lock(mu_);
  return text_;
}

std::vector<std::string> BufferSink::Lines() const {
  util::MutexLock lock(mu_);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text_.size()) {
    auto nl = text_.find('\n', start);
    // Text after the last line feed counts as a line too: "a\nb" gives a and b. An empty line in
    // between is kept as an empty string.
    if (nl == std::string::npos) nl = text_.size();
    out.emplace_back(text_.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool BufferSink::Contains(std::string_view needle) const {
  util::MutexLock lock(mu_);
  return text_.find(needle) != std::string::npos;
}

void BufferSink::Clear() {
  util::MutexLock lock(mu_);
  text_.clear();
}

std::string LogTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  // The blank at the end of the format separates the time from whatever is appended.
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Logger::Line(std::string_view msg, SourceLocation loc) {
  std::string line = LogTimestamp();
  if (debug_) line += fmt::format("{}:{}: ", baseName(loc.file_name()), loc.line());
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  sink_->Write(line);
}

void StderrLine(std::string_view msg) {
  std::string line = LogTimestamp();
  line.append(msg);
  if (line.back() != '\n') line.push_back('\n');
  writeAll(2, line);
}

}  // namespace norvak::util
