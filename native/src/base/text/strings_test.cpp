/*
 * Checks the string helpers against fixed inputs, mostly as tables whose rows run through one
 * loop. SCOPED_TRACE names the row, so a failing EXPECT tells which input broke while the
 * remaining rows still run. Non-ASCII text is spelled as raw bytes, which lets a row hold broken
 * UTF-8 and shows exactly where a cut or a trim falls.
 */
#include "base/text/strings.h"

#include <string>

#include <gtest/gtest.h>

namespace framewell::strings {
namespace {

// The block U+2000 to U+200A is a range check in the code, not a list of cases, so both its ends
// and one inner value are probed here, and its neighbours U+1FFF and U+200B below.
TEST(StringsTest, WhiteSpaceIsTheUnicodeProperty) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(is_white_space(c));
  }
  // Look-alikes that are not White_Space: zero-width space and joiners, byte order mark,
  // Mongolian vowel separator, information separators, the letter after U+200A.
  const char32_t not_white[] = {0x00,   0x08,   0x0E,   0x1C,   0x1F,    0x21,   0x84,
                                0x86,   0x9F,   0x180E, 0x200B, 0x200C,  0x200D, 0x2060,
                                0xFEFF, 0x3001, 0x1FFF, 'a',    0x10FFFF};
  for (char32_t c : not_white) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(is_white_space(c));
  }
}

TEST(StringsTest, TrimStripsUnicodeWhiteSpaceFromBothEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The invalid-bytes row loses only its outer blanks: 0xA0 alone is a continuation byte without a
  // lead, and 0xC2 before a blank is a cut-off pair, so neither decodes and each stops its loop.
  // Reading bytes as Latin-1 would wrongly take that 0xA0 for a no-break space.
  const Case cases[] = {
      {"ascii", " \t\r\n value \n", "value"},
      {"empty", "", ""},
      {"only white space", " \xC2\xA0\xE3\x80\x80\n", ""},
      {"no-break space", "\xC2\xA0name\xC2\xA0", "name"},
      {"ideographic space", "\xE3\x80\x80name\xE3\x80\x80", "name"},
      {"next line U+0085", "\xC2\x85name\xC2\x85", "name"},
      {"line and paragraph separators", "\xE2\x80\xA8name\xE2\x80\xA9", "name"},
      {"inner white space kept", " a \xC2\xA0 b ", "a \xC2\xA0 b"},
      {"zero-width space kept", "\xE2\x80\x8Bname\xE2\x80\x8B", "\xE2\x80\x8Bname\xE2\x80\x8B"},
      {"byte order mark kept", "\xEF\xBB\xBFname", "\xEF\xBB\xBFname"},
      {"white space outside zero-width space", " \xE2\x80\x8B x \xE2\x80\x8B ",
       "\xE2\x80\x8B x \xE2\x80\x8B"},
      {"multibyte text at the edges", " \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},
      {"invalid bytes stop trimming", " \xA0x\xC2 ", "\xA0x\xC2"},
      {"overlong space is not space", "\xC0\xA0x", "\xC0\xA0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim(c.text), c.expected);
  }
}

TEST(StringsTest, TruncateCharsNeverSplitsACodePoint) {
  struct Case {
    std::string text;
    std::size_t max_chars;
    std::string expected;
  };
  // A limit equal to the length returns the whole text, because the cut happens only when one more
  // code point starts. The euro row splits its literal before "b": a hex escape takes every hex
  // digit that follows, and b is one.
  const Case cases[] = {
      {"hello", 3, "hel"},
      {"hello", 5, "hello"},
      {"hello", 50, "hello"},
      {"hello", 0, ""},
      {"", 2, ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"a\xE2\x82\xAC"
       "b",
       2, "a\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 1, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.max_chars));
    EXPECT_EQ(truncate_chars(c.text, c.max_chars), c.expected);
  }
}

// É is C3 89 and é is C3 A9, so they differ in a byte outside A to Z and must not match. An empty
// prefix matches any text, since the loop has nothing to compare.
TEST(StringsTest, AsciiCaseHelpersLeaveOtherBytesAlone) {
  EXPECT_TRUE(starts_with_ignoring_ascii_case("Bearer abc", "bearer "));
  EXPECT_TRUE(starts_with_ignoring_ascii_case("HTTPS://x", "https://"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("Bear", "bearer"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("\xC3\x89t\xC3\xA9", "\xC3\xA9t"));
  EXPECT_TRUE(starts_with_ignoring_ascii_case("anything", ""));
  EXPECT_EQ(to_ascii_lower("MiXeD \xC3\x89T\xC3\x89 123"), "mixed \xC3\x89t\xC3\x89 123");
}

}  // namespace
}  // namespace framewell::strings
