/*
 * Checks the two helpers that make outside text fit for a log line: one turns control characters
 * into visible escapes, the other shortens long values. Inputs are spelled as raw bytes, so that
 * malformed UTF-8 can be tested beside valid text.
 */
#include "observability/line_text.h"

#include <gtest/gtest.h>

#include <string>

namespace framewell::observability {
namespace {

TEST(LogLineText, ControlCharactersAreEscapedAndOtherTextKept) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The NUL case passes its length, 7, because a plain literal would end at the NUL. Some literals
  // are split since a hex escape swallows any hex digits after it: "\x9b31m" would not mean 0x9b
  // followed by "31m". Malformed sequences are escaped byte by byte, so an overlong form never
  // becomes the control it imitates.
  const Case cases[] = {
      {"line break and carriage return", "a\nb\r\nc", "a\\nb\\r\\nc"},
      {"tab", "a\tb", "a\\tb"},
      {"terminal escape, NUL and DEL", std::string("\x1b[31m\0\x7f", 7), "\\x1b[31m\\x00\\x7f"},
      {"UTF-8 and backslashes untouched", "caf\xc3\xa9 C:\\dir", "caf\xc3\xa9 C:\\dir"},
      {"C1 controls: first, CSI, last",
       "\xc2\x80"
       "a\xc2\x9b"
       "31m\xc2\x9f",
       "\\u0080a\\u009b31m\\u009f"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      {"neighbours of the escaped kept", "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaa\x7e",
       "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaa\x7e"},
      {"three- and four-byte characters kept", "\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
       "\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      {"stray bytes that are C1 in 8-bit terminals",
       "a\x9b"
       "31m\x85",
       "a\\x9b31m\\x85"},
      {"overlong forms of C0 and C1", "\xc0\x8a\xe0\x82\x9b", "\\xc0\\x8a\\xe0\\x82\\x9b"},
      {"surrogate and past U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80",
       "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
      {"cut short before the end, then ASCII",
       "\xe2\x80"
       "a\xc2",
       "\\xe2\\x80a\\xc2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_controls(c.text), c.expected);
  }
}

TEST(LogLineText, OutsideValuesAreCappedWithTheirLength) {
  // Exactly 256 bytes is still short enough to be returned whole.
  const std::string at_limit(MAX_LOGGED_VALUE_BYTES, 'a');
  EXPECT_EQ(capped_value(at_limit), at_limit);
  EXPECT_EQ(capped_value(std::string(120'000, 'x')),
            std::string(MAX_LOGGED_VALUE_BYTES, 'x') + "… (120000 bytes)");
  // A two-byte character straddling the limit is left out whole.
  const std::string straddling = std::string(MAX_LOGGED_VALUE_BYTES - 1, 'a') + "\xc3\xa9tail";
  // The character occupies bytes 255 and 256, so the cut steps back to 255; the length reported is
  // the full 261 bytes.
  EXPECT_EQ(capped_value(straddling), std::string(MAX_LOGGED_VALUE_BYTES - 1, 'a') + "… (" +
                                          std::to_string(straddling.size()) + " bytes)");
}

}  // namespace
}  // namespace framewell::observability
