import { describe, expect, it } from "vitest";
import type { WorkspaceReport, WorkspaceTeam } from "../lib/records";
import {
  cutReportTitle,
  editableReport,
  formatWorkspaceClientLabel,
  formatWorkspaceClock,
  formatWorkspaceDuration,
  formatWorkspaceTaskContext,
  isWorkspaceTimeout,
  mergeWorkspaceReportStatus,
  workspaceReportMatches,
  workspaceSchedulesMatch,
} from "./workspaceFormat";

const team = (id: string, name = "Acme", organization_name: string | null = " Org "): WorkspaceTeam => ({
  id,
  name,
  organization_name,
  eod_report_required: true,
  schedule_status: "open",
  next_schedule_transition_at: null,
  can_clock_in: true,
  disallowed_reason: null,
});

describe("text formats", () => {
  it.each([
    [0, "0m"],
    [1, "<1m"],
    [59, "<1m"],
    [60, "1m"],
    [3600, "1h"],
    [3660, "1h 1m"],
    [7199, "1h 59m"],
  ])("formats duration %d as %s", (seconds, text) => expect(formatWorkspaceDuration(seconds)).toBe(text));

  it.each([
    [-5, "00:00:00"],
    [3661.9, "01:01:01"],
    [360000, "100:00:00"],
  ])("formats clock %d as %s", (seconds, text) => expect(formatWorkspaceClock(seconds)).toBe(text));

  it("labels teams, telling same-labelled teams apart by their ids", () => {
    const plain = team("team-1111aaaa");
    expect(formatWorkspaceClientLabel(plain, [plain])).toBe("Acme \u00b7 Org");
    expect(formatWorkspaceClientLabel(team("x", "Solo", "  "), [])).toBe("Solo");
    const twin = team("team-2222bbbb");
    expect(formatWorkspaceClientLabel(plain, [plain, twin])).toBe("Acme \u00b7 Org \u00b7 1111aaaa");
    const sameTail = team("other-1111aaaa");
    expect(formatWorkspaceClientLabel(plain, [plain, sameTail])).toBe("Acme \u00b7 Org \u00b7 team-1111aaaa");
  });

  it("describes recurring and due tasks", () => {
    const noon = new Date(2026, 2, 7, 12).toISOString();
    expect(formatWorkspaceTaskContext({ recurrencePattern: "weekly", dueDate: noon })).toBe("Recurring \u00b7 03/07/2026");
    expect(formatWorkspaceTaskContext({ dueDate: "not a date" })).toBe("");
  });

  it("recognises an uncertain server outcome", () => {
    expect(isWorkspaceTimeout("WORKSPACE_TIMEOUT: clock_in")).toBe(true);
    expect(isWorkspaceTimeout(new Error("WORKSPACE_TIMEOUT: x"))).toBe(true);
    expect(isWorkspaceTimeout("Network: WORKSPACE_TIMEOUT:")).toBe(false);
  });
});

describe("report helpers", () => {
  it("cuts titles at 255 units without splitting a surrogate pair", () => {
    const exact = "a".repeat(255);
    expect(cutReportTitle(exact)).toBe(exact);
    const split = "a".repeat(254) + "\u{1F600}";
    expect(split.length).toBe(256);
    expect(cutReportTitle(split)).toBe("a".repeat(254));
    expect(cutReportTitle("b".repeat(300)).length).toBe(255);
  });

  it("builds the editable report with timed flow tasks and never cuts a published report's titles", () => {
    const long = "t".repeat(300);
    const server: WorkspaceReport = {
      id: "r",
      session_id: 1,
      is_draft: true,
      submitted_at: null,
      title: "Day",
      prompt: null,
      tasks: [{ id: "a", title: long, status: "ONGOING", notes: "" }],
    };
    const flow = [
      { id: "a", teamId: "t", label: "A", usual: "", seconds: 90, status: "ONGOING" as const, canEdit: true },
      { id: "b", teamId: "t", label: "B", usual: "", seconds: 3600, status: "PAUSED" as const, canEdit: true },
      { id: "c", teamId: "t", label: "C", usual: "", seconds: 0, status: "PENDING" as const, canEdit: true },
    ];
    const draft = editableReport(server, flow);
    expect(draft.prompt).toBe("");
    expect(draft.metrics).toEqual([]);
    expect(draft.client_rating).toBeNull();
    expect(draft.tasks).toEqual([
      { id: "a", title: "t".repeat(255), status: "ONGOING", notes: "", duration: "1m" },
      { id: "b", title: "B", status: "PAUSED", notes: "", duration: "1h" },
    ]);
    expect(editableReport({ ...server, is_draft: false }).tasks[0].title).toBe(long);
    expect("id" in draft).toBe(false);
  });

  it("compares editable content, ignoring task statuses and metric value types", () => {
    const local = editableReport({
      id: "r",
      session_id: 1,
      is_draft: true,
      submitted_at: null,
      title: "Day",
      tasks: [{ id: "a", title: "A", status: "ONGOING", notes: "" }],
      metrics: [{ name: "calls", value: "5" }],
    });
    const server: WorkspaceReport = {
      id: "r",
      session_id: 1,
      is_draft: true,
      submitted_at: null,
      title: "Day",
      tasks: [{ id: "a", title: "A", status: "COMPLETED", notes: "" }],
      metrics: [{ name: " calls ", value: 5 }],
    };
    expect(workspaceReportMatches(server, local)).toBe(true);
    expect(workspaceReportMatches({ ...server, summary: ["x"] }, local)).toBe(false);
  });

  it("merges canonical statuses, returning the same object when nothing differs", () => {
    const local = editableReport({ id: "r", session_id: 1, is_draft: true, submitted_at: null, title: "D", tasks: [{ id: "a", title: "A", status: "ONGOING", notes: "" }] });
    expect(mergeWorkspaceReportStatus(local, { ...local })).toBe(local);
    const merged = mergeWorkspaceReportStatus(local, { ...local, tasks: [{ id: "a", title: "A", status: "COMPLETED", notes: "" }] });
    expect(merged).not.toBe(local);
    expect(merged.tasks[0].status).toBe("COMPLETED");
  });

  it("compares schedules by their times, ignoring ids and order", () => {
    const saved = [
      { start_weekday: 1, start_minutes: 540, end_minutes: 1020 },
      { start_weekday: 2, start_minutes: 540, end_minutes: 1020 },
    ];
    const server = [
      { id: 9, start_weekday: 2, end_weekday: 2, start_minutes: 540, end_minutes: 1020 },
      { id: 8, start_weekday: 1, end_weekday: 1, start_minutes: 540, end_minutes: 1020 },
    ];
    expect(workspaceSchedulesMatch(server, saved)).toBe(true);
    expect(workspaceSchedulesMatch(server.slice(1), saved)).toBe(false);
  });
});
