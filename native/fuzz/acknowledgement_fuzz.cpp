// The servers' acknowledgements of what was sent to them: the telemetry upload's (read from
// the reply's JSON as the upload reads it) and the cloud-log delivery's.
#include "base/text/json.h"
#include "cloud_logs/delivery/delivery.h"
#include "fuzz_input.h"
#include "sync/recording_system_client/upload_ack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = framewell::fuzz::as_text(data, size);
  if (auto document = framewell::json::parse(body)) {
    if (framewell::sync::recording_system_client::parse_telemetry_upload_ack(*document)) {
      framewell::fuzz::require_within_nesting(body);
    }
  }
  if (framewell::cloud_logs::parse_log_acknowledgement(body)) {
    framewell::fuzz::require_within_nesting(body);
  }
  return 0;
}
