/*
 * Builds the process-wide logger and passes records on to its outputs. build_log_bridge adds the
 * console first, then the file log, then the cloud sink, and carries on without the file or sink
 * if either fails to start. Problems go to write_error, because the logger that would otherwise
 * carry them is still being built.
 */
#include "observability/bridge.h"

#include "observability/line_text.h"

#include "base/standard_error.h"
#include "observability/console.h"
#include "observability/file_log.h"
#include "observability/line_text.h"

namespace framewell::observability {

// init_log_bridge does not touch this flag itself. Callers wrap it in std::call_once, so a second
// start does not build the outputs again.
std::once_flag LOGGER_INIT;

Tee::Tee(std::vector<std::shared_ptr<Dispatcher>> outputs) : outputs_(std::move(outputs)) {}

bool Tee::enabled(Level level, std::string_view target) const {
  for (const auto& output : outputs_) {
    if (output->enabled(level, target)) return true;
  }
  return false;
}

// enabled() is true as soon as one output wants a record, so each output is asked again here.
void Tee::log(const Record& record) {
  for (const auto& output : outputs_) {
    if (output->enabled(record.level, record.target)) output->log(record);
  }
}

void Tee::flush() {
  for (const auto& output : outputs_) output->flush();
}

std::shared_ptr<Tee> build_log_bridge(const LogBridgeInputs& inputs) {
  const std::function<void(std::string_view)> write_error =
      inputs.write_standard_error ? inputs.write_standard_error : [](std::string_view line) {
        standard_error::write_escaped_line(line);
      };
  std::vector<std::shared_ptr<Dispatcher>> outputs;

  ConsoleSettings console = console_settings_from_environment(inputs.report_event, write_error);
  if (inputs.now) console.now = inputs.now;
  outputs.push_back(std::make_shared<ConsoleOutput>(std::move(console)));

  auto directory = inputs.app_data_dir ? inputs.app_data_dir() : std::nullopt;
  if (!directory) {
    write_error("Local Recorder logs unavailable: Recorder log directory unavailable\n");
  } else if (auto file = FileLog::open(*directory, inputs.redact,
                                       inputs.now ? inputs.now : time::system_now);
             !file) {
    // The newline is added after escaping, or it would be escaped too.
    write_error(escape_controls(fmt::format("Local Recorder logs unavailable: {}", file.error())) +
                "\n");
  } else {
    outputs.push_back(std::move(*file));
  }

  // Asked again: the directory is whatever the system says now.
  directory = inputs.app_data_dir ? inputs.app_data_dir() : std::nullopt;
  // This does not depend on the file log having opened. A null sink returned without an error is
  // left out silently.
  if (directory && inputs.cloud_sink) {
    if (auto sink = inputs.cloud_sink(*directory); !sink) {
      write_error(escape_controls(fmt::format("Cloud log queue unavailable: {}", sink.error())) +
                  "\n");
    } else if (*sink) {
      outputs.push_back(std::move(*sink));
    }
  }
  return std::make_shared<Tee>(std::move(outputs));
}

void init_log_bridge(const LogBridgeInputs& inputs) {
  install_dispatcher(build_log_bridge(inputs));
}

}  // namespace framewell::observability
