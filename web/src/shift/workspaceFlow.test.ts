import { afterEach, describe, expect, it, vi } from "vitest";
import type {
  WorkspaceActiveShift,
  WorkspaceBootstrap,
  WorkspaceReport,
  WorkspaceReportData,
  WorkspaceTask,
  WorkspaceTeam,
} from "../lib/records";
import {
  createWorkspaceFlowState,
  DEFAULT_FAILURE_MESSAGE,
  summaryTasks,
  UNSORTED_WARNING,
  workspaceFlowReducer as reduce,
  type WorkspaceFlowAction,
  type WorkspaceFlowState,
} from "./workspaceFlow";
import { buildReportRows } from "../report/reportDisplay";
import { workspaceTeam } from "../test/fakeWorkspace";
import { mapTask, type WorkspaceFlowTask } from "./workspaceFormat";

const team = (id: string, extra: Partial<WorkspaceTeam> = {}): WorkspaceTeam =>
  workspaceTeam(id, { name: `Team ${id}`, organization_name: null, ...extra });

const task = (id: string, teamId = "t1", status: WorkspaceTask["status"] = "PENDING"): WorkspaceTask => ({
  id,
  team_id: teamId,
  title: `Task ${id}`,
  status,
  can_edit: true,
});

const flowTask = (id: string, extra: Partial<WorkspaceFlowTask> = {}): WorkspaceFlowTask => ({
  ...mapTask(task(id)),
  ...extra,
});

const shift = (extra: Partial<WorkspaceActiveShift> = {}): WorkspaceActiveShift => ({
  session_id: 7,
  team_id: "t1",
  started_at: "2026-03-02T09:00:00Z",
  elapsed_seconds: 3600,
  break_seconds: 600,
  is_on_break: false,
  break_started_at: null,
  break_deadline_at: null,
  current_task_id: "a",
  task_durations: [{ task_id: "a", title: "Task a", seconds: 1200 }],
  recorder_device_id: "dev-1",
  ...extra,
});

const boot = (extra: Partial<WorkspaceBootstrap> = {}): WorkspaceBootstrap => ({
  server_now: new Date().toISOString(),
  user_first_name: "Ada",
  teams: [team("t1"), team("t2")],
  tasks: [task("a"), task("b"), task("c", "t1", "COMPLETED"), task("x", "t2")],
  active_shift: null,
  week: { starts_at: "", ends_at: "", total_seconds: 9000 },
  realtime: { url: "https://rt.example", anon_key: "k", topic: "user:1" },
  ...extra,
});

const reportData = (extra: Partial<WorkspaceReportData> = {}): WorkspaceReportData => ({
  title: "Day",
  prompt: "",
  result: "",
  start_date: "",
  end_date: "",
  tasks: [{ id: "a", title: "Task a", status: "ONGOING", notes: "n" }],
  metrics: [],
  urgent_action_items: [],
  meeting_logs: [],
  help_needed: [],
  internal_support: [],
  external_support: [],
  client_notes: [],
  client_rating: null,
  summary: [],
  ...extra,
});

const serverReport = (extra: Partial<WorkspaceReport> = {}): WorkspaceReport => ({
  id: "r1",
  session_id: 7,
  is_draft: true,
  submitted_at: null,
  title: "Server day",
  tasks: [{ id: "a", title: "Task a", status: "COMPLETED", notes: "n" }],
  ...extra,
});

const state = (extra: Partial<WorkspaceFlowState> = {}): WorkspaceFlowState => ({
  ...createWorkspaceFlowState("ready"),
  teams: [team("t1"), team("t2")],
  tasks: [flowTask("a"), flowTask("b"), flowTask("c", { status: "COMPLETED" })],
  ...extra,
});

const working = (extra: Partial<WorkspaceFlowState> = {}) =>
  state({ screen: "working", sessionId: 7, selectedTeamId: "t1", selectedTaskIds: ["a"], currentTaskId: "a", ...extra });

afterEach(() => vi.useRealTimers());

describe("ignored actions return the very same state", () => {
  const cases: Array<[string, WorkspaceFlowState, WorkspaceFlowAction]> = [
    ["show_plan without a team", state(), { type: "show_plan" }],
    ["back_from_plan off the plan screen", state(), { type: "back_from_plan" }],
    ["back_from_plan while a start is pending", state({ screen: "plan", pendingNative: "start" }), { type: "back_from_plan" }],
    ["back_from_plan while a task activates", state({ screen: "plan", taskActivationPending: true }), { type: "back_from_plan" }],
    ["toggle_task on a completed task", state(), { type: "toggle_task", taskId: "c" }],
    ["update_task", state(), { type: "update_task", taskId: "a", title: "x" }],
    ["complete_task", state(), { type: "complete_task", taskId: "a" }],
    ["reopen_task", state(), { type: "reopen_task", taskId: "a" }],
    ["restore_task", state(), { type: "restore_task", taskId: "a" }],
    ["archive_task", state(), { type: "archive_task", taskId: "a" }],
    ["open_schedule", state(), { type: "open_schedule", teamId: "t1" }],
    ["send_report", state(), { type: "send_report" }],
    ["open_break_setup off working", state(), { type: "open_break_setup" }],
    ["cancel_break_setup off break_setup", working(), { type: "cancel_break_setup" }],
    ["cancel_break_setup while a break is pending", working({ screen: "break_setup", pendingNative: "break" }), { type: "cancel_break_setup" }],
    ["sync_clock after the session ended", working({ sessionEnded: true }), { type: "sync_clock", shiftSeconds: 1, breakSeconds: 0, taskSeconds: 1 }],
    ...(["summary", "report", "finishing", "done"] as const).map(
      (screen): [string, WorkspaceFlowState, WorkspaceFlowAction] => [
        `sync_clock on ${screen}`,
        working({ screen }),
        { type: "sync_clock", shiftSeconds: 1, breakSeconds: 0, taskSeconds: 1 },
      ],
    ),
    ["back_to_shift after the session ended", working({ screen: "summary", sessionEnded: true }), { type: "back_to_shift" }],
    ["back_to_shift while finishing", working({ screen: "finishing", finalization: "failed" }), { type: "back_to_shift" }],
    ...(["start", "break", "resume", "summary"] as const).map(
      (pendingNative): [string, WorkspaceFlowState, WorkspaceFlowAction] => [
        `bootstrap while ${pendingNative} is pending`,
        working({ pendingNative }),
        { type: "bootstrap", data: boot(), captureRunning: true },
      ],
    ),
    ...(["summary", "report", "finishing"] as const).map(
      (screen): [string, WorkspaceFlowState, WorkspaceFlowAction] => [
        `bootstrap on ${screen}`,
        working({ screen }),
        { type: "bootstrap", data: boot(), captureRunning: true },
      ],
    ),
    ["bootstrap while finalization is set", working({ finalization: "stopping" }), { type: "bootstrap", data: boot(), captureRunning: true }],
  ];
  it.each(cases)("%s", (_name, before, action) => {
    expect(reduce(before, action)).toBe(before);
  });

  it("ignores report edits once the report is sent, but still applies published and completed", () => {
    const sent = working({ screen: "summary", reportSent: true, report: reportData() });
    for (const action of [
      { type: "set_report", report: reportData({ title: "Other" }) },
      { type: "set_email", value: false },
      { type: "show_report", report: serverReport() },
      { type: "report_saved", report: serverReport() },
    ] as WorkspaceFlowAction[]) {
      expect(reduce(sent, action)).toBe(sent);
    }
    expect(reduce(sent, { type: "published", notificationStatus: "queued" }).notificationStatus).toBe("queued");
    expect(reduce(sent, { type: "completed", result: {} }).screen).toBe("done");
  });
});

describe("setup and planning", () => {
  it("goes straight to the plan when exactly one team can be worked for", () => {
    const next = reduce(state({ teams: [team("t1"), team("t2", { can_clock_in: false, disallowed_reason: "Off" })] }), {
      type: "start_setup",
    });
    expect(next).toMatchObject({ screen: "plan", selectedTeamId: "t1", planningBackScreen: "ready" });
  });

  it("asks for the team otherwise, keeping a still-eligible selection", () => {
    const next = reduce(state({ selectedTeamId: "t2", selectedTaskIds: ["x"] }), { type: "start_setup" });
    expect(next).toMatchObject({ screen: "team", planningBackScreen: "team", selectedTeamId: "t2", selectedTaskIds: ["x"] });
    const dropped = reduce(state({ selectedTeamId: "gone", selectedTaskIds: ["x"] }), { type: "start_setup" });
    expect(dropped).toMatchObject({ selectedTeamId: "", selectedTaskIds: [] });
  });

  it("starts the next shift from done with only the carried-over fields and zeroed task seconds", () => {
    const done = state({
      screen: "done",
      userFirstName: "Ada",
      weekSeconds: 100,
      sessionId: 7,
      sessionEnded: true,
      reportSent: true,
      tasks: [flowTask("a", { seconds: 50 })],
      archivedTasks: [flowTask("z", { seconds: 9 })],
    });
    const next = reduce(done, { type: "start_setup" });
    expect(next).toMatchObject({ userFirstName: "Ada", weekSeconds: 100, sessionId: null, sessionEnded: false, reportSent: false });
    expect(next.tasks[0].seconds).toBe(0);
    expect(next.archivedTasks[0].seconds).toBe(0);
  });

  it("changes the team selection and plan navigation", () => {
    const picked = reduce(state({ selectedTeamId: "t1", selectedTaskIds: ["a"], currentTaskId: "a" }), {
      type: "select_team",
      teamId: "t2",
    });
    expect(picked).toMatchObject({ selectedTeamId: "t2", selectedTaskIds: [], currentTaskId: null });
    const plan = reduce({ ...picked, screen: "team" }, { type: "show_plan" });
    expect(plan).toMatchObject({ screen: "plan", planningBackScreen: "team" });
    expect(reduce(plan, { type: "back_from_plan" }).screen).toBe("team");
  });

  it("toggles tasks in choice order and adds created tasks once", () => {
    let next = reduce(state(), { type: "toggle_task", taskId: "b" });
    next = reduce(next, { type: "toggle_task", taskId: "a" });
    expect(next.selectedTaskIds).toEqual(["b", "a"]);
    expect(reduce(next, { type: "toggle_task", taskId: "b" }).selectedTaskIds).toEqual(["a"]);
    const added = reduce(next, { type: "add_task", task: flowTask("a", { label: "Renamed" }) });
    expect(added.tasks.find((t) => t.id === "a")?.label).toBe("Renamed");
    expect(added.selectedTaskIds).toEqual(["b", "a"]);
    expect(reduce(next, { type: "add_task", task: flowTask("n") }).selectedTaskIds).toEqual(["b", "a", "n"]);
  });
});

describe("task result actions", () => {
  it("recovers a task keeping its logged seconds and moves it to the active list", () => {
    const before = state({ archivedTasks: [flowTask("z", { seconds: 40, usual: "u" })] });
    const next = reduce(before, { type: "task_recovered", task: flowTask("z", { seconds: 0 }) });
    expect(next.archivedTasks).toEqual([]);
    expect(next.tasks.at(-1)).toMatchObject({ id: "z", seconds: 40, usual: "u" });
  });

  it("replaces a task and drops a completed one from the selection", () => {
    const before = working({ tasks: [flowTask("a", { seconds: 30 })] });
    const next = reduce(before, { type: "replace_task", task: flowTask("a", { status: "COMPLETED", label: "Done" }) });
    expect(next.tasks[0]).toMatchObject({ label: "Done", seconds: 30, status: "COMPLETED" });
    expect(next).toMatchObject({ selectedTaskIds: [], currentTaskId: null });
    expect(reduce(before, { type: "replace_task", task: flowTask("q") }).tasks).toHaveLength(1);
  });

  it("archives a task with its earlier seconds and the given update time", () => {
    const before = working({ tasks: [flowTask("a", { seconds: 30, updatedAt: "old" })] });
    const next = reduce(before, { type: "remove_task", taskId: "a", task: flowTask("a", { label: "New", updatedAt: "new" }) });
    expect(next.tasks).toEqual([]);
    expect(next.archivedTasks[0]).toMatchObject({ label: "New", seconds: 30, updatedAt: "new" });
    expect(next).toMatchObject({ selectedTaskIds: [], currentTaskId: null });
    const withoutGiven = reduce(before, { type: "remove_task", taskId: "a" });
    expect(withoutGiven.archivedTasks[0].updatedAt).toBeUndefined();
  });

  it("activates a task, pausing the previous current one", () => {
    const before = working({ tasks: [flowTask("a", { status: "ONGOING" }), flowTask("b")], taskActivationPending: true });
    const next = reduce(before, { type: "task_activated", taskId: "b" });
    expect(next.tasks.map((t) => t.status)).toEqual(["PAUSED", "ONGOING"]);
    expect(next).toMatchObject({ currentTaskId: "b", taskActivationPending: false });
    expect(reduce(before, { type: "task_activated", taskId: "a" }).tasks[0].status).toBe("ONGOING");
  });

  it("keeps the earlier error when an activation fails without a message", () => {
    const next = reduce(working({ error: "earlier", taskActivationPending: true }), { type: "task_activation_failed" });
    expect(next).toMatchObject({ error: "earlier", taskWarning: UNSORTED_WARNING, taskActivationPending: false });
  });
});

describe("shift transitions", () => {
  it("runs a clock-in: request, server confirmation, capture start", () => {
    const plan = state({
      screen: "plan",
      selectedTeamId: "t1",
      shiftSeconds: 99,
      archivedTasks: [flowTask("z", { seconds: 5 })],
      sessionId: 3,
      sessionEnded: true,
    });
    const requested = reduce(plan, { type: "request_start", taskIds: ["a", "b"] });
    expect(requested).toMatchObject({ screen: "working", pendingNative: "start", sessionId: null, shiftSeconds: 0, selectedTaskIds: ["a", "b"] });
    expect(requested.archivedTasks[0].seconds).toBe(0);
    const confirmed = reduce(requested, { type: "server_shift_started", shift: shift() });
    expect(confirmed).toMatchObject({
      sessionId: 7,
      recorderDeviceId: "dev-1",
      taskActivationPending: true,
      pendingNative: "start",
      assignedTaskSeconds: 1200,
      unassignedSeconds: 1800,
    });
    expect(reduce(confirmed, { type: "native_started" })).toMatchObject({ screen: "working", pendingNative: null });
  });

  it("keeps an open session on request_start until the server commits a new one", () => {
    expect(reduce(working(), { type: "request_start", taskIds: [] }).sessionId).toBe(7);
  });

  it("fails a pending start back to ready without a session, and to recovery when asked", () => {
    const pending = working({ pendingNative: "start", recorderDiagnostic: "d" });
    expect(reduce(pending, { type: "native_failed" })).toMatchObject({
      screen: "ready",
      sessionId: null,
      currentTaskId: null,
      pendingNative: null,
      error: DEFAULT_FAILURE_MESSAGE,
      recorderDiagnostic: null,
    });
    expect(reduce(pending, { type: "native_failed", recovery: true, message: "m" })).toMatchObject({ screen: "recovery", error: "m" });
  });

  it("drops every break field when a break fails, and marks a failed finishing", () => {
    const pending = working({ screen: "break_setup", pendingNative: "break", pendingBreakDurationMinutes: 15, breakIdentity: "x", breakStartedAtMs: 1, breakDeadlineMs: 2 });
    expect(reduce(pending, { type: "native_failed", message: "no" })).toMatchObject({
      screen: "break_setup",
      pendingBreakDurationMinutes: null,
      breakIdentity: null,
      breakStartedAtMs: null,
      breakDeadlineMs: null,
    });
    expect(reduce(working({ screen: "finishing", finalization: "clocking_out" }), { type: "native_failed" }).finalization).toBe("failed");
  });

  it("remembers which step a failure ended, and forgets it with that error", () => {
    const failed = reduce(working({ screen: "break", isOnBreak: true, pendingNative: "resume_reconcile" }), { type: "native_failed", message: "no" });
    expect(failed).toMatchObject({ pendingNative: null, error: "no", failedStep: "resume_reconcile" });
    expect(reduce(working({ screen: "break", isOnBreak: true }), { type: "native_failed", message: "no" }).failedStep).toBeNull();
    // A newer error that is not a step's failure names no step; a cleared error keeps none.
    expect(reduce(failed, { type: "show_recovery", message: "other" })).toMatchObject({ error: "other", failedStep: null });
    expect(reduce(failed, { type: "task_activation_failed", message: "task" })).toMatchObject({ error: "task", failedStep: null });
    expect(reduce(failed, { type: "request_resume" })).toMatchObject({ error: null, failedStep: null });
    expect(reduce(failed, { type: "sync_clock", shiftSeconds: 5, breakSeconds: 1, taskSeconds: 0 }).failedStep).toBe("resume_reconcile");
  });

  it("takes and ends a break through the resume steps", () => {
    vi.useFakeTimers({ now: 1_000_000 });
    const setup = reduce(working(), { type: "open_break_setup" });
    const requested = reduce(setup, { type: "request_break", durationMinutes: 15 });
    expect(requested).toMatchObject({ screen: "break_setup", pendingNative: "break", pendingBreakDurationMinutes: 15 });
    const onBreak = reduce(requested, {
      type: "native_break_started",
      currentTaskId: "a",
      breakIdentity: "2026-03-02T10:00:00Z",
      breakStartedAtMs: 1_000_000,
      breakDeadlineMs: 1_061_200,
    });
    expect(onBreak).toMatchObject({ screen: "break", isOnBreak: true, pendingNative: null, pendingBreakDurationMinutes: null });
    const resuming = reduce(onBreak, { type: "request_resume" });
    expect(resuming).toMatchObject({ pendingNative: "resume_reconcile", breakCountdownPausedSeconds: 62 });
    const ended = reduce({ ...resuming, pendingNative: "resume" }, { type: "server_break_ended", currentTaskId: "b" });
    expect(ended).toMatchObject({ screen: "recovery", isOnBreak: false, breakIdentity: null, breakDeadlineMs: null, currentTaskId: "b", pendingNative: "resume" });
    expect(reduce(ended, { type: "native_resumed", currentTaskId: "b" })).toMatchObject({ screen: "working", pendingNative: null });
  });

  it("returns from the summary to the shift or its break", () => {
    expect(reduce(working({ screen: "summary" }), { type: "back_to_shift" }).screen).toBe("working");
    expect(reduce(working({ screen: "summary", isOnBreak: true }), { type: "back_to_shift" }).screen).toBe("break");
  });

  it("shows recovery and permission screens and reloads", () => {
    const recovered = reduce(working({ overlay: "sync", pendingNative: "resume", error: "e" }), { type: "show_recovery" });
    expect(recovered).toMatchObject({ screen: "recovery", overlay: null, pendingNative: null, error: "e", recorderDiagnostic: null });
    expect(reduce(working(), { type: "show_recovery", message: "m", recorderDiagnostic: "d" })).toMatchObject({ error: "m", recorderDiagnostic: "d" });
    expect(reduce(working({ pendingNative: "start" }), { type: "show_permission_removed" })).toMatchObject({ screen: "permission_removed", pendingNative: null });
    expect(reduce(working({ pendingNative: "start", taskWarning: "w", error: "e" }), { type: "reconcile_start" })).toMatchObject({
      screen: "loading",
      pendingNative: null,
      taskWarning: null,
      error: null,
    });
    expect(reduce(state({ screen: "loading", error: "e" }), { type: "retry" })).toMatchObject({ screen: "loading", error: null });
  });
});

describe("bootstrap merge", () => {
  it("loads a fresh page without a shift onto ready, keeping a still-valid team", () => {
    const next = reduce(createWorkspaceFlowState(), { type: "bootstrap", data: boot(), captureRunning: false, monitoringNoticeRequired: true });
    expect(next).toMatchObject({ screen: "ready", userFirstName: "Ada", weekSeconds: 9000, monitoringNoticeRequired: true, sessionId: null });
    expect(next.tasks.map((t) => t.id)).toEqual(["a", "b", "c", "x"]);
    const planned = reduce(state({ screen: "plan", selectedTeamId: "t1", selectedTaskIds: ["c", "b", "x", "gone"] }), {
      type: "bootstrap",
      data: boot(),
      captureRunning: false,
    });
    expect(planned).toMatchObject({ screen: "plan", selectedTeamId: "t1", selectedTaskIds: ["b"] });
  });

  it("keeps the notice flag when the action does not carry it", () => {
    const next = reduce(state({ monitoringNoticeRequired: false }), { type: "bootstrap", data: boot(), captureRunning: false });
    expect(next.monitoringNoticeRequired).toBe(false);
  });

  it("shows an open shift as working with capture, else recovery, and its break as break", () => {
    const data = boot({ active_shift: shift() });
    expect(reduce(createWorkspaceFlowState(), { type: "bootstrap", data, captureRunning: true })).toMatchObject({
      screen: "working",
      sessionId: 7,
      selectedTeamId: "t1",
      selectedTaskIds: ["a", "b"],
      currentTaskId: "a",
      assignedTaskSeconds: 1200,
      unassignedSeconds: 1800,
      shiftSeconds: 3600,
      recorderDeviceId: "dev-1",
    });
    expect(reduce(createWorkspaceFlowState(), { type: "bootstrap", data, captureRunning: false }).screen).toBe("recovery");
    const onBreak = boot({ active_shift: shift({ is_on_break: true, break_started_at: "2026-03-02T10:00:00Z" }) });
    expect(reduce(createWorkspaceFlowState(), { type: "bootstrap", data: onBreak, captureRunning: true })).toMatchObject({
      screen: "break",
      isOnBreak: true,
      breakIdentity: "2026-03-02T10:00:00Z",
    });
  });

  it("keeps break setup only for the same shift while capture runs", () => {
    const before = working({ screen: "break_setup", pendingBreakDurationMinutes: 30 });
    const data = boot({ active_shift: shift() });
    expect(reduce(before, { type: "bootstrap", data, captureRunning: true })).toMatchObject({ screen: "break_setup", pendingBreakDurationMinutes: 30 });
    expect(reduce(before, { type: "bootstrap", data, captureRunning: false })).toMatchObject({ screen: "recovery", pendingBreakDurationMinutes: null });
  });

  it("places the local break deadline by the server clock offset", () => {
    vi.useFakeTimers({ now: Date.parse("2026-03-02T10:00:00Z") });
    const data = boot({
      server_now: "2026-03-02T10:00:10Z",
      active_shift: shift({ is_on_break: true, break_started_at: "2026-03-02T10:00:10Z", break_deadline_at: "2026-03-02T10:15:10Z" }),
    });
    const next = reduce(working(), { type: "bootstrap", data, captureRunning: false });
    expect(next.breakDeadlineMs).toBe(Date.parse("2026-03-02T10:15:00Z"));
    expect(next.breakStartedAtMs).toBe(Date.parse("2026-03-02T10:00:00Z"));
    const unreadable = reduce(working(), { type: "bootstrap", data: { ...data, server_now: "soon" }, captureRunning: false });
    expect(unreadable).toMatchObject({ breakStartedAtMs: null, breakDeadlineMs: null });
  });

  it("moves a shown shift that the server ended to its summary, keeping its facts", () => {
    const before = working({ shiftStartedAt: "s", unassignedSeconds: 44, report: reportData(), reportTitle: "Day", reportId: "r1" });
    const next = reduce(before, { type: "bootstrap", data: boot(), captureRunning: false });
    expect(next).toMatchObject({
      screen: "summary",
      sessionEnded: true,
      sessionId: 7,
      shiftStartedAt: "s",
      unassignedSeconds: 44,
      reportTitle: "Day",
      reportId: "r1",
    });
    expect(next.report).toBe(before.report);
  });

  it("takes another session's shift with all unfinished tasks of its team and no report", () => {
    const before = working({ selectedTaskIds: ["b"], report: reportData(), reportId: "r1", reportTitle: "Day" });
    const other = reduce(before, { type: "bootstrap", data: boot({ active_shift: shift({ session_id: 8 }) }), captureRunning: true });
    expect(other).toMatchObject({ sessionId: 8, selectedTaskIds: ["a", "b"], report: null, reportId: null, reportTitle: "" });
    const same = reduce(before, { type: "bootstrap", data: boot({ active_shift: shift() }), captureRunning: true });
    expect(same).toMatchObject({ selectedTaskIds: ["b", "a"], reportId: "r1" });
  });

  it("keeps the error only for the same shift on recovery outside a resume", () => {
    const before = working({ screen: "recovery", error: "stalled" });
    const data = boot({ active_shift: shift() });
    expect(reduce(before, { type: "bootstrap", data, captureRunning: false }).error).toBe("stalled");
    expect(reduce(before, { type: "bootstrap", data, captureRunning: true }).error).toBeNull();
  });

  it("turns a resume reconciliation into a pending resume and keeps the frozen countdown on a break", () => {
    const before = working({ screen: "break", isOnBreak: true, pendingNative: "resume_reconcile", breakCountdownPausedSeconds: 62 });
    const data = boot({ active_shift: shift({ is_on_break: true, break_started_at: "b" }) });
    const next = reduce(before, { type: "bootstrap", data, captureRunning: false, resumeSessionId: 7 });
    expect(next).toMatchObject({ pendingNative: "resume", breakCountdownPausedSeconds: 62 });
    expect(reduce(before, { type: "bootstrap", data, captureRunning: false })).toBe(before);
    const elsewhere = reduce(before, { type: "bootstrap", data: boot(), captureRunning: false, resumeSessionId: 7 });
    expect(elsewhere).toMatchObject({ pendingNative: null, screen: "summary" });
  });

  it("on done with the ended session only refreshes lists and greeting", () => {
    const done = state({ screen: "done", sessionId: 7, sessionEnded: true, selectedTaskIds: ["a"] });
    const next = reduce(done, { type: "bootstrap", data: boot({ active_shift: shift() }), captureRunning: false, monitoringNoticeRequired: true });
    expect(next).toEqual({ ...done, userFirstName: "Ada", realtime: boot().realtime, monitoringNoticeRequired: true, teams: boot().teams, weekSeconds: 9000 });
  });

  it("reads the report requirement from the shift's team, true when unknown", () => {
    const data = boot({ teams: [team("t1", { eod_report_required: false })], active_shift: shift() });
    expect(reduce(createWorkspaceFlowState(), { type: "bootstrap", data, captureRunning: true }).reportRequired).toBe(false);
    const missing = boot({ teams: [], active_shift: shift() });
    expect(reduce(state({ reportRequired: false }), { type: "bootstrap", data: missing, captureRunning: true }).reportRequired).toBe(true);
  });
});

describe("clock and poll merges", () => {
  it("books the current task's seconds and leaves unsorted alone while a task runs", () => {
    const before = working({ tasks: [flowTask("a", { seconds: 100 })], assignedTaskSeconds: 100, unassignedSeconds: 50 });
    const next = reduce(before, { type: "sync_clock", shiftSeconds: 200, breakSeconds: 0, taskSeconds: 130 });
    expect(next).toMatchObject({ shiftSeconds: 200, assignedTaskSeconds: 130, unassignedSeconds: 50 });
    expect(next.tasks[0].seconds).toBe(130);
  });

  it("derives unsorted time without a current task", () => {
    const before = working({ currentTaskId: null, assignedTaskSeconds: 100 });
    expect(reduce(before, { type: "sync_clock", shiftSeconds: 400, breakSeconds: 60, taskSeconds: 0 }).unassignedSeconds).toBe(240);
  });

  it("merges the review poll's break and task times", () => {
    const before = working({
      tasks: [flowTask("a", { seconds: 1 }), flowTask("b", { seconds: 2 })],
      archivedTasks: [flowTask("z", { seconds: 4 }), flowTask("idle", { seconds: 5 })],
      breakIdentity: "b1",
      breakStartedAtMs: 5,
      breakDeadlineMs: 6,
      breakCountdownPausedSeconds: 3,
    });
    const poll = {
      type: "poll_shift_review" as const,
      totalSeconds: 500,
      breakSeconds: 10,
      unassignedSeconds: 20,
      taskDurations: [
        { task_id: "a", title: null, seconds: 300 },
        { task_id: "z", title: "Task z", seconds: 90 },
      ],
      currentTaskId: "a",
      isOnBreak: true,
      captureRunning: false,
      breakStartedAt: "b1",
      breakDeadlineAt: "2026-03-02T10:15:00Z",
    };
    const same = reduce(before, poll);
    expect(same).toMatchObject({ screen: "break", breakStartedAtMs: 5, breakDeadlineMs: 6, breakCountdownPausedSeconds: null, assignedTaskSeconds: 390 });
    expect(same.tasks.map((t) => t.seconds)).toEqual([300, 2]);
    expect(same.archivedTasks.map((t) => t.seconds)).toEqual([90, 5]);
    const fresh = reduce(before, { ...poll, breakStartedAt: "2026-03-02T10:00:00Z" });
    expect(fresh.breakDeadlineMs).toBe(Date.parse("2026-03-02T10:15:00Z"));
    expect(reduce(before, { ...poll, isOnBreak: false, breakStartedAt: null, breakDeadlineAt: null }).screen).toBe("recovery");
    expect(reduce(working({ screen: "report" }), poll).screen).toBe("report");
    expect(reduce(working({ screen: "break_setup" }), { ...poll, isOnBreak: false, captureRunning: true }).screen).toBe("break_setup");
  });
});

describe("summary, report and finishing", () => {
  it("appends unknown summary tasks as paused and named, and merges the local draft's statuses", () => {
    const before = working({ tasks: [flowTask("a", { seconds: 5 }), flowTask("b", { seconds: 9 })], report: reportData(), reportId: "r1", preparedAt: null });
    const next = reduce(before, {
      type: "server_summary",
      sessionId: 7,
      ended: true,
      totalSeconds: 4000,
      breakSeconds: 100,
      unassignedSeconds: 300,
      taskDurations: [
        { task_id: "a", title: "Task a", seconds: 3000 },
        { task_id: "gone", title: null, seconds: 600 },
      ],
      reportRequired: false,
      report: serverReport(),
    });
    expect(next).toMatchObject({ screen: "summary", sessionEnded: true, assignedTaskSeconds: 3600, reportTitle: "Day", reportId: "r1", reportSent: false, reportRequired: false });
    expect(next.tasks.map((t) => [t.id, t.seconds])).toEqual([["a", 3000], ["b", 0], ["gone", 600]]);
    expect(next.tasks[2]).toMatchObject({ label: "Archived task", status: "PAUSED", canEdit: false, teamId: "t1" });
    expect(next.report?.tasks.map((t) => [t.id, t.status, t.duration])).toEqual([
      ["a", "COMPLETED", "50m"],
      ["gone", "PAUSED", "10m"],
    ]);
    expect(next.preparedAt).toMatch(/Z$/);
  });

  it.each([
    {
      name: "a task archived during the shift",
      durations: [
        { task_id: "a", title: "Task a", seconds: 1200 },
        { task_id: "z", title: "Task z", seconds: 1800 },
      ],
      rows: [["Task a", 1200], ["Task z", 1800], ["Unsorted", 600]],
    },
    {
      name: "an archived task and one the page never knew",
      durations: [
        { task_id: "z", title: "Task z", seconds: 2400 },
        { task_id: "gone", title: null, seconds: 600 },
      ],
      rows: [["Archived task", 600], ["Task z", 2400], ["Unsorted", 600]],
    },
    {
      name: "a task archived during the shift, the report built from the server's draft alone",
      localDraft: false,
      durations: [
        { task_id: "a", title: "Task a", seconds: 1200 },
        { task_id: "z", title: "Task z", seconds: 1800 },
      ],
      rows: [["Task a", 1200], ["Task z", 1800], ["Unsorted", 600]],
    },
  ])("lists every tracked second in the summary and the report: $name", ({ durations, rows, localDraft = true }) => {
    const before = working({
      tasks: [flowTask("a", { seconds: 5 })],
      archivedTasks: [flowTask("z", { seconds: 7 }), flowTask("idle", { seconds: 3 })],
      ...(localDraft ? { report: reportData({ tasks: [] }), reportId: "r1" } : {}),
    });
    const next = reduce(before, {
      type: "server_summary",
      totalSeconds: 3900,
      breakSeconds: 300,
      unassignedSeconds: 600,
      taskDurations: durations,
      reportRequired: true,
      report: serverReport({ tasks: [] }),
    });
    const shown = buildReportRows(summaryTasks(next), next.unassignedSeconds);
    expect(shown.map((row) => [row.label, row.seconds])).toEqual(rows);
    expect(shown.reduce((sum, row) => sum + row.seconds, 0)).toBe(next.assignedTaskSeconds + next.unassignedSeconds);
    const reported = rows.filter(([label]) => label !== "Unsorted").map(([label]) => label);
    expect(next.report?.tasks.map((t) => t.title)).toEqual(reported);
    expect(reduce(next, { type: "show_report", report: serverReport({ id: "r2", tasks: [] }) }).report?.tasks.map((t) => t.title)).toEqual(reported);
    const withoutDraft = { ...next, report: null, reportId: null };
    expect(reduce(withoutDraft, { type: "report_saved", report: serverReport({ id: "r3", tasks: [] }) }).report?.tasks.map((t) => t.title)).toEqual(reported);
  });

  it("takes a published server report as sent, without the flow's tasks", () => {
    const next = reduce(working({ tasks: [flowTask("b", { seconds: 90 })] }), {
      type: "server_summary",
      totalSeconds: 1,
      breakSeconds: 0,
      unassignedSeconds: 0,
      taskDurations: [{ task_id: "b", title: "b", seconds: 90 }],
      reportRequired: true,
      report: serverReport({ is_draft: false, prepared_at: "p" }),
    });
    expect(next).toMatchObject({ reportSent: true, reportTitle: "Server day", preparedAt: "p" });
    expect(next.report?.tasks.map((t) => t.id)).toEqual(["a"]);
  });

  it("saves report state: the same draft merges statuses, another takes the server copy", () => {
    const local = reportData();
    const before = working({ screen: "report", report: local, reportId: "r1" });
    const unchanged = reduce(before, { type: "report_saved", report: serverReport({ tasks: [{ id: "a", title: "x", status: "ONGOING", notes: "" }] }) });
    expect(unchanged.report).toBe(local);
    const merged = reduce(before, { type: "report_saved", report: serverReport() });
    expect(merged.report?.tasks[0].status).toBe("COMPLETED");
    expect(merged.reportTitle).toBe("Day");
    const other = reduce(before, { type: "report_saved", report: serverReport({ id: "r2" }) });
    expect(other).toMatchObject({ reportId: "r2", reportTitle: "Server day" });
    expect(reduce(before, { type: "set_report", report: reportData({ title: "T" }) })).toMatchObject({ reportTitle: "T", saveStatus: "locally saved" });
  });

  it("opens the report editor and publishes back to the summary", () => {
    const opened = reduce(working({ screen: "summary", finalization: "failed" }), { type: "show_report", report: serverReport({ prepared_at: "p" }) });
    expect(opened).toMatchObject({ screen: "report", finalization: null, saveStatus: "saved", preparedAt: "p", reportId: "r1", reportTitle: "Server day" });
    const published = reduce(opened, { type: "published", report: serverReport({ is_draft: false }), notificationStatus: "queued" });
    expect(published).toMatchObject({ screen: "summary", reportSent: true, notificationStatus: "queued" });
  });

  it("sets save status, finishing phases and completion", () => {
    expect(reduce(working({ error: "e" }), { type: "save_status", status: "saved" }).error).toBeNull();
    expect(reduce(working({ error: "e" }), { type: "save_status", status: "saving" }).error).toBe("e");
    expect(reduce(working(), { type: "save_status", status: "save failed", message: "m" }).error).toBe("m");
    const finishing = reduce(working({ screen: "summary" }), { type: "finalizing", phase: "publishing", publish: false });
    expect(finishing).toMatchObject({ screen: "finishing", finalization: "publishing", finishWithReport: false });
    expect(reduce(finishing, { type: "capture_stopped" }).captureStopped).toBe(true);
    const done = reduce(finishing, {
      type: "completed",
      result: { summary: { total_seconds: 10, break_seconds: 2, unassigned_seconds: 0, tasks: [] }, report: serverReport({ is_draft: false }) },
    });
    expect(done).toMatchObject({ screen: "done", sessionEnded: true, selectedTeamId: "", shiftSeconds: 10, breakSeconds: 2, reportSent: true, finalization: null });
  });

  it("restores a review, showing an interrupted finishing as failed and a sent report's editor as summary", () => {
    expect(reduce(working(), { type: "restore_review", screen: "finishing", sendEmail: false })).toMatchObject({ screen: "finishing", finalization: "failed", sendEmail: false });
    expect(reduce(working({ reportSent: true }), { type: "restore_review", screen: "report", sendEmail: true }).screen).toBe("summary");
    const restored = reduce(working({ report: reportData({ tasks: [{ id: "a", title: "Task a", status: "COMPLETED", notes: "" }] }) }), {
      type: "restore_review",
      screen: "report",
      sendEmail: true,
      report: reportData({ title: "Saved" }),
    });
    expect(restored).toMatchObject({ reportTitle: "Saved", finalization: null });
    expect(restored.report?.tasks[0].status).toBe("COMPLETED");
  });
});
