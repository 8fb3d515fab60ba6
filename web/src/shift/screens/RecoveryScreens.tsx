// The screens of an open shift without capture: recovery after an interruption, and the
// permission screen after macOS access was withdrawn.
import { useEffect, useState } from "react";
import { getErrorMessage, getRecorderErrorMessage, getWorkspaceErrorMessage, SESSION_STOP_DIAGNOSTIC } from "../../lib/errors";
import { appGateway } from "../../lib/gateway";
import type { AppInstallStatus, PermissionState } from "../../lib/native-records";
import { captureError } from "../../lib/sentry";
import { TranslocationWarning } from "../../onboarding/TranslocationWarning";
import { WorkspaceButton, WorkspaceCard, WorkspaceCopy, WorkspaceHeading } from "../../components/WorkspaceUi";
import { GearButton, StatusPanel } from "./controls";
import { RESTARTING_SESSION_LABEL, STARTING_SESSION_LABEL } from "./display";
import type { WorkspaceFlowProps } from "./types";

export const PERMISSION_CHECK_INTERVAL_MS = 2_000;

export function RecoveryScreen(props: WorkspaceFlowProps) {
  const { state, recorder, onDispatch, onResumeShift, onEndShift, onOpenSettings } = props;
  const pending = state.pendingNative !== null;
  let message: string | null = null;
  if (state.error === SESSION_STOP_DIAGNOSTIC) message = getWorkspaceErrorMessage(state.error, state.recorderDiagnostic);
  else if (recorder.error !== null) message = getRecorderErrorMessage(recorder.error);
  else if (state.error !== null) message = getWorkspaceErrorMessage(state.error, state.recorderDiagnostic);
  // After "I am back" this screen stands while capture restarts: the worker asked to go on,
  // so it says what is happening rather than that the session stopped.
  const resuming = message === null && (state.pendingNative === "resume_reconcile" || state.pendingNative === "resume");
  return (
    <WorkspaceCard className="relative">
      <GearButton onClick={onOpenSettings} />
      <WorkspaceHeading>{resuming ? "Capture is starting." : "Session stopped."}</WorkspaceHeading>
      <WorkspaceCopy className="mt-2">
        {resuming
          ? "Welcome back. Your shift goes on while Velto Workspace starts capturing again; this takes a few seconds."
          : "Your Workspace shift remains open, and shift and task time continue. Resume session or end your shift here."}
      </WorkspaceCopy>
      {message !== null && (
        <div role="alert" className="mt-4 max-h-40 overflow-y-auto rounded-lg bg-danger-bg p-3 text-sm whitespace-pre-line text-danger">
          <strong className="block">Session paused.</strong>
          {message}
        </div>
      )}
      <StatusPanel {...props} onSync={() => void onDispatch({ type: "show_overlay", overlay: "sync" })} />
      <div className="mt-4 flex gap-3">
        <WorkspaceButton className="flex-1" disabled={pending || recorder.isBusy || recorder.isStarting} onClick={onResumeShift}>
          {state.pendingNative === "resume" ? STARTING_SESSION_LABEL : RESTARTING_SESSION_LABEL}
        </WorkspaceButton>
        <WorkspaceButton variant="secondary" className="flex-1" disabled={pending} onClick={() => void onEndShift()}>
          End it there
        </WorkspaceButton>
      </div>
    </WorkspaceCard>
  );
}

function permissionHeading(permissions: PermissionState | null): string {
  if (!permissions) return "Checking permissions…";
  const capture = permissions.screen_capture === "granted";
  const accessibility = permissions.accessibility === "granted";
  if (capture && accessibility) return "Relaunch to apply permissions.";
  if (!capture && !accessibility) return "Screen and Accessibility access are turned off.";
  return accessibility ? "Screen access is turned off." : "Accessibility access is turned off.";
}

export function PermissionScreen(props: WorkspaceFlowProps) {
  const { state, onEndShift, onOpenSettings, onOpenPermissionSettings, onRelaunch } = props;
  const [permissions, setPermissions] = useState<PermissionState | null>(null);
  const [install, setInstall] = useState<AppInstallStatus | null>(null);
  const [checkError, setCheckError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);

  useEffect(() => {
    let active = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const check = async () => {
      try {
        const next = await appGateway.checkPermissions();
        if (!active) return;
        setPermissions(next);
        setCheckError(null);
      } catch (failure) {
        captureError("Failed to check recovery permissions:", failure);
        if (active) setCheckError(getErrorMessage(failure, "Could not check permissions. Retrying…"));
      }
      if (active) timer = setTimeout(() => void check(), PERMISSION_CHECK_INTERVAL_MS);
    };
    void check();
    appGateway.appInstallStatus().then(
      (status) => active && setInstall(status),
      (failure) => {
        captureError("Failed to check app install status:", failure);
        if (active) setActionError(getErrorMessage(failure, "Could not check where Velto Workspace is installed."));
      },
    );
    return () => {
      active = false;
      clearTimeout(timer);
    };
  }, []);

  const act = (run: () => Promise<void>, fallback: string) => async () => {
    setActionError(null);
    try {
      await run();
    } catch (failure) {
      captureError(fallback, failure);
      setActionError(getErrorMessage(failure, fallback));
    }
  };

  const endShift =
    state.sessionId !== null && !state.sessionEnded ? (
      <>
        <WorkspaceButton variant="secondary" className="mt-4 w-full" disabled={state.pendingNative !== null} onClick={() => void onEndShift()}>
          End it there
        </WorkspaceButton>
        {state.error && (
          <p role="alert" className="mt-2 text-sm text-warning">
            {getWorkspaceErrorMessage(state.error, state.recorderDiagnostic)}
          </p>
        )}
      </>
    ) : null;
  const errors = [checkError, actionError].filter(Boolean).map((text) => (
    <p key={text} role="alert" className="mt-2 text-sm text-warning">
      {text}
    </p>
  ));

  if (install?.translocated) {
    return (
      <div className="relative pt-12">
        <GearButton onClick={onOpenSettings} />
        <TranslocationWarning />
        {endShift}
        {errors}
      </div>
    );
  }
  const bothGranted = permissions?.screen_capture === "granted" && permissions.accessibility === "granted";
  return (
    <WorkspaceCard className="relative">
      <GearButton onClick={onOpenSettings} />
      <WorkspaceHeading>{permissionHeading(permissions)}</WorkspaceHeading>
      <WorkspaceCopy className="mt-2">
        {bothGranted
          ? "macOS reports access is enabled. Relaunch Velto Workspace, then resume your session. Your shift remains open."
          : "Velto Workspace needs these macOS permissions to capture your work activity. Your shift remains open."}
      </WorkspaceCopy>
      <p className="mt-3 rounded-lg bg-warning-bg p-3 text-sm">
        macOS will list this app as <strong>Velto Workspace</strong>.
      </p>
      <div className="mt-4 grid gap-2">
        {permissions && (permissions.screen_capture === "denied" || bothGranted) && (
          <WorkspaceButton onClick={act(() => onOpenPermissionSettings("screen_capture"), "Could not open Screen settings. Try again.")}>
            Open Screen settings
          </WorkspaceButton>
        )}
        {permissions?.accessibility === "denied" && (
          <WorkspaceButton onClick={act(() => onOpenPermissionSettings("accessibility"), "Could not open Accessibility settings. Try again.")}>
            Open Accessibility settings
          </WorkspaceButton>
        )}
        {permissions && (
          <WorkspaceButton variant="secondary" onClick={act(onRelaunch, "Could not relaunch Velto Workspace. Try again.")}>
            Relaunch Velto Workspace
          </WorkspaceButton>
        )}
      </div>
      {endShift}
      {errors}
    </WorkspaceCard>
  );
}
