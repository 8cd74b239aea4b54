#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace norvak::util {

// An error value: the whole text ("starting stack web: exit code 1\nstderr: ...")
// plus the wrapped cause, which stays available to callers that inspect it.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, const Error& cause)
      : text_(std::move(text)), cause_(std::make_shared<Error>(cause)) {}

  const std::string& text() const { return text_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The innermost cause (this error when nothing is wrapped).
  const Error& root() const { return cause_ ? cause_->root() : *this; }
  bool contains(std::string_view word) const { return text_.find(word) != std::string::npos; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// Errorf builds an error from a format ("customer.id is required").
template <typename... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrap puts the step in front of the cause: Wrap(e, "starting stack {}", n) gives
// "starting stack n: <cause>" with e kept as the cause.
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
