import { useEffect, useRef, useState } from "react";
import type { AuthRefreshStatus } from "../auth/authController";
import { WorkspaceButton, WorkspaceCard, WorkspaceCopy, WorkspaceShell } from "../components/WorkspaceUi";
import { useRecorderController, type RecorderControllerState } from "../hooks/useRecorderController";
import { useSync } from "../hooks/useSync";
import { useWorkspaceFlow } from "../shift/useWorkspaceFlow";
import { getRecorderErrorMessage, getWorkspaceErrorMessage, HARDWARE_ENCODER_DIAGNOSTIC } from "../lib/errors";
import { getRecorderHealthIssue } from "../lib/recorderHealth";
import { captureError } from "../lib/sentry";
import { useNotification, type AppNotification } from "../notifications/NotificationProvider";
import { HomePage } from "../pages/HomePage";
import { SchedulePage } from "../schedule/SchedulePage";
import { SettingsPage } from "../settings/SettingsPage";
import type { AppUpdateState } from "../updates/useAppUpdate";
import type { WorkspaceFlowState } from "../shift/workspaceFlow";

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

export function syncAuthRecoveryNotification(status: AuthRefreshStatus): AppNotification | null {
  if (status === "idle") return null;
  const later = status === "retrying_later";
  return {
    id: "sync-auth-recovery",
    revision: status,
    tone: later ? "warning" : "info",
    title: later ? "Cloud sync is paused" : "Reconnecting cloud sync",
    message: later
      ? "Your hours and tasks remain on this device and will upload when sync reconnects."
      : "Your hours and tasks remain safely stored on this device while Velto reconnects.",
  };
}

export function captureHealthNotification(recorder: RecorderControllerState, issue: string | null): AppNotification | null {
  if (issue === null) return null;
  const tone = recorder.error !== null ? "error" : "warning";
  return {
    id: "capture-health",
    revision: `${tone}:${issue}`,
    tone,
    title: "Velto Workspace needs attention.",
    message: getRecorderErrorMessage(recorder.error ?? (issue === HARDWARE_ENCODER_DIAGNOSTIC ? issue : null)),
  };
}

/** The flow's diagnostic: the kept capture diagnostic, else its error when that reads differently. */
export function flowDiagnostic(flow: Pick<WorkspaceFlowState, "error" | "recorderDiagnostic">): string | null {
  if (flow.recorderDiagnostic !== null) return flow.recorderDiagnostic;
  if (flow.error !== null && getWorkspaceErrorMessage(flow.error, null) !== flow.error) return flow.error;
  return null;
}

/**
 * Reports each diagnostic once when it becomes active; one that clears and comes back is
 * reported again.
 */
function useReportedDiagnostics(active: ReadonlyArray<string | null>) {
  const reported = useRef(new Set<string>());
  const key = JSON.stringify(active);
  useEffect(() => {
    const now = new Set(JSON.parse(key) as Array<string | null>);
    now.delete(null);
    for (const diagnostic of now) {
      if (!reported.current.has(diagnostic as string)) captureError("Recording needs attention.", diagnostic);
    }
    reported.current = now as Set<string>;
  }, [key]);
}

/**
 * The last disk-space warning seen in a capture health detail. A missing detail (capture
 * paused) keeps it; only a new disk check, whose warning may be null, replaces it.
 */
function useDiskSpaceWarning(recorder: RecorderControllerState): string | null {
  const [warning, setWarning] = useState<string | null>(null);
  const sample = recorder.healthDetail?.disk_space_warning;
  const present = recorder.healthDetail !== null && sample !== undefined;
  useEffect(() => {
    if (present) setWarning(sample ?? null);
  }, [present, sample]);
  return warning;
}

/**
 * The signed-in frame. It is keyed by the user id, so a different user gets a fresh shell:
 * its sync engine start, capture controller and shift flow belong to one signed-in user.
 */
export function RecorderAppShell({ updateState, isAuthenticated, userEmail, userId, authRefreshStatus, onSignOut }: RecorderAppShellProps) {
  const [page, setPage] = useState<Page>({ name: "home" });
  const sync = useSync(isAuthenticated, authRefreshStatus);
  const recorder = useRecorderController();
  const flow = useWorkspaceFlow(recorder, authRefreshStatus, userId ?? "", sync.isInitialized);
  const { state } = flow;

  const diskSpaceWarning = useDiskSpaceWarning(recorder);
  const healthIssue = getRecorderHealthIssue(recorder);
  const captureDiagnostic = recorder.error ?? healthIssue;
  useReportedDiagnostics([flowDiagnostic(state), captureDiagnostic]);

  const shiftOpen = state.sessionId !== null && !state.sessionEnded;
  useNotification(
    state.error !== null
      ? {
          id: "workspace-operation",
          revision: state.error,
          tone: "error",
          title: "Workspace needs attention",
          message: getWorkspaceErrorMessage(state.error, state.recorderDiagnostic),
        }
      : null,
  );
  useNotification(captureHealthNotification(recorder, healthIssue));
  useNotification(
    diskSpaceWarning !== null && recorder.error === null && shiftOpen
      ? { id: "low-disk-space", revision: "low", tone: "warning", title: "Low disk space", message: diskSpaceWarning }
      : null,
  );
  useNotification(syncAuthRecoveryNotification(authRefreshStatus));

  const signOut = () => void onSignOut();
  if (sync.initializationError !== null) {
    return (
      <WorkspaceShell>
        <WorkspaceCard role="alert">
          <WorkspaceCopy>{sync.initializationError}</WorkspaceCopy>
          <WorkspaceButton className="mt-4" onClick={() => void sync.retryInitialization()}>
            Retry
          </WorkspaceButton>
        </WorkspaceCard>
      </WorkspaceShell>
    );
  }
  if (page.name === "schedule") {
    const teams = state.teams;
    return (
      <SchedulePage
        teams={teams}
        initialTeamId={page.teamId ?? (teams.length === 1 ? teams[0].id : undefined)}
        onCancel={() => setPage(page.origin === "home" ? { name: "home" } : { name: "settings" })}
        onSaved={async () => {
          await flow.refresh();
          setPage({ name: "home" });
        }}
      />
    );
  }
  if (page.name === "settings") {
    return (
      <SettingsPage
        update={updateState}
        sync={sync}
        onBack={() => setPage({ name: "home" })}
        onOpenSchedule={() => setPage({ name: "schedule", origin: "settings" })}
        onSignOut={signOut}
        isAuthenticated={isAuthenticated}
        userEmail={userEmail}
        authRefreshStatus={authRefreshStatus}
        recorder={recorder}
        workspaceSessionSeconds={shiftOpen ? flow.shiftDisplaySeconds : null}
      />
    );
  }
  return (
    <HomePage
      sync={sync}
      onSignOut={signOut}
      onOpenSettings={() => {
        if (flow.state.screen !== "finishing") setPage({ name: "settings" });
      }}
      onOpenSchedule={(teamId) => setPage({ name: "schedule", origin: "home", teamId })}
      userEmail={userEmail}
      authRefreshStatus={authRefreshStatus}
      recorder={recorder}
      flow={flow}
    />
  );
}
