// The one UTF-8 decoder of the program: every reader that needs to know where a character
// starts and ends, or whether text is UTF-8 at all, asks here.
#pragma once

#include <cstddef>
#include <string_view>

namespace framewell::utf8 {

// What starts at one position of a text: a well-formed character, or a broken sequence.
struct Sequence {
  // The character's code point; the lead byte's value for a broken sequence.
  char32_t code_point;
  // Bytes taken: the character's one to four, or the broken sequence's "maximal subpart"
  // (the lead byte and the continuation bytes that could still have belonged to it), which
  // a lossy decoder replaces with one U+FFFD before it reads on.
  std::size_t length;
  bool valid;
};

// Decodes the sequence at `at` (< text.size()). Overlong forms, surrogates and code points
// above U+10FFFF are broken sequences, as a lone continuation byte or a cut-off one is.
Sequence decode_at(std::string_view text, std::size_t at);

// The code point at `position` (< text.size()), moving `position` past its sequence; for
// text known to be UTF-8, as after json::to_valid_utf8.
char32_t next(std::string_view text, std::size_t& position);

// True when the whole text is well-formed UTF-8.
bool is_valid(std::string_view text);

}  // namespace framewell::utf8
