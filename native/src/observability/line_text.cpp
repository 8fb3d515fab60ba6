#include "observability/line_text.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace framewell::observability {

namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// The well-formed UTF-8 sequence of two to four bytes at `at`, or nothing. The lead byte
// fixes the length and the range of the second byte, which is what shuts out overlong
// forms, surrogates and code points above U+10FFFF.
std::optional<Decoded> decode_multibyte(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) second_low = 0xa0;
    if (lead == 0xed) second_high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) second_low = 0x90;
    if (lead == 0xf4) second_high = 0x8f;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  char32_t code_point = lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    const unsigned char low = i == 1 ? second_low : 0x80;
    const unsigned char high = i == 1 ? second_high : 0xbf;
    if (byte < low || byte > high) return std::nullopt;
    code_point = (code_point << 6) | (byte & 0x3f);
  }
  return Decoded{code_point, length};
}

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
    auto decoded = decode_multibyte(text, at);
    if (!decoded) {
      // A byte that starts no well-formed character is shown as the byte it is: a raw 0x9b
      // is a CSI to a terminal reading 8-bit controls.
      out.append(fmt::format("\\x{:02x}", byte));
      ++at;
    } else if (is_escaped_character(decoded->code_point)) {
      out.append(fmt::format("\\u{:04x}", static_cast<std::uint32_t>(decoded->code_point)));
      at += decoded->length;
    } else {
      out.append(text.substr(at, decoded->length));
      at += decoded->length;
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
