/*
 * Pins down which byte strings count as UTF-8 and what the decoder reports for one sequence. Both
 * tests reach the same range checks, because is_valid hands every non-ASCII byte to decode_at; the
 * first looks only at the verdict, the second also at the code point and length.
 */
#include "base/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace framewell::utf8 {
namespace {

TEST(Utf8Test, OnlyWellFormedTextIsValid) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The broken rows each hit a different check: 0xc0 and 0xff are no lead bytes, while 0xe0, 0xed
  // and 0xf4 are leads that narrow the range of their second byte.
  const Case cases[] = {
      {"ASCII", "plain", true},
      {"empty", "", true},
      {"two, three and four bytes", "é€😀", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation byte", "\x80", false},
      {"truncated sequence", "\xe2\x82", false},
      {"truncated at the end of longer text", "ok\xf0\x9f\x98", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"surrogate half", "\xed\xa0\x80", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
      {"invalid lead byte", "\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid(c.bytes), c.valid);
  }
}

// A lossy decoder replaces each broken sequence's maximal subpart with one U+FFFD, so the
// length of a broken sequence is as much as could still have belonged to it.
TEST(Utf8Test, DecodesCharactersAndMeasuresBrokenSequences) {
  struct Case {
    const char* name;
    std::string bytes;
    Sequence expected;
  };
  // A broken sequence reports its lead byte as the code point. In e2 82 61 the second byte fits
  // and the third does not, so the length is 2 and reading resumes at "a"; in ed a0 80 the second
  // byte already exceeds 0x9f, so the length is 1.
  const Case cases[] = {
      {"ASCII", "a", {U'a', 1, true}},
      {"two bytes", "é", {U'é', 2, true}},
      {"three bytes", "\xe2\x80\xa8", {0x2028, 3, true}},
      {"four bytes", "😀", {0x1F600, 4, true}},
      {"lone continuation byte", "\x80", {0x80, 1, false}},
      {"cut off after two of three", "\xe2\x82", {0xe2, 2, false}},
      {"stopped by a byte that cannot continue", "\xe2\x82" "a", {0xe2, 2, false}},
      {"overlong lead", "\xc0\xaf", {0xc0, 1, false}},
      {"surrogate: second byte out of range", "\xed\xa0\x80", {0xed, 1, false}},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", {0xf4, 1, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sequence got = decode_at(c.bytes, 0);
    EXPECT_EQ(got.code_point, c.expected.code_point);
    EXPECT_EQ(got.length, c.expected.length);
    EXPECT_EQ(got.valid, c.expected.valid);
  }
}

}  // namespace
}  // namespace framewell::utf8
