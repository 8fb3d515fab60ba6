// The capture engine and the sync engine as the page sees them through the native side: an
// engine that `screenpipe_start` brings to "Running" with media and `screenpipe_stop` stops,
// announcing each step with the supervisor's events, and an idle sync engine. A test can make
// the next starts slow (a start that waits its turn behind other work before it runs) or fail
// (a launch that does not come up), as the supervisor's start can be.

export function healthDetail(recordingStartedAtMs) {
  return {
    recording_started_at_ms: recordingStartedAtMs,
    disk_space_warning: null,
    status: "healthy",
    status_code: 200,
    frame_status: null,
    audio_status: null,
    message: null,
    verbose_instructions: null,
    hd_capture: {
      media_start_relative_ms: 120,
      status: "recording",
      degraded: false,
      last_error: null,
      last_error_timestamp: null,
      last_frame_timestamp: null,
      frames_seen_current_chunk: 0,
      frames_written_current_chunk: 0,
      frame_size_mismatches_current_chunk: 0,
      current_monitor_id: null,
      current_monitor_width: null,
      current_monitor_height: null,
      current_chunk_path: null,
      last_chunk_path: null,
      encoder: "h264_vaapi",
      hardware_encoder: true,
      adapter: null,
      capture_method: null,
      texture_path: true,
      requested_fps: 30,
      rendered_fps: 30,
      effective_fps: 30,
      capture_dropped_frames: 0,
      skipped_frames: 0,
      encoder_dropped_frames: 0,
      segment_sequence: null,
      last_segment_finalize_latency_ms: null,
      last_segment_gap_ms: null,
      host_pid: 4242,
      host_restart_count: 0,
      encoder_fallback_reason: null,
      software_encoder_approval_required: false,
    },
  };
}

export function syncStats() {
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
  };
}

/**
 * The supervised engine: "Stopped" until started; a start goes through "Starting" to
 * "Running" and then reports media, a stop through "Stopping" to "Stopped". `emit` sends a
 * native event to the page.
 */
export class FakeEngine {
  constructor(emit) {
    this.emit = emit;
    this.status = "Stopped";
    this.startedAt = null;
    this.timers = new Set();
    this.startScript = { delayMs: 0, failWith: null };
  }

  /**
   * How the next starts go: each runs and answers only `delayMs` after it was asked, and with
   * `failWith` it reports Starting, then the error, and fails with that text.
   */
  scriptStart({ delayMs = 0, failWith = null } = {}) {
    this.startScript = { delayMs, failWith };
  }

  /** The answer to `screenpipe_start`: null, or a promise of it; a failure rejects with its text. */
  startCommand() {
    const { delayMs, failWith } = this.startScript;
    const run = () => {
      if (failWith === null) {
        this.start();
        return null;
      }
      this.setStatus("Starting");
      this.setStatus({ Error: failWith });
      throw failWith;
    };
    if (delayMs === 0) return run();
    return new Promise((resolve, reject) => {
      this.later(delayMs, () => {
        try {
          resolve(run());
        } catch (failure) {
          reject(failure);
        }
      });
    });
  }

  later(ms, step) {
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      step();
    }, ms);
    this.timers.add(timer);
  }

  setStatus(status) {
    this.status = status;
    void this.emit("screenpipe-status", status).catch(() => undefined);
  }

  health() {
    return this.status === "Running" ? healthDetail(this.startedAt) : null;
  }

  start() {
    if (this.status === "Running" || this.status === "Starting") return;
    this.setStatus("Starting");
    this.later(150, () => {
      this.startedAt = Date.now();
      this.setStatus("Running");
      void this.emit("screenpipe-health-detail", this.health()).catch(() => undefined);
    });
  }

  stop() {
    if (this.status === "Stopped") return;
    this.setStatus("Stopping");
    this.later(100, () => {
      this.startedAt = null;
      this.setStatus("Stopped");
    });
  }

  dispose() {
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
  }

  /** Answers an engine command, or returns undefined when `name` is none. */
  handle(name) {
    switch (name) {
      case "screenpipe_status":
        return { value: this.status };
      case "screenpipe_start":
        try {
          return { value: this.startCommand() };
        } catch (failure) {
          return { value: Promise.reject(failure) };
        }
      case "screenpipe_stop":
        this.stop();
        return { value: null };
      case "screenpipe_health_detail":
        return { value: this.health() };
      case "screenpipe_hd_state":
        return {
          value:
            this.status === "Running"
              ? { active: true, intervalMs: 33, session: null, elapsedSecs: null, remainingSecs: null, defaultMode: "hd", meeting: null }
              : null,
        };
      case "dependency_status":
        return { value: "Ready" };
      case "get_screenpipe_config":
        return {
          value: { port: 3030, retention_days: 7, hd_capture_fps: 30, video_quality: "high", capture_keystrokes: false },
        };
      default:
        return undefined;
    }
  }
}
