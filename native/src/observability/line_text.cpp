#include "observability/line_text.h"

#include <fmt/format.h>

namespace framewell::observability {

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      out.append(fmt::format("\\x{:02x}", byte));
    }
  }
  return out;
}

std::string capped_value(std::string_view value) {
  if (value.size() <= MAX_LOGGED_VALUE_BYTES) return std::string(value);
  std::size_t end = MAX_LOGGED_VALUE_BYTES;
  // Never end inside a UTF-8 sequence: step back over continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xc0) == 0x80) --end;
  return fmt::format("{}… ({} bytes)", value.substr(0, end), value.size());
}

}  // namespace framewell::observability
