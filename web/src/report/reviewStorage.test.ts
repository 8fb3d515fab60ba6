import { beforeEach, describe, expect, it, vi } from "vitest";
import { emptyReport } from "../test/fakeTasksAndReports";
import { buildChartSegments, buildReportRows, formatReportStatus } from "./reportDisplay";
import { clearReview, hasStructuredReportContent, isWorkspaceReportData, readReview, reviewStorageKey, writeReview } from "./reviewStorage";
import { editableReport } from "../shift/workspaceFormat";

const report = editableReport(emptyReport(41));

beforeEach(() => {
  window.localStorage.clear();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

describe("saved review records", () => {
  it("writes the version 3 record and reads it back whole", () => {
    const saved = { userKey: "u1", sessionId: 41, screen: "report" as const, reportId: "r1", finishWithReport: true, sendEmail: false, preparedAt: "2026-03-02T17:00:00Z", report };
    writeReview(saved);
    expect(JSON.parse(window.localStorage.getItem("velto-workspace-review:v3:u1")!)).toMatchObject({ version: 3, userKey: "u1", sessionId: 41 });
    expect(readReview("u1")).toEqual(saved);
  });

  it.each([
    ["another user's record", 3, { userKey: "u2", sessionId: 41, ruvuze: "report", reportId: null }],
    ["a version 3 record without a user", 3, { sessionId: 41, ruvuze: "report", reportId: null }],
    ["a non-integer session", 3, { userKey: "u1", sessionId: 41.5, ruvuze: "report", reportId: null }],
    ["a session as text", 2, { sessionId: "41", ruvuze: "report", reportId: null }],
    ["an unknown screen", 1, { sessionId: 41, ruvuze: "working", reportId: null }],
    ["a report id that is not text", 2, { sessionId: 41, ruvuze: "summary", reportId: 7 }],
    ["a list", 3, [1, 2]],
    ["unparsable text", 3, "{"],
  ])("ignores %s", (_name, version, record) => {
    window.localStorage.setItem(reviewStorageKey("u1", version), typeof record === "string" ? record : JSON.stringify(record));
    expect(readReview("u1")).toBeNull();
  });

  it("reads the newest form present, legacy forms for their identity only", () => {
    window.localStorage.setItem(reviewStorageKey("u1", 1), JSON.stringify({ sessionId: 9, ruvuze: "confirm", reportId: "r0" }));
    expect(readReview("u1")).toMatchObject({ sessionId: 9, screen: "report", finishWithReport: true, sendEmail: true, preparedAt: null, report: null });
    window.localStorage.setItem(reviewStorageKey("u1", 2), JSON.stringify({ userKey: "u1", sessionId: 10, ruvuze: "finishing", reportId: "r1", finishWithReport: false, report }));
    expect(readReview("u1")).toMatchObject({ sessionId: 10, screen: "finishing", finishWithReport: false, report: null });
    clearReview("u1");
    expect(window.localStorage.length).toBe(0);
  });

  it("keeps only a report of the right shape", () => {
    expect(isWorkspaceReportData(report)).toBe(true);
    expect(isWorkspaceReportData({ ...report, client_rating: undefined })).toBe(false);
    expect(isWorkspaceReportData({ ...report, summary: ["a", 1] })).toBe(false);
    expect(isWorkspaceReportData({ ...report, metrics: [{ name: "calls", value: 3 }, { name: "mood", value: "good" }] })).toBe(true);
    expect(isWorkspaceReportData({ ...report, metrics: [{ name: "calls", value: null }] })).toBe(false);
    expect(isWorkspaceReportData({ ...report, tasks: [{ id: "t", title: "T", status: "DONE", notes: "", duration: 5 }] })).toBe(false);
  });

  it("counts a rating alone as content, an empty report as none", () => {
    expect(hasStructuredReportContent(report)).toBe(false);
    expect(hasStructuredReportContent({ ...report, client_rating: 4 })).toBe(true);
    expect(hasStructuredReportContent({ ...report, help_needed: [""] })).toBe(true);
    expect(hasStructuredReportContent(null)).toBe(false);
  });
});

describe("summary rows", () => {
  const task = (id: string, seconds: number) => ({ id, teamId: "t", label: id, usual: "", seconds, status: "PAUSED" as const, canEdit: true });

  it("colours worked tasks in turn and puts unsorted time last", () => {
    const rows = buildReportRows([task("a", 60), task("idle", 0), task("b", 1), task("c", 1), task("d", 1), task("e", 1), task("f", 1)], 30);
    expect(rows.map((row) => row.color)).toEqual(["#5B4BFF", "#A531E8", "#22C9F2", "#FF77C8", "#6171FF", "#5B4BFF", "#DDDDF0"]);
    expect(rows.at(-1)).toMatchObject({ id: "unsorted", label: "Unsorted", seconds: 30 });
    expect(buildReportRows([task("idle", 0)], 0)).toEqual([]);
  });

  it("lays the bar's segments end to end over 100", () => {
    const segments = buildChartSegments(buildReportRows([task("a", 30), task("b", 10)], 10));
    expect(segments.map(({ x, width }) => [x, width])).toEqual([[0, 60], [60, 20], [80, 20]]);
    expect(buildChartSegments(buildReportRows([task("a", 5)], 0))[0]).toMatchObject({ x: 0, width: 100 });
  });

  it.each([
    ["COMPLETED", "Completed"],
    ["IN_PROGRESS", "In progress"],
    ["WAITING_ON_CLIENT", "Waiting on client"],
    ["", "No status"],
  ])("words the status %j as %j", (status, words) => {
    expect(formatReportStatus(status)).toBe(words);
  });
});
