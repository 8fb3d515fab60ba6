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
  const Case cases[] = {
      {"line break and carriage return", "a\nb\r\nc", "a\\nb\\r\\nc"},
      {"tab", "a\tb", "a\\tb"},
      {"terminal escape, NUL and DEL", std::string("\x1b[31m\0\x7f", 7), "\\x1b[31m\\x00\\x7f"},
      {"UTF-8 and backslashes untouched", "caf\xc3\xa9 C:\\dir", "caf\xc3\xa9 C:\\dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_controls(c.text), c.expected);
  }
}

TEST(LogLineText, OutsideValuesAreCappedWithTheirLength) {
  const std::string at_limit(MAX_LOGGED_VALUE_BYTES, 'a');
  EXPECT_EQ(capped_value(at_limit), at_limit);
  EXPECT_EQ(capped_value(std::string(120'000, 'x')),
            std::string(MAX_LOGGED_VALUE_BYTES, 'x') + "… (120000 bytes)");
  // A two-byte character straddling the limit is left out whole.
  const std::string straddling = std::string(MAX_LOGGED_VALUE_BYTES - 1, 'a') + "\xc3\xa9tail";
  EXPECT_EQ(capped_value(straddling), std::string(MAX_LOGGED_VALUE_BYTES - 1, 'a') + "… (" +
                                          std::to_string(straddling.size()) + " bytes)");
}

}  // namespace
}  // namespace framewell::observability
