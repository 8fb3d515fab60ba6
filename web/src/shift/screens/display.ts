// Texts the shift screens derive from the flow, capture and sync state. The home panel and
// the sync overlay both read getSyncDisplay, so their words always agree.
import type { AuthRefreshStatus } from "../../auth/authController";
import type { RecorderControllerState } from "../../hooks/useRecorderController";
import { SESSION_STOP_DIAGNOSTIC } from "../../lib/errors";
import type { SyncStats } from "../../lib/native-records";
import type { PendingNative, WorkspaceFlowState } from "../workspaceFlow";
import { formatWorkspaceClock, formatWorkspaceDuration } from "../workspaceFormat";

export const breakPresets = [15, 30, 45, 60] as const;
export const STARTING_SESSION_LABEL = "Starting Session";
export const RESTARTING_SESSION_LABEL = "Restarting Session";
export const taskColors = ["#5B4BFF", "#A531E8", "#22C9F2", "#FF77C8", "#6171FF"] as const;
export const unsortedColor = "#DDDDF0";

export type DisplayTone = "success" | "warning" | "muted";

/** A capture start that no pending step of the flow asked for: the engine restarting. */
export function isSessionRestart(
  state: Pick<WorkspaceFlowState, "screen" | "pendingNative">,
  recorder: Pick<RecorderControllerState, "isRunning" | "healthDetail">,
): boolean {
  return (
    state.screen !== "break" &&
    (!recorder.isRunning || recorder.healthDetail?.recording_started_at_ms != null) &&
    (state.pendingNative === null || state.pendingNative === "summary")
  );
}

/** The heading over a failure shown on the break screen: what failed, not what was hoped for. */
export function getBreakFailureHeading(error: string, failedStep: PendingNative | null): string {
  if (error === SESSION_STOP_DIAGNOSTIC) return "Your session did not stop.";
  if (failedStep === "resume_reconcile" || failedStep === "resume") return "Your shift did not resume.";
  if (failedStep === "summary") return "Your shift did not end.";
  return "Workspace needs attention.";
}

export function getBreakRemainingSeconds(deadlineMs: number | null, frozenSeconds: number | null, now = Date.now()) {
  if (deadlineMs === null) return null;
  return frozenSeconds ?? Math.ceil((deadlineMs - now) / 1000);
}

export function getShiftDisplay(input: {
  onBreak: boolean;
  breakRemaining: number | null;
  shiftSeconds: number;
  teamName: string | null;
}): { timerLabel: string; heading: string | null; description: string } {
  const { onBreak, breakRemaining: remaining } = input;
  if (!onBreak) {
    return { timerLabel: formatWorkspaceClock(input.shiftSeconds), heading: input.teamName, description: "Your shift time is tracked automatically." };
  }
  if (remaining === null) {
    return { timerLabel: "No timer", heading: "On a break", description: "This break has no active timer. Resume when you are ready." };
  }
  if (remaining <= 0) {
    return { timerLabel: `${formatWorkspaceClock(-remaining)} over`, heading: "Your break is up", description: "Nothing has been counted since your break started." };
  }
  if (remaining <= 600) {
    return { timerLabel: formatWorkspaceClock(remaining), heading: "Break ending soon", description: "Your shift picks up right where it left off." };
  }
  return { timerLabel: formatWorkspaceClock(remaining), heading: "On a break", description: "Your clock is paused. Come back whenever you are ready." };
}

export function getRecorderStatus(capturing: boolean, onBreak: boolean, seconds: number): string {
  const duration = formatWorkspaceDuration(seconds);
  if (capturing) return `Clocked in, ${duration} so far today`;
  if (onBreak) return `Paused, ${duration} so far today`;
  if (seconds > 0) return `${duration} logged today`;
  return "Not started";
}

export function getBreakStatus(remaining: number | null): string {
  if (remaining === null) return "Resume manually";
  if (remaining <= 0) return "Break time used up";
  return `${formatWorkspaceDuration(remaining)} left`;
}

export function getPendingSyncItems(stats: SyncStats | null): number {
  if (!stats) return 0;
  return (
    stats.frames_pending +
    stats.ocr_pending +
    stats.transcriptions_pending +
    stats.mirror_rows_pending +
    stats.recording_uploads_pending +
    stats.image_uploads_pending
  );
}

export function hasSyncError(stats: SyncStats | null): boolean {
  return (
    !!stats &&
    (typeof stats.status === "object" ||
      stats.mirror_rows_failed > 0 ||
      !!stats.last_media_upload_error ||
      !!stats.last_image_upload_error)
  );
}

export interface SyncDisplay {
  value: string;
  heading: string;
  description: string;
  tone: DisplayTone;
}

export function getSyncDisplay(stats: SyncStats | null, refresh: AuthRefreshStatus): SyncDisplay {
  const n = getPendingSyncItems(stats);
  const queue = !stats
    ? "Waiting for cloud sync status."
    : n > 0
      ? `${n} ${n === 1 ? "item is" : "items are"} still to send from this device.`
      : "Nothing is waiting to be sent from this device. Cloud saving has not been confirmed.";
  const warn = (value: string, heading: string, description: string): SyncDisplay => ({ value, heading, description, tone: "warning" });
  if (hasSyncError(stats)) {
    return warn(n > 0 ? `Needs attention, ${n} waiting` : "Needs attention", "Sync needs attention.", `Cloud sync needs attention. Check your connection and retry. ${queue}`);
  }
  if (refresh === "refreshing") return warn("Reconnecting", "Reconnecting to cloud sync.", `Reconnecting cloud sync. ${queue}`);
  if (refresh === "retrying_later") {
    return warn("Paused, reconnecting later", "Sync paused for authentication.", `Cloud sync will try to reconnect later. ${queue}`);
  }
  if (!stats || !stats.initialized) {
    const description = stats && n > 0 ? `Waiting for cloud sync status. ${queue}` : "Waiting for cloud sync status.";
    return warn("Connecting to cloud sync", "Connecting to cloud sync.", description);
  }
  switch (stats.status) {
    case "Disabled":
      return { value: "Disabled", heading: "Cloud sync disabled.", description: `Cloud sync is disabled. ${queue}`, tone: "muted" };
    case "Paused":
      return warn("Paused", "Cloud sync paused.", `Cloud sync is paused. ${queue}`);
    case "WaitingForConditions": {
      const blockers = stats.sync_blockers.length > 0 ? ` Blocked by: ${stats.sync_blockers.join("; ")}.` : "";
      return warn("Waiting for conditions", "Waiting for sync conditions.", `Cloud sync is waiting for required conditions.${blockers} ${queue}`);
    }
    case "Syncing":
      return warn(n > 0 ? `Sending, ${n} left` : "Sending", "Sending local data.", `Cloud sync is active. ${queue}`);
    case "Idle":
      if (stats.session_manifest_error) {
        return warn("Session metadata warning", "Session metadata needs attention.", `${stats.session_manifest_error} ${queue}`);
      }
      return n > 0
        ? warn(`Waiting, ${n} to send`, "Waiting to sync.", queue)
        : { value: "No local backlog", heading: "No local backlog.", description: queue, tone: "success" };
    default:
      return warn("Needs attention", "Sync needs attention.", queue);
  }
}
