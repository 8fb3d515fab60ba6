// Starts the native sync engine once per signed-in shell, polls its statistics and offers the
// sync and cleanup actions. The shift flow waits for `isInitialized` before it talks to the
// workspace server. The statistics are read again the moment the engine has started, so the
// status shown right after sign-in is the running engine's, not the "Disabled" of a read
// made before the start.
import { useCallback, useEffect, useRef, useState } from "react";
import type { AuthRefreshStatus } from "../auth/authController";
import { getErrorMessage } from "../lib/errors";
import { appGateway } from "../lib/gateway";
import type { CleanupStats, SyncStats } from "../lib/native-records";
import { captureError } from "../lib/sentry";
import { recordingSystemUrl } from "../lib/settings";
import { subscribeWhileMounted } from "../lib/subscription";
import { useNotification } from "../notifications/NotificationProvider";

export const SYNC_POLL_MS = 30_000;
const NOT_CONFIGURED = "Cloud sync is not configured. Reinstall Velto Workspace or contact support.";

export type SyncAction = "pause" | "resume" | "trigger" | "retry";

export interface SyncHandle {
  stats: SyncStats | null;
  isInitialized: boolean;
  initializationError: string | null;
  retryInitialization: () => Promise<void>;
  loading: boolean;
  actionLoading: SyncAction | null;
  error: string | null;
  statusError: string | null;
  pause: () => Promise<void>;
  resume: () => Promise<void>;
  triggerNow: () => Promise<void>;
  retryFailedData: () => Promise<void>;
  setCleanupConfig: (enabled: boolean, retentionDays: number) => Promise<void>;
  triggerCleanup: () => Promise<CleanupStats>;
  cleanupLoading: boolean;
}

export function useSync(isAuthenticated: boolean, authRefreshStatus: AuthRefreshStatus = "idle"): SyncHandle {
  const [stats, setStats] = useState<SyncStats | null>(null);
  const [isInitialized, setIsInitialized] = useState(false);
  const [loading, setLoading] = useState(true);
  const [actionLoading, setActionLoading] = useState<SyncAction | null>(null);
  const [cleanupLoading, setCleanupLoading] = useState(false);
  const [initializationError, setInitializationError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const initialized = useRef(false);
  const initializing = useRef(false);
  const mounted = useRef(true);
  // Polls overlap (the first read, the read after the start, actions): only a reply to a read
  // started later than the one last shown may replace it, so a slow early read never brings
  // back the status from before the engine started.
  const pollsStarted = useRef(0);
  const pollShown = useRef(0);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const poll = useCallback(async () => {
    const order = ++pollsStarted.current;
    try {
      const next = await appGateway.getSyncStatus();
      if (!mounted.current || order < pollShown.current) return;
      pollShown.current = order;
      setStats(next);
      setStatusError(null);
    } catch (failure) {
      // Before the engine is started a failing poll says nothing the worker can act on.
      if (mounted.current && initialized.current && order >= pollShown.current) {
        setStatusError(getErrorMessage(failure, "Could not check cloud sync status. Retrying automatically."));
      }
    }
  }, []);

  const start = useCallback(async () => {
    if (!isAuthenticated || initialized.current || initializing.current) return;
    setInitializationError(null);
    initializing.current = true;
    try {
      const url = recordingSystemUrl();
      // The key is a setting of the native side; a side without one has sync turned off.
      const apiKey = url ? await appGateway.getRecordingSystemApiKey().catch(() => "") : "";
      if (!url || !apiKey) {
        if (mounted.current) setInitializationError(NOT_CONFIGURED);
        return;
      }
      await appGateway.initSync(url, apiKey);
      initialized.current = true;
      if (mounted.current) setIsInitialized(true);
      void poll();
    } catch (failure) {
      captureError("Failed to init sync:", failure);
      if (mounted.current) setInitializationError(getErrorMessage(failure, "Could not start cloud sync. Try again."));
    } finally {
      initializing.current = false;
    }
  }, [isAuthenticated, poll]);

  useEffect(() => {
    void start();
  }, [start]);

  useEffect(() => {
    if (!isAuthenticated) return;
    let active = true;
    void poll().then(() => active && setLoading(false));
    const timer = setInterval(() => void poll(), SYNC_POLL_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, [isAuthenticated, poll]);

  // The paused state shows while the session is renewed after the server refused it.
  useEffect(
    () =>
      subscribeWhileMounted(
        () => appGateway.onSyncAuthExpired(() => void poll()),
        (failure) => setError(getErrorMessage(failure, "Could not monitor cloud sync. Restart Velto Workspace.")),
      ),
    [poll],
  );

  const previousAuth = useRef(authRefreshStatus);
  useEffect(() => {
    if (authRefreshStatus === "idle" && previousAuth.current !== "idle" && isAuthenticated) void poll();
    previousAuth.current = authRefreshStatus;
  }, [authRefreshStatus, isAuthenticated, poll]);

  const act = useCallback(
    (slot: SyncAction | null, run: () => Promise<void>, fallback: string, context: string | null) => async () => {
      setError(null);
      if (slot) setActionLoading(slot);
      try {
        await run();
        await poll();
      } catch (failure) {
        if (context) captureError(context, failure);
        if (mounted.current) setError(getErrorMessage(failure, fallback));
      } finally {
        if (slot && mounted.current) setActionLoading(null);
      }
    },
    [poll],
  );

  const pause = act("pause", () => appGateway.pauseSync(), "Could not pause cloud sync. Try again.", null);
  const resume = act("resume", () => appGateway.resumeSync(), "Could not resume cloud sync. Try again.", null);
  const triggerNow = act("trigger", () => appGateway.triggerSyncNow(), "Could not sync now. Try again.", "Sync now failed:");
  const retryFailedData = act(
    "retry",
    () => appGateway.retryFailedSyncData(),
    "Could not retry failed uploads. Try again.",
    "Failed-data retry failed:",
  );
  const setCleanupConfig = useCallback(
    (enabled: boolean, retentionDays: number) =>
      act(null, () => appGateway.setCleanupConfig(enabled, retentionDays), "Could not save cleanup settings. Try again.", null)(),
    [act],
  );
  const triggerCleanup = useCallback(async () => {
    setCleanupLoading(true);
    try {
      const result = await appGateway.triggerCleanupNow();
      await poll();
      return result;
    } finally {
      if (mounted.current) setCleanupLoading(false);
    }
  }, [poll]);

  const shown = initializationError ?? error ?? statusError;
  useNotification(
    shown
      ? {
          id: "sync-operation",
          revision: shown,
          tone: "error",
          title: "Cloud sync needs attention",
          message: shown,
          ...(initializationError ? { action: { label: "Retry", onClick: () => void start() } } : {}),
        }
      : null,
  );

  return {
    stats,
    isInitialized,
    initializationError,
    retryInitialization: start,
    loading,
    actionLoading,
    error,
    statusError,
    pause,
    resume,
    triggerNow,
    retryFailedData,
    setCleanupConfig,
    triggerCleanup,
    cleanupLoading,
  };
}
