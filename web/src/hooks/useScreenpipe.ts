// Follows the capture engine: its status, the start-up dependency check, the HD-capture state
// while it starts or runs, and its settings; starts and stops it behind the macOS permission
// gate.
import { useCallback, useEffect, useRef, useState } from "react";
import { getErrorMessage } from "../lib/errors";
import { appGateway } from "../lib/gateway";
import type {
  DependencyStatus,
  PermissionState,
  RecorderFps,
  ScreenpipeConfig,
  ScreenpipeHdState,
  ScreenpipeStatus,
} from "../lib/native-records";
import { captureError } from "../lib/sentry";
import { subscribeWhileMounted } from "../lib/subscription";
import { useNotification } from "../notifications/NotificationProvider";

export const HD_STATE_POLL_MS = 5_000;

export interface ScreenpipeState {
  status: ScreenpipeStatus;
  dependencyStatus: DependencyStatus;
  hdState: ScreenpipeHdState | null;
  settings: ScreenpipeConfig | null;
  error: string | null;
  isRunning: boolean;
  isPreparing: boolean;
  isStarting: boolean;
  isStopping: boolean;
  dependenciesReady: boolean;
  isDependencyBusy: boolean;
  isBusy: boolean;
  start: () => Promise<void>;
  stop: () => Promise<void>;
  setHdCaptureFps: (fps: RecorderFps) => Promise<void>;
  /**
   * Takes a status the page asked for itself as the engine's current one, as its event would,
   * unless a newer one was already heard; answers the status the page now holds.
   */
  noteStatus: (status: ScreenpipeStatus, sequence: number | null) => ScreenpipeStatus;
}

/** What the native start answers when the engine is already starting or running. */
export const ENGINE_ALREADY_RUNNING = "Screenpipe is already running or starting";

/** The engine status as one text, for comparisons and effect dependencies. */
export function statusName(status: ScreenpipeStatus): string {
  return typeof status === "string" ? status : "Error";
}

function missingPermissions(permissions: PermissionState): string[] {
  const missing: string[] = [];
  if (permissions.screen_capture !== "granted") missing.push("Screen Recording");
  if (permissions.accessibility !== "granted") missing.push("Accessibility");
  return missing;
}

export function useScreenpipe(): ScreenpipeState {
  const [status, setStatus] = useState<ScreenpipeStatus>("Stopped");
  const [dependencyStatus, setDependencyStatus] = useState<DependencyStatus>("Checking");
  const [hdState, setHdState] = useState<ScreenpipeHdState | null>(null);
  const [settings, setSettings] = useState<ScreenpipeConfig | null>(null);
  const [captureError_, setCaptureError] = useState<string | null>(null);
  const [settingsError, setSettingsError] = useState<string | null>(null);
  const [monitorError, setMonitorError] = useState<string | null>(null);

  // The newest status heard and its number. Answers and events can arrive out of order (an
  // answer read before a change may come after that change's event): one numbered below the
  // newest is dropped. Each change also comes plain, without a number, for older listeners;
  // once numbered statuses are heard the plain copies are left to them.
  const newest = useRef<{ status: ScreenpipeStatus; sequence: number | null }>({ status: "Stopped", sequence: null });
  const applyStatus = useCallback((next: ScreenpipeStatus, sequence: number | null): ScreenpipeStatus => {
    const held = newest.current;
    if (held.sequence !== null && (sequence === null || sequence < held.sequence)) return held.status;
    newest.current = { status: next, sequence };
    setStatus(next);
    if (typeof next === "object") setCaptureError(next.Error);
    else if (next === "Running") setCaptureError(null);
    return next;
  }, []);

  useEffect(() => {
    let active = true;
    appGateway.getScreenpipeConfig().then(
      (config) => active && setSettings(config),
      (failure) => {
        captureError("Failed to load screenpipe config:", failure);
        if (active) {
          setSettingsError(getErrorMessage(failure, "Could not load recording settings. Restart Velto Workspace."));
        }
      },
    );
    appGateway.getScreenpipeStatus().then(
      (next) => active && applyStatus(next.status, next.sequence),
      (failure) => {
        captureError("Failed to load screenpipe status:", failure);
        if (active) setMonitorError(getErrorMessage(failure, "Could not check recording status. Restart Velto Workspace."));
      },
    );
    const endStatus = subscribeWhileMounted(
      () =>
        appGateway.onScreenpipeStatus((next, sequence) => {
          if (!active) return;
          applyStatus(next, sequence);
          setMonitorError(null);
        }),
      (failure) => {
        captureError("Failed to monitor screenpipe status:", failure);
        setMonitorError(getErrorMessage(failure, "Could not monitor recording status. Restart Velto Workspace."));
      },
    );
    appGateway.getDependencyStatus().then(
      (next) => active && setDependencyStatus(next),
      (failure) => {
        captureError("Failed to load recorder dependency status:", failure);
        if (active) {
          setDependencyStatus({
            Error: getErrorMessage(failure, "Could not check recording dependencies. Restart Velto Workspace."),
          });
        }
      },
    );
    const endDependency = subscribeWhileMounted(
      () => appGateway.onDependencyStatus((next) => active && setDependencyStatus(next)),
      (failure) =>
        setDependencyStatus({
          Error: getErrorMessage(failure, "Could not monitor recording dependencies. Restart Velto Workspace."),
        }),
    );
    return () => {
      active = false;
      endStatus();
      endDependency();
    };
  }, [applyStatus]);

  // The HD-capture state is polled only while the engine starts or runs; a result is kept
  // only when the status did not change while it was fetched (the effect is torn down then).
  const name = statusName(status);
  useEffect(() => {
    if (name !== "Running" && name !== "Starting") {
      setHdState(null);
      return;
    }
    let active = true;
    const fetch = (context: string) =>
      appGateway.getScreenpipeHdState().then(
        (next) => active && setHdState(next),
        (failure) => {
          captureError(context, failure);
          if (active) setHdState(null);
        },
      );
    void fetch("Failed to load HD capture state:");
    const timer = setInterval(() => void fetch("Failed to refresh HD capture state:"), HD_STATE_POLL_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, [name]);

  const start = useCallback(async () => {
    setCaptureError(null);
    try {
      if (appGateway.getPlatform() === "macos") {
        let permissions = await appGateway.checkPermissions();
        if (missingPermissions(permissions).length > 0) {
          permissions = await appGateway.requestRequiredPermissions();
        }
        const missing = missingPermissions(permissions);
        if (missing.length > 0) {
          setCaptureError(
            `Required macOS permissions are missing: ${missing.join(", ")}. Enable them in System Settings, then relaunch the app.`,
          );
          return;
        }
      }
      await appGateway.startScreenpipe();
    } catch (failure) {
      if (getErrorMessage(failure, "") === ENGINE_ALREADY_RUNNING) {
        // Not a failure: capture is under way, though its status may not have reached the page
        // yet. The engine's own answer says how far it is.
        try {
          const now = await appGateway.getScreenpipeStatus();
          applyStatus(now.status, now.sequence);
          return;
        } catch (statusFailure) {
          failure = statusFailure;
        }
      }
      captureError("Failed to start screenpipe:", failure);
      setCaptureError(getErrorMessage(failure, "Could not start recording. Try again."));
    }
  }, [applyStatus]);

  const stop = useCallback(async () => {
    setCaptureError(null);
    try {
      await appGateway.stopScreenpipe();
    } catch (failure) {
      captureError("Failed to stop screenpipe:", failure);
      // A failed stop is over, so "Stopping" is no longer true, and while it showed nobody
      // would ask for another stop. The engine was not stopped: it is taken as still
      // running, with the failure as its error, until the supervisor says otherwise.
      if (newest.current.status === "Stopping") {
        newest.current = { ...newest.current, status: "Running" };
        setStatus("Running");
      }
      setCaptureError(getErrorMessage(failure, "Could not stop recording. Try again."));
    }
  }, []);

  const setHdCaptureFps = useCallback(async (fps: RecorderFps) => {
    setCaptureError(null);
    try {
      await appGateway.setScreenpipeFps(fps);
      setSettings((current) => (current ? { ...current, hd_capture_fps: fps } : current));
    } catch (failure) {
      captureError("Failed to save recorder FPS:", failure);
      setCaptureError(getErrorMessage(failure, "Could not save recording settings. Try again."));
    }
  }, []);

  useNotification(
    settingsError
      ? { id: "recording-settings", revision: settingsError, tone: "error", title: "Could not load recording settings", message: settingsError }
      : null,
  );
  useNotification(
    monitorError
      ? { id: "recording-status-monitor", revision: monitorError, tone: "error", title: "Recording monitor needs attention", message: monitorError }
      : null,
  );

  const isRunning = status === "Running";
  const isPreparing = status === "Preparing";
  const isStarting = status === "Starting";
  const isStopping = status === "Stopping";
  const dependenciesReady = dependencyStatus === "Ready";
  return {
    status,
    dependencyStatus,
    hdState,
    settings,
    error: captureError_ ?? (typeof dependencyStatus === "object" ? dependencyStatus.Error : null),
    isRunning,
    isPreparing,
    isStarting,
    isStopping,
    dependenciesReady,
    isDependencyBusy: dependencyStatus === "Checking",
    isBusy: isPreparing || isStarting || isStopping || !dependenciesReady,
    start,
    stop,
    setHdCaptureFps,
    noteStatus: applyStatus,
  };
}
