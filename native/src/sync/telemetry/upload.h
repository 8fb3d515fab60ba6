// One telemetry upload: the payload posted to the workspace server's telemetry endpoint,
// and the server's per-item answer.
#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"
#include "sync/recording_system_client/client.h"
#include "sync/recording_system_client/upload_ack.h"
#include "sync/telemetry/queue.h"

namespace framewell::sync::telemetry {

inline constexpr std::chrono::seconds TELEMETRY_UPLOAD_TIMEOUT{10};

// POST to the client's telemetry address with the API key and the bearer token, 10 s at
// most. Failures: "Network error uploading telemetry: {}", "AUTH_EXPIRED: {}" for 401,
// "Telemetry upload failed ({status}): {summary}" for another refusal, "Failed to parse
// telemetry response: {}", or the acknowledgement reader's own text.
Result<TelemetryUploadAck> upload_telemetry(const recording_system_client::WorkspaceSync& client,
                                            const TelemetryUploadPayload& payload,
                                            std::string_view access_token);

}  // namespace framewell::sync::telemetry
