// How text from outside appears in a log line: control characters escaped, so one record is
// one line, and long values cut to a size that says their length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text/strings.h"

namespace framewell::observability {

// Every line formatter passes target and message through strings::escape_controls, so one
// record is always one line.
using strings::escape_controls;

// Values from outside are logged at most this long, so a huge one cannot flood the log.
inline constexpr std::size_t MAX_LOGGED_VALUE_BYTES = 256;

// `value` as a log line shows it: whole when short, else its first MAX_LOGGED_VALUE_BYTES
// (cut at a character boundary) followed by "… (<n> bytes)" with its full length.
std::string capped_value(std::string_view value);

}  // namespace framewell::observability
