// A cloud-log failure file left for a later delivery: read, and written out again.
#include "cloud_logs/failure_file.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cloud_logs = framewell::cloud_logs;
  const auto text = framewell::fuzz::as_text(data, size);
  if (auto failure = cloud_logs::parse_pending_failure(text)) {
    framewell::fuzz::require_within_nesting(text);
    (void)cloud_logs::parse_pending_failure(cloud_logs::to_json_text(*failure));
  }
  return 0;
}
