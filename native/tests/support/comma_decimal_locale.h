// The process under a locale that writes "2,5" for 2.5, as GTK's start-up leaves it for a
// German, French, Spanish or Russian user. Installed for a scope and undone after it.
//
// A machine without the locale fails the test instead of skipping it: scripts/setup
// generates it, and a test that quietly ran under "C" would prove nothing.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace framewell::support {

inline constexpr const char* kCommaDecimalLocale = "de_DE.UTF-8";

class CommaDecimalLocale {
 public:
  CommaDecimalLocale() : previous_(std::setlocale(LC_ALL, nullptr)) {
    installed_ = std::setlocale(LC_ALL, kCommaDecimalLocale) != nullptr;
    EXPECT_TRUE(installed_) << kCommaDecimalLocale
                            << " is not available on this machine; scripts/setup generates it";
    if (installed_) {
      EXPECT_STREQ(std::localeconv()->decimal_point, ",");
    }
  }
  ~CommaDecimalLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  bool installed() const { return installed_; }

 private:
  std::string previous_;
  bool installed_ = false;
};

}  // namespace framewell::support
