// Scripts the sync engine's commands on a FakeShell: `init_sync` succeeds and the statistics
// show an idle engine with nothing pending.
import type { SyncStats } from "../lib/native-records";
import type { FakeShell } from "./fakeShell";

export function syncStats(overrides: Partial<SyncStats> = {}): SyncStats {
  return {
    status: "Idle",
    sync_blockers: [],
    session_manifest_error: null,
    initialized: true,
    last_sync_at: null,
    frames_synced: 0,
    frames_pending: 0,
    ocr_synced: 0,
    ocr_pending: 0,
    transcriptions_synced: 0,
    transcriptions_pending: 0,
    recording_uploads_synced: 0,
    recording_uploads_pending: 0,
    recording_upload_pending_bytes: 0,
    recording_upload_uploaded_bytes: 0,
    last_media_upload_error: null,
    image_uploads_synced: 0,
    image_uploads_pending: 0,
    image_upload_pending_bytes: 0,
    image_upload_uploaded_bytes: 0,
    last_image_upload_error: null,
    mirror_rows_synced: 0,
    mirror_rows_pending: 0,
    mirror_rows_failed: 0,
    cleanup_enabled: false,
    cleanup_retention_days: 7,
    cleanup_stats: null,
    recording_bytes_used: 0,
    recording_storage_error: null,
    ...overrides,
  };
}

export function scriptSync(shell: FakeShell, stats: () => SyncStats = () => syncStats()): void {
  shell.on("init_sync", () => null).on("get_sync_status", () => stats());
}
