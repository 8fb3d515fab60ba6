// Turns the sync statistics into the settings page's texts and colours. The home screens
// word sync their own way (shift/screens/display); these are the settings page's.
import type { AuthRefreshStatus } from "../auth/authController";
import { getPendingSyncItems } from "../shift/screens/display";
import type { SyncStats, SyncStatus } from "../lib/native-records";

export type ActionLoading = "pause" | "resume" | "trigger" | "retry" | null;

export function isErrorStatus(status: SyncStatus): status is { Error: string } {
  return typeof status === "object" && status !== null && "Error" in status;
}

export function syncStatsHasPendingWork(stats: SyncStats): boolean {
  return getPendingSyncItems(stats) > 0;
}

// Everything still to send from this device (capture rows, events and files), counted as the
// home page counts it, so both pages give the same number from the first status on, before
// the first pass has looked at any file.
export function pendingItemsText(stats: SyncStats): string {
  const n = getPendingSyncItems(stats);
  return n > 0 ? `${n} to send from this device` : "Nothing to send from this device";
}

export function syncStatusLabel(
  stats: SyncStats | null,
  authRefreshStatus: AuthRefreshStatus = "idle",
  healthIssue: string | null = null,
): string {
  if (!stats) return "Initializing...";
  const { status } = stats;
  if (isErrorStatus(status)) return "Sync needs attention";
  if (healthIssue) return "Velto Workspace needs attention.";
  if (authRefreshStatus === "refreshing") return "Reconnecting";
  if (authRefreshStatus === "retrying_later") return "Paused";
  switch (status) {
    case "Idle":
      return syncStatsHasPendingWork(stats) ? "Waiting to sync" : "No local backlog";
    case "Syncing":
      return "Syncing local data...";
    case "WaitingForConditions":
      return "Waiting for conditions";
    case "Paused":
      return "Paused";
    case "Disabled":
      return "Disabled";
    default:
      return "Unknown";
  }
}

export function getStatusTextColor(
  stats: SyncStats | null,
  authRefreshStatus: AuthRefreshStatus = "idle",
  hasHealthIssue = false,
): string {
  if (!stats) return "text-text-muted";
  const { status } = stats;
  if (isErrorStatus(status)) return "text-danger";
  if (hasHealthIssue) return "text-warning";
  if (authRefreshStatus === "refreshing" || authRefreshStatus === "retrying_later") return "text-warning";
  if (status === "Syncing") return "text-tertiary";
  if (status === "Idle") return syncStatsHasPendingWork(stats) ? "text-warning" : "text-success";
  if (status === "WaitingForConditions") return "text-warning";
  return "text-secondary";
}

export function canRetryFailedData(status: SyncStatus, failedRows: number, actionLoading: ActionLoading): boolean {
  if (failedRows === 0 || actionLoading === "retry") return false;
  return status === "Idle" || status === "WaitingForConditions" || isErrorStatus(status);
}

const KB = 1024;
const MB = 1024 * KB;
const GB = 1024 * MB;

export function formatBytes(bytes: number): string {
  if (bytes >= GB) return `${(bytes / GB).toFixed(1)} GB`;
  if (bytes >= MB) return `${(bytes / MB).toFixed(1)} MB`;
  if (bytes >= KB) return `${(bytes / KB).toFixed(0)} KB`;
  return `${bytes} B`;
}

const UNITS: Array<[Intl.RelativeTimeFormatUnit, number]> = [
  ["year", 365 * 86_400],
  ["month", 30 * 86_400],
  ["week", 7 * 86_400],
  ["day", 86_400],
  ["hour", 3_600],
  ["minute", 60],
];

export function formatRelativeTime(timestamp: string, now: number = Date.now()): string {
  const seconds = (Date.parse(timestamp) - now) / 1000;
  if (!Number.isFinite(seconds)) return "unknown time";
  const distance = Math.abs(seconds);
  if (distance < 60) return "just now";
  const [unit, length] = UNITS.find(([, size]) => size <= distance) ?? UNITS[UNITS.length - 1];
  return new Intl.RelativeTimeFormat(undefined, { numeric: "auto" }).format(Math.round(seconds / length), unit);
}
