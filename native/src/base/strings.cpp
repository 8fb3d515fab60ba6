#include "base/strings.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace framewell::strings {
namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes the well-formed code point that fills text[begin, end) exactly; nullopt when
// those bytes are not one well-formed code point. Only used on the few bytes at either
// end of the text, so it favours clarity over speed.
std::optional<char32_t> decode_exactly(std::string_view text, std::size_t begin, std::size_t end) {
  auto lead = static_cast<unsigned char>(text[begin]);
  std::size_t length = lead < 0x80                    ? 1
                       : lead >= 0xC2 && lead <= 0xDF ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
  if (length == 0 || end - begin != length) return std::nullopt;
  if (length == 1) return lead;
  char32_t code_point = lead & (0x7F >> length);
  for (std::size_t i = begin + 1; i < end; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (!is_continuation(byte)) return std::nullopt;
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  static constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code_point < SMALLEST[length] || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return std::nullopt;
  }
  return code_point;
}

// Length in bytes of the code point starting at `begin`: an ASCII or stray byte stands
// alone, a lead byte takes the continuation bytes that follow it.
std::size_t code_point_length_at(std::string_view text, std::size_t begin) {
  auto lead = static_cast<unsigned char>(text[begin]);
  if (lead < 0xC0) return 1;
  std::size_t end = begin + 1;
  while (end < text.size() && end - begin < 4 && is_continuation(text[end])) ++end;
  return end - begin;
}

}  // namespace

bool is_white_space(char32_t code_point) {
  switch (code_point) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return code_point >= 0x2000 && code_point <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = code_point_length_at(text, begin);
    auto code_point = decode_exactly(text, begin, begin + length);
    if (!code_point || !is_white_space(*code_point)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over at most three continuation bytes to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(text[start])) --start;
    auto code_point = decode_exactly(text, start, end);
    if (!code_point || !is_white_space(*code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

template <typename Number>
std::optional<Number> parse_decimal(std::string_view text) {
  // from_chars takes no leading '+'; a second sign after it stays invalid.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  Number value{};
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parse_decimal_double(std::string_view text) {
  return parse_decimal<double>(text);
}

std::optional<float> parse_decimal_float(std::string_view text) {
  return parse_decimal<float>(text);
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  // Every byte that is not a continuation byte starts a code point; cutting just before
  // the (max_chars + 1)-th such byte keeps whole code points only.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (count == max_chars) return std::string(text.substr(0, i));
    ++count;
  }
  return std::string(text);
}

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

}  // namespace framewell::strings
