#include "base/text/utf8.h"

namespace framewell::utf8 {

Sequence decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  // The lead byte fixes the length and the range of the second byte; that range is what
  // shuts out overlong forms, surrogates and code points above U+10FFFF.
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
    return {lead, 1, false};
  }
  char32_t code_point = lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char low = i == 1 ? second_low : 0x80;
    const unsigned char high = i == 1 ? second_high : 0xbf;
    if (at + i >= text.size()) return {lead, i, false};
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if (byte < low || byte > high) return {lead, i, false};
    code_point = (code_point << 6) | (byte & 0x3f);
  }
  return {code_point, length, true};
}

char32_t next(std::string_view text, std::size_t& position) {
  const Sequence sequence = decode_at(text, position);
  position += sequence.length;
  return sequence.code_point;
}

bool is_valid(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    // Runs of ASCII, the common case, need no decoding.
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const Sequence sequence = decode_at(text, at);
    if (!sequence.valid) return false;
    at += sequence.length;
  }
  return true;
}

}  // namespace framewell::utf8
