// What every fuzz target shares: the input as text, split at its first lines where a target
// feeds several values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text/json_nesting.h"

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

// Stops the process (a finding) when a reader took in `text` although its JSON nests
// deeper than the one limit of every reader of outside bytes: what a reader accepts is
// written, compared and copied again by code that recurses, and a reader that ignores a
// member (an unknown one, a dropped field) would otherwise pass a document no later code
// survives. Counts the brackets outside strings, so it holds for any document.
inline void require_within_nesting(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  if (deepest > json::MAX_NESTING) std::abort();
}

}  // namespace framewell::fuzz
