#include "sync/engine/repair.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/standard_error.h"
#include "base/text/strings.h"
#include "observability/log.h"
#include "sync/db_reader/db_reader.h"
#include "sync/engine/engine.h"
#include "sync/engine/state.h"
#include "sync/media/preview_folder.h"
#include "sync/media/upload_state.h"

namespace framewell::sync {

namespace {

using types::PersistedSyncState;

// A stored text counts only when something is left after trimming.
std::optional<std::string_view> present(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = strings::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string optional_debug(const std::optional<std::int64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Empties the media upload state and deletes the preview images of the namespace that is
// being left. The caller holds `upload_state_lock` and no cell.
Result<void> remove_old_namespace_files(SyncEngine& engine) {
  if (auto reset = media_state::RecordingUploadState::reset(); !reset)
    return fail("Failed to reset recording upload state: {}", reset.error());
  return engine.clear_preview_image_cache();
}

}  // namespace

namespace engine {

bool carries_progress(const PersistedSyncState& state) {
  if (present(state.supabase_device_id)) return true;
  for (std::int64_t cursor : {state.last_synced_frames_id, state.last_synced_ocr_frame_id,
                              state.last_synced_transcriptions_id, state.last_synced_frame_text_id,
                              state.last_synced_video_chunk_metadata_id,
                              state.last_synced_speakers_id, state.last_synced_meetings_id}) {
    if (cursor > 0) return true;
  }
  for (std::uint64_t counter :
       {state.recording_uploads_synced, state.recording_uploads_pending,
        state.recording_upload_pending_bytes, state.recording_upload_uploaded_bytes,
        state.image_uploads_synced, state.image_uploads_pending, state.image_upload_pending_bytes,
        state.image_upload_uploaded_bytes, state.mirror_rows_synced}) {
    if (counter != 0) return true;
  }
  return !state.mirror_cursors.empty() || !state.mirror_failed_rows.empty() ||
         !state.mirror_synced_row_keys.empty();
}

OwnerNamespaceDecision owner_namespace_decision(const PersistedSyncState& state,
                                                std::string_view user_id,
                                                std::string_view workspace_url) {
  // The given texts are trimmed as the stored ones are: an address with a trailing blank
  // would otherwise never match its stored form and rotate on every call.
  const std::string_view given_user = strings::trim(user_id);
  const std::string_view given_url = strings::trim(workspace_url);
  const auto stored_user = present(state.sync_user_id);
  const auto stored_url = present(state.workspace_url);
  if (stored_user && *stored_user != given_user) return {true, true};
  if (stored_url && *stored_url != given_url) return {true, true};
  if (stored_user && stored_url) return {false, false};
  if (carries_progress(state)) return {true, true};
  return {false, true};
}

LocalDbRepairDecision local_db_repair_decision(const PersistedSyncState& state,
                                               const db_reader::LocalMaxIds& max_ids,
                                               std::string_view fingerprint) {
  LocalDbRepairDecision decision;
  decision.rewind =
      state.last_synced_frames_id > max_ids.max_frame_id ||
      (max_ids.max_ocr_frame_id && state.last_synced_ocr_frame_id > *max_ids.max_ocr_frame_id) ||
      state.last_synced_transcriptions_id > max_ids.max_transcription_id ||
      state.last_synced_frame_text_id > max_ids.max_frame_id ||
      state.last_synced_video_chunk_metadata_id > max_ids.max_video_chunk_id ||
      state.last_synced_speakers_id > max_ids.max_speaker_id ||
      state.last_synced_meetings_id > max_ids.max_meeting_id;
  if (const auto stored = present(state.local_db_fingerprint)) {
    decision.record_fingerprint = *stored != fingerprint;
    decision.rewind = decision.rewind || decision.record_fingerprint;
  } else {
    decision.record_fingerprint = true;
  }
  return decision;
}

void reset_sync_cursors_and_upload_counters(PersistedSyncState& state) {
  state.last_synced_frames_id = 0;
  state.last_synced_ocr_frame_id = 0;
  state.last_synced_transcriptions_id = 0;
  state.last_synced_frame_text_id = 0;
  state.last_synced_video_chunk_metadata_id = 0;
  state.last_synced_speakers_id = 0;
  state.last_synced_meetings_id = 0;
  state.recording_uploads_synced = 0;
  state.recording_uploads_pending = 0;
  state.recording_upload_pending_bytes = 0;
  state.recording_upload_uploaded_bytes = 0;
  state.last_media_upload_error.reset();
  state.image_uploads_synced = 0;
  state.image_uploads_pending = 0;
  state.image_upload_pending_bytes = 0;
  state.image_upload_uploaded_bytes = 0;
  state.last_image_upload_error.reset();
  state.mirror_rows_synced = 0;
  state.mirror_cursors.clear();
  state.mirror_failed_rows.clear();
  state.mirror_synced_row_keys.clear();
}

void reset_persisted_state_after_owner_change(PersistedSyncState& state, std::string_view user_id,
                                              std::string_view workspace_url) {
  state.machine_id = ids::new_uuid_v4();
  state.supabase_device_id.reset();
  state.sync_user_id = std::string(strings::trim(user_id));
  state.workspace_url = std::string(strings::trim(workspace_url));
  reset_sync_cursors_and_upload_counters(state);
}

void reset_persisted_state_after_local_db_reset(PersistedSyncState& state,
                                                std::string_view fingerprint) {
  state.local_db_fingerprint = std::string(fingerprint);
  state.machine_id = ids::new_uuid_v4();
  state.supabase_device_id.reset();
  reset_sync_cursors_and_upload_counters(state);
}

}  // namespace engine

// ---- SyncEngine ---------------------------------------------------------------------------

Result<std::optional<std::string>> SyncEngine::prepare_telemetry_scope(
    std::string_view user_id_given, std::string_view workspace_url_given) {
  const std::string user_id(strings::trim(user_id_given));
  const std::string workspace_url(strings::trim(workspace_url_given));

  // The record in memory is a default one standing in for a file that could not be read:
  // nothing may be sent or repaired from it.
  if (auto held = state::held_state_file_error()) return fail(std::move(*held));

  if (auto owner = repair_state_after_owner_change(user_id, workspace_url); !owner)
    return fail(std::move(owner.error()));

  // Without a capture database that is ready there is nothing to bind progress to yet.
  if (!db_reader::db_path() || !db_reader::recording_schema_ready())
    return std::optional<std::string>();

  if (auto database = repair_state_after_local_db_reset(); !database)
    return fail(std::move(database.error()));
  if (auto media = repair_media_upload_state_after_update(); !media)
    return fail(std::move(media.error()));

  std::optional<std::string> machine_id;
  std::optional<std::string> fingerprint;
  {
    auto state = persisted.lock();
    if (present(state->sync_user_id) == std::string_view(user_id) &&
        present(state->workspace_url) == std::string_view(workspace_url)) {
      machine_id = state->machine_id;
      fingerprint = state->local_db_fingerprint;
    }
  }
  if (!machine_id) return std::optional<std::string>();

  if (fingerprint) {
    auto queue = telemetry_queue.lock();
    if ((*queue)->bind_system_configs_for_database(user_id, workspace_url, *machine_id,
                                                   *fingerprint)) {
      if (auto saved = (*queue)->save(); !saved) {
        observability::log_warn(
            ENGINE_LOG_TARGET, "Could not persist repaired system config scope: {}", saved.error());
      }
    }
  }
  return machine_id;
}

Result<void> SyncEngine::repair_state_after_owner_change(std::string_view user_id,
                                                         std::string_view workspace_url) {
  std::optional<PersistedSyncState> snapshot;
  bool rotation_needed = false;
  {
    auto state = persisted.lock();
    const auto decision = engine::owner_namespace_decision(*state, user_id, workspace_url);
    if (decision.rotate) {
      rotation_needed = true;
    } else if (decision.record_owner) {
      state->sync_user_id = std::string(user_id);
      state->workspace_url = std::string(workspace_url);
      snapshot = *state;
    }
  }
  if (!rotation_needed) {
    if (snapshot) persist_snapshot(*snapshot);
    return {};
  }

  bool rotated = false;
  {
    std::unique_lock upload_state(upload_state_lock);
    // `persisted` is held only to decide and to apply, never across the file deletion: the
    // status poll and the pass must not wait for a large preview folder to go.
    bool deleted = false;
    while (true) {
      {
        auto state = persisted.lock();
        // Decided again under the upload-state lock: another caller may have rotated
        // meanwhile.
        const auto decision = engine::owner_namespace_decision(*state, user_id, workspace_url);
        if (decision.rotate && deleted) {
          engine::reset_persisted_state_after_owner_change(*state, user_id, workspace_url);
          snapshot = *state;
          rotated = true;
          break;
        }
        if (!decision.rotate) {
          if (decision.record_owner) {
            state->sync_user_id = std::string(user_id);
            state->workspace_url = std::string(workspace_url);
            snapshot = *state;
          }
          break;
        }
      }
      // The new owner is recorded only once the old owner's media upload state and preview
      // images are gone; a failed reset leaves the old owner in place, so the next call
      // decides again and retries.
      standard_error::print_line(
          "[sync] Sync owner changed; rewinding sync cursors and rotating remote device "
          "namespace");
      if (auto removed = remove_old_namespace_files(*this); !removed)
        return fail(std::move(removed.error()));
      deleted = true;
    }
    if (rotated) {
      mirror_support.set(MirrorSupport::Unknown);
      pending_counts.set(std::nullopt);
      recording_storage.set(std::nullopt);
    }
  }
  if (snapshot) persist_snapshot(*snapshot);
  return {};
}

Result<void> SyncEngine::repair_state_after_local_db_reset() {
  auto identity = engine::await_blocking(db_reader::repair_read_job());
  if (!identity) return fail(std::move(identity.error()));
  const auto& [max_ids, fingerprint] = *identity;

  std::unique_lock upload_state(upload_state_lock);
  std::optional<PersistedSyncState> snapshot;
  bool rotated = false;
  // As in the owner change, `persisted` is held only to decide and to apply, never across
  // the deletion.
  bool deleted = false;
  while (true) {
    {
      auto state = persisted.lock();
      const auto decision = engine::local_db_repair_decision(*state, max_ids, fingerprint);
      if (decision.rewind && deleted) {
        engine::reset_persisted_state_after_local_db_reset(*state, fingerprint);
        snapshot = *state;
        rotated = true;
        break;
      }
      if (!decision.rewind) {
        if (!max_ids.max_ocr_frame_id && state->last_synced_ocr_frame_id != 0) {
          // No OCR table any more: its cursor has nothing to point into.
          state->last_synced_ocr_frame_id = 0;
          if (decision.record_fingerprint) state->local_db_fingerprint = fingerprint;
          snapshot = *state;
        } else if (decision.record_fingerprint) {
          state->local_db_fingerprint = fingerprint;
          snapshot = *state;
        }
        break;
      }
    }
    standard_error::print_line(
        "[sync] Local screenpipe DB appears to have been reset; rewinding sync cursors "
        "and rotating remote device namespace (local max frames={}, ocr={}, "
        "transcriptions={})",
        max_ids.max_frame_id, optional_debug(max_ids.max_ocr_frame_id),
        max_ids.max_transcription_id);
    // Previews are named by frame id, and the new database numbers its frames from the
    // start again: they go before the new fingerprint is recorded, so a failure here is
    // retried by the next call instead of leaving stale images under reused ids.
    if (auto removed = remove_old_namespace_files(*this); !removed)
      return fail(std::move(removed.error()));
    deleted = true;
  }
  if (rotated) pending_counts.set(std::nullopt);
  if (snapshot) persist_snapshot(*snapshot);
  return {};
}

Result<void> SyncEngine::repair_media_upload_state_after_update() {
  std::optional<PersistedSyncState> snapshot;
  {
    std::unique_lock upload_state(upload_state_lock);
    auto loaded = media_state::RecordingUploadState::load();
    if (!loaded) return fail("Failed to migrate recording upload state: {}", loaded.error());
    media_state::RecordingUploadState& media = *loaded;
    const bool migrated = media.migrate_to_current_schema();
    if (migrated) {
      if (auto saved = media.save(); !saved)
        return fail("Failed to migrate recording upload state: {}", saved.error());
    }
    const media_state::UploadAggregate images = media.image_aggregate();
    auto state = persisted.lock();
    if (migrated || state->image_uploads_synced != images.synced ||
        state->image_uploads_pending != images.pending ||
        state->image_upload_pending_bytes != images.pending_bytes ||
        state->image_upload_uploaded_bytes != images.uploaded_bytes ||
        state->last_image_upload_error != images.last_error) {
      media_state::write_image_counters(*state, images);
      snapshot = *state;
    }
  }
  if (snapshot) persist_snapshot(*snapshot);
  return {};
}

Result<SyncBatchResponse> SyncEngine::register_device_with_empty_sync_batch(
    const WorkspaceSync& workspace, std::string_view access_token, std::string_view user_id,
    std::string_view machine_id) {
  const auto device = engine::sync_device(user_id, engine::hostname(system_info()), machine_id);
  return workspace.sync_batch(access_token, SyncBatchPayload(device));
}

Result<void> SyncEngine::clear_preview_image_cache() {
  if (services_.before_preview_clear) services_.before_preview_clear();
  return media_state::clear_preview_image_cache();
}

}  // namespace framewell::sync
