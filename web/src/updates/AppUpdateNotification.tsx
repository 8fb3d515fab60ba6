import { VeltoLogo } from "../components/VeltoLogo";
import { useNotification, type AppNotification } from "../notifications/NotificationProvider";
import type { AppUpdateState } from "./useAppUpdate";

export function appUpdateNotification(state: AppUpdateState): AppNotification | null {
  const { appUpdate, installingUpdate, updateProgress, updateError, runUpdateAction } = state;
  if (!appUpdate && !updateError) return null;
  const percent = updateProgress?.percent;
  let title: string;
  let message: string;
  let statePart: string;
  let label: string;
  if (updateError) {
    title = "Update failed";
    message = updateError;
    statePart = `error:${updateError}`;
    label = installingUpdate ? "Updating..." : "Retry";
  } else if (installingUpdate) {
    title = "Installing Velto Workspace update";
    message =
      updateProgress?.status === "finished"
        ? "Installing..."
        : percent !== undefined
          ? `Downloading ${percent}%`
          : "Downloading...";
    statePart = `installing:${updateProgress?.status ?? "starting"}:${percent ?? ""}`;
    label = "Updating...";
  } else {
    title = `Version ${appUpdate!.version} is ready`;
    message = `Current ${appUpdate!.currentVersion} · The app relaunches after updating`;
    statePart = "available";
    label = "Update";
  }
  return {
    id: "app-update",
    revision: `${appUpdate?.version ?? "check"}:${statePart}`,
    tone: updateError ? "error" : "info",
    title,
    message,
    icon: (
      <VeltoLogo
        className={`h-8 w-8 ${installingUpdate ? "motion-safe:animate-pulse" : ""}`}
      />
    ),
    action: {
      label,
      onClick: runUpdateAction,
      disabled: installingUpdate,
      loading: installingUpdate,
    },
    progress: installingUpdate ? { label: "Update download progress", value: percent ?? 0, max: 100 } : undefined,
  };
}

/** Publishes the update offer and its progress; draws nothing itself. */
export function AppUpdateNotification({ state }: { state: AppUpdateState }) {
  useNotification(appUpdateNotification(state));
  return null;
}
