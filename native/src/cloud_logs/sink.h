// The cloud output of the global logger. For every record it decides whether the record
// goes to the workspace server at all, reads the capture engine's output lines for their
// own level, redacts the message, cuts it into parts of at most 32,768 bytes and builds one
// JSON event per part. Warnings, errors and unreadable engine lines go to a durable failure
// file first; everything else is offered to the log queue thread without waiting, and an
// event that finds the queue full or gone is counted as dropped.
//
// The sink never touches the network or the queue database and never fails the logging
// call. Only warnings and errors (and unreadable engine lines) block the logging thread,
// for the failure file's write and syncs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/json.h"
#include "base/version.h"
#include "cloud_logs/cloud_logs.h"
#include "observability/log.h"

namespace framewell::cloud_logs {

inline constexpr std::string_view kAppVersion = PROGRAM_VERSION;
inline constexpr std::string_view kOsName = "macos";
// The program's own records: every module path begins with this.
inline constexpr std::string_view kOwnTargetPrefix = "framewell_poc_lib";
// The capture engine's output lines, logged by the supervisor as "[stdout] line".
inline constexpr std::string_view kEngineTarget = "screenpipe_sidecar";
inline constexpr std::size_t kMaxPartBytes = 32'768;

// A structured value logged beside the message; the sink writes it after the message as
// " key=value", so it is redacted with the message.
struct LogField {
  std::string_view key;
  std::string_view value;
};

// Whether a record of this target and level goes to the server: the program's own records
// from ERROR to DEBUG, the engine's lines from ERROR to INFO, nothing else.
bool accepts(std::string_view target, observability::Level level);

// Cuts UTF-8 text into pieces of at most `max_bytes`, each as long as possible without
// splitting a character. Text within the limit (also empty text) is one piece.
std::vector<std::string_view> split_message(std::string_view text,
                                            std::size_t max_bytes = kMaxPartBytes);

// How the sink reads one capture-engine output line: dropped, or sent at `level`, with
// `failure_context` set when the line did not parse (then it is kept durably).
struct EngineLine {
  bool dropped = false;
  observability::Level level = observability::Level::Info;
  bool failure_context = false;
};
EngineLine read_engine_line(std::string_view message, observability::Level record_level);

// "2026-01-02T03:04:05.123+00:00", with 0, 3, 6 or 9 fraction digits: as many as the
// time needs.
std::string event_timestamp(std::chrono::system_clock::time_point time);

class Sink final : public observability::Dispatcher {
 public:
  explicit Sink(std::shared_ptr<CloudLogs> logs);

  // The entry point the logger calls for every record, from any thread.
  void write(std::string_view target, observability::Level level, std::string_view message,
             std::span<const LogField> fields = {}) noexcept;

  bool enabled(observability::Level level, std::string_view target) const override;
  void log(const observability::Record& record) override;
  // Events are handed on as they are made; nothing is held back.
  void flush() override {}

  const std::shared_ptr<CloudLogs>& logs() const { return logs_; }

 private:
  std::string redact(std::string_view message) const;
  void send(const Scope& scope, json::Json event) const;

  std::shared_ptr<CloudLogs> logs_;
};

}  // namespace framewell::cloud_logs
