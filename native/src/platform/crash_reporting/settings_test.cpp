#include "platform/crash_reporting/settings.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace framewell::crash_reporting {
namespace {

using support::ScopedEnv;

constexpr const char* kDsn = "https://key@ingest.example.io/12";

struct Environment {
  std::optional<std::string> enabled;
  std::optional<std::string> dsn = kDsn;
  std::optional<std::string> environment;
  std::optional<std::string> sample_rate;
};

Environment with_enabled(std::string value) {
  Environment e;
  e.enabled = std::move(value);
  return e;
}

Environment with_dsn(std::optional<std::string> value) {
  Environment e;
  e.dsn = std::move(value);
  return e;
}

struct Outcome {
  std::optional<CrashReportSettings> settings;
  std::string standard_error;
};

Outcome read(const Environment& e, const BuildDefaults& build = {}) {
  ScopedEnv enabled("VITE_SENTRY_ENABLED", e.enabled);
  ScopedEnv dsn("VITE_SENTRY_DSN", e.dsn);
  ScopedEnv environment("VITE_SENTRY_ENVIRONMENT", e.environment);
  ScopedEnv rate("VITE_SENTRY_SAMPLE_RATE", e.sample_rate);
  Outcome outcome;
  outcome.settings = crash_report_settings_from_environment(
      [&](std::string_view line) { outcome.standard_error += line; }, build);
  return outcome;
}

TEST(CrashReportSettings, OnOrOff) {
  struct Case {
    const char* name;
    Environment environment;
    bool on;
    const char* standard_error;
  };
  const Case cases[] = {
      {"FALSE with blanks around it turns it off", with_enabled("  FALSE "), false, ""},
      {"false in mixed case turns it off", with_enabled("fAlSe"), false, ""},
      {"0 leaves it on", with_enabled("0"), true, ""},
      {"no leaves it on", with_enabled("no"), true, ""},
      {"off leaves it on", with_enabled("off"), true, ""},
      {"falsely leaves it on", with_enabled("falsely"), true, ""},
      {"an empty DSN turns it off silently", with_dsn(""), false, ""},
      {"a blank DSN turns it off silently", with_dsn("   "), false, ""},
      {"no DSN at all (and none fixed at build) is off", with_dsn(std::nullopt), false, ""},
      {"a DSN that does not parse is reported once", with_dsn("not a dsn"), false,
       "VITE_SENTRY_DSN is invalid for native crash reporting: invalid url: no scheme\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = read(c.environment);
    EXPECT_EQ(outcome.settings.has_value(), c.on);
    EXPECT_EQ(outcome.standard_error, c.standard_error);
  }
}

TEST(CrashReportSettings, OptionsOfTheClient) {
  Environment padded = with_dsn(std::string("  ") + kDsn + "\t");
  padded.environment = "   ";
  Outcome outcome = read(padded);
  ASSERT_TRUE(outcome.settings.has_value());
  EXPECT_EQ(outcome.settings->dsn, parse_dsn(kDsn).value());
  EXPECT_EQ(outcome.settings->release, "velto-framewell@11.4.0");
  EXPECT_EQ(outcome.settings->environment, "production");
  EXPECT_EQ(outcome.settings->sample_rate, 1.0f);

  Environment staging;
  staging.environment = " staging ";
  staging.sample_rate = "0.25";
  outcome = read(staging);
  ASSERT_TRUE(outcome.settings.has_value());
  EXPECT_EQ(outcome.settings->environment, "staging");
  EXPECT_EQ(outcome.settings->sample_rate, 0.25f);
}

// A build for a workspace fixes all four; each variable that is set still wins.
TEST(CrashReportSettings, TheBuildsValuesStandBehindTheEnvironment) {
  constexpr BuildDefaults build{.dsn = "https://built@ingest.example.io/7",
                                .enabled = "",
                                .environment = "pilot",
                                .sample_rate = "0.5"};
  Outcome outcome = read(with_dsn(std::nullopt), build);
  ASSERT_TRUE(outcome.settings.has_value());
  EXPECT_EQ(outcome.settings->dsn, parse_dsn(build.dsn).value());
  EXPECT_EQ(outcome.settings->environment, "pilot");
  EXPECT_EQ(outcome.settings->sample_rate, 0.5f);

  Environment set;
  set.environment = "staging";
  set.sample_rate = "0.25";
  outcome = read(set, build);
  ASSERT_TRUE(outcome.settings.has_value());
  EXPECT_EQ(outcome.settings->dsn, parse_dsn(kDsn).value());
  EXPECT_EQ(outcome.settings->environment, "staging");
  EXPECT_EQ(outcome.settings->sample_rate, 0.25f);

  BuildDefaults turned_off = build;
  turned_off.enabled = "false";
  EXPECT_FALSE(read(with_dsn(std::nullopt), turned_off).settings.has_value());
  EXPECT_TRUE(read(with_enabled("true"), turned_off).settings.has_value());
}

TEST(CrashReportSettings, SampleRate) {
  const std::pair<std::optional<std::string_view>, float> cases[] = {
      {"0.25", 0.25f}, {"0", 0.0f},    {"1", 1.0f},          {"+0.5", 0.5f},
      {"1.5", 1.0f},   {"-0.1", 1.0f}, {"abc", 1.0f},        {"NaN", 1.0f},
      {"inf", 1.0f},   {"0.5x", 1.0f}, {std::nullopt, 1.0f},
  };
  for (const auto& [text, rate] : cases) {
    SCOPED_TRACE(std::string(text.value_or("<none>")));
    EXPECT_EQ(parse_sample_rate(text), rate);
  }
}

}  // namespace
}  // namespace framewell::crash_reporting
