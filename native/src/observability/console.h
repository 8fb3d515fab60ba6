// Output 1 of the logger: the console on standard error, filtered by the VELTO_LOG
// variable, and the crash-report adapter that turns every error and warning into one
// crash-report event whatever the console shows.
//
// VELTO_LOG holds comma-separated directives: "level" sets the level of every target,
// "target=level" the level of a target and everything below it ("target::..."), a bare
// "target" turns on all its levels. The most specific matching target wins. Levels are
// off, error, warn, info, debug and trace, in any letter case. Unset or empty means
// "error". VELTO_LOG_STYLE chooses colour: "always", "never", or "auto" (the default:
// colour when standard error is a terminal).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/time.h"
#include "observability/log.h"

namespace framewell::observability {

inline constexpr std::string_view LOG_FILTER_VARIABLE = "VELTO_LOG";
inline constexpr std::string_view LOG_STYLE_VARIABLE = "VELTO_LOG_STYLE";
inline constexpr std::string_view DEFAULT_LOG_FILTER = "error";

// True when `target` is `name` or lies below it ("name::...").
bool target_matches(std::string_view target, std::string_view name);

class LogFilter {
 public:
  // Unknown levels and empty directives are skipped; `problems` gets one line for each.
  static LogFilter parse(std::string_view directives, std::vector<std::string>* problems = nullptr);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;          // empty: every target
    std::optional<Level> level;  // nullopt: off
  };
  std::vector<Directive> directives_;
};

// A record becomes a crash-report event when it is an error or a warning; nothing else is
// reported, not even as a breadcrumb.
bool log_event_filter(Level level);

// One console line: "[<time> <LEVEL> <target>] <message>", the level coloured when asked;
// control characters in target and message escaped, so a record is one line.
std::string format_console_line(time::SystemTime when, Level level, std::string_view target,
                                std::string_view message, bool colour);

struct ConsoleSettings {
  LogFilter filter;
  bool colour = false;
  // Where lines go; standard error when empty.
  std::function<void(std::string_view line)> write;
  // Receives the records that log_event_filter picks; empty while crash reporting is off.
  std::function<void(const Record&)> report_event;
  std::function<time::SystemTime()> now = time::system_now;
};

// Reads VELTO_LOG and VELTO_LOG_STYLE; an unusable directive is reported on `write`.
ConsoleSettings console_settings_from_environment(std::function<void(const Record&)> report_event,
                                                  std::function<void(std::string_view)> write = {});

class ConsoleOutput final : public Dispatcher {
 public:
  explicit ConsoleOutput(ConsoleSettings settings);
  bool enabled(Level level, std::string_view target) const override;
  void log(const Record& record) override;
  void flush() override;

 private:
  ConsoleSettings settings_;
};

}  // namespace framewell::observability
