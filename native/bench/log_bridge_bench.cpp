// What one log record costs the thread that writes it once the agent's logger is in place:
// the console filter, the file log (masked with the cloud sink's redaction, one write per
// line, rotation included) and the crash-report filter. Logging happens on every thread,
// inside sync passes and the engine's output capture, so it must stay in microseconds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cloud_logs/redaction.h"
#include "observability/bridge.h"

namespace {

namespace observability = framewell::observability;

class TempFolder {
 public:
  TempFolder()
      : path_(std::filesystem::temp_directory_path() /
              fmt::format("log-bridge-bench-{}", static_cast<long>(::getpid()))) {}
  ~TempFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void BM_FileLogRecord(benchmark::State& state) {
  TempFolder folder;
  observability::LogBridgeInputs inputs;
  inputs.app_data_dir = [&] { return std::optional<std::filesystem::path>(folder.path()); };
  inputs.redact = framewell::cloud_logs::redact::redact_message;
  inputs.report_event = [](const observability::Record&) {};
  auto logger = observability::build_log_bridge(inputs);
  const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
  for (auto _ : state) {
    if (logger->enabled(observability::Level::Info, "framewell_poc_lib::sync::pass")) {
      logger->log({observability::Level::Info, "framewell_poc_lib::sync::pass", message});
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FileLogRecord)->Arg(80)->Arg(2048);

// A record nobody keeps (a library's trace is kept by the file; a sync-side trace is not).
void BM_RecordNobodyKeeps(benchmark::State& state) {
  TempFolder folder;
  observability::LogBridgeInputs inputs;
  inputs.app_data_dir = [&] { return std::optional<std::filesystem::path>(folder.path()); };
  auto logger = observability::build_log_bridge(inputs);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        logger->enabled(observability::Level::Trace, "framewell_poc_lib::sync"));
  }
}
BENCHMARK(BM_RecordNobodyKeeps);

}  // namespace
