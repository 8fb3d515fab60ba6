/*
 * Turns error and warning log records and fatal terminations into event envelopes and posts them
 * to the crash reporting service from a background thread. capture() samples, masks and queues an
 * envelope; send_loop() takes them off one at a time and sends them, and flush() waits until both
 * the queue and the request in progress are done. One mutex guards the queue, the in-flight count
 * and the random generator, and one condition variable serves sender and flushers alike.
 * start_from_environment() also installs a terminate handler, which reports the reason before the
 * process ends.
 */
#include "platform/crash_reporting/client.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/ids.h"
#include "base/standard_error.h"
#include "base/time/time.h"

namespace framewell::crash_reporting {
namespace {

// Bounds how long a dying process waits for its last report, so an unreachable service cannot keep
// it from ending.
constexpr std::chrono::milliseconds kTerminateFlushLimit{2000};

std::string_view level_text(EventLevel level) {
  switch (level) {
    case EventLevel::Fatal:
      return "fatal";
    case EventLevel::Error:
      return "error";
    case EventLevel::Warning:
      return "warning";
  }
  // Reached only by a value outside the enumerators, which then counts as an error.
  return "error";
}

// The service wants the UUID without hyphens.
std::string event_id() {
  // The text form has 36 characters, four of them hyphens, so 32 hex digits remain.
  std::string id = ids::new_uuid_v4();
  std::erase(id, '-');
  return id;
}

// If uname fails, the event still goes out, with just the system's name and an empty device
// object.
json::Json system_contexts() {
  json::Json os{{"name", "Linux"}};
  json::Json device = json::Json::object();
  struct utsname names {};
  if (::uname(&names) == 0) {
    os["version"] = names.release;
    os["kernel_version"] = names.version;
    device["arch"] = names.machine;
  }
  return {{"os", std::move(os)}, {"device", std::move(device)}};
}

// Allocated and deliberately not freed, so the pointer is still valid if terminate is called while
// static objects are being destroyed at exit.
std::shared_ptr<CrashReporter>& terminate_reporter() {
  static auto* reporter = new std::shared_ptr<CrashReporter>();
  return *reporter;
}

std::terminate_handler& previous_terminate_handler() {
  static std::terminate_handler previous = nullptr;
  return previous;
}

// Rethrowing the current exception is how its type is found, so what() can be read. The report is
// queued and given a limited time to leave before the earlier handler runs, because that handler
// may end the process. The abort covers a handler that returns or none at all, as a terminate
// handler must not return.
void report_and_terminate() {
  std::string message = "terminate called without an active exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      message = std::string("terminate called after throwing: ") + error.what();
    } catch (...) {
      message = "terminate called after throwing a non-standard exception";
    }
  }
  if (auto& reporter = terminate_reporter()) {
    reporter->capture_fatal(message);
    reporter->flush(kTerminateFlushLimit);
  }
  if (auto previous = previous_terminate_handler()) previous();
  std::abort();
}

}  // namespace

// JSON text has to be valid UTF-8 while a log message can hold any bytes, so logger and message
// are converted first. Masking is up to the caller: capture() passes text already redacted.
json::Json make_event(const CrashReportSettings& settings, EventLevel level,
                      std::string_view logger, std::string_view message) {
  return {
      {"event_id", event_id()},
      {"timestamp", time::format_rfc3339(time::system_now(), 6, time::UtcSuffix::Z)},
      {"platform", "native"},
      {"level", level_text(level)},
      {"logger", json::to_valid_utf8(logger)},
      {"message", {{"formatted", json::to_valid_utf8(message)}}},
      {"release", settings.release},
      {"environment", settings.environment},
      {"contexts", system_contexts()},
      {"sdk", {{"name", "velto-recorder.crash-reporting"}, {"version", PROGRAM_VERSION}}},
  };
}

// Three lines: envelope header, item header, payload. The length counts the payload's bytes
// without the closing newline, so a payload of {"a":1} gives 7; it has to be taken from the very
// text that is sent.
std::string make_envelope(const json::Json& event) {
  const std::string payload = json::dump_compact(event);
  const json::Json header{
      {"event_id", event.value("event_id", "")},
      {"sent_at", time::format_rfc3339(time::system_now(), 6, time::UtcSuffix::Z)}};
  const json::Json item{{"type", "event"}, {"length", payload.size()}};
  return json::dump_compact(header) + "\n" + json::dump_compact(item) + "\n" + payload + "\n";
}

Result<std::shared_ptr<CrashReporter>> CrashReporter::start(CrashReportSettings settings,
                                                            observability::Redact redact) {
  auto client = http_client::direct_client();
  if (!client) return fail(std::move(client.error()));
  return std::make_shared<CrashReporter>(std::move(settings), std::move(redact),
                                         std::move(*client));
}

// The sender thread starts running send_loop() as soon as it is constructed, so the members that
// loop uses must be declared before sender_: members are initialized in the order of their
// declaration, not of this list.
CrashReporter::CrashReporter(CrashReportSettings settings, observability::Redact redact,
                             http_client::Client client)
    : settings_(std::move(settings)),
      redact_(std::move(redact)),
      client_(std::move(client)),
      envelope_url_(settings_.dsn.envelope_url()),
      random_(std::random_device{}()),
      sender_([this](std::stop_token stop) { send_loop(std::move(stop)); }) {}

// The stop request ends an idle wait and reaches a running request through its cancel token.
// Joining here keeps the thread from using members after they are destroyed.
CrashReporter::~CrashReporter() {
  sender_.request_stop();
  changed_.notify_all();
  if (sender_.joinable()) sender_.join();
}

void CrashReporter::capture_log_record(const observability::Record& record) {
  if (record.level == observability::Level::Error) {
    capture(EventLevel::Error, record.target, record.message);
  } else if (record.level == observability::Level::Warn) {
    capture(EventLevel::Warning, record.target, record.message);
  }
}

// Takes the same way as log records, so sampling, masking and the queue limit apply to it too.
void CrashReporter::capture_fatal(std::string_view message) {
  capture(EventLevel::Fatal, "framewell_poc_lib", message);
}

void CrashReporter::capture(EventLevel level, std::string_view logger, std::string_view message) {
  {
    std::lock_guard lock(mutex_);
    // A draw at or above the rate drops the event, so a rate of 0 sends nothing and 0.25 keeps
    // about one in four.
    if (std::uniform_real_distribution<float>(0.0f, 1.0f)(random_) >= settings_.sample_rate) {
      return;
    }
    // A full queue drops the new event before the work of masking and building it. That work runs
    // without the lock, and other threads may fill the queue meanwhile, so the size is tested
    // again before the push.
    if (queue_.size() >= EVENT_QUEUE_CAPACITY) return;
  }
  const std::string masked = redact_ ? redact_(message) : std::string(message);
  std::string envelope = make_envelope(make_event(settings_, level, logger, masked));
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= EVENT_QUEUE_CAPACITY) return;
    queue_.push_back(std::move(envelope));
  }
  changed_.notify_all();
}

// True means that nothing is queued or being sent, not that events were delivered, as failed sends
// count as done. False means the limit passed first.
bool CrashReporter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return queue_.empty() && in_flight_ == 0; });
}

void CrashReporter::send_loop(std::stop_token stop) {
  while (true) {
    std::string envelope;
    {
      std::unique_lock lock(mutex_);
      // Returns false only when a stop is requested and the queue is empty. With events left after
      // a stop, the loop goes on through them, each request carrying the already stopped token.
      if (!changed_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      envelope = std::move(queue_.front());
      queue_.pop_front();
      // Raised under the same lock as the pop; otherwise flush() could see an empty queue and no
      // request while this event was still unsent.
      ++in_flight_;
    }
    http_client::Request request("POST", envelope_url_);
    request.with_header("Content-Type", "application/x-sentry-envelope")
        .with_body(std::move(envelope))
        .with_timeout(SEND_TIMEOUT)
        .with_cancel(stop);
    request.headers.push_back({"X-Sentry-Auth", settings_.dsn.auth_header(CLIENT_NAME), true});
    // A lost event is not worth more than this: the service may be down or refuse it, and
    // telling anyone would mean logging, which could raise yet another event.
    (void)client_.send(request);
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
    }
    changed_.notify_all();
  }
}

// Returns null both when no settings are found and when the reporter cannot start; only the second
// prints a line. The terminate handler keeps its own shared reference, so the reporter outlives
// the caller's.
std::shared_ptr<CrashReporter> start_from_environment(observability::Redact redact,
                                                      const BuildDefaults& build) {
  auto settings = crash_report_settings_from_environment({}, build);
  if (!settings) return nullptr;
  auto reporter = CrashReporter::start(std::move(*settings), std::move(redact));
  if (!reporter) {
    standard_error::print_line("Crash reporting unavailable: {}", reporter.error());
    return nullptr;
  }
  install_terminate_handler(*reporter);
  return *reporter;
}

void install_terminate_handler(std::shared_ptr<CrashReporter> reporter) {
  // Stored before the handler is set, so a terminate right after finds the reporter.
  terminate_reporter() = std::move(reporter);
  std::terminate_handler previous = std::set_terminate(report_and_terminate);
  // On a second install the previous handler is report_and_terminate itself. Saving that would
  // make it call itself without end, so the one saved first is kept.
  if (previous != report_and_terminate) previous_terminate_handler() = previous;
}

}  // namespace framewell::crash_reporting
