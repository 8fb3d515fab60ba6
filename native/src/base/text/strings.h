// Small text helpers shared by every area.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace framewell::strings {

// True for every code point with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// Trims leading and trailing Unicode White_Space (not only ASCII) from UTF-8 text.
std::string_view trim(std::string_view text);

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);
std::string to_ascii_lower(std::string_view text);

// Cuts UTF-8 text to at most `max_chars` code points without splitting one.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// Reads the whole text as a decimal floating-point number: an optional sign, digits with
// an optional '.', an optional exponent, or "inf", "infinity", "nan" in any case. No
// white space, no hexadecimal form; a value out of range gives nothing. The decimal point is always
// '.': unlike strtod, the reading does not follow the process's locale (GTK sets it from the user's
// environment).
std::optional<double> parse_decimal_double(std::string_view text);
std::optional<float> parse_decimal_float(std::string_view text);

// The text with every control character written as an escape ("\n", "\r", "\t", "\x1b";
// the C1 controls and the line and paragraph separators as "\u009b", "\u2028"), so one
// line for people is always one line: messages carry text from outside (file names, links,
// replies, the page), and a line break in them must not start a forged line, nor a control
// sequence recolour or rewrite the terminal that shows it. Bytes that are not well-formed
// UTF-8 are written as "\xNN"; all other text is kept as it is. The log's line formatters
// and standard_error::print_line use it.
std::string escape_controls(std::string_view text);

}  // namespace framewell::strings
