import { useState } from "react";
import { VeltoLogo } from "../components/VeltoLogo";
import { WorkspaceButton, WorkspaceCard, WorkspaceCopy, WorkspaceHeading, WorkspaceShell } from "../components/WorkspaceUi";
import type { AuthRefreshStatus } from "../auth/authController";
import { useNotification } from "../notifications/NotificationProvider";
import type { AppUpdateState } from "../updates/useAppUpdate";

export type Page =
  | { name: "home" }
  | { name: "settings" }
  | { name: "schedule"; origin: "home" | "settings"; teamId?: string };

export interface RecorderAppShellProps {
  updateState: AppUpdateState;
  isAuthenticated: boolean;
  userEmail: string | null;
  userId: string | null;
  authRefreshStatus: AuthRefreshStatus;
  onSignOut: () => void | Promise<void>;
}

export function syncAuthRecoveryNotification(status: AuthRefreshStatus) {
  if (status === "idle") return null;
  const later = status === "retrying_later";
  return {
    id: "sync-auth-recovery",
    revision: status,
    tone: later ? ("warning" as const) : ("info" as const),
    title: later ? "Cloud sync is paused" : "Reconnecting cloud sync",
    message: later
      ? "Your hours and tasks remain on this device and will upload when sync reconnects."
      : "Your hours and tasks remain safely stored on this device while Velto reconnects.",
  };
}

/**
 * The signed-in frame. It is keyed by the user id, so a different user gets a fresh shell.
 * The shift screens, settings and schedule editor mount into its pages.
 */
export function RecorderAppShell({ userEmail, authRefreshStatus, onSignOut }: RecorderAppShellProps) {
  const [page, setPage] = useState<Page>({ name: "home" });
  useNotification(syncAuthRecoveryNotification(authRefreshStatus));

  return (
    <WorkspaceShell>
      <WorkspaceCard aria-label={page.name === "home" ? "Home" : page.name === "settings" ? "Settings" : "Schedule"}>
        <div className="flex items-center gap-3">
          <VeltoLogo className="h-9 w-9" />
          <WorkspaceHeading>{page.name === "settings" ? "Settings" : "Velto Workspace"}</WorkspaceHeading>
        </div>
        {userEmail && <WorkspaceCopy className="mt-3">Signed in as {userEmail}</WorkspaceCopy>}
        <div className="mt-5 flex gap-3">
          {page.name === "home" ? (
            <WorkspaceButton variant="secondary" onClick={() => setPage({ name: "settings" })}>
              Settings
            </WorkspaceButton>
          ) : (
            <WorkspaceButton variant="secondary" onClick={() => setPage({ name: "home" })}>
              Back
            </WorkspaceButton>
          )}
          <WorkspaceButton variant="danger" onClick={() => void onSignOut()}>
            Sign out
          </WorkspaceButton>
        </div>
      </WorkspaceCard>
    </WorkspaceShell>
  );
}
