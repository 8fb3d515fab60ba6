// The settings page: the overview card, encoder details, cloud sync and storage cleanup.
import { ArrowLeft } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { AuthRefreshStatus } from "../auth/authController";
import { WorkspaceCard, WorkspaceShell } from "../components/WorkspaceUi";
import { useDiagnostics } from "../hooks/useDiagnostics";
import type { RecorderControllerState } from "../hooks/useRecorderController";
import type { SyncHandle } from "../hooks/useSync";
import { getErrorMessage, getRecorderErrorMessage, HARDWARE_ENCODER_DIAGNOSTIC } from "../lib/errors";
import { appGateway } from "../lib/gateway";
import type { PermissionState, ScreenpipeHdCaptureHealth } from "../lib/native-records";
import { getCaptureRuntimeLabel, getRecorderHealthIssue } from "../lib/recorderHealth";
import { captureError } from "../lib/sentry";
import { useNotification } from "../notifications/NotificationProvider";
import type { AppUpdateState } from "../updates/useAppUpdate";
import { formatWorkspaceClock } from "../shift/workspaceFormat";
import { CloudSyncSection } from "./CloudSyncSection";
import { FpsSelector } from "./FpsSelector";
import { SettingsOverviewRow, SettingsSection } from "./SettingsControls";
import { formatBytes } from "./settingsDisplay";
import { StorageCleanupSection } from "./StorageCleanupSection";

export const PERMISSION_CHECK_MS = 2_000;

export interface SettingsPageProps {
  update: AppUpdateState;
  sync: SyncHandle;
  onBack: () => void;
  onOpenSchedule: () => void;
  onSignOut: () => void;
  isAuthenticated: boolean;
  userEmail: string | null;
  authRefreshStatus: AuthRefreshStatus;
  recorder: RecorderControllerState;
  workspaceSessionSeconds: number | null;
}

/** The worker-facing text of the capture health issue, or null without one. */
export function captureHealthIssueText(recorder: RecorderControllerState): string | null {
  const issue = getRecorderHealthIssue(recorder);
  if (!issue) return null;
  if (recorder.error) return getRecorderErrorMessage(recorder.error);
  return getRecorderErrorMessage(issue === HARDWARE_ENCODER_DIAGNOSTIC ? issue : null);
}

export function formatMetric(value: number | null | undefined, suffix = ""): string {
  return value === null || value === undefined ? "—" : `${value.toFixed(1)}${suffix}`;
}

export function getCapturePath(hd: Pick<ScreenpipeHdCaptureHealth, "capture_method" | "texture_path">): string {
  if (!hd.capture_method) return "Detecting";
  const path = hd.texture_path === true ? " · GPU texture" : hd.texture_path === false ? " · Host memory" : " · Path pending";
  return `${hd.capture_method}${path}`;
}

const ALL_GRANTED: PermissionState = { screen_capture: "granted", accessibility: "granted" };

/** Asks for the screen permission every 2 s while shown on macOS; never two at once. */
function usePermissionChecks(isMac: boolean) {
  const [permissionState, setPermissionState] = useState<PermissionState | null>(isMac ? null : ALL_GRANTED);
  const [permissionError, setPermissionError] = useState<string | null>(null);

  useEffect(() => {
    if (!isMac) return;
    let active = true;
    let timer: number | undefined;
    const check = async () => {
      try {
        const state = await appGateway.checkPermissions();
        if (!active) return;
        setPermissionState(state);
        setPermissionError(null);
      } catch (failure) {
        captureError("Failed to check settings permissions:", failure);
        if (active) setPermissionError(getErrorMessage(failure, "Could not check permissions. Retrying automatically."));
      }
      if (active) timer = window.setTimeout(() => void check(), PERMISSION_CHECK_MS);
    };
    void check();
    return () => {
      active = false;
      window.clearTimeout(timer);
    };
  }, [isMac]);

  return { permissionState, permissionError };
}

function TelemetryRow({ label, value }: { label: string; value: string }) {
  return (
    <div className="flex gap-3 py-0.5 text-xs">
      <dt className="w-28 shrink-0 text-text-muted">{label}</dt>
      <dd title={value} className="min-w-0 flex-1 break-all text-primary">
        {value}
      </dd>
    </div>
  );
}

function CaptureTelemetry({ recorder, isMac }: { recorder: RecorderControllerState; isMac: boolean }) {
  const hd = recorder.healthDetail?.hd_capture ?? null;
  if (!isMac && !hd) return null;
  const rows: Array<[string, string]> = [["Encoder", hd ? getCaptureRuntimeLabel(hd) : "Initializing"]];
  if (isMac) {
    const effective = hd?.effective_fps ?? recorder.hdFps;
    rows.push(["Effective FPS", effective === null || effective === undefined ? "Unavailable" : formatMetric(effective, " FPS")]);
    rows.push(["Target FPS", recorder.configuredHdFps === null ? "Unavailable" : formatMetric(recorder.configuredHdFps, " FPS")]);
  } else if (hd) {
    rows.push(
      ["Adapter", hd.adapter || "Detecting"],
      [
        "Frame rate",
        `${formatMetric(hd.rendered_fps)} render / ${formatMetric(hd.effective_fps)} encode / ${formatMetric(hd.requested_fps ?? recorder.configuredHdFps)} target`,
      ],
      [
        "Dropped frames",
        `${hd.capture_dropped_frames ?? 0} capture / ${hd.skipped_frames ?? 0} skipped / ${hd.encoder_dropped_frames ?? 0} encoder`,
      ],
      ["Capture path", getCapturePath(hd)],
      ["Segment", hd.segment_sequence === null || hd.segment_sequence === undefined ? "—" : `#${hd.segment_sequence}`],
      ["Finalize time", formatMetric(hd.last_segment_finalize_latency_ms, " ms")],
      ["Segment gap", formatMetric(hd.last_segment_gap_ms, " ms")],
      ["Capture restarts", String(hd.host_restart_count ?? 0)],
    );
  }
  return (
    <SettingsSection title="Encoding/FPS">
      <details>
        <summary className="cursor-pointer text-sm font-semibold text-primary">Encoder Details</summary>
        <dl className="mt-2">
          {rows.map(([label, value]) => (
            <TelemetryRow key={label} label={label} value={value} />
          ))}
        </dl>
      </details>
    </SettingsSection>
  );
}

function RowButton({ children, onClick, disabled }: { children: string; onClick: () => void; disabled?: boolean }) {
  return (
    <button
      type="button"
      disabled={disabled}
      onClick={onClick}
      className="rounded-full border border-border-subtle bg-white px-3 py-1.5 text-xs font-semibold text-primary hover:border-periwinkle hover:text-brand disabled:cursor-not-allowed disabled:opacity-45"
    >
      {children}
    </button>
  );
}

function UpdateRow({ update }: { update: AppUpdateState }) {
  const { appUpdate, updateError, installingUpdate, updateProgress } = update;
  if (!appUpdate && !updateError) return null;
  let status: string | null = null;
  if (installingUpdate) {
    if (updateProgress?.status === "finished") status = "Installing...";
    else if (updateProgress?.percent !== undefined) status = `Downloading ${updateProgress.percent}%`;
    else status = "Downloading...";
  }
  return (
    <SettingsOverviewRow
      label="Updates"
      value={appUpdate ? `Version ${appUpdate.version} is ready` : "Check for updates"}
      description={appUpdate ? "The app relaunches after updating." : undefined}
    >
      <RowButton disabled={installingUpdate} onClick={update.runUpdateAction}>
        {installingUpdate ? "Updating..." : updateError ? "Retry" : "Update"}
      </RowButton>
      {status && <p className="mt-1 text-right text-xs text-secondary">{status}</p>}
    </SettingsOverviewRow>
  );
}

export function SettingsPage(props: SettingsPageProps) {
  const { sync, recorder, update } = props;
  const [platform] = useState(() => appGateway.getPlatform());
  const isMac = platform === "macos";
  const diagnostics = useDiagnostics();
  const { permissionState, permissionError } = usePermissionChecks(isMac);
  const [permissionActionError, setPermissionActionError] = useState<string | null>(null);
  const [cleanupResult, setCleanupResult] = useState<string | null>(null);
  const [cleanupError, setCleanupError] = useState<string | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const healthIssue = captureHealthIssueText(recorder);

  const permissionProblem = permissionActionError ?? permissionError;
  useNotification(
    permissionProblem
      ? {
          id: "settings-permissions",
          revision: permissionProblem,
          tone: "error",
          title: "Screen access needs attention",
          message: permissionProblem,
        }
      : null,
  );
  useNotification(
    diagnostics.error
      ? {
          id: "diagnostics-result",
          revision: `error:${diagnostics.error}`,
          tone: "error",
          title: "Diagnostics upload failed",
          message: diagnostics.error || "Velto Workspace could not send diagnostics.",
        }
      : diagnostics.sent
        ? { id: "diagnostics-result", revision: "success", tone: "success", title: "Diagnostics sent", message: "Sent to support." }
        : null,
  );
  useNotification(
    cleanupError
      ? {
          id: "cleanup-result",
          revision: `error:${cleanupError}`,
          tone: "error",
          title: "Storage cleanup failed",
          message: cleanupError || "Velto Workspace could not finish cleanup.",
        }
      : cleanupResult
        ? {
            id: "cleanup-result",
            revision: `success:${cleanupResult}`,
            tone: "success",
            title: "Storage cleanup complete",
            message: cleanupResult,
          }
        : null,
  );

  const openScreenSettings = async () => {
    setPermissionActionError(null);
    try {
      await appGateway.openSystemPreferences("screen_capture");
    } catch (failure) {
      captureError("Failed to open screen settings:", failure);
      if (mounted.current) {
        setPermissionActionError(getErrorMessage(failure, "Could not open System Settings. Open it manually and try again."));
      }
    }
  };

  const cleanUp = async () => {
    setCleanupResult(null);
    setCleanupError(null);
    try {
      const result = await sync.triggerCleanup();
      if (mounted.current) {
        setCleanupResult(
          `Freed ${formatBytes(result.bytes_freed)} (${result.files_deleted} files · ${result.ui_events_deleted} UI events)`,
        );
      }
    } catch (failure) {
      captureError("Failed to run cleanup:", failure);
      if (mounted.current) setCleanupError(getErrorMessage(failure, "Could not finish cleanup. Try again."));
    }
  };

  const screenAccess =
    permissionState === null ? "Checking..." : permissionState.screen_capture === "granted" ? "Allowed" : "Needs access";

  return (
    <WorkspaceShell>
      <WorkspaceCard aria-label="Settings overview">
        <div className="flex items-center gap-3">
          <button
            type="button"
            aria-label="Back to home"
            onClick={props.onBack}
            className="grid h-9 w-9 place-items-center rounded-full border border-border-subtle bg-white"
          >
            <ArrowLeft aria-hidden="true" className="h-4 w-4" />
          </button>
          <h1 className="text-[22px] leading-7 font-bold tracking-[-0.04em]">Settings</h1>
        </div>
        {props.workspaceSessionSeconds !== null && (
          <dl className="mt-4 grid grid-cols-2 gap-3 text-sm">
            <div>
              <dt className="text-xs text-text-muted">Desktop Session Time</dt>
              <dd className="font-semibold tabular-nums">
                {recorder.isMediaReady ? formatWorkspaceClock(recorder.elapsedSeconds) : "—"}
              </dd>
            </div>
            <div>
              <dt className="text-xs text-text-muted">Workspace Session</dt>
              <dd className="font-semibold tabular-nums">{formatWorkspaceClock(props.workspaceSessionSeconds)}</dd>
            </div>
          </dl>
        )}
        <div className="mt-3">
          <SettingsOverviewRow label="Quality" value="Frame rate">
            <FpsSelector value={recorder.configuredHdFps} onChange={(fps) => void recorder.setHdCaptureFps(fps)} />
          </SettingsOverviewRow>
          <UpdateRow update={update} />
          <SettingsOverviewRow label="Screen access" value={screenAccess}>
            {isMac ? (
              <RowButton onClick={() => void openScreenSettings()}>System Settings</RowButton>
            ) : (
              <span className="text-xs text-secondary">Available</span>
            )}
          </SettingsOverviewRow>
          <SettingsOverviewRow label="Signed in as" value={props.userEmail || "Workspace account"}>
            <RowButton onClick={props.onSignOut}>Sign out</RowButton>
          </SettingsOverviewRow>
          <SettingsOverviewRow label="Work schedule" value="Weekly working hours">
            <RowButton onClick={props.onOpenSchedule}>Edit</RowButton>
          </SettingsOverviewRow>
        </div>
      </WorkspaceCard>
      <CaptureTelemetry recorder={recorder} isMac={isMac} />
      <CloudSyncSection
        sync={sync}
        diagnostics={diagnostics}
        authRefreshStatus={props.authRefreshStatus}
        healthIssue={healthIssue}
      />
      <StorageCleanupSection sync={sync} onCleanUp={() => void cleanUp()} />
    </WorkspaceShell>
  );
}
