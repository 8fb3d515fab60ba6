// Replies of the program's own commands, in the JSON form their producers write. A key
// that the producer leaves out or sets to null reads as absent.

export type PermissionStatus = "granted" | "denied";
export type PermissionPane = "screen_capture" | "accessibility";

export interface PermissionState {
  screen_capture: PermissionStatus;
  accessibility: PermissionStatus;
}

export interface AppInstallStatus {
  /** The system runs a randomised read-only copy, where screen-recording grants do not last. */
  translocated: boolean;
  in_applications: boolean;
}

export interface SystemCapabilities {
  total_memory_gb: number;
  cpu_count: number;
  cpu_brand: string;
  os_name: string;
  os_version: string;
}

export type DependencyStatus = "Checking" | "Ready" | { Error: string };

export type ScreenpipeStatus =
  | "Stopped"
  | "Preparing"
  | "Starting"
  | "Running"
  | "Stopping"
  | { Error: string };

/**
 * An engine status with the number of the supervisor's status change that stored it, so a late
 * answer or event can be told from a newer one; null where the native side sent none.
 */
export interface SequencedScreenpipeStatus {
  status: ScreenpipeStatus;
  sequence: number | null;
}

export interface ScreenpipeHdCaptureHealth {
  media_start_relative_ms: number | null;
  status: string;
  degraded: boolean;
  last_error: string | null;
  last_error_timestamp: string | null;
  last_frame_timestamp: string | null;
  frames_seen_current_chunk: number;
  frames_written_current_chunk: number;
  frame_size_mismatches_current_chunk: number;
  current_monitor_id: number | null;
  current_monitor_width: number | null;
  current_monitor_height: number | null;
  current_chunk_path: string | null;
  last_chunk_path: string | null;
  encoder: string | null;
  hardware_encoder: boolean | null;
  adapter: string | null;
  capture_method: string | null;
  texture_path: boolean | null;
  requested_fps: number | null;
  rendered_fps: number | null;
  effective_fps: number | null;
  capture_dropped_frames: number;
  skipped_frames: number;
  encoder_dropped_frames: number;
  segment_sequence: number | null;
  last_segment_finalize_latency_ms: number | null;
  last_segment_gap_ms: number | null;
  host_pid: number | null;
  host_restart_count: number;
  encoder_fallback_reason: string | null;
  software_encoder_approval_required: boolean;
}

export interface ScreenpipeHealthDetail {
  recording_started_at_ms: number | null;
  disk_space_warning: string | null;
  status: string;
  status_code: number;
  frame_status: string | null;
  audio_status: string | null;
  message: string | null;
  verbose_instructions: string | null;
  hd_capture: ScreenpipeHdCaptureHealth | null;
}

export interface ScreenpipeHdState {
  active: boolean;
  intervalMs: number;
  session: unknown;
  elapsedSecs: number | null;
  remainingSecs: number | null;
  defaultMode: string;
  meeting: boolean | null;
}

export interface ScreenpipeConfig {
  port: number;
  retention_days: number;
  hd_capture_fps: number;
  video_quality: string;
  capture_keystrokes: boolean;
}

export type SyncStatus =
  | "Idle"
  | "Syncing"
  | "WaitingForConditions"
  | "Paused"
  | "Disabled"
  | { Error: string };

export interface CleanupStats {
  files_deleted: number;
  ui_events_deleted: number;
  bytes_freed: number;
  last_cleanup_at: string;
}

export interface SyncStats {
  status: SyncStatus;
  sync_blockers: string[];
  session_manifest_error: string | null;
  initialized: boolean;
  last_sync_at: string | null;
  frames_synced: number;
  frames_pending: number;
  ocr_synced: number;
  ocr_pending: number;
  transcriptions_synced: number;
  transcriptions_pending: number;
  recording_uploads_synced: number;
  recording_uploads_pending: number;
  recording_upload_pending_bytes: number;
  recording_upload_uploaded_bytes: number;
  last_media_upload_error: string | null;
  image_uploads_synced: number;
  image_uploads_pending: number;
  image_upload_pending_bytes: number;
  image_upload_uploaded_bytes: number;
  last_image_upload_error: string | null;
  mirror_rows_synced: number;
  mirror_rows_pending: number;
  mirror_rows_failed: number;
  cleanup_enabled: boolean;
  cleanup_retention_days: number;
  cleanup_stats: CleanupStats | null;
  recording_bytes_used: number;
  recording_storage_error: string | null;
}

export interface DiagnosticsUploadProgress {
  uploaded_bytes: number;
  total_bytes: number;
}

export const RECORDER_FPS_OPTIONS = [5, 10, 15, 20, 30] as const;
export type RecorderFps = (typeof RECORDER_FPS_OPTIONS)[number];
export const DEFAULT_RECORDER_FPS: RecorderFps = 30;
