// The crash-report client: turns error and warning log records, and a fatal failure, into
// events for the crash-report service and sends them from a sender thread of its own, so
// logging never waits for the network. Messages are masked like the cloud log's before
// they leave. Events that would find the queue full are dropped: crash reporting must
// never hold the agent back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/text/json.h"
#include "base/version.h"
#include "http/client.h"
#include "observability/log.h"
#include "platform/crash_reporting/settings.h"

namespace framewell::crash_reporting {

inline constexpr std::size_t EVENT_QUEUE_CAPACITY = 100;
inline constexpr std::chrono::seconds SEND_TIMEOUT{30};
inline constexpr std::string_view CLIENT_NAME = "velto-recorder.crash-reporting/" FRAMEWELL_VERSION;

enum class EventLevel { Fatal, Error, Warning };

// One event's body as the service reads it: id, time, level, logger, message, release,
// environment and the operating system and device contexts.
json::Json make_event(const CrashReportSettings& settings, EventLevel level,
                      std::string_view logger, std::string_view message);
// The envelope that carries one event: envelope header, item header, the event.
std::string make_envelope(const json::Json& event);

class CrashReporter {
 public:
  // Starts the sender thread. `redact` masks every message before it is queued.
  static Result<std::shared_ptr<CrashReporter>> start(CrashReportSettings settings,
                                                      observability::Redact redact);
  // Stops the sender at once: an event being sent is cancelled, queued ones are dropped.
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  const CrashReportSettings& settings() const { return settings_; }

  // The crash-report adapter of the logger: errors and warnings become events.
  void capture_log_record(const observability::Record& record);
  // A failure that ends the program.
  void capture_fatal(std::string_view message);
  // Waits until every queued event has been handed to the service (or failed), at most
  // `limit`. False when events remain.
  bool flush(std::chrono::milliseconds limit);

  CrashReporter(CrashReportSettings settings, observability::Redact redact,
                http_client::Client client);

 private:
  void capture(EventLevel level, std::string_view logger, std::string_view message);
  void send_loop(std::stop_token stop);

  const CrashReportSettings settings_;
  const observability::Redact redact_;
  const http_client::Client client_;
  const std::string envelope_url_;

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::string> queue_;
  std::size_t in_flight_ = 0;
  std::mt19937 random_;
  // Last member: the thread starts once everything it uses exists.
  std::jthread sender_;
};

// Start-up's first step: the client of the VITE_SENTRY_* settings (with the values the build
// fixed behind them), with the terminate handler installed; null when crash reporting is
// off or cannot start (said on standard error). The application keeps the handle for the
// life of the process.
std::shared_ptr<CrashReporter> start_from_environment(observability::Redact redact,
                                                      const BuildDefaults& build = {});

// Makes an uncaught exception or std::terminate report a fatal event (waiting up to two
// seconds for it to leave) before the program ends as it would have.
void install_terminate_handler(std::shared_ptr<CrashReporter> reporter);

}  // namespace framewell::crash_reporting
