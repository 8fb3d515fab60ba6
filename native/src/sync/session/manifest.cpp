#include "sync/session/manifest.h"

#include <unistd.h>

#include <system_error>

#include "base/text/utf8.h"
#include "observability/log.h"

namespace framewell::sync::session_health {

namespace {

using json::OrderedJson;

constexpr std::string_view MANIFEST_CONTEXT = "Session manifest upload failed";

// Deletes the file of a session under the lock.
Result<void> delete_session_file(std::string_view session_id) {
  auto file = path(session_id);
  if (!file) return fail(std::move(file.error()));
  std::error_code error;
  std::filesystem::remove(*file, error);
  if (error) return fail(error.message());
  return {};
}

enum class Visit { Send, Skip };

// The read-modify-write of one file, under FILE_LOCK. Decides whether the manifest is sent
// and leaves the record as saved in `session`.
Result<Visit> update_session_file(std::string_view session_id, std::string_view user_id,
                                  const media_state::RecordingUploadEntries& uploads,
                                  StoredSession& session) {
  auto guard = FILE_LOCK.lock();
  if (!guard) return fail(std::move(guard.error()));

  auto stored = read(session_id);
  if (!stored) {
    observability::log_warn(LOG_TARGET, "Skipping unreadable session manifest {}: {}", session_id,
                            stored.error());
    return Visit::Skip;
  }
  session = std::move(*stored);
  if (session.acknowledged) {
    if (auto deleted = delete_session_file(session_id); !deleted) return fail(deleted.error());
    return Visit::Skip;
  }
  // Sessions of other users are never sent, and deleted only once acknowledged.
  if (session.user_id != user_id) return Visit::Skip;

  SessionManifest& manifest = session.manifest;
  if (session.process_id != static_cast<std::uint32_t>(::getpid()) && !manifest.ended_at) {
    // An earlier process left the session open; it will never close it now.
    manifest.ended_at = session_timestamp(std::chrono::system_clock::now());
    manifest.finalized = false;
  }
  if (manifest.ended_at) {
    // An ended session that was never finalized gets its inventory from the database, then
    // settles by the same rule as a finalized one; otherwise it would be sent on every pass
    // for ever. Without an inventory its list of videos says nothing, so it stays for a
    // pass that can read one.
    const bool inventory_known = manifest.finalized || refresh_inventory(session);
    manifest.uploads_settled = inventory_known && upload_settled(manifest.expected_video_ids,
                                                                 session.missing_files, uploads);
  }
  if (auto saved = save(session); !saved) return fail(saved.error());
  return Visit::Send;
}

}  // namespace

ManifestDevice manifest_device(std::string_view device_name, std::string_view machine_id) {
  return ManifestDevice{std::string(device_name), std::string(machine_id), "macos", ""};
}

std::string session_manifest_body(const ManifestDevice& device, const SessionManifest& manifest) {
  OrderedJson body = OrderedJson::object();
  body["device"] = checkpoint::to_json(device);
  body["manifest"] = to_json_value(manifest);
  return json::dump_compact(body);
}

Result<void> submit_session_manifest(const recording_system_client::WorkspaceSync& client,
                                     std::string_view access_token, const ManifestDevice& device,
                                     const SessionManifest& manifest) {
  auto request = client.authenticated_post(
      client.endpoint_url(recording_system_client::kSessionsPath), access_token);
  request.with_header("Content-Type", "application/json")
      .with_body(session_manifest_body(device, manifest))
      .with_timeout(
          std::chrono::duration_cast<std::chrono::milliseconds>(SESSION_MANIFEST_TIMEOUT_SECS));
  auto reply = client.client().send(request);
  if (!reply) return fail(std::move(reply.error().message));
  auto checked = recording_system_client::WorkspaceSync::require_success_response(std::move(*reply),
                                                                                  MANIFEST_CONTEXT);
  if (!checked) return fail(std::move(checked.error()));
  return {};
}

Result<void> sync(const recording_system_client::WorkspaceSync& client,
                  std::string_view access_token, std::string_view user_id,
                  const ManifestDevice& device, std::mutex& upload_state_lock) {
  auto dir = directory();
  if (!dir) return fail(std::move(dir.error()));
  std::error_code error;
  const auto found = std::filesystem::status(*dir, error);
  if (error || !std::filesystem::exists(found)) return {};  // no sessions folder: nothing to send

  // Without the upload state no finished session can be judged settled: the step waits. The
  // step only reads it, but every load takes the lock: a load that finds the file unusable
  // may move it aside, and must never meet another user's save halfway.
  auto upload_state = [&] {
    std::lock_guard lock(upload_state_lock);
    return media_state::RecordingUploadState::load();
  }();
  if (!upload_state) return fail(std::move(upload_state.error()));
  const media_state::RecordingUploadEntries& uploads = upload_state->uploads;

  std::filesystem::directory_iterator it(*dir, error);
  if (error) return fail(error.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    const auto& entry_path = it->path();
    if (entry_path.extension() != ".json") continue;
    const std::string stem = entry_path.stem().string();
    if (stem.empty() || !utf8::is_valid(stem)) {
      observability::log_warn(LOG_TARGET, "Skipping manifest with an invalid filename");
      continue;
    }

    StoredSession session;
    auto visit = update_session_file(stem, user_id, uploads, session);
    if (!visit) return fail(std::move(visit.error()));
    if (*visit == Visit::Skip) continue;

    // The lock is never held across the request.
    if (auto sent = submit_session_manifest(client, access_token, device, session.manifest); !sent)
      return fail(std::move(sent.error()));

    if (session.manifest.ended_at && session.manifest.uploads_settled) {
      auto guard = FILE_LOCK.lock();
      if (!guard) return fail(std::move(guard.error()));
      if (auto deleted = delete_session_file(stem); !deleted) return fail(deleted.error());
    }
  }
  if (error) return fail(error.message());
  return {};
}

}  // namespace framewell::sync::session_health
