// Whether crash reporting is on and with which options: four variables read from the
// environment, each with a value fixed at build time behind it (the program's
// `BuildDefaults`). Read once, first thing at
// start-up, before any logger exists: a problem goes to standard error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/version.h"
#include "platform/crash_reporting/dsn.h"

namespace framewell::crash_reporting {

inline constexpr std::string_view RELEASE = "velto-framewell@" FRAMEWELL_VERSION;
inline constexpr std::string_view DEFAULT_ENVIRONMENT = "production";

struct CrashReportSettings {
  Dsn dsn;
  std::string release{RELEASE};
  std::string environment{DEFAULT_ENVIRONMENT};
  // The share of events sent, 0 to 1.
  float sample_rate = 1.0f;
};

// The values a build fixes behind the four variables; empty means none.
struct BuildDefaults {
  std::string_view dsn;
  std::string_view enabled;
  std::string_view environment;
  std::string_view sample_rate;
};

// The text as a rate when it is a number from 0 to 1; 1 in every other case.
float parse_sample_rate(std::optional<std::string_view> text);

// Nothing when VITE_SENTRY_ENABLED says "false" (any letter case), when there is no DSN,
// or when the DSN does not parse (then one line naming the variable goes to
// `write_standard_error`, standard error when empty).
std::optional<CrashReportSettings> crash_report_settings_from_environment(
    std::function<void(std::string_view)> write_standard_error = {},
    const BuildDefaults& build = {});

}  // namespace framewell::crash_reporting
