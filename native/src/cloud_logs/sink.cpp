/*
 * Turns log records into JSON events and routes them either to failure files or to the upload
 * queue. `write` is the path for all of them: filter by target and level, take the scope, append
 * the fields, judge engine lines, mask, split, then emit one event per part. Errors, warnings and
 * unreadable engine lines go to disk first and reach the queue only if that fails; the rest go
 * straight to the queue. Lost events are counted in the logger's shared `dropped` counter, and no
 * exception leaves `write`.
 */
#include "cloud_logs/sink.h"

#include <cstdio>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/ids.h"
#include "base/standard_error.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "base/time/time.h"
#include "cloud_logs/failure_file.h"
#include "cloud_logs/redaction.h"

namespace framewell::cloud_logs {

using observability::Level;

namespace {

// Both names have eight characters, and `read_engine_line` relies on that when it cuts either one
// off by the length of `kStdout`.
constexpr std::string_view kStdout = "[stdout]";
constexpr std::string_view kStderr = "[stderr]";
// The engine's HD recorder relays its capture library's log lines with this prefix.
constexpr std::string_view kRelayModule =
    "screenpipe_engine::hd_recorder::windows::sidecar::supervisor:";
constexpr std::string_view kDedupModule = "screenpipe_engine::event_driven_capture";
constexpr std::string_view kDedupMessage = "content dedup: skipping capture for monitor ";

// Matches colour sequences such as ESC[1;31m, and no other kind of escape sequence. The local
// static is compiled on first use, and the language makes that safe across threads.
const RE2& ANSI() {
  static const RE2 expression(R"(\x1b\[[0-9;]*m)");
  return expression;
}

// The first `count` tokens of the text, split at runs of Unicode white space.
std::vector<std::string_view> first_tokens(std::string_view text, std::size_t count) {
  std::vector<std::string_view> tokens;
  std::size_t position = 0;
  std::size_t token_start = std::string_view::npos;
  while (position < text.size() && tokens.size() < count) {
    // `utf8::next` moves `position` past the character it reads, so the start of that character
    // has to be kept for the token bounds.
    std::size_t here = position;
    bool space = strings::is_white_space(utf8::next(text, position));
    if (space && token_start != std::string_view::npos) {
      tokens.push_back(text.substr(token_start, here - token_start));
      token_start = std::string_view::npos;
    } else if (!space && token_start == std::string_view::npos) {
      token_start = here;
    }
  }
  // A token that runs to the end of the text has no white space after it to close it, so it is
  // added here.
  if (token_start != std::string_view::npos && tokens.size() < count)
    tokens.push_back(text.substr(token_start));
  return tokens;
}

std::optional<Level> level_named(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"ERROR", Level::Error}, {"WARN", Level::Warn},   {"INFO", Level::Info},
      {"DEBUG", Level::Debug}, {"TRACE", Level::Trace},
  };
  for (auto [text, level] : kNames) {
    // The sizes are compared too, because a prefix test alone would read "information" as INFO.
    if (name.size() == text.size() && strings::starts_with_ignoring_ascii_case(name, text))
      return level;
  }
  return std::nullopt;
}

bool is_stream_name(std::string_view token) {
  return token == kStdout || token == kStderr;
}

bool is_date_time(std::string_view token) {
  return time::parse_rfc3339(token).has_value();
}

// "[obs:100]" and the like, the capture library's own severities.
std::optional<EngineLine> read_marker(std::string_view marker) {
  if (marker == "[obs-crash]") return EngineLine{false, Level::Error, false};
  static constexpr std::pair<std::string_view, Level> kMarkers[] = {
      {"[obs:100]", Level::Error},
      {"[obs:200]", Level::Warn},
      {"[obs:300]", Level::Info},
      {"[obs:400]", Level::Debug},
  };
  for (auto [text, level] : kMarkers) {
    if (marker == text) return EngineLine{false, level, false};
  }
  return std::nullopt;
}

// DEBUG and TRACE lines stay home, and so does the engine's per-frame dedup chatter.
EngineLine judge_level(Level level, std::string_view message) {
  if (level == Level::Debug || level == Level::Trace) return EngineLine{true, level, false};
  // Both texts must occur, and only at Info, so a warning about the same capture still gets
  // through. The whole message is searched, not a fixed position.
  if (level == Level::Info && message.find(kDedupModule) != std::string_view::npos &&
      message.find(kDedupMessage) != std::string_view::npos) {
    return EngineLine{true, level, false};
  }
  return EngineLine{false, level, false};
}

}  // namespace

// Own targets pass up to and including Debug, the engine's up to Info, and all other targets are
// refused. An engine record logged at Debug therefore never gets as far as having its text read.
bool accepts(std::string_view target, Level level) {
  if (target.starts_with(kOwnTargetPrefix)) return level <= Level::Debug;
  if (target == kEngineTarget) return level <= Level::Info;
  return false;
}

EngineLine read_engine_line(std::string_view message, Level record_level) {
  // Drops lines that hold a stream name and nothing else, such as "[stderr]" followed by blanks.
  // The size test comes first because the character after the name is indexed next.
  if (message.size() >= kStdout.size() + 1 && is_stream_name(message.substr(0, kStdout.size())) &&
      message[kStdout.size()] == ' ' && strings::trim(message.substr(kStdout.size() + 1)).empty()) {
    return EngineLine{true, record_level, false};
  }
  // The tokens are views into this copy, so it must outlive them. Colour codes are taken out
  // because they would stick to a token and defeat the exact comparisons below.
  std::string plain(message);
  RE2::GlobalReplace(&plain, ANSI(), "");
  auto tokens = first_tokens(plain, 8);
  // Numbers start at 1. A missing token reads as an empty view, so short lines fail the
  // comparisons without a bounds check.
  auto token = [&](std::size_t number) {
    return number <= tokens.size() ? tokens[number - 1] : std::string_view();
  };

  // A marker stands either right after the stream name, as in "[stderr] [obs:200]", or as the
  // eighth token of a relayed line, which is why eight tokens are read. In a relayed line the
  // marker outranks the level in token 3: a line relayed at INFO with "[obs:100]" counts as an
  // error.
  if (is_stream_name(token(1))) {
    std::optional<std::string_view> marker;
    if (token(2).starts_with("[obs")) {
      marker = token(2);
    } else if (is_date_time(token(2)) && level_named(token(3)) && token(4) == kRelayModule &&
               token(5) == "libobs" && token(6) == "host" && token(7) == "stderr:") {
      marker = token(8);
    }
    if (marker) {
      // An unknown marker is not final. A relayed line then falls back to the level in its third
      // token, while a line with the marker in second place ends up as unreadable.
      if (auto read = read_marker(*marker)) {
        if (*marker == "[obs-crash]") return *read;
        return judge_level(read->level, message);
      }
    }
    if (is_date_time(token(2))) {
      if (auto level = level_named(token(3))) return judge_level(*level, message);
    }
  }
  // Unreadable: kept at the record's own level, durably, so the server sees what broke.
  return EngineLine{false, record_level, true};
}

// The parts are views into `text`, which must outlive them. `max_bytes` must be above zero, or the
// loop would not advance. Empty text still gives one empty part, so such a message produces an
// event.
std::vector<std::string_view> split_message(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string_view> parts;
  while (text.size() > max_bytes) {
    // Steps back from continuation bytes so that no character is cut in two. With a limit of 4 and
    // "abcéx", where é takes bytes 3 and 4, the cut moves from 4 to 3 and the parts are "abc" and
    // "éx".
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // Only invalid text could have no character start in reach; cut it hard then.
    if (cut == 0) cut = max_bytes;
    parts.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  parts.push_back(text);
  return parts;
}

std::string event_timestamp(std::chrono::system_clock::time_point at) {
  auto time = std::chrono::time_point_cast<std::chrono::nanoseconds>(at);
  auto nanos = time.time_since_epoch().count() % 1'000'000'000;
  // The remainder of a negative count is negative: one nanosecond before the epoch gives -1, which
  // becomes 999,999,999.
  if (nanos < 0) nanos += 1'000'000'000;
  // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 120,000,000 ns needs 3, 250,000
  // ns needs 6 and 1,500 ns needs 9.
  int digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
  return time::format_rfc3339(time, digits, time::UtcSuffix::PlusZero);
}

Sink::Sink(std::shared_ptr<CloudLogs> logs) : logs_(std::move(logs)) {}

bool Sink::enabled(Level level, std::string_view target) const {
  return accepts(target, level);
}

void Sink::log(const observability::Record& record) {
  write(record.target, record.level, record.message);
}

std::string Sink::redact(std::string_view message) const {
  std::string masked;
  {
    // Held during the replacement: a secret remembered meanwhile waits, then applies to
    // every later record.
    std::lock_guard lock(logs_->secrets.mutex);
    masked = redact::replace_secrets(message, logs_->secrets.value);
  }
  // Runs after the lock is released, so matching the patterns does not hold up threads that
  // remember a secret.
  return redact::apply_patterns(masked);
}

void Sink::send(const Scope& scope, json::Json event) const {
  QueueCommand command{QueueCommand::Append{scope, std::move(event)}};
  // A refused command is not tried again; the event is lost and only counted. Relaxed order is
  // enough for a plain counter.
  if (!logs_->commands->try_send(std::move(command)))
    logs_->dropped->fetch_add(1, std::memory_order_relaxed);
}

void Sink::write(std::string_view target, Level level, std::string_view message,
                 std::span<const LogField> fields) noexcept {
  try {
    if (!accepts(target, level)) return;
    // Read once, so that all parts of a message carry the same scope.
    Scope scope = current_scope();
    std::string text(message);
    // The fields join the text before masking, so their values are masked as well: a field
    // `password` with the value x becomes "password=x" and is caught by the name pattern.
    for (const LogField& field : fields)
      fmt::format_to(std::back_inserter(text), " {}={}", field.key, field.value);
    text = json::to_valid_utf8(text);

    Level event_level = level;
    bool failure_context = false;
    if (target == kEngineTarget) {
      // Judged before masking, so that a mask cannot replace a token the reader compares, and a
      // dropped line costs no masking.
      EngineLine line = read_engine_line(text, level);
      if (line.dropped) return;
      event_level = line.level;
      failure_context = line.failure_context;
    }

    std::string redacted = redact(text);
    // Splitting comes after masking, because a secret lying across the border of two parts would
    // match in neither.
    auto parts = split_message(redacted);
    const std::string line_id = ids::new_uuid_v4();
    const std::string timestamp = event_timestamp(std::chrono::system_clock::now());
    // Uses the level read from the line, not the record's: an Info record whose text carries
    // "[obs:100]" is durable.
    const bool durable =
        event_level == Level::Error || event_level == Level::Warn || failure_context;
    auto optional_text = [](const std::optional<std::string>& value) {
      return value ? json::Json(*value) : json::Json(nullptr);
    };

    for (std::size_t part = 0; part < parts.size(); ++part) {
      json::Json event = json::Json::object();
      event["app_run_id"] = logs_->app_run_id;
      event["app_version"] = kAppVersion;
      // New for each part, while `line_id` is shared; together with the zero-based `part` and the
      // count in `parts` it lets a reader join the message again.
      event["event_id"] = ids::new_uuid_v4();
      event["failure_context"] = failure_context;
      event["level"] = observability::level_name(event_level);
      event["line_id"] = line_id;
      event["message"] = parts[part];
      event["operation_id"] = optional_text(scope.operation_id);
      event["os"] = kOsName;
      event["part"] = part;
      event["parts"] = parts.size();
      event["recording_session_id"] = optional_text(scope.recording_session_id);
      // Counts events, not messages, so a message in three parts takes three numbers.
      event["sequence"] = logs_->sequence.fetch_add(1, std::memory_order_relaxed);
      event["target"] = target;
      event["timestamp"] = timestamp;
      event["user_id"] = optional_text(scope.user_id);

      if (durable) {
        auto persisted = persist_failure(logs_->failure_dir, scope, event);
        if (persisted) {
          // Making room for the new file can remove others; each removed file counts as a dropped
          // event.
          if (std::size_t removed =
                  bound_failure_files(logs_->failure_dir, logs_->failure_file_limit.load());
              removed > 0)
            logs_->dropped->fetch_add(removed, std::memory_order_relaxed);
          // The event is on disk, so it is not put on the queue here as well.
          continue;
        }
        // Printed before `send` moves the event away. The message in it is already masked, and the
        // event still gets its chance through the queue.
        standard_error::print_line("FAILURE LOG NOT DURABLE: {}; {}", persisted.error(),
                                   json::dump_compact(event));
      }
      send(scope, std::move(event));
    }
  } catch (...) {
    // A logging call never fails; an event that could not even be built is lost.
    logs_->dropped->fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace framewell::cloud_logs
