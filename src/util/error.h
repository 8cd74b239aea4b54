#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace norvak::util {

// What kind of failure an error is, decided where it is made and kept by Wrap, so
// that callers (the API's status codes) never have to read the text: a compose
// output that happens to say "not found" stays an internal failure.
enum class ErrorKind {
  Internal,      // anything else: a failed program, file or engine call
  NotFound,      // the named thing (a stack) does not exist
  Protected,     // refused because the thing is protected
  Conflict,      // refused in the thing's current state (already deployed, still running)
  InvalidInput,  // refused because of what the caller gave (a missing field, too little memory)
};

// An error value: the whole text ("starting stack web: exit code 1\nstderr: ...")
// plus the wrapped cause, which stays available to callers that inspect it, and
// its kind (the cause's kind when it wraps one).
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Internal)
      : text_(std::move(text)), kind_(kind) {}
  Error(std::string text, const Error& cause)
      : text_(std::move(text)), kind_(cause.kind_), cause_(std::make_shared<Error>(cause)) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The innermost cause (this error when nothing is wrapped).
  const Error& root() const { return cause_ ? cause_->root() : *this; }
  bool contains(std::string_view word) const { return text_.find(word) != std::string::npos; }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Internal;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// Errorf builds an error from a format ("customer.id is required"); its kind is
// Internal unless given first (Errorf(ErrorKind::NotFound, "stack {} not found", q)).
template <typename... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
[[nodiscard]] Error Errorf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), kind);
}

// Wrap puts the step in front of the cause: Wrap(e, "starting stack {}", n) gives
// "starting stack n: <cause>" with e kept as the cause, and e's kind.
template <typename... Args>
[[nodiscard]] Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...) + ": " + cause.text(), cause);
}

// An error from errno-style system failures: the text of strerror.
[[nodiscard]] Error SystemError(int errnum);

}  // namespace norvak::util

template <>
struct fmt::formatter<norvak::util::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const norvak::util::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
