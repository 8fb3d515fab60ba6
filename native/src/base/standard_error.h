// The one way a line for people reaches standard error outside the log: escaped as the log
// escapes its lines, since what ends up in the user's journal must not be forged or
// recoloured by a file name or a reply quoted in it. scripts/check-standard-error holds the
// rest of the program to it.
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

// A line its maker has already escaped, written as it is in one write: the console's lines,
// whose only control characters are the colours it adds itself.
void write_escaped_line(std::string_view line);

// Pushes out what the standard error stream still buffers.
void flush();

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, as daemons do at
// start: a launcher may start the program with them closed, and the next file it opens would
// otherwise become its standard input, output or error, where any stray write lands in it.
// Call first thing in main, before any thread or file is opened.
void open_closed_standard_descriptors();

}  // namespace framewell::standard_error
