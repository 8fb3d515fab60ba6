// Failures travel as human-readable text ("Failed to read state: <cause>"), never as
// exceptions across module boundaries. Result<T> carries either the value or that text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace framewell {

template <typename T>
using Result = std::expected<T, std::string>;

// The failure half of a Result, so `return fail("...")` works for any Result<T>.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

template <typename... Args>
std::unexpected<std::string> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<std::string>(fmt::format(format, std::forward<Args>(args)...));
}

// "Failed to <action>: <cause>", the common shape of a failure text.
inline std::string failed_to(std::string_view action, std::string_view cause) {
  return fmt::format("Failed to {}: {}", action, cause);
}

// Prefixes a failed Result's text with "Failed to <action>: ", passing values through.
template <typename T>
Result<T> context(Result<T> result, std::string_view action) {
  if (!result) return fail(failed_to(action, result.error()));
  return result;
}

}  // namespace framewell
