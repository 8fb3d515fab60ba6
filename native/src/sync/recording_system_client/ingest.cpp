/*
 * Turns one batch of capture and mirror rows into a JSON request, posts it, and reads the server's
 * confirmation back into a typed response. `sync_batch` runs the whole path: serialize, count the
 * rows for the log, send, check the status, parse, then hand the document to
 * `read_sync_batch_response`. Each step returns a `Result`, and the first failure ends the call,
 * so a caller gets either a fully read confirmation or one error text. The serializer, counter and
 * reader touch no network and can be used on their own.
 */
#include "sync/recording_system_client/ingest.h"

#include <chrono>
#include <exception>

#include "base/ids.h"
#include "base/text/strings.h"
#include "cloud_logs/scope.h"
#include "observability/log.h"

namespace framewell::sync::recording_system_client {

namespace {

// Only a starting size: the string grows past it as rows are appended, so it sets no limit on a
// batch.
constexpr std::size_t kInitialBodyCapacity = 128;

// Writes the comma before the key, so the object must already hold a member; the device block
// provides it. The key goes in unescaped and must therefore be plain text such as the literals
// passed below. No rows give `,"frames":[]`, and two rows are joined by a single comma.
template <typename Row>
void append_collection(std::string& body, std::string_view key, std::span<const Row> rows) {
  body += ",\"";
  body += key;
  body += "\":[";
  bool first = true;
  for (const Row& row : rows) {
    if (!first) body += ',';
    first = false;
    body += json::dump_compact(types::to_json(row));
  }
  body += ']';
}

// Uses the steady clock so that a change of the system time cannot distort a duration. The cast
// drops fractions: 1.9 ms is reported as 1.
std::int64_t milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

Result<std::string> serialize_sync_batch(const SyncBatchPayload& payload) {
  try {
    std::string body;
    body.reserve(kInitialBodyCapacity);
    body += "{\"device\":";
    // The payload must point at a live device, because the pointer is followed without a check.
    body += json::dump_compact(types::to_json(*payload.device));
    append_collection(body, "frames", payload.frames);
    append_collection(body, "ocr_results", payload.ocr_results);
    append_collection(body, "transcriptions", payload.transcriptions);
    append_collection(body, "video_chunk_metadata", payload.video_chunk_metadata);
    append_collection(body, "frame_useful_text", payload.frame_useful_text);
    append_collection(body, "speakers", payload.speakers);
    append_collection(body, "meetings", payload.meetings);
    // Null and empty differ on the wire: null leaves the key out, while an empty map writes
    // `"tables":{}`.
    if (payload.tables != nullptr) {
      body += ",\"tables\":{";
      bool first_table = true;
      // The map is unordered, so two maps with equal content may write their tables in a different
      // order.
      for (const auto& [table, rows] : *payload.tables) {
        if (!first_table) body += ',';
        first_table = false;
        // Table names are data, unlike the fixed collection keys, so they go through the JSON
        // writer to be quoted and escaped.
        body += json::dump_compact(json::Json(table));
        body += ":[";
        bool first_row = true;
        for (const json::Json& row : rows) {
          if (!first_row) body += ',';
          first_row = false;
          body += json::dump_compact(row);
        }
        body += ']';
      }
      body += '}';
    }
    body += '}';
    return body;
  } catch (const std::exception& error) {
    return fail("Failed to serialize sync batch: {}", error.what());
  }
}

std::uint64_t sync_batch_row_count(const SyncBatchPayload& payload) {
  std::uint64_t rows = payload.frames.size() + payload.ocr_results.size() +
                       payload.transcriptions.size() + payload.video_chunk_metadata.size() +
                       payload.frame_useful_text.size() + payload.speakers.size() +
                       payload.meetings.size();
  if (payload.tables != nullptr) {
    for (const auto& [table, table_rows] : *payload.tables) rows += table_rows.size();
  }
  return rows;
}

Result<SyncBatchResponse> read_sync_batch_response(const json::Json& reply) {
  SyncBatchResponse response;

  const json::Json* device_id = nullptr;
  // A reply that is not an object leaves the pointer null and fails at the check below, so the
  // later lookups run only on objects.
  if (reply.is_object()) {
    auto it = reply.find("device_id");
    if (it != reply.end() && it->is_string()) device_id = &*it;
  }
  // This view points into the reply's own string, so the response takes a copy.
  std::string_view trimmed =
      device_id ? strings::trim(device_id->get_ref<const std::string&>()) : std::string_view();
  if (trimmed.empty()) return fail("Ingest response missing device_id");
  response.device_id = std::string(trimmed);

  // An absent key leaves the map empty, but a key that is present must hold a map: null or an
  // array fails the reply.
  if (auto it = reply.find("processed_collections"); it != reply.end()) {
    auto counts = types::read_map<std::uint64_t>(*it, json::read_u64);
    if (!counts) return fail("Failed to parse processed_collections: {}", counts.error());
    response.processed_collections = std::move(*counts);
  }

  if (auto it = reply.find("mirror_support"); it != reply.end()) {
    // Read leniently, unlike the counts: a value that is not a boolean, such as 1 or "true", means
    // no support and does not fail the reply.
    response.mirror_support = it->is_boolean() && it->get<bool>();
  }

  if (auto it = reply.find("processed_tables"); it != reply.end()) {
    auto tables =
        types::read_map<types::MirrorTableSyncResult>(*it, types::read_mirror_table_sync_result);
    if (!tables) return fail("Failed to parse processed_tables: {}", tables.error());
    response.processed_tables = std::move(*tables);
  }
  return response;
}

Result<SyncBatchResponse> WorkspaceSync::sync_batch(std::string_view access_token,
                                                    const SyncBatchPayload& payload) const {
  // One id per call ties together the request header, the log lines and the error texts for
  // network failures and refused replies.
  const std::string request_id = ids::new_uuid_v4();
  const auto start = std::chrono::steady_clock::now();

  auto body = serialize_sync_batch(payload);
  if (!body) return fail(std::move(body.error()));
  const std::uint64_t rows = sync_batch_row_count(payload);
  // The size is logged here because the body is moved into the request further down.
  observability::log_debug(kLogTarget, "Sync request started: request_id={}, bytes={}, rows={}",
                           request_id, body->size(), rows);

  http_client::Request request = authenticated_post(sync_url_, access_token);
  request.with_header("x-request-id", request_id).with_header("Content-Type", "application/json");
  if (auto operation_id = cloud_logs::current_scope().operation_id) {
    request.with_header("x-recorder-operation-id", std::move(*operation_id));
  }
  request.with_body(std::move(*body));

  auto reply = client_.send(request);
  if (!reply) {
    observability::log_warn(kLogTarget,
                            "Sync request failed: request_id={}, duration_ms={}, timeout={}",
                            request_id, milliseconds_since(start), reply.error().timed_out);
    return fail("Network error calling ingest function (request_id={}): {}", request_id,
                reply.error().message);
  }
  // Logged before the status is checked, so refused replies leave a line too, and before the reply
  // is moved away.
  observability::log_debug(
      kLogTarget,
      "Sync response: request_id={}, server_request_id={}, vercel_id={}, status={}, "
      "duration_ms={}",
      request_id, response_identifier(reply->headers, "x-request-id"),
      response_identifier(reply->headers, "x-vercel-id"), reply->status, milliseconds_since(start));

  auto checked = require_success_response(std::move(*reply), "Sync ingest failed");
  if (!checked) return fail("{} (request_id={})", checked.error(), request_id);

  auto bytes = checked->bytes();
  if (!bytes) return fail("Failed to parse ingest response: {}", bytes.error());
  // A success status with an empty or broken body ends here as a parse failure.
  auto document = json::parse(*bytes);
  if (!document) return fail("Failed to parse ingest response: {}", document.error());
  return read_sync_batch_response(*document);
}

}  // namespace framewell::sync::recording_system_client
