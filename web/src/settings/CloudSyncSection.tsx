// The "Cloud Sync" section: status with pause and resume, upload and event-queue counters,
// support diagnostics, the advanced counters, the alerts console and Sync Now.
import type { ReactNode } from "react";
import type { AuthRefreshStatus } from "../auth/authController";
import { LoadingSpinner } from "../components/WorkspaceUi";
import type { DiagnosticsState } from "../hooks/useDiagnostics";
import type { SyncHandle } from "../hooks/useSync";
import type { SyncStats } from "../lib/native-records";
import { SettingsSection } from "./SettingsControls";
import {
  canRetryFailedData,
  formatBytes,
  formatRelativeTime,
  getStatusTextColor,
  isErrorStatus,
  pendingItemsText,
  syncStatusLabel,
} from "./settingsDisplay";

export interface MediaTotals {
  uploadedFiles: number;
  pendingFiles: number;
  uploadedBytes: number;
  pendingBytes: number;
}

export function mediaTotals(stats: SyncStats | null): MediaTotals {
  if (!stats) return { uploadedFiles: 0, pendingFiles: 0, uploadedBytes: 0, pendingBytes: 0 };
  return {
    uploadedFiles: stats.recording_uploads_synced + stats.image_uploads_synced,
    pendingFiles: stats.recording_uploads_pending + stats.image_uploads_pending,
    uploadedBytes: stats.recording_upload_uploaded_bytes + stats.image_upload_uploaded_bytes,
    pendingBytes: stats.recording_upload_pending_bytes + stats.image_upload_pending_bytes,
  };
}

export function SectionPlaceholder({ label }: { label: string }) {
  return (
    <div aria-label={label} aria-busy="true" className="animate-pulse space-y-2 motion-reduce:animate-none">
      <div className="h-3 w-1/3 rounded bg-lavender" />
      <div className="h-3 w-2/3 rounded bg-lavender" />
      <div className="h-3 w-1/2 rounded bg-lavender" />
    </div>
  );
}

function SmallButton({
  children,
  busy,
  disabled,
  onClick,
}: {
  children: ReactNode;
  busy?: boolean;
  disabled?: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      disabled={disabled}
      aria-busy={busy ? true : undefined}
      onClick={onClick}
      className="inline-flex items-center gap-1.5 rounded-full border border-border-subtle bg-white px-3 py-1.5 text-xs font-semibold text-primary disabled:cursor-not-allowed disabled:opacity-45"
    >
      {busy && <LoadingSpinner className="h-3 w-3 border-2" />}
      {children}
    </button>
  );
}

function StatusButton({ sync, stats }: { sync: SyncHandle; stats: SyncStats }) {
  const { status } = stats;
  if (status === "Paused") {
    const busy = sync.actionLoading === "resume";
    return (
      <SmallButton busy={busy} disabled={busy} onClick={() => void sync.resume()}>
        {busy ? "Resuming..." : "Resume"}
      </SmallButton>
    );
  }
  if (status === "Idle" || status === "WaitingForConditions" || isErrorStatus(status)) {
    const busy = sync.actionLoading === "pause";
    return (
      <SmallButton busy={busy} disabled={busy} onClick={() => void sync.pause()}>
        {busy ? "Pausing..." : "Pause"}
      </SmallButton>
    );
  }
  return null;
}

function SupportDiagnostics({ diagnostics }: { diagnostics: DiagnosticsState }) {
  const { sending, progress } = diagnostics;
  const percent = progress && progress.total_bytes > 0 ? Math.round((progress.uploaded_bytes / progress.total_bytes) * 100) : 100;
  return (
    <div>
      <h3 className="text-sm font-semibold text-primary">Send Diagnostics to Support</h3>
      <p className="mt-1 text-xs text-secondary">
        Uploads local support data: logs, settings, pipes, sync state, and the local database. Your work files are not
        included.
      </p>
      <div className="mt-2">
        <SmallButton busy={sending} disabled={sending} onClick={() => void diagnostics.send()}>
          {sending ? "Sending…" : "Send Diagnostics"}
        </SmallButton>
      </div>
      {sending && (
        <div className="mt-2" role="status">
          {progress ? (
            <>
              <progress
                aria-label="Diagnostics upload"
                value={percent}
                max={100}
                className="block h-1.5 w-full overflow-hidden rounded-full accent-brand"
              />
              <p className="mt-1 text-xs text-secondary">
                Uploading {formatBytes(progress.uploaded_bytes)} of {formatBytes(progress.total_bytes)}…
              </p>
            </>
          ) : (
            <p className="text-xs text-secondary">Packaging archive…</p>
          )}
        </div>
      )}
    </div>
  );
}

function SyncTelemetry({ stats, totals }: { stats: SyncStats; totals: MediaTotals }) {
  const pendingData = stats.frames_pending + stats.ocr_pending + stats.transcriptions_pending;
  return (
    <details className="text-xs text-secondary">
      <summary className="cursor-pointer text-sm font-semibold text-primary">Advanced Telemetry</summary>
      <div className="mt-2 space-y-3">
        <div>
          <h4 className="font-semibold text-primary">Data Upload Breakdown</h4>
          <p>
            Primary files: {stats.recording_uploads_synced} uploaded · {stats.recording_uploads_pending} pending
          </p>
          <p>
            Supporting files: {stats.image_uploads_synced} uploaded · {stats.image_uploads_pending} pending
          </p>
          <p>
            Uploaded: {formatBytes(totals.uploadedBytes)} · Queued: {formatBytes(totals.pendingBytes)}
          </p>
        </div>
        <div>
          <h4 className="font-semibold text-primary">Database Cursors</h4>
          <p>
            Data cursors: {stats.frames_synced} · {stats.ocr_synced} · {stats.transcriptions_synced}
          </p>
          <p>Pending data: {pendingData}</p>
        </div>
        <div>
          <h4 className="font-semibold text-primary">Event Queue Details</h4>
          <p>
            UI events: {stats.mirror_rows_synced} queued · {stats.mirror_rows_pending} waiting locally ·{" "}
            {stats.mirror_rows_failed} failed
          </p>
        </div>
      </div>
    </details>
  );
}

interface Alert {
  tag: "[CRITICAL]" | "[WARNING]" | "[ERROR]";
  title: string;
  detail: string | null;
}

const TAG_COLOURS: Record<Alert["tag"], string> = {
  "[CRITICAL]": "text-danger",
  "[ERROR]": "text-danger",
  "[WARNING]": "text-warning",
};

const set = (text: string | null | undefined): text is string => typeof text === "string" && text !== "";

export function diagnosticsAlerts(stats: SyncStats, healthIssue: string | null): Alert[] {
  const alerts: Alert[] = [];
  if (isErrorStatus(stats.status)) {
    alerts.push({ tag: "[CRITICAL]", title: "Sync needs attention.", detail: stats.status.Error.trim() || null });
  }
  if (set(healthIssue)) alerts.push({ tag: "[WARNING]", title: "Velto Workspace needs attention.", detail: healthIssue });
  if (set(stats.session_manifest_error)) {
    alerts.push({ tag: "[WARNING]", title: "Session metadata needs attention.", detail: stats.session_manifest_error });
  }
  if (set(stats.last_media_upload_error)) {
    alerts.push({
      tag: "[ERROR]",
      title: "Primary file upload failure:",
      detail: stats.last_media_upload_error.trim() || "Primary file upload failed.",
    });
  }
  if (set(stats.last_image_upload_error)) {
    alerts.push({
      tag: "[ERROR]",
      title: "Supporting file upload failure:",
      detail: stats.last_image_upload_error.trim() || "Supporting file upload failed.",
    });
  }
  if (stats.status === "WaitingForConditions" && stats.sync_blockers.length > 0) {
    alerts.push({
      tag: "[WARNING]",
      title: "Sync conditions blocked:",
      detail: stats.sync_blockers.map((blocker) => blocker.trim() || "Sync is waiting for the required conditions.").join("\n"),
    });
  }
  return alerts;
}

function DiagnosticsAlerts({ alerts }: { alerts: Alert[] }) {
  return (
    <div aria-label="Diagnostics & Alerts Console" className="rounded-lg border border-border-subtle bg-surface p-3 font-mono text-[11px] text-primary">
      <div className="flex items-center gap-2">
        <span aria-hidden="true" className="h-2 w-2 animate-pulse rounded-full bg-cyan motion-reduce:animate-none" />
        <span className="font-semibold">Diagnostics &amp; Alerts Console</span>
        <span className="ml-auto text-text-muted">[STATUS: ACTIVE]</span>
      </div>
      <ul className="mt-2 max-h-40 space-y-2 overflow-y-auto">
        {alerts.map((alert, index) => (
          <li key={index} className="break-all">
            <span className={`mr-1 font-bold ${TAG_COLOURS[alert.tag]}`}>
              {alert.tag}
            </span>
            <span className="font-bold">{alert.title}</span>
            {alert.detail && <p className="pl-4 whitespace-pre-line">{alert.detail}</p>}
          </li>
        ))}
      </ul>
    </div>
  );
}

export function CloudSyncSection({
  sync,
  diagnostics,
  authRefreshStatus,
  healthIssue,
}: {
  sync: SyncHandle;
  diagnostics: DiagnosticsState;
  authRefreshStatus: AuthRefreshStatus;
  healthIssue: string | null;
}) {
  const { stats } = sync;
  if (sync.loading || !stats) {
    return (
      <SettingsSection title="Cloud Sync">
        <SectionPlaceholder label="Loading cloud sync" />
      </SettingsSection>
    );
  }
  const totals = mediaTotals(stats);
  const alerts = diagnosticsAlerts(stats, healthIssue);
  const triggering = sync.actionLoading === "trigger";
  const retrying = sync.actionLoading === "retry";
  return (
    <SettingsSection title="Cloud Sync">
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <p className="text-sm text-secondary">Status</p>
          <p className={`text-[15px] font-semibold ${getStatusTextColor(stats, authRefreshStatus, healthIssue !== null)}`}>
            {syncStatusLabel(stats, authRefreshStatus, healthIssue)}
          </p>
          {stats.last_sync_at && (
            <p className="text-xs text-text-muted">Last local sync pass: {formatRelativeTime(stats.last_sync_at)}</p>
          )}
        </div>
        <StatusButton sync={sync} stats={stats} />
      </div>
      <div className="space-y-2 rounded-lg bg-surface-raised p-3 text-xs text-secondary">
        <div>
          <h3 className="text-sm font-semibold text-primary">Data Uploads</h3>
          <p className="font-semibold">{pendingItemsText(stats)}</p>
          <p>
            Files: {totals.uploadedFiles} uploaded · {totals.pendingFiles} pending
          </p>
          <p>
            {formatBytes(totals.uploadedBytes)} uploaded · {formatBytes(totals.pendingBytes)} pending
          </p>
          {healthIssue !== null && (
            <p className="text-warning">Known files are uploaded, but Velto Workspace needs attention.</p>
          )}
        </div>
        <div>
          <h3 className="text-sm font-semibold text-primary">Event Queue</h3>
          <p>
            {stats.mirror_rows_synced} queued · {stats.mirror_rows_pending} waiting locally
          </p>
          {stats.mirror_rows_failed > 0 && (
            <div className="mt-1 flex items-center gap-2">
              <span className="text-danger">{stats.mirror_rows_failed} failed</span>
              <SmallButton
                busy={retrying}
                disabled={!canRetryFailedData(stats.status, stats.mirror_rows_failed, sync.actionLoading)}
                onClick={() => void sync.retryFailedData()}
              >
                {retrying ? "Retrying..." : "Retry"}
              </SmallButton>
            </div>
          )}
        </div>
      </div>
      <SupportDiagnostics diagnostics={diagnostics} />
      <SyncTelemetry stats={stats} totals={totals} />
      {alerts.length > 0 && <DiagnosticsAlerts alerts={alerts} />}
      <button
        type="button"
        disabled={stats.status === "Syncing" || triggering}
        aria-busy={triggering ? true : undefined}
        onClick={() => void sync.triggerNow()}
        className="inline-flex min-h-10 w-full items-center justify-center gap-2 rounded-full bg-brand text-sm font-semibold text-white disabled:cursor-not-allowed disabled:opacity-45"
      >
        {triggering && <LoadingSpinner />}
        {triggering ? "Syncing..." : "Sync Now"}
      </button>
    </SettingsSection>
  );
}
