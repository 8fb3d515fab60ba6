#include "base/text/strings.h"

#include "base/text/utf8.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace framewell::strings {
namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The white-space character that fills text[begin, end) exactly, or false.
bool is_white_space_exactly(std::string_view text, std::size_t begin, std::size_t end) {
  const utf8::Sequence sequence = utf8::decode_at(text, begin);
  return sequence.valid && sequence.length == end - begin && is_white_space(sequence.code_point);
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
    const utf8::Sequence sequence = utf8::decode_at(text, begin);
    if (!sequence.valid || !is_white_space(sequence.code_point)) break;
    begin += sequence.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over at most three continuation bytes to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(text[start])) --start;
    if (!is_white_space_exactly(text, start, end)) break;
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

}  // namespace framewell::strings
