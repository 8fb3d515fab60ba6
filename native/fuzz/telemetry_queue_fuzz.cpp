// The telemetry queue file: read from its text, and loaded from disk (set aside when it
// cannot be read) and saved again.
#include "fuzz_input.h"
#include "scratch_home.h"
#include "sync/telemetry/queue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using framewell::sync::telemetry::TelemetryQueue;
  const auto text = framewell::fuzz::as_text(data, size);
  if (auto queue = TelemetryQueue::from_json_text(text)) {
    framewell::fuzz::require_within_nesting(text);
    (void)queue->to_json_text();
  }
  const auto& home = framewell::fuzz::ScratchHome::get();
  if (auto path = framewell::sync::telemetry::telemetry_queue_path()) {
    home.write(path->lexically_relative(home.path()), text);
    auto queue = TelemetryQueue::load();
    (void)queue.save();
  }
  home.clear();
  return 0;
}
