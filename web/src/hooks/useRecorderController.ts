// The page's one record of capture state, joined from the engine status and its health, with
// the readiness rule the shift flow relies on: capture counts only once media is produced.
import { useEffect, useRef, useState } from "react";
import type {
  DependencyStatus,
  RecorderFps,
  ScreenpipeHdState,
  ScreenpipeHealthDetail,
  ScreenpipeStatus,
} from "../lib/native-records";
import { RECORDER_FPS_OPTIONS } from "../lib/native-records";
import { useHealthCheck } from "./useHealthCheck";
import { statusName, useScreenpipe } from "./useScreenpipe";

export interface RecorderControllerState {
  status: ScreenpipeStatus;
  recorderStatus: ScreenpipeStatus;
  dependencyStatus: DependencyStatus;
  error: string | null;
  isRunning: boolean;
  isMediaReady: boolean;
  isPreparing: boolean;
  isStarting: boolean;
  isStopping: boolean;
  isBusy: boolean;
  isDependencyBusy: boolean;
  elapsedSeconds: number;
  healthDetail: ScreenpipeHealthDetail | null;
  hdState: ScreenpipeHdState | null;
  hdFps: number | null;
  configuredHdFps: RecorderFps | null;
  isDegraded: boolean;
  start: () => void | Promise<void>;
  stop: () => void | Promise<void>;
  setHdCaptureFps: (fps: RecorderFps) => Promise<void>;
  /** Takes a status the page asked for itself as the engine's current one, unless a newer one was heard. */
  noteStatus: (status: ScreenpipeStatus, sequence: number | null) => ScreenpipeStatus;
}

export function isMediaReady(status: ScreenpipeStatus, detail: ScreenpipeHealthDetail | null): boolean {
  if (status !== "Running" || !detail || detail.status === "unreachable") return false;
  const hd = detail.hd_capture;
  if (!hd || hd.software_encoder_approval_required === true) return false;
  const capturing = hd.status === "recording" || (hd.status === "degraded" && hd.host_pid != null);
  return capturing && hd.media_start_relative_ms != null;
}

export function hdFpsOf(state: ScreenpipeHdState | null): number | null {
  return state && state.active && state.intervalMs > 0 ? Math.round(1000 / state.intervalMs) : null;
}

function asRecorderFps(value: number | undefined): RecorderFps | null {
  return value !== undefined && (RECORDER_FPS_OPTIONS as readonly number[]).includes(value)
    ? (value as RecorderFps)
    : null;
}

export function useRecorderController(): RecorderControllerState {
  const engine = useScreenpipe();
  const name = statusName(engine.status);
  const { healthDetail } = useHealthCheck(name === "Starting" || name === "Running");
  const mediaReady = isMediaReady(engine.status, healthDetail);

  // The recording clock runs from the session's media origin; it survives engine restarts
  // within a session because the engine reports the same origin again.
  const clockActive = name === "Starting" || name === "Running" || name === "Stopping";
  const origin = useRef<number | null>(null);
  const [elapsedSeconds, setElapsedSeconds] = useState(0);
  const recordingStartedAt = healthDetail?.recording_started_at_ms ?? null;
  useEffect(() => {
    if (!clockActive) {
      origin.current = null;
      setElapsedSeconds(0);
      return;
    }
    const tick = () => {
      origin.current = recordingStartedAt ?? origin.current ?? (mediaReady ? Date.now() : null);
      if (origin.current !== null) {
        setElapsedSeconds(Math.max(0, Math.floor((Date.now() - origin.current) / 1000)));
      }
    };
    tick();
    const timer = setInterval(tick, 1000);
    return () => clearInterval(timer);
  }, [clockActive, recordingStartedAt, mediaReady]);

  const hd = healthDetail?.hd_capture ?? null;
  return {
    status: engine.status,
    recorderStatus: engine.status,
    dependencyStatus: engine.dependencyStatus,
    error: engine.error,
    isRunning: engine.isRunning,
    isMediaReady: mediaReady,
    isPreparing: engine.isPreparing,
    isStarting: engine.isStarting || (engine.isRunning && !mediaReady),
    isStopping: engine.isStopping,
    isBusy: engine.isPreparing || engine.isStarting || engine.isStopping || !engine.dependenciesReady,
    isDependencyBusy: engine.isDependencyBusy,
    elapsedSeconds,
    healthDetail,
    hdState: engine.hdState,
    hdFps: hdFpsOf(engine.hdState),
    configuredHdFps: asRecorderFps(engine.settings?.hd_capture_fps),
    isDegraded:
      healthDetail?.status === "unreachable" || hd?.degraded === true || hd?.software_encoder_approval_required === true,
    start: engine.start,
    stop: engine.stop,
    setHdCaptureFps: engine.setHdCaptureFps,
    noteStatus: engine.noteStatus,
  };
}
