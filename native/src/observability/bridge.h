// The process-wide logger of the running agent: one dispatcher that hands every record, in
// this order, to the console (with crash-report events for errors and warnings), to the
// file log recorder.log and to the cloud log sink. Installed once, by the setup hook;
// records logged before that go to standard error only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time/time.h"
#include "observability/log.h"

namespace framewell::observability {

// Fires once per process: the logger is installed at most once even if two threads race.
extern std::once_flag LOGGER_INIT;

// Calls every output that wants a record, in order, on the thread that logged it.
class Tee final : public Dispatcher {
 public:
  explicit Tee(std::vector<std::shared_ptr<Dispatcher>> outputs);
  bool enabled(Level level, std::string_view target) const override;
  void log(const Record& record) override;
  void flush() override;

  const std::vector<std::shared_ptr<Dispatcher>>& outputs() const { return outputs_; }

 private:
  std::vector<std::shared_ptr<Dispatcher>> outputs_;
};

// What the logger is built from. The application passes the real services; tests pass
// their own.
struct LogBridgeInputs {
  // The application data directory, or nothing when the system names none.
  std::function<std::optional<std::filesystem::path>()> app_data_dir;
  // Starts the cloud log sink in that directory (once per process), or says why not.
  std::function<Result<std::shared_ptr<Dispatcher>>(const std::filesystem::path&)> cloud_sink;
  // Receives the errors and warnings for the crash-report service; empty while crash
  // reporting is off.
  std::function<void(const Record&)> report_event;
  // The masking of the cloud sink, applied to the file log too.
  Redact redact;
  // Where problems of the set-up and console lines go; standard error when empty.
  std::function<void(std::string_view)> write_standard_error;
  std::function<time::SystemTime()> now = time::system_now;
};

// Builds the three outputs; an output that cannot start is left out with one line on
// standard error. Never fails.
std::shared_ptr<Tee> build_log_bridge(const LogBridgeInputs& inputs);

// Builds the logger and installs it as the process-wide dispatcher, unless one was
// installed before (then the new one is discarded). Run it through LOGGER_INIT.
void init_log_bridge(const LogBridgeInputs& inputs);

}  // namespace framewell::observability
