#include "sync/telemetry/upload.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace framewell::sync::telemetry {

namespace {

struct Sent {
  Result<TelemetryUploadAck> answer;
  // 400 or 422: the server judged something in the request invalid and took none of it.
  bool refused_whole = false;
};

Sent send_once(const recording_system_client::WorkspaceSync& client,
               const TelemetryUploadPayload& payload, std::string_view access_token) {
  http_client::Request request = client.authenticated_post(client.telemetry_url(), access_token);
  request.with_header("Content-Type", "application/json")
      .with_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(TELEMETRY_UPLOAD_TIMEOUT))
      .with_body(upload_body(payload));
  auto reply = client.client().send(request);
  if (!reply) return {fail("Network error uploading telemetry: {}", reply.error().message)};
  const bool refused_whole = reply->status == 400 || reply->status == 422;
  auto accepted = recording_system_client::WorkspaceSync::require_success_response(
      std::move(*reply), "Telemetry upload failed");
  if (!accepted) return {fail(std::move(accepted.error())), refused_whole};
  auto bytes = accepted->bytes();
  if (!bytes) return {fail("Failed to parse telemetry response: {}", bytes.error())};
  auto document = json::parse(*bytes);
  if (!document) return {fail("Failed to parse telemetry response: {}", document.error())};
  return {recording_system_client::parse_telemetry_upload_ack(*document)};
}

std::size_t item_count(const TelemetryUploadPayload& batch) {
  return batch.system_config_snapshots.size() + batch.events.size();
}

void reject_all(TelemetryUploadAck& ack, const TelemetryUploadPayload& batch,
                const std::string& reason) {
  for (const auto& item : batch.system_config_snapshots) ack.rejected[item.client_id] = reason;
  for (const auto& item : batch.events) ack.rejected[item.client_id] = reason;
}

void merge(TelemetryUploadAck& into, TelemetryUploadAck from) {
  into.accepted.merge(from.accepted);
  into.rejected.merge(from.rejected);
}

// Two non-empty parts of a batch of at least two items, each in queue order.
std::pair<TelemetryUploadPayload, TelemetryUploadPayload> split(
    const TelemetryUploadPayload& batch) {
  std::uint32_t fewest = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t most = 0;
  auto note = [&](const auto& item) {
    fewest = std::min(fewest, item.retry_count);
    most = std::max(most, item.retry_count);
  };
  std::ranges::for_each(batch.system_config_snapshots, note);
  std::ranges::for_each(batch.events, note);

  const std::size_t half = item_count(batch) / 2;
  std::size_t position = 0;
  auto in_first = [&](const auto& item) {
    return fewest < most ? item.retry_count == fewest : position++ < half;
  };
  TelemetryUploadPayload first;
  TelemetryUploadPayload second;
  for (const auto& item : batch.system_config_snapshots)
    (in_first(item) ? first : second).system_config_snapshots.push_back(item);
  for (const auto& item : batch.events) (in_first(item) ? first : second).events.push_back(item);
  return {std::move(first), std::move(second)};
}

}  // namespace

TelemetryUploadOutcome upload_telemetry(const recording_system_client::WorkspaceSync& client,
                                        const TelemetryUploadPayload& payload,
                                        std::string_view access_token) {
  struct Part {
    TelemetryUploadPayload batch;
    // Why the request this part was cut from was refused; empty for the whole payload.
    std::string refusal;
  };
  TelemetryUploadOutcome outcome;
  // Last in, first out: a refused part is looked into before its sibling is sent.
  std::vector<Part> parts{{payload, {}}};
  std::size_t requests = 0;
  while (!parts.empty()) {
    Part part = std::move(parts.back());
    parts.pop_back();
    if (requests == MAX_REQUESTS_PER_UPLOAD) {
      reject_all(outcome.ack, part.batch, part.refusal);
      continue;
    }
    ++requests;
    Sent sent = send_once(client, part.batch, access_token);
    if (sent.answer) {
      merge(outcome.ack, std::move(*sent.answer));
    } else if (sent.refused_whole && item_count(part.batch) > 1) {
      auto [first, second] = split(part.batch);
      parts.push_back({std::move(second), sent.answer.error()});
      parts.push_back({std::move(first), sent.answer.error()});
    } else if (sent.refused_whole) {
      reject_all(outcome.ack, part.batch, sent.answer.error());
    } else {
      // No reply, or one that says nothing about the items: nothing more is sent now, and
      // every item not answered yet counts this failure.
      reject_all(outcome.ack, part.batch, sent.answer.error());
      for (const Part& rest : parts) reject_all(outcome.ack, rest.batch, sent.answer.error());
      outcome.error = std::move(sent.answer.error());
      break;
    }
  }
  return outcome;
}

}  // namespace framewell::sync::telemetry
