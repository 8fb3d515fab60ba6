// Reading the item-by-item acknowledgements of the two uploads the server confirms per item:
// telemetry (which ids it took, which it refused and why) and cloud-log batches (which event
// ids it took). Reading only; what is done with them belongs to the telemetry queue and the
// log delivery.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"

namespace framewell::sync::telemetry {

// Ids are trimmed and never empty. One id may stand in both containers.
struct TelemetryUploadAck {
  std::unordered_set<std::string> accepted;
  // Id to the server's trimmed reason, or "rejected" when it gave none.
  std::unordered_map<std::string, std::string> rejected;

  bool operator==(const TelemetryUploadAck&) const = default;
};

}  // namespace framewell::sync::telemetry

namespace framewell::sync::recording_system_client {

// A reply that is not an object gives an empty acknowledgement; a listed key whose value is
// not an array fails with "Telemetry response field {key} must be an array".
Result<telemetry::TelemetryUploadAck> parse_telemetry_upload_ack(const json::Json& reply);

// Adds the ids of the array under `key` with the reason "rejected", keeping any reason an
// id already has.
Result<void> collect_rejected_strings(const json::Json& reply, std::string_view key,
                                      std::unordered_map<std::string, std::string>& rejected);

// The cloud-log upload reply.
struct Ack {
  std::vector<std::string> accepted_ids;
};

// {"accepted_ids": [strings]} (other keys ignored, the key required and not repeated), or
// the sequence form [[strings]].
Result<Ack> parse_ack(std::string_view body);

}  // namespace framewell::sync::recording_system_client
