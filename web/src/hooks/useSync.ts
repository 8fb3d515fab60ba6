// Starts the native sync engine for the signed-in worker, polls its statistics and offers
// the sync and cleanup actions. One instance lives as long as the signed-in shell.
import { useCallback, useEffect, useRef, useState } from "react";
import type { AuthRefreshStatus } from "../auth/authController";
import { getErrorMessage } from "../lib/errors";
import { appGateway } from "../lib/gateway";
import type { CleanupStats, SyncStats } from "../lib/native-records";
import { captureError } from "../lib/sentry";
import { recordingSystemApiKey, recordingSystemUrl } from "../lib/settings";
import { subscribeWhileMounted } from "../lib/subscription";
import { useNotification } from "../notifications/NotificationProvider";
import type { ActionLoading } from "../settings/settingsDisplay";

export const SYNC_POLL_MS = 30_000;

export interface SyncState {
  stats: SyncStats | null;
  isInitialized: boolean;
  initializationError: string | null;
  retryInitialization: () => Promise<void>;
  loading: boolean;
  actionLoading: ActionLoading;
  pause: () => Promise<void>;
  resume: () => Promise<void>;
  triggerNow: () => Promise<void>;
  retryFailedData: () => Promise<void>;
  setCleanupConfig: (enabled: boolean, retentionDays: number) => Promise<void>;
  triggerCleanup: () => Promise<CleanupStats>;
  cleanupLoading: boolean;
}

interface ActionSpec {
  slot: Exclude<ActionLoading, null> | null;
  run: () => Promise<void>;
  fallback: string;
  report?: string;
}

export function useSync(isAuthenticated: boolean, authRefreshStatus: AuthRefreshStatus = "idle"): SyncState {
  const [stats, setStats] = useState<SyncStats | null>(null);
  const [isInitialized, setIsInitialized] = useState(false);
  const [loading, setLoading] = useState(true);
  const [actionLoading, setActionLoading] = useState<ActionLoading>(null);
  const [cleanupLoading, setCleanupLoading] = useState(false);
  const [initializationError, setInitializationError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);

  const mounted = useRef(true);
  const started = useRef(false);
  const starting = useRef(false);
  const previousRefresh = useRef(authRefreshStatus);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const refresh = useCallback(async () => {
    try {
      const reply = await appGateway.getSyncStatus();
      if (!mounted.current) return;
      setStats(reply);
      setStatusError(null);
    } catch (failure) {
      // Before this instance started the engine a failing poll says nothing useful.
      if (mounted.current && started.current) {
        setStatusError(getErrorMessage(failure, "Could not check cloud sync status. Retrying automatically."));
      }
    }
  }, []);

  const start = useCallback(async () => {
    if (!isAuthenticated || started.current || starting.current) return;
    setInitializationError(null);
    const workspaceUrl = recordingSystemUrl();
    const apiKey = recordingSystemApiKey();
    if (!workspaceUrl || !apiKey) {
      setInitializationError("Cloud sync is not configured. Reinstall Velto Workspace or contact support.");
      return;
    }
    starting.current = true;
    try {
      await appGateway.initSync(workspaceUrl, apiKey);
      started.current = true;
      if (mounted.current) setIsInitialized(true);
    } catch (failure) {
      captureError("Failed to init sync:", failure);
      if (mounted.current) setInitializationError(getErrorMessage(failure, "Could not start cloud sync. Try again."));
    } finally {
      starting.current = false;
    }
  }, [isAuthenticated]);

  useEffect(() => {
    void start();
  }, [start]);

  useEffect(() => {
    if (!isAuthenticated) return;
    let active = true;
    const poll = async () => {
      await refresh();
      if (active) setLoading(false);
    };
    void poll();
    const timer = window.setInterval(() => void poll(), SYNC_POLL_MS);
    return () => {
      active = false;
      window.clearInterval(timer);
    };
  }, [isAuthenticated, refresh]);

  useEffect(
    () =>
      subscribeWhileMounted(
        () => appGateway.onSyncAuthExpired(() => void refresh()),
        (failure) => setError(getErrorMessage(failure, "Could not monitor cloud sync. Restart Velto Workspace.")),
      ),
    [refresh],
  );

  useEffect(() => {
    const before = previousRefresh.current;
    previousRefresh.current = authRefreshStatus;
    if (isAuthenticated && authRefreshStatus === "idle" && before !== "idle") void refresh();
  }, [authRefreshStatus, isAuthenticated, refresh]);

  const act = useCallback(
    async ({ slot, run, fallback, report }: ActionSpec) => {
      setError(null);
      if (slot) setActionLoading(slot);
      try {
        await run();
        await refresh();
      } catch (failure) {
        if (report) captureError(report, failure);
        if (mounted.current) setError(getErrorMessage(failure, fallback));
      } finally {
        if (slot && mounted.current) setActionLoading(null);
      }
    },
    [refresh],
  );

  const pause = useCallback(
    () => act({ slot: "pause", run: appGateway.pauseSync, fallback: "Could not pause cloud sync. Try again." }),
    [act],
  );
  const resume = useCallback(
    () => act({ slot: "resume", run: appGateway.resumeSync, fallback: "Could not resume cloud sync. Try again." }),
    [act],
  );
  const triggerNow = useCallback(
    () =>
      act({
        slot: "trigger",
        run: appGateway.triggerSyncNow,
        fallback: "Could not sync now. Try again.",
        report: "Sync now failed:",
      }),
    [act],
  );
  const retryFailedData = useCallback(
    () =>
      act({
        slot: "retry",
        run: appGateway.retryFailedSyncData,
        fallback: "Could not retry failed uploads. Try again.",
        report: "Failed-data retry failed:",
      }),
    [act],
  );
  const setCleanupConfig = useCallback(
    (enabled: boolean, retentionDays: number) =>
      act({
        slot: null,
        run: () => appGateway.setCleanupConfig(enabled, retentionDays),
        fallback: "Could not save cleanup settings. Try again.",
      }),
    [act],
  );

  const triggerCleanup = useCallback(async () => {
    setCleanupLoading(true);
    try {
      const result = await appGateway.triggerCleanupNow();
      await refresh();
      return result;
    } finally {
      if (mounted.current) setCleanupLoading(false);
    }
  }, [refresh]);

  const shown = initializationError ?? error ?? statusError;
  useNotification(
    shown
      ? {
          id: "sync-operation",
          revision: shown,
          tone: "error",
          title: "Cloud sync needs attention",
          message: shown,
          action: initializationError ? { label: "Retry", onClick: () => void start() } : undefined,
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
    pause,
    resume,
    triggerNow,
    retryFailedData,
    setCleanupConfig,
    triggerCleanup,
    cleanupLoading,
  };
}
