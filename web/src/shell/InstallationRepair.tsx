import { useRef, useState } from "react";
import { WorkspaceButton, WorkspaceCard, WorkspaceCopy, WorkspaceHeading, WorkspaceShell } from "../components/WorkspaceUi";
import { useDiagnostics } from "../hooks/useDiagnostics";
import { getErrorMessage } from "../lib/errors";
import { appGateway, type AppUpdateProgress } from "../lib/gateway";
import { captureError } from "../lib/sentry";

function recoveryStatus(progress: AppUpdateProgress | null): string {
  if (!progress) return "Finding a recovery package…";
  if (progress.status === "finished") return "Repairing and restarting…";
  if (progress.percent === undefined) return "Downloading recovery…";
  return `Downloading recovery… ${progress.percent}%`;
}

/** Shown when the capture engine's runtime files failed the start-up check. */
export function InstallationRepair({ installError }: { installError: string | null }) {
  const [recovering, setRecovering] = useState(false);
  const recoveringRef = useRef(false);
  const [progress, setProgress] = useState<AppUpdateProgress | null>(null);
  const [recoveryError, setRecoveryError] = useState<string | null>(null);
  const diagnostics = useDiagnostics();
  const busy = recovering || diagnostics.sending;

  const recover = async () => {
    if (recoveringRef.current || diagnostics.sending) return;
    recoveringRef.current = true;
    setRecovering(true);
    setProgress(null);
    setRecoveryError(null);
    try {
      await appGateway.recoverInstallation(setProgress);
      await appGateway.relaunchApp();
    } catch (failure) {
      captureError("Installation recovery failed:", failure);
      setRecoveryError(getErrorMessage(failure, "Recovery could not finish."));
    } finally {
      recoveringRef.current = false;
      setRecovering(false);
    }
  };

  const diagnosticsLabel = diagnostics.sending
    ? diagnostics.progress
      ? "Uploading diagnostics…"
      : "Collecting diagnostics…"
    : "Send diagnostics";

  return (
    <WorkspaceShell>
      <div className="flex min-h-full items-center justify-center">
        <WorkspaceCard className="w-full max-w-md shadow-card-blue">
          <WorkspaceHeading>Velto Workspace installation needs repair</WorkspaceHeading>
          <WorkspaceCopy className="mt-2">
            Recover will reinstall the recording tools and restart Velto Workspace. Your recordings
            and settings will be kept.
          </WorkspaceCopy>
          <WorkspaceButton className="mt-5 w-full" disabled={busy} onClick={() => void recover()}>
            {recovering ? "Recovering…" : "Recover"}
          </WorkspaceButton>
          {recovering && (
            <p role="status" className="mt-3 text-sm text-secondary">
              {recoveryStatus(progress)}
            </p>
          )}
          {recoveryError && !recovering && (
            <p role="alert" className="mt-3 text-sm text-danger">
              Recovery couldn’t finish. Please try again. Your recordings and settings are still kept.
            </p>
          )}
          <details className="mt-5 text-sm">
            <summary className="cursor-pointer font-semibold">Technical details and support</summary>
            {installError && <p className="mt-2 break-words select-text">{installError}</p>}
            {recoveryError && <p className="mt-2 break-words select-text">{recoveryError}</p>}
            <WorkspaceButton
              variant="secondary"
              className="mt-3"
              disabled={busy}
              onClick={() => void diagnostics.send()}
            >
              {diagnosticsLabel}
            </WorkspaceButton>
            {diagnostics.sent && <p className="mt-2 text-success">Diagnostics sent to support.</p>}
            {diagnostics.error && (
              <p role="alert" className="mt-2 text-danger">
                {diagnostics.error}
              </p>
            )}
          </details>
        </WorkspaceCard>
      </div>
    </WorkspaceShell>
  );
}
