#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace norvak::util {

// A cancellation context: a stop token plus an optional deadline. Cheap to copy.
struct Context {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The time limit the deadline was set from (WithTimeout), for messages such as
  // "timed out after 30s".
  std::optional<std::chrono::steady_clock::duration> limit = std::nullopt;

  bool Done() const {
    return stop.stop_requested() ||
           (deadline && std::chrono::steady_clock::now() >= *deadline);
  }
  // A child context with a deadline no later than now + d.
  Context WithTimeout(std::chrono::steady_clock::duration d) const {
    Context c = *this;
    auto dl = std::chrono::steady_clock::now() + d;
    if (!c.deadline || dl < *c.deadline) {
      c.deadline = dl;
      c.limit = d;
    }
    return c;
  }
};

}  // namespace norvak::util
