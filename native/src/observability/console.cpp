/*
 * Decides which records are shown on the console, formats each as a single line, and passes errors
 * and warnings to the crash-report callback independently of that choice.
 * console_settings_from_environment reads the variables once, parses the filter and settles the
 * colour; ConsoleOutput then works from those stored settings, so a later change to the
 * environment does not affect it. For a record, enabled() tells whether either destination wants
 * it, and log() repeats the two tests to serve each separately.
 */
#include "observability/console.h"

#include <unistd.h>

#include <cstdlib>

#include "base/standard_error.h"
#include "base/text/json.h"
#include "base/text/strings.h"
#include "observability/line_text.h"

namespace framewell::observability {
namespace {

// The two layers of optional keep two answers apart: an empty outer value means the text is no
// level at all, while an outer value holding an empty inner one means "off".
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  const std::string lower = strings::to_ascii_lower(text);
  if (lower == "off") return std::optional<Level>{};
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// Empty text is refused as well, so "=info" is reported as a problem and does not become a
// directive for every target.
bool is_target_name(std::string_view text) {
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == ':' || c == '-';
    if (!plain) return false;
  }
  return !text.empty();
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[36m";
  }
  return "";
}

void write_standard_error(std::string_view line) {
  // One write per line, so lines from several threads do not interleave.
  standard_error::write_escaped_line(line);
}

}  // namespace

// The "::" must follow the name directly: "hyper" covers "hyper::client" but not "hyperx". The
// size test makes sure there is room for both colons.
bool target_matches(std::string_view target, std::string_view name) {
  return target == name || (target.size() > name.size() + 1 && target.starts_with(name) &&
                            target.substr(name.size(), 2) == "::");
}

// For example, "info, hyper=off,sync" gives three directives: every target at info, hyper off, and
// sync at trace. A bare word is tried as a level first, so a target called "info" can only be set
// in the "info=level" form.
LogFilter LogFilter::parse(std::string_view directives, std::vector<std::string>* problems) {
  LogFilter filter;
  while (!directives.empty()) {
    const std::size_t comma = directives.find(',');
    const std::string_view piece = strings::trim(directives.substr(0, comma));
    // The text is advanced before the piece is checked, so each continue below still makes
    // progress. Without a comma the rest becomes empty and the loop ends.
    directives =
        comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = parse_level(piece)) {
        filter.directives_.push_back({"", *level});
      } else if (is_target_name(piece)) {
        filter.directives_.push_back({std::string(piece), Level::Trace});
      } else if (problems) {
        problems->push_back("ignoring log directive " + json::debug_quoted(piece));
      }
      continue;
    }
    const std::string_view target = strings::trim(piece.substr(0, equals));
    auto level = parse_level(strings::trim(piece.substr(equals + 1)));
    if (!level || !is_target_name(target)) {
      if (problems) problems->push_back("ignoring log directive " + json::debug_quoted(piece));
      continue;
    }
    filter.directives_.push_back({std::string(target), *level});
  }
  return filter;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  // The most specific directive decides; among equals, the later one.
  const Directive* chosen = nullptr;
  for (const Directive& directive : directives_) {
    const bool applies = directive.target.empty() || target_matches(target, directive.target);
    if (applies && (!chosen || directive.target.size() >= chosen->target.size())) {
      chosen = &directive;
    }
  }
  // With "info,hyper=off", a record from hyper::client matches both directives; the longer name
  // wins and its empty level refuses even errors. A target that no directive covers is refused
  // too. The comparison relies on more severe levels ordering lower, with Error below Trace.
  return chosen && chosen->level && level <= *chosen->level;
}

bool log_event_filter(Level level) {
  return level == Level::Error || level == Level::Warn;
}

std::string format_console_line(time::SystemTime when, Level level, std::string_view target,
                                std::string_view message, bool colour) {
  const std::string stamp = time::format_rfc3339(
      std::chrono::time_point_cast<std::chrono::seconds>(when), 0, time::UtcSuffix::Z);
  const std::string one_line_target = escape_controls(target);
  const std::string one_line_message = escape_controls(message);
  if (!colour) {
    return fmt::format("[{} {:<5} {}] {}\n", stamp, level_name(level), one_line_target,
                       one_line_message);
  }
  // The padding applies to the level name alone. If the colour codes were inside the padded field,
  // they would count towards its width and the columns would shift.
  return fmt::format("[{} {}{:<5}\x1b[0m {}] {}\n", stamp, level_colour(level), level_name(level),
                     one_line_target, one_line_message);
}

ConsoleSettings console_settings_from_environment(std::function<void(const Record&)> report_event,
                                                  std::function<void(std::string_view)> write) {
  ConsoleSettings settings;
  settings.write = write ? std::move(write) : write_standard_error;
  settings.report_event = std::move(report_event);

  const char* filter = std::getenv(std::string(LOG_FILTER_VARIABLE).c_str());
  std::vector<std::string> problems;
  // The default stands in only for an unset or empty variable, not for directives that turn out
  // unusable. Problems are collected first and written after parsing.
  settings.filter = LogFilter::parse(
      filter && *filter ? std::string_view(filter) : DEFAULT_LOG_FILTER, &problems);
  for (const std::string& problem : problems) {
    settings.write(fmt::format("{}: {}\n", LOG_FILTER_VARIABLE, problem));
  }

  const char* style = std::getenv(std::string(LOG_STYLE_VARIABLE).c_str());
  const std::string chosen = strings::to_ascii_lower(style ? style : "auto");
  // Any value other than "always" and "never", including an empty or misspelt one, acts like
  // "auto" and depends on the terminal.
  settings.colour = chosen == "always" || (chosen != "never" && ::isatty(STDERR_FILENO) == 1);
  return settings;
}

// Calling an empty std::function throws, so write and now get defaults here. report_event may stay
// empty, which turns reporting off, and is tested before use.
ConsoleOutput::ConsoleOutput(ConsoleSettings settings) : settings_(std::move(settings)) {
  if (!settings_.write) settings_.write = write_standard_error;
  if (!settings_.now) settings_.now = time::system_now;
}

bool ConsoleOutput::enabled(Level level, std::string_view target) const {
  return settings_.filter.enabled(level, target) ||
         (settings_.report_event && log_event_filter(level));
}

// The destinations are tested separately because enabled() may be true for only one of them. With
// the filter at "error", a warning is not printed but still becomes an event.
void ConsoleOutput::log(const Record& record) {
  if (settings_.filter.enabled(record.level, record.target)) {
    settings_.write(format_console_line(settings_.now(), record.level, record.target,
                                        record.message, settings_.colour));
  }
  if (settings_.report_event && log_event_filter(record.level)) settings_.report_event(record);
}

void ConsoleOutput::flush() {
  standard_error::flush();
}

}  // namespace framewell::observability
