import { useCallback, useEffect, useRef, useState } from "react";
import { getErrorMessage } from "../lib/errors";
import { appGateway, type AppUpdate, type AppUpdateProgress } from "../lib/gateway";
import { captureError } from "../lib/sentry";

export interface AppUpdateState {
  appUpdate: AppUpdate | null;
  installingUpdate: boolean;
  updateProgress: AppUpdateProgress | null;
  updateError: string | null;
  runUpdateAction: () => void;
}

/**
 * Looks for an update once at start when the build can verify updates; the one action
 * installs it, or checks again (and then says why updates are off when they are).
 */
export function useAppUpdate(): AppUpdateState {
  const [appUpdate, setAppUpdate] = useState<AppUpdate | null>(null);
  const [installingUpdate, setInstalling] = useState(false);
  const [updateProgress, setProgress] = useState<AppUpdateProgress | null>(null);
  const [updateError, setError] = useState<string | null>(null);
  const checking = useRef(false);
  const installing = useRef(false);
  const known = useRef<AppUpdate | null>(null);

  const check = useCallback(async () => {
    if (checking.current || !appGateway.supportsAppUpdates()) return;
    checking.current = true;
    setError(null);
    try {
      const update = await appGateway.checkForAppUpdate();
      known.current = update;
      setAppUpdate(update);
      if (update) {
        appGateway.notifyAppUpdateAvailable(update).catch((failure: unknown) => {
          captureError("Failed to show app update notification:", failure);
        });
      }
    } catch (failure) {
      captureError("Failed to check for app update:", failure);
      known.current = null;
      setAppUpdate(null);
      setError(getErrorMessage(failure, "Could not check for updates. Try again."));
    } finally {
      checking.current = false;
    }
  }, []);

  const install = useCallback(async () => {
    if (installing.current) return;
    installing.current = true;
    setInstalling(true);
    setError(null);
    setProgress(null);
    try {
      await appGateway.installAppUpdate((progress) => setProgress(progress));
      await appGateway.relaunchApp();
    } catch (failure) {
      captureError("Failed to install app update:", failure);
      known.current = null;
      setAppUpdate(null);
      setProgress(null);
      setError(getErrorMessage(failure, "Update failed. Check your connection and try again."));
    } finally {
      installing.current = false;
      setInstalling(false);
    }
  }, []);

  const runUpdateAction = useCallback(() => {
    void (known.current ? install() : check());
  }, [check, install]);

  useEffect(() => {
    if (appGateway.appUpdatesConfigured()) void check();
  }, [check]);

  return { appUpdate, installingUpdate, updateProgress, updateError, runUpdateAction };
}
