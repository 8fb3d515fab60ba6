#include "platform/crash_reporting/settings.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "base/standard_error.h"
#include "base/text/strings.h"
#include "observability/env.h"

namespace framewell::crash_reporting {
namespace {

constexpr std::string_view kDefaultSampleRate = "1";

std::optional<std::string_view> build_value(std::string_view value) {
  if (value.empty()) return std::nullopt;
  return value;
}

std::string_view build_value_or(std::string_view value, std::string_view fallback) {
  return value.empty() ? fallback : value;
}

}  // namespace

float parse_sample_rate(std::optional<std::string_view> text) {
  if (!text) return 1.0f;
  std::string_view digits = *text;
  // A leading "+" is a valid way to write a positive number.
  if (digits.starts_with('+') && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
  float rate = 0.0f;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), rate);
  if (error != std::errc() || end != digits.data() + digits.size()) return 1.0f;
  if (std::isnan(rate) || rate < 0.0f || rate > 1.0f) return 1.0f;
  return rate;
}

std::optional<CrashReportSettings> crash_report_settings_from_environment(
    std::function<void(std::string_view)> write_standard_error, const BuildDefaults& build) {
  if (!write_standard_error) {
    write_standard_error = [](std::string_view line) {
      if (line.ends_with('\n')) line.remove_suffix(1);
      standard_error::print_line(line);
    };
  }
  if (auto enabled =
          observability::build_or_runtime_env("VITE_SENTRY_ENABLED", build_value(build.enabled));
      enabled && enabled->size() == 5 && strings::to_ascii_lower(*enabled) == "false") {
    return std::nullopt;
  }
  auto dsn_text = observability::build_or_runtime_env("VITE_SENTRY_DSN", build_value(build.dsn));
  if (!dsn_text) return std::nullopt;
  auto dsn = parse_dsn(*dsn_text);
  if (!dsn) {
    write_standard_error(
        fmt::format("VITE_SENTRY_DSN is invalid for native crash reporting: {}\n", dsn.error()));
    return std::nullopt;
  }

  CrashReportSettings settings;
  settings.dsn = std::move(*dsn);
  settings.environment =
      observability::build_or_runtime_env("VITE_SENTRY_ENVIRONMENT",
                                          build_value_or(build.environment, DEFAULT_ENVIRONMENT))
          .value_or(std::string(DEFAULT_ENVIRONMENT));
  settings.sample_rate = parse_sample_rate(observability::build_or_runtime_env(
      "VITE_SENTRY_SAMPLE_RATE", build_value_or(build.sample_rate, kDefaultSampleRate)));
  return settings;
}

}  // namespace framewell::crash_reporting
