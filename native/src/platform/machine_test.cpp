/*
 * Checks the machine parsers on fixed text and the locale lookup through real environment
 * variables. The locale test changes the process environment, so it clears the variables that take
 * precedence before it sets LANG, and removes LANG when done.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace framewell::platform {
namespace {

TEST(MachineSnapshot, ReadsMemoryProcessorsAndVersion) {
  // The number is in kB, so the parser must multiply by 1024 and ignore the line that follows.
  EXPECT_EQ(parse_meminfo_total("MemTotal:       16384 kB\nMemFree:  1 kB\n"), 16384u * 1024);
  // A missing MemTotal and empty text both read as 0.
  EXPECT_EQ(parse_meminfo_total("MemFree: 1 kB\n"), 0u);
  EXPECT_EQ(parse_meminfo_total(""), 0u);

  EXPECT_EQ(parse_cpuinfo_brands("processor\t: 0\nvendor_id\t: GenuineIntel\n"
                                 "model name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n\n"
                                 "processor\t: 1\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"),
            (std::vector<std::string>{"Intel(R) Xeon(R) CPU @ 2.20GHz",
                                      "Intel(R) Xeon(R) CPU @ 2.20GHz"}));
  // Kernels that name no model still list their processors.
  EXPECT_EQ(parse_cpuinfo_brands("processor : 0\nBogoMIPS : 50\nprocessor : 1\n"),
            (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(parse_cpuinfo_brands("").empty());

  // The NAME line must be ignored and the quotes removed; the next check shows that a bare value
  // works too.
  EXPECT_EQ(parse_os_release_version("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"), "12");
  EXPECT_EQ(parse_os_release_version("VERSION_ID=22.04\n"), "22.04");
  EXPECT_EQ(parse_os_release_version("ID=arch\n"), std::nullopt);  // rolling releases
  // A version that is present but empty counts as none.
  EXPECT_EQ(parse_os_release_version("VERSION_ID=\"\"\n"), std::nullopt);
}

TEST(MachineSnapshot, UserLocaleAsALanguageTag) {
  struct Case {
    const char* lang;
    std::optional<std::string> expected;
  };
  // Covers an encoding suffix, a plain locale, a modifier, and both names of the neutral locale,
  // one of them with an encoding.
  const Case cases[] = {{"de_DE.UTF-8", "de-DE"},
                        {"en_US", "en-US"},
                        {"sr_RS@latin", "sr-RS"},
                        {"C.UTF-8", std::nullopt},
                        {"POSIX", std::nullopt}};
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  for (const Case& c : cases) {
    // Names the failing locale in the output, since all cases share one expectation.
    SCOPED_TRACE(c.lang);
    ::setenv("LANG", c.lang, 1);
    EXPECT_EQ(user_locale(), c.expected);
  }
  ::unsetenv("LANG");
  // With all three variables unset there is no language to report.
  EXPECT_EQ(user_locale(), std::nullopt);
}

}  // namespace
}  // namespace framewell::platform
