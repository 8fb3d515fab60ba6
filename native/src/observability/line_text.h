// How text from outside appears in a log line: control characters escaped, so one record is
// one line, and long values cut to a size that says their length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace framewell::observability {

// The text with every control character written as an escape ("\n", "\r", "\t", "\x1b";
// the C1 controls and the line and paragraph separators as "\u009b", "\u2028"), so one
// record is always one line: messages carry text from outside (links, replies, the page),
// and a line break in them must not start a forged line in the log, nor a control sequence
// recolour or rewrite the terminal that shows it. Bytes that are not well-formed UTF-8 are
// written as "\xNN"; all other text is kept as it is. Every line formatter passes target
// and message through this.
std::string escape_controls(std::string_view text);

// Values from outside are logged at most this long, so a huge one cannot flood the log.
inline constexpr std::size_t MAX_LOGGED_VALUE_BYTES = 256;

// `value` as a log line shows it: whole when short, else its first MAX_LOGGED_VALUE_BYTES
// (cut at a character boundary) followed by "… (<n> bytes)" with its full length.
std::string capped_value(std::string_view value);

}  // namespace framewell::observability
