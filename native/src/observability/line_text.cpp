#include "observability/line_text.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.h"

namespace framewell::observability {

namespace {

// C1 controls (U+009B is a terminal's CSI, as ESC [ is) and the line and paragraph
// separators, which some viewers break lines at.
bool is_escaped_character(char32_t code_point) {
  return (code_point >= 0x80 && code_point <= 0x9f) || code_point == 0x2028 || code_point == 0x2029;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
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
      ++at;
      continue;
    }
    const utf8::Sequence decoded = utf8::decode_at(text, at);
    if (!decoded.valid) {
      // A byte that starts no well-formed character is shown as the byte it is: a raw 0x9b
      // is a CSI to a terminal reading 8-bit controls.
      out.append(fmt::format("\\x{:02x}", byte));
      ++at;
    } else if (is_escaped_character(decoded.code_point)) {
      out.append(fmt::format("\\u{:04x}", static_cast<std::uint32_t>(decoded.code_point)));
      at += decoded.length;
    } else {
      out.append(text.substr(at, decoded.length));
      at += decoded.length;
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
