// Scripts the capture engine's commands on a FakeShell: a status that `screenpipe_start`
// and `screenpipe_stop` move, and health details that prove (or not) that media is produced.
import type { ScreenpipeHealthDetail, ScreenpipeStatus } from "../lib/native-records";
import type { FakeShell } from "./fakeShell";

export function healthDetail(
  overrides: Partial<ScreenpipeHealthDetail> = {},
  hd: Partial<NonNullable<ScreenpipeHealthDetail["hd_capture"]>> | null = {},
): ScreenpipeHealthDetail {
  return {
    recording_started_at_ms: null,
    disk_space_warning: null,
    status: "healthy",
    status_code: 200,
    frame_status: null,
    audio_status: null,
    message: null,
    verbose_instructions: null,
    hd_capture:
      hd === null
        ? null
        : {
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
            encoder: "h264_videotoolbox",
            hardware_encoder: true,
            adapter: null,
            capture_method: null,
            texture_path: true,
            requested_fps: null,
            rendered_fps: null,
            effective_fps: null,
            capture_dropped_frames: 0,
            skipped_frames: 0,
            encoder_dropped_frames: 0,
            segment_sequence: null,
            last_segment_finalize_latency_ms: null,
            last_segment_gap_ms: null,
            host_pid: 42,
            host_restart_count: 0,
            encoder_fallback_reason: null,
            software_encoder_approval_required: false,
            ...hd,
          },
    ...overrides,
  };
}

export interface FakeEngine {
  status: ScreenpipeStatus;
  /** The number of the last status change, as the supervisor counts them. */
  sequence: number;
  /** Moves the engine and tells the page, as the supervisor's status events do (plain, then numbered). */
  setStatus(status: ScreenpipeStatus): void;
  /** Sends a change's two events again, as a late copy arriving after newer ones. */
  sendLate(status: ScreenpipeStatus, sequence: number): void;
  /** Sends a health detail that shows media being produced. */
  produceMedia(): void;
}

/**
 * Installs the engine commands. A start reports "Starting" before it answers. With `autoRun`
 * it then reports "Running" and media at once, and a stop reports "Stopped"; without it, the
 * test moves the engine on itself.
 */
export function scriptEngine(shell: FakeShell, options: { autoRun?: boolean } = {}): FakeEngine {
  const engine: FakeEngine = {
    status: "Stopped",
    sequence: 0,
    setStatus(status) {
      engine.status = status;
      engine.sequence += 1;
      engine.sendLate(status, engine.sequence);
    },
    sendLate(status, sequence) {
      shell.emit("screenpipe-status", status);
      shell.emit("screenpipe-status-sequenced", { status, sequence });
    },
    produceMedia() {
      shell.emit("screenpipe-health-detail", healthDetail({ recording_started_at_ms: Date.now() }));
    },
  };
  shell
    .on("get_screenpipe_config", () => ({ port: 3030, retention_days: 7, hd_capture_fps: 30, video_quality: "high", capture_keystrokes: false }))
    .on("screenpipe_status", (args) => (args.sequenced === true ? { status: engine.status, sequence: engine.sequence } : engine.status))
    .on("dependency_status", () => "Ready")
    .on("screenpipe_hd_state", () => null)
    .on("screenpipe_health_detail", () => (engine.status === "Running" ? healthDetail({ recording_started_at_ms: Date.now() }) : null))
    .on("request_required_permissions", () => ({ screen_capture: "granted", accessibility: "granted" }))
    .on("screenpipe_start", () => {
      // As the supervisor does, the start reports Starting before it answers.
      engine.setStatus("Starting");
      if (!options.autoRun) return null;
      setTimeout(() => {
        engine.setStatus("Running");
        engine.produceMedia();
      }, 0);
      return null;
    })
    .on("screenpipe_stop", () => {
      if (options.autoRun) setTimeout(() => engine.setStatus("Stopped"), 0);
      return null;
    });
  return engine;
}
