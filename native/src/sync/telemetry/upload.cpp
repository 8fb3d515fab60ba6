#include "sync/telemetry/upload.h"

#include <utility>

namespace framewell::sync::telemetry {

Result<TelemetryUploadAck> upload_telemetry(const recording_system_client::WorkspaceSync& client,
                                            const TelemetryUploadPayload& payload,
                                            std::string_view access_token) {
  http_client::Request request = client.authenticated_post(client.telemetry_url(), access_token);
  request.with_header("Content-Type", "application/json")
      .with_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(TELEMETRY_UPLOAD_TIMEOUT))
      .with_body(upload_body(payload));
  auto reply = client.client().send(request);
  if (!reply) return fail("Network error uploading telemetry: {}", reply.error().message);
  auto accepted = recording_system_client::WorkspaceSync::require_success_response(
      std::move(*reply), "Telemetry upload failed");
  if (!accepted) return fail(std::move(accepted.error()));
  auto bytes = accepted->bytes();
  if (!bytes) return fail("Failed to parse telemetry response: {}", bytes.error());
  auto document = json::parse(*bytes);
  if (!document) return fail("Failed to parse telemetry response: {}", document.error());
  return recording_system_client::parse_telemetry_upload_ack(*document);
}

}  // namespace framewell::sync::telemetry
