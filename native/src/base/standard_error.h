// The one way a line for people reaches standard error outside the log: escaped as the log
// escapes its lines, since what ends up in the user's journal must not be forged or
// recoloured by a file name or a reply quoted in it.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace framewell::standard_error {

// `text` with its control characters escaped (strings::escape_controls) and one line break
// after it, in one write, so lines of different threads never mix.
void print_line(std::string_view text);

template <typename... Args>
void print_line(fmt::format_string<Args...> format, Args&&... args) {
  print_line(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace framewell::standard_error
