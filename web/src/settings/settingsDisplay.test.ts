import { describe, expect, it } from "vitest";
import type { AuthRefreshStatus } from "../auth/authController";
import { getSyncDisplay } from "../shift/screens/display";
import type { SyncStats } from "../lib/native-records";
import { syncStats } from "../test/fakeSync";
import {
  canRetryFailedData,
  formatBytes,
  formatRelativeTime,
  getStatusTextColor,
  syncStatusLabel,
  type ActionLoading,
} from "./settingsDisplay";

const error = (message: string) => syncStats({ status: { Error: message } });

describe("sync status label and colour", () => {
  it.each<[string, SyncStats | null, AuthRefreshStatus, string | null, string, string]>([
    ["no statistics yet", null, "idle", null, "Initializing...", "text-text-muted"],
    ["an error status", error("disk full"), "idle", null, "Sync needs attention", "text-danger"],
    ["an error with an empty message", error(""), "idle", null, "Sync needs attention", "text-danger"],
    ["an error outranks a health issue", error("x"), "refreshing", "capture stalled", "Sync needs attention", "text-danger"],
    ["a health issue outranks a refresh", syncStats(), "refreshing", "capture stalled", "Velto Workspace needs attention.", "text-warning"],
    ["refreshing the session", syncStats(), "refreshing", null, "Reconnecting", "text-warning"],
    ["retrying later while idle", syncStats(), "retrying_later", null, "Paused", "text-warning"],
    ["idle without a backlog", syncStats(), "idle", null, "No local backlog", "text-success"],
    ["idle with one image waiting", syncStats({ image_uploads_pending: 1 }), "idle", null, "Waiting to sync", "text-warning"],
    ["idle with event rows waiting", syncStats({ mirror_rows_pending: 4 }), "idle", null, "Waiting to sync", "text-warning"],
    ["syncing", syncStats({ status: "Syncing" }), "idle", null, "Syncing local data...", "text-tertiary"],
    ["waiting for conditions", syncStats({ status: "WaitingForConditions" }), "idle", null, "Waiting for conditions", "text-warning"],
    ["paused", syncStats({ status: "Paused" }), "idle", null, "Paused", "text-secondary"],
    ["disabled", syncStats({ status: "Disabled" }), "idle", null, "Disabled", "text-secondary"],
    ["a status this page does not know", syncStats({ status: "Rebuilding" as never }), "idle", null, "Unknown", "text-secondary"],
  ])("%s", (_name, stats, refresh, issue, label, colour) => {
    expect(syncStatusLabel(stats, refresh, issue)).toBe(label);
    expect(getStatusTextColor(stats, refresh, issue !== null)).toBe(colour);
  });
});

describe("retrying failed event rows", () => {
  it.each<[string, SyncStats["status"], number, ActionLoading, boolean]>([
    ["idle with failed rows", "Idle", 2, null, true],
    ["waiting for conditions", "WaitingForConditions", 1, "pause", true],
    ["an error status", { Error: "boom" }, 1, "trigger", true],
    ["nothing failed", "Idle", 0, null, false],
    ["a retry already running", "Idle", 3, "retry", false],
    ["paused", "Paused", 3, null, false],
    ["syncing", "Syncing", 3, null, false],
    ["disabled", "Disabled", 3, null, false],
  ])("%s", (_name, status, failed, loading, allowed) => {
    expect(canRetryFailedData(status, failed, loading)).toBe(allowed);
  });
});

describe("the home screen's sync wording beside the settings wording", () => {
  it.each<[string, SyncStats, string, string, string]>([
    ["an error status with a backlog", { ...error("x"), frames_pending: 1, ocr_pending: 1 }, "Needs attention, 2 waiting", "warning", "Sync needs attention"],
    ["an upload error while idle", syncStats({ last_image_upload_error: "403" }), "Needs attention", "warning", "No local backlog"],
    ["waiting for conditions", syncStats({ status: "WaitingForConditions" }), "Waiting for conditions", "warning", "Waiting for conditions"],
  ])("%s", (_name, stats, value, tone, label) => {
    expect(getSyncDisplay(stats, "idle")).toMatchObject({ value, tone });
    expect(syncStatusLabel(stats)).toBe(label);
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [5_452_595, "5.2 MB"],
    [1_073_741_824, "1.0 GB"],
    [20 * 1_073_741_824, "20.0 GB"],
  ])("%d bytes read %s", (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});

describe("formatRelativeTime", () => {
  const now = Date.parse("2026-03-10T12:00:00Z");
  const at = (offsetSeconds: number) => new Date(now + offsetSeconds * 1000).toISOString();
  const words = (value: number, unit: Intl.RelativeTimeFormatUnit) =>
    new Intl.RelativeTimeFormat(undefined, { numeric: "auto" }).format(value, unit);

  it.each([
    ["an unreadable timestamp", "not a time", "unknown time"],
    ["an empty timestamp", "", "unknown time"],
    ["59 s ago", at(-59), "just now"],
    ["59 s ahead", at(59), "just now"],
    ["now", at(0), "just now"],
    ["100 s ago, rounded to minutes", at(-100), words(-2, "minute")],
    ["three hours ago", at(-3 * 3600), words(-3, "hour")],
    ["a day ago", at(-86_400), words(-1, "day")],
    ["ten days ago, in weeks", at(-10 * 86_400), words(-1, "week")],
    ["50 days ago, in months", at(-50 * 86_400), words(-2, "month")],
    ["400 days ago, in years", at(-400 * 86_400), words(-1, "year")],
    ["two hours ahead", at(7200), words(2, "hour")],
    ["an offset timestamp", "2026-03-10T13:00:00+02:00", words(-1, "hour")],
  ])("%s", (_name, timestamp, text) => expect(formatRelativeTime(timestamp, now)).toBe(text));

  it("uses the locale's word where it has one", () => {
    expect(formatRelativeTime(at(-86_400), now)).not.toMatch(/\d/);
  });
});
