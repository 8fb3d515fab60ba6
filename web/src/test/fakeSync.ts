// Scripts the sync engine's commands on a FakeShell: `init_sync` succeeds and the statistics
// show an idle engine with nothing pending.
import { vi } from "vitest";
import type { SyncHandle } from "../hooks/useSync";
import type { CleanupStats, SyncStats } from "../lib/native-records";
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

/** What `useSync` gives the screens: idle statistics and actions that do nothing. */
export function syncHandle(extra: Partial<SyncHandle> = {}): SyncHandle {
  return {
    stats: syncStats(),
    isInitialized: true,
    initializationError: null,
    retryInitialization: vi.fn(async () => undefined),
    loading: false,
    actionLoading: null,
    error: null,
    statusError: null,
    pause: vi.fn(async () => undefined),
    resume: vi.fn(async () => undefined),
    triggerNow: vi.fn(async () => undefined),
    retryFailedData: vi.fn(async () => undefined),
    setCleanupConfig: vi.fn(async () => undefined),
    triggerCleanup: vi.fn(async (): Promise<CleanupStats> => {
      throw new Error("not scripted");
    }),
    cleanupLoading: false,
    ...extra,
  };
}
