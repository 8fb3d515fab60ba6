// What every fuzz target shares: the input as text, split at its first lines where a target
// feeds several values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace framewell::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text up to the first line feed (all of it when there is none); `rest` keeps what
// follows the line feed.
inline std::string_view take_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace framewell::fuzz
