/*
 * Pins down how the console output picks records, and how a setting is taken from the environment.
 * The filter is tested first on its own, then through settings built from scoped environment
 * variables, with lambdas standing in for the terminal and the event sink so that both can be
 * compared as plain strings. The last test covers the choice between a run-time value and a
 * build-time one.
 */
#include "observability/console.h"

#include <gtest/gtest.h>

#include "observability/env.h"
#include "support/scoped_env.h"

namespace framewell::observability {
namespace {

using support::ScopedEnv;

// The most specific matching target decides: with "warn,framewell_poc_lib::sync=debug", a debug
// record from sync::engine passes, while one from screenpipe meets the general warn. A bare word
// that is a level, in either case, sets that general level; any other bare word is a target shown
// down to trace.
TEST(LogFilter, Directives) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool shown;
  };
  const Case cases[] = {
      {"error", Level::Error, "framewell_poc_lib", true},
      {"error", Level::Warn, "framewell_poc_lib", false},
      {"info", Level::Info, "anything", true},
      {"warn,framewell_poc_lib::sync=debug", Level::Debug, "framewell_poc_lib::sync::engine", true},
      {"warn,framewell_poc_lib::sync=debug", Level::Debug, "framewell_poc_lib::screenpipe", false},
      {"framewell_poc_lib=trace,framewell_poc_lib::sync=off", Level::Error,
       "framewell_poc_lib::sync", false},
      {"framewell_poc_lib", Level::Trace, "framewell_poc_lib::x", true},
      {"framewell_poc_lib", Level::Error, "screenpipe_sidecar", false},
      {"DEBUG", Level::Debug, "x", true},
      {"off", Level::Error, "x", false},
      {"", Level::Error, "x", false},
      {"nonsense=loud,info", Level::Info, "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.directives) + " " + c.target);
    EXPECT_EQ(LogFilter::parse(c.directives).enabled(c.level, c.target), c.shown);
  }
  // Rejected directives are reported in input order and the blank one between commas is skipped
  // silently, so four pieces give two problems.
  std::vector<std::string> problems;
  LogFilter::parse("info,a=loud, ,b c", &problems);
  EXPECT_EQ(problems, (std::vector<std::string>{R"(ignoring log directive "a=loud")",
                                                R"(ignoring log directive "b c")"}));
}

// The filter limits lines, not events: a warning is hidden from the console yet still reaches the
// event callback, while an error goes to both.
TEST(ConsoleOutput, FilterDefaultsToErrorAndWarningsBecomeEvents) {
  ScopedEnv filter(std::string(LOG_FILTER_VARIABLE), std::nullopt);
  ScopedEnv style(std::string(LOG_STYLE_VARIABLE), "never");
  std::vector<std::string> lines;
  std::vector<std::string> events;
  ConsoleSettings settings = console_settings_from_environment(
      [&](const Record& record) {
        events.push_back(std::string(level_name(record.level)) + " " + std::string(record.target) +
                         " " + std::string(record.message));
      },
      [&](std::string_view line) { lines.emplace_back(line); });
  // The fixed clock must be set before the settings are moved into the console; 60 seconds after
  // the epoch prints as 00:01:00.
  settings.now = [] { return time::SystemTime{std::chrono::seconds{60}}; };
  ConsoleOutput console(std::move(settings));

  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    // Asking enabled() first, as the free log() function does, proves it answers yes for a warning
    // that only the event callback wants.
    if (console.enabled(level, "framewell_poc_lib")) console.log({level, "framewell_poc_lib", "m"});
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[1970-01-01T00:01:00Z ERROR framewell_poc_lib] m\n"}));
  EXPECT_EQ(events,
            (std::vector<std::string>{"ERROR framewell_poc_lib m", "WARN framewell_poc_lib m"}));
  EXPECT_FALSE(console.enabled(Level::Info, "framewell_poc_lib"));
}

TEST(ConsoleOutput, EnvironmentChoosesFilterAndColour) {
  ScopedEnv filter(std::string(LOG_FILTER_VARIABLE), "info,bad=level");
  ScopedEnv style(std::string(LOG_STYLE_VARIABLE), "always");
  std::vector<std::string> lines;
  ConsoleSettings settings = console_settings_from_environment(
      {}, [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_TRUE(settings.colour);
  EXPECT_TRUE(settings.filter.enabled(Level::Info, "x"));
  // The complaint arrives through the line callback while the settings are being built, before any
  // console exists, and the valid "info" beside it still applies.
  EXPECT_EQ(lines, (std::vector<std::string>{"VELTO_LOG: ignoring log directive \"bad=level\"\n"}));
  // Level names are padded to five columns, and the colour reset follows the padding.
  EXPECT_EQ(format_console_line(time::SystemTime{}, Level::Warn, "t", "m", true),
            "[1970-01-01T00:00:00Z \x1b[33mWARN \x1b[0m t] m\n");
  // Only the final line break is real; those in the message come out as visible text.
  EXPECT_EQ(format_console_line(time::SystemTime{}, Level::Warn, "t", "m\n\x1b[2Jforged", false),
            "[1970-01-01T00:00:00Z WARN  t] m\\n\\x1b[2Jforged\n");
  // Without a crash reporter nothing below the filter is wanted.
  ConsoleOutput console(std::move(settings));
  EXPECT_FALSE(console.enabled(Level::Debug, "x"));
}

TEST(BuildOrRuntimeEnv, EnvironmentThenBuildValueThenTrimmed) {
  const std::string name = "VELTO_TEST_BUILD_OR_RUNTIME";
  struct Case {
    const char* name;
    std::optional<std::string> environment;
    std::optional<std::string_view> build_value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"set wins over the build value", "  staging\t", "production", "staging"},
      {"unset falls back to the build value", std::nullopt, " production ", "production"},
      {"unset without a build value is nothing", std::nullopt, std::nullopt, std::nullopt},
      {"blank does not fall back", "   ", "production", std::nullopt},
      {"empty does not fall back", "", "production", std::nullopt},
      {"Unicode white space is trimmed", "\u00a0\u2003value\u3000", std::nullopt, "value"},
      {"not UTF-8 counts as unset", "\xff\xfe", "production", "production"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each pass, so every case runs with its own value; nullopt stands for an unset
    // variable.
    ScopedEnv env(name, c.environment);
    EXPECT_EQ(build_or_runtime_env(name, c.build_value), c.expected);
  }
}

}  // namespace
}  // namespace framewell::observability
