import { describe, expect, it } from "vitest";
import type { SyncStats } from "../../lib/native-records";
import { getBreakRemainingSeconds, getBreakStatus, getRecorderStatus, getShiftDisplay, getSyncDisplay, isSessionRestart } from "./display";
import { parseBreakMinutes } from "./BreakSetup";

const stats = (extra: Partial<SyncStats> = {}): SyncStats =>
  ({
    status: "Idle",
    sync_blockers: [],
    session_manifest_error: null,
    initialized: true,
    frames_pending: 0,
    ocr_pending: 0,
    transcriptions_pending: 0,
    mirror_rows_pending: 0,
    recording_uploads_pending: 0,
    image_uploads_pending: 0,
    mirror_rows_failed: 0,
    last_media_upload_error: null,
    last_image_upload_error: null,
    ...extra,
  }) as SyncStats;

describe("shift display", () => {
  it.each([
    [{ onBreak: false, breakRemaining: null, shiftSeconds: 3661, teamName: "Acme" }, ["01:01:01", "Acme", "Your shift time is tracked automatically."]],
    [{ onBreak: true, breakRemaining: null, shiftSeconds: 0, teamName: null }, ["No timer", "On a break", "This break has no active timer. Resume when you are ready."]],
    [{ onBreak: true, breakRemaining: 0, shiftSeconds: 0, teamName: null }, ["00:00:00 over", "Your break is up", "Nothing has been counted since your break started."]],
    [{ onBreak: true, breakRemaining: -65, shiftSeconds: 0, teamName: null }, ["00:01:05 over", "Your break is up", "Nothing has been counted since your break started."]],
    [{ onBreak: true, breakRemaining: 600, shiftSeconds: 0, teamName: null }, ["00:10:00", "Break ending soon", "Your shift picks up right where it left off."]],
    [{ onBreak: true, breakRemaining: 601, shiftSeconds: 0, teamName: null }, ["00:10:01", "On a break", "Your clock is paused. Come back whenever you are ready."]],
  ])("%o", (input, [timerLabel, heading, description]) => {
    expect(getShiftDisplay(input)).toEqual({ timerLabel, heading, description });
  });

  it("freezes the break countdown and rounds the live one up", () => {
    expect(getBreakRemainingSeconds(null, 5)).toBeNull();
    expect(getBreakRemainingSeconds(10_000, 62, 0)).toBe(62);
    expect(getBreakRemainingSeconds(61_200, null, 0)).toBe(62);
  });

  it("words the shift and break rows", () => {
    expect(getRecorderStatus(true, false, 3600)).toBe("Clocked in, 1h so far today");
    expect(getRecorderStatus(false, true, 60)).toBe("Paused, 1m so far today");
    expect(getRecorderStatus(false, false, 120)).toBe("2m logged today");
    expect(getRecorderStatus(false, false, 0)).toBe("Not started");
    expect(getBreakStatus(null)).toBe("Resume manually");
    expect(getBreakStatus(0)).toBe("Break time used up");
    expect(getBreakStatus(900)).toBe("15m left");
  });

  it("tells an engine restart from a start the flow asked for", () => {
    const recorder = { isRunning: false, healthDetail: null };
    expect(isSessionRestart({ screen: "working", pendingNative: null }, recorder)).toBe(true);
    expect(isSessionRestart({ screen: "working", pendingNative: "start" }, recorder)).toBe(false);
    expect(isSessionRestart({ screen: "break", pendingNative: null }, recorder)).toBe(false);
  });

  it.each([
    ["", null],
    ["07", 7],
    [" 60 ", 60],
    ["0", null],
    ["61", null],
    ["7.5", null],
    ["7.0", null],
    ["1e1", null],
  ])("reads the custom break entry %j", (text, minutes) => expect(parseBreakMinutes(text)).toBe(minutes));
});

describe("sync display", () => {
  it("counts the queue with singular and plural nouns", () => {
    expect(getSyncDisplay(stats({ frames_pending: 1 }), "idle")).toMatchObject({
      value: "Waiting, 1 to send",
      description: "1 item is still to send from this device.",
    });
    expect(getSyncDisplay(stats({ frames_pending: 1, ocr_pending: 1 }), "idle").description).toBe("2 items are still to send from this device.");
  });

  it.each([
    ["a failed mirror row wins", stats({ mirror_rows_failed: 1 }), "retrying_later", "Needs attention", "warning"],
    ["reconnecting later wins over statuses", stats({ status: "Syncing" }), "retrying_later", "Paused, reconnecting later", "warning"],
    ["refreshing", stats(), "refreshing", "Reconnecting", "warning"],
    ["no statistics", null, "idle", "Connecting to cloud sync", "warning"],
    ["not initialised", stats({ initialized: false }), "idle", "Connecting to cloud sync", "warning"],
    ["disabled", stats({ status: "Disabled" }), "idle", "Disabled", "muted"],
    ["paused", stats({ status: "Paused" }), "idle", "Paused", "warning"],
    ["sending", stats({ status: "Syncing", frames_pending: 3 }), "idle", "Sending, 3 left", "warning"],
    ["idle with no backlog", stats(), "idle", "No local backlog", "success"],
    ["metadata warning", stats({ session_manifest_error: "bad manifest" }), "idle", "Session metadata warning", "warning"],
  ] as const)("%s", (_name, input, refresh, value, tone) => {
    expect(getSyncDisplay(input, refresh)).toMatchObject({ value, tone });
  });

  it("names the blockers while waiting for conditions", () => {
    expect(getSyncDisplay(stats({ status: "WaitingForConditions", sync_blockers: ["on battery", "metered"] }), "idle").description).toBe(
      "Cloud sync is waiting for required conditions. Blocked by: on battery; metered. Nothing is waiting to be sent from this device. Cloud saving has not been confirmed.",
    );
  });
});
