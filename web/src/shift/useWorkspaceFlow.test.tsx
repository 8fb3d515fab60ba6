import { act, cleanup, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { INTERRUPTED_SHIFT_DIAGNOSTIC, SESSION_STOP_DIAGNOSTIC } from "../lib/errors";
import { NotificationProvider } from "../notifications/NotificationProvider";
import { scriptEngine, type FakeEngine } from "../test/fakeEngine";
import { FakeShell } from "../test/fakeShell";
import { scriptWorkspace, type FakeWorkspace } from "../test/fakeWorkspace";
import { useRecorderController } from "../hooks/useRecorderController";
import { nextTransitionDelay, MAX_TIMER_MS } from "./useWorkspaceBootstrap";
import { useWorkspaceFlow } from "./useWorkspaceFlow";
import { RESUME_WITHOUT_CAPTURE } from "./useWorkspaceNative";

let shell: FakeShell;
let engine: FakeEngine;
let workspace: FakeWorkspace;

const wrapper = ({ children }: { children: ReactNode }) => <NotificationProvider>{children}</NotificationProvider>;

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** Advances second by second, rendering after each, as the page does in real time. */
async function live(seconds: number) {
  for (let i = 0; i < seconds; i++) await settle(1_000);
}

function renderFlow() {
  return renderHook(
    () => {
      const recorder = useRecorderController();
      return { flow: useWorkspaceFlow(recorder, "idle", "user-1", true), recorder };
    },
    { wrapper },
  );
}

/** Index of the first call of `name` (with a matching body action, when given). */
function callIndex(name: string, action?: string): number {
  return shell.calls.findIndex(
    (call) => call.name === name && (action === undefined || (call.args.body as { action?: string })?.action === action),
  );
}

async function clockIn(result: ReturnType<typeof renderFlow>["result"], taskIds = ["task-1"]) {
  act(() => void result.current.flow.dispatch({ type: "start_setup" }));
  let started: boolean | undefined;
  await act(async () => {
    started = await result.current.flow.startShift(taskIds);
  });
  return started;
}

beforeEach(() => {
  vi.useFakeTimers({
    now: Date.parse("2026-03-02T09:00:00Z"),
    toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "performance"],
  });
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  shell = new FakeShell({ platform: "linux" });
  engine = scriptEngine(shell);
  workspace = scriptWorkspace(shell);
  shell.seed("settings.json", "monitoringNoticeSeen:user-1", true);
  shell.install();
});

describe("clocking in", () => {
  it("loads onto ready, then starts capture only after the server confirmed the clock-in", async () => {
    const { result } = renderFlow();
    await settle();
    expect(result.current.flow.state).toMatchObject({ screen: "ready", userFirstName: "Ada" });
    expect(await clockIn(result)).toBe(true);
    const clockInAt = callIndex("workspace_shift", "clock_in");
    const startAt = callIndex("screenpipe_start");
    expect(clockInAt).toBeGreaterThan(-1);
    expect(startAt).toBeGreaterThan(clockInAt);
    expect(result.current.flow.state).toMatchObject({ screen: "working", pendingNative: "start", sessionId: 41 });
    act(() => {
      engine.setStatus("Running");
      engine.produceMedia();
    });
    await settle();
    expect(result.current.flow.state).toMatchObject({ screen: "working", pendingNative: null, currentTaskId: "task-1" });
    expect(workspace.shift?.current_task_id).toBe("task-1");
  });

  it("clocks out exactly once when capture fails after the confirmation, and reloads", async () => {
    const { result } = renderFlow();
    await settle();
    await clockIn(result);
    act(() => engine.setStatus({ Error: "Capture host exited" }));
    await settle();
    await settle();
    expect(workspace.shiftActions).toEqual(["clock_in", "clock_out"]);
    expect(result.current.flow.state).toMatchObject({ screen: "ready", sessionId: null });
  });

  it("drops a refresh that began before Start shift when its answer arrives after it", async () => {
    const { result } = renderFlow();
    await settle();
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const stale = { ...workspace.bootstrap(), user_first_name: "Stale" };
    shell.on("workspace_bootstrap", async () => {
      await held;
      return stale;
    });
    act(() => window.dispatchEvent(new Event("focus")));
    await settle();
    shell.on("workspace_bootstrap", () => workspace.bootstrap());
    await clockIn(result);
    act(() => {
      engine.setStatus("Running");
      engine.produceMedia();
    });
    await settle();
    expect(result.current.flow.state.pendingNative).toBeNull();
    release();
    await settle();
    expect(result.current.flow.state).toMatchObject({ screen: "working", userFirstName: "Ada", sessionId: 41 });
  });

  it.each([
    { name: "this team and device", device: "device-1", onBreak: false, started: true, screen: "working" },
    { name: "another device", device: "device-2", onBreak: false, started: false, screen: "recovery" },
    { name: "this device, already on a break", device: "device-1", onBreak: true, started: false, screen: "break" },
  ])("settles a timed-out clock-in by the shift the server shows: $name", async ({ device, onBreak, started, screen }) => {
    shell.saved.get("settings.json")!.delete("monitoringNoticeSeen:user-1");
    const { result } = renderFlow();
    await settle();
    expect(result.current.flow.state.monitoringNoticeRequired).toBe(true);
    // The clock-in landed on the server, but its reply was lost to the time limit.
    shell.queue("workspace_shift", { error: "WORKSPACE_TIMEOUT: Workspace request timed out: operation timed out" });
    workspace.shift = {
      session_id: 52,
      team_id: "team-1",
      started_at: new Date().toISOString(),
      elapsed_seconds: 0,
      break_seconds: 0,
      is_on_break: onBreak,
      break_started_at: onBreak ? new Date().toISOString() : null,
      break_deadline_at: onBreak ? new Date(Date.now() + 15 * 60_000).toISOString() : null,
      current_task_id: null,
      task_durations: [],
      recorder_device_id: device,
    };
    expect(await clockIn(result, [])).toBe(started);
    await settle();
    expect(result.current.flow.state.screen).toBe(screen);
    expect(shell.callsTo("screenpipe_start")).toHaveLength(started ? 1 : 0);
    expect(shell.callsTo("workspace_shift").map((call) => (call.args.body as { action: string }).action)).toEqual(["clock_in"]);
    expect(shell.savedValue("settings.json", "monitoringNoticeSeen:user-1")).toBe(device === "device-1" ? true : undefined);
  });

  it("refuses a team that may not clock in without asking the server", async () => {
    const { result } = renderFlow();
    await settle();
    act(() => {
      result.current.flow.state.teams[0].can_clock_in = false;
      result.current.flow.state.teams[0].disallowed_reason = "Outside your schedule";
    });
    act(() => void result.current.flow.dispatch({ type: "select_team", teamId: "team-1" }));
    let started: boolean | undefined;
    await act(async () => {
      started = await result.current.flow.startShift([]);
    });
    expect(started).toBe(false);
    expect(workspace.shiftActions).toEqual([]);
    expect(result.current.flow.state.error).toBe("Outside your schedule");
  });
});

describe("breaks and resume", () => {
  async function working() {
    const rendered = renderFlow();
    await settle();
    await clockIn(rendered.result);
    act(() => {
      engine.setStatus("Running");
      engine.produceMedia();
    });
    await settle();
    return rendered;
  }

  const breakRequests = () => shell.callsTo("workspace_shift").filter((call) => (call.args.body as { action: string }).action === "start_break");

  /** Working, then a 15-minute break taken whose start_break the server has not answered yet. */
  async function breakOnItsWay() {
    const { result } = await working();
    const shift = shell.scripted("workspace_shift");
    let confirm = () => undefined as void;
    shell.on("workspace_shift", (args) =>
      (args.body as { action: string }).action === "start_break"
        ? new Promise((done) => (confirm = () => done(shift(args))))
        : shift(args),
    );
    act(() => void result.current.flow.dispatch({ type: "open_break_setup" }));
    act(() => result.current.flow.takeBreak(15));
    act(() => engine.setStatus("Stopped"));
    await settle();
    return { result, confirm: () => confirm() };
  }

  it("stops capture before the break reaches the server, and times the break the server granted", async () => {
    const { result } = await working();
    act(() => void result.current.flow.dispatch({ type: "open_break_setup" }));
    act(() => result.current.flow.takeBreak(15));
    await settle();
    expect(shell.callsTo("screenpipe_stop")).toHaveLength(1);
    expect(workspace.shiftActions).not.toContain("start_break");
    act(() => engine.setStatus("Stopping"));
    await settle();
    expect(workspace.shiftActions).not.toContain("start_break");
    act(() => engine.setStatus("Stopped"));
    await settle();
    expect(workspace.shiftActions).toEqual(["clock_in", "start_break"]);
    const state = result.current.flow.state;
    expect(state).toMatchObject({ screen: "break", isOnBreak: true, pendingNative: null });
    expect(state.breakDeadlineMs! - state.breakStartedAtMs!).toBe(15 * 60_000);
  });

  it.each([2.5, 0, 61])("ignores a break of %s minutes and takes the next whole-minute one", async (minutes) => {
    const { result } = await working();
    act(() => void result.current.flow.dispatch({ type: "open_break_setup" }));
    act(() => result.current.flow.takeBreak(minutes));
    act(() => result.current.flow.takeBreak(3));
    act(() => engine.setStatus("Stopped"));
    await settle();
    expect(breakRequests().map((call) => (call.args.body as { duration_minutes: number }).duration_minutes)).toEqual([3]);
    expect(result.current.flow.state).toMatchObject({ screen: "break", isOnBreak: true });
  });

  it("sends one start_break when the effects of a render made before the break's confirmation run after it", async () => {
    const { result, confirm } = await breakOnItsWay();
    expect(breakRequests()).toHaveLength(1);

    // As in the window, outside the test's act(): React renders and commits in one task and
    // runs that render's effects in a later one, as it yields to the host after each commit.
    // A render goes out while the break is pending; the confirmation lands in between.
    const nextTask = () => new Promise((done) => setImmediate(done));
    shell.emit("screenpipe-dependency-status", "Checking");
    await Promise.resolve();
    setImmediate(() => confirm());
    for (let turn = 0; turn < 10; turn++) await nextTask();
    await settle();
    expect(breakRequests()).toHaveLength(1);
    expect(result.current.flow.state).toMatchObject({ screen: "break", isOnBreak: true, error: null });
  });

  it("stops capture that starts again while the break is still on its way to the server", async () => {
    const { result, confirm } = await breakOnItsWay();
    expect(breakRequests()).toHaveLength(1);
    expect(shell.callsTo("screenpipe_stop")).toHaveLength(1);
    expect(result.current.flow.state).toMatchObject({ screen: "break_setup", pendingNative: "break" });

    act(() => engine.setStatus("Starting"));
    act(() => engine.setStatus("Running"));
    await settle();
    expect(shell.callsTo("screenpipe_stop")).toHaveLength(2);
    act(() => engine.setStatus("Stopped"));
    await act(async () => confirm());
    await settle();
    expect(result.current.flow.state).toMatchObject({ screen: "break", isOnBreak: true, pendingNative: null });
  });

  it("resumes in order: bootstrap, end_break, then the engine start", async () => {
    const { result } = await working();
    act(() => void result.current.flow.dispatch({ type: "open_break_setup" }));
    act(() => result.current.flow.takeBreak(15));
    act(() => engine.setStatus("Stopped"));
    await settle();
    expect(result.current.flow.state.screen).toBe("break");
    const mark = shell.calls.length;
    act(() => result.current.flow.resumeShift());
    await settle();
    const after = shell.calls.slice(mark);
    const order = after
      .filter((call) => ["workspace_bootstrap", "workspace_shift", "screenpipe_start"].includes(call.name))
      .map((call) => (call.name === "workspace_shift" ? (call.args.body as { action: string }).action : call.name));
    expect(order).toEqual(["workspace_bootstrap", "end_break", "screenpipe_start"]);
    expect(result.current.flow.state).toMatchObject({ screen: "recovery", pendingNative: "resume", isOnBreak: false });
    act(() => {
      engine.setStatus("Running");
      engine.produceMedia();
    });
    await settle();
    expect(result.current.flow.state).toMatchObject({ screen: "working", pendingNative: null });
  });

  it("stops capture and shows the summary when the server ends the shift", async () => {
    const { result } = await working();
    workspace.endShiftRemotely();
    await settle(15_000);
    await settle();
    expect(shell.callsTo("screenpipe_stop").length).toBeGreaterThan(0);
    expect(result.current.flow.state).toMatchObject({ screen: "summary", sessionEnded: true, sessionId: 41 });
  });

  it.each([
    { left: "Running" as const, name: "still running" },
    { left: "Stopping" as const, name: "left at Stopping" },
  ])("asks again for a stop after one failed with the engine $name", async ({ left }) => {
    const { result } = await working();
    // The server starts a break elsewhere; the engine does not stop in time and keeps running.
    const stop = shell.scripted("screenpipe_stop");
    let failed = false;
    shell.on("screenpipe_stop", (args) => {
      if (failed) return stop(args);
      failed = true;
      engine.setStatus(left);
      throw "Timed out waiting for screenpipe child to exit";
    });
    Object.assign(workspace.shift!, {
      is_on_break: true,
      break_started_at: new Date().toISOString(),
      break_deadline_at: new Date(Date.now() + 15 * 60_000).toISOString(),
    });
    await settle(15_000);
    await settle();
    expect(shell.callsTo("screenpipe_stop")).toHaveLength(1);
    expect(engine.status).toBe(left);
    expect(result.current.flow.state).toMatchObject({ screen: "break", error: SESSION_STOP_DIAGNOSTIC });

    // Then the server ends the shift: capture must be asked to stop again.
    const stopsBefore = shell.callsTo("screenpipe_stop").length;
    workspace.endShiftRemotely();
    await settle(15_000);
    await settle();
    expect(result.current.flow.state).toMatchObject({ screen: "summary", sessionEnded: true });
    expect(shell.callsTo("screenpipe_stop").length).toBeGreaterThan(stopsBefore);
    // The stop is asked for before the summary is read.
    const names = shell.calls.map((call) => (call.name === "workspace_shift" ? (call.args.body as { action: string }).action : call.name));
    const secondStop = names.flatMap((name, index) => (name === "screenpipe_stop" ? [index] : []))[stopsBefore];
    expect(secondStop).toBeLessThan(names.lastIndexOf("review"));
  });

  it("takes the worker's own break after an earlier stop failed", async () => {
    const { result } = await working();
    shell.queue("screenpipe_stop", { error: "Timed out waiting for screenpipe child to exit" });
    act(() => void result.current.flow.dispatch({ type: "open_break_setup" }));
    act(() => result.current.flow.takeBreak(15));
    await settle();
    await settle();
    expect(result.current.flow.state).toMatchObject({ screen: "break_setup", pendingNative: null, error: SESSION_STOP_DIAGNOSTIC });
    act(() => result.current.flow.takeBreak(15));
    await settle();
    expect(shell.callsTo("screenpipe_stop")).toHaveLength(2);
    act(() => engine.setStatus("Stopped"));
    await settle();
    expect(workspace.shiftActions).toEqual(["clock_in", "start_break"]);
    expect(result.current.flow.state).toMatchObject({ screen: "break", isOnBreak: true });
  });

  it.each([
    { name: "capture stopping by itself", status: "Stopped" as const, screen: "recovery", error: INTERRUPTED_SHIFT_DIAGNOSTIC },
    { name: "capture failing", status: { Error: "Capture host exited" }, screen: "recovery", error: "Capture host exited" },
    { name: "permission withdrawn", status: { Error: `Required macOS permissions are missing: Screen Recording. Enable them in System Settings, then relaunch the app.` }, screen: "permission_removed", error: null },
  ])("during work, $name leads to the $screen screen", async ({ status, screen, error }) => {
    const { result } = await working();
    act(() => engine.setStatus(status));
    await settle();
    await settle();
    expect(result.current.flow.state).toMatchObject({ screen, sessionId: 41, error });
    expect(workspace.shiftActions).toEqual(["clock_in"]);
  });

  async function onBreak(result: ReturnType<typeof renderFlow>["result"]) {
    act(() => void result.current.flow.dispatch({ type: "open_break_setup" }));
    act(() => result.current.flow.takeBreak(15));
    act(() => engine.setStatus("Stopped"));
    await settle();
    expect(result.current.flow.state.screen).toBe("break");
  }

  it("leaves the recovery screen usable when the engine a resume started stops again without an error", async () => {
    const { result } = await working();
    await onBreak(result);
    act(() => result.current.flow.resumeShift());
    await settle();
    expect(result.current.flow.state).toMatchObject({ screen: "recovery", pendingNative: "resume" });
    act(() => engine.setStatus("Starting"));
    await settle();
    expect(result.current.flow.state.pendingNative).toBe("resume");
    act(() => engine.setStatus("Stopped"));
    await settle();
    expect(result.current.flow.state).toMatchObject({ screen: "recovery", pendingNative: null, error: RESUME_WITHOUT_CAPTURE });
  });

  it.each([
    {
      name: "starts and stops again before the page renders it",
      start: () => {
        engine.setStatus("Starting");
        engine.setStatus("Stopped");
        return null;
      },
    },
    { name: "answers the start without any change of status", start: () => null },
  ])("leaves the recovery screen usable when the engine a resume starts $name", async ({ start }) => {
    const { result } = await working();
    await onBreak(result);
    const scriptedStart = shell.scripted("screenpipe_start");
    shell.on("screenpipe_start", start);
    act(() => result.current.flow.resumeShift());
    await settle();
    await settle();
    expect(shell.callsTo("screenpipe_start").length).toBeGreaterThan(1);
    expect(result.current.flow.state).toMatchObject({ screen: "recovery", pendingNative: null, error: RESUME_WITHOUT_CAPTURE });

    // The worker's Restart works again, and this time capture comes back.
    shell.on("screenpipe_start", scriptedStart);
    const starts = shell.callsTo("screenpipe_start").length;
    act(() => result.current.flow.resumeShift());
    await settle();
    expect(shell.callsTo("screenpipe_start")).toHaveLength(starts + 1);
    act(() => {
      engine.setStatus("Running");
      engine.produceMedia();
    });
    await settle();
    expect(result.current.flow.state).toMatchObject({ screen: "working", pendingNative: null, error: null });
  });

  it("ends a resume whose engine fails again with the error it showed before", async () => {
    const { result } = await working();
    act(() => engine.setStatus({ Error: "Capture host exited" }));
    await settle();
    await settle();
    expect(result.current.flow.state).toMatchObject({ screen: "recovery", error: "Capture host exited" });
    shell.on("screenpipe_start", () => {
      engine.setStatus("Starting");
      engine.setStatus({ Error: "Capture host exited" });
      return null;
    });
    act(() => result.current.flow.resumeShift());
    await settle();
    await settle();
    expect(shell.callsTo("screenpipe_start")).toHaveLength(2);
    expect(result.current.flow.state).toMatchObject({ screen: "recovery", pendingNative: null, error: "Capture host exited" });
  });

  it("leaves the recovery screen usable when a resume gives way to another transition before it starts capture", async () => {
    const rendered = renderFlow();
    const { result } = rendered;
    await settle();
    // The first task's activation is still under way when capture stops and the worker resumes.
    const tasks = shell.scripted("workspace_tasks");
    let activate = () => undefined as void;
    shell.on("workspace_tasks", (args) => new Promise((done) => (activate = () => done(tasks(args)))));
    await clockIn(result);
    act(() => {
      engine.setStatus("Running");
      engine.produceMedia();
    });
    await settle();
    act(() => engine.setStatus("Stopped"));
    await settle();
    expect(result.current.flow.state).toMatchObject({ screen: "recovery", pendingNative: null });

    const bootstrap = shell.scripted("workspace_bootstrap");
    let read = () => undefined as void;
    shell.on("workspace_bootstrap", (args) => new Promise((done) => (read = () => done(bootstrap(args)))));
    act(() => result.current.flow.resumeShift());
    await settle();
    expect(result.current.flow.state.pendingNative).toBe("resume_reconcile");
    await act(async () => activate());
    await settle();
    await act(async () => read());
    await settle();
    expect(shell.callsTo("screenpipe_start")).toHaveLength(1);
    expect(result.current.flow.state).toMatchObject({ screen: "recovery", pendingNative: null, error: RESUME_WITHOUT_CAPTURE });
  });

  it("restarts capture by itself when the break is ended elsewhere", async () => {
    const { result } = await working();
    await onBreak(result);
    const starts = shell.callsTo("screenpipe_start").length;
    Object.assign(workspace.shift!, { is_on_break: false, break_started_at: null, break_deadline_at: null });
    await settle(15_000);
    await settle();
    expect(shell.callsTo("screenpipe_start")).toHaveLength(starts + 1);
    expect(workspace.shiftActions).toEqual(["clock_in", "start_break"]);
    act(() => {
      engine.setStatus("Running");
      engine.produceMedia();
    });
    await settle();
    expect(result.current.flow.state).toMatchObject({ screen: "working", pendingNative: null, isOnBreak: false });
  });

  it("waits on the recovery screen for a shift found open when the page loads", async () => {
    await working();
    const starts = shell.callsTo("screenpipe_start").length;
    cleanup();
    act(() => engine.setStatus("Stopped"));
    shell.install();
    const { result } = renderFlow();
    await settle();
    await settle();
    expect(result.current.flow.state).toMatchObject({ screen: "recovery", sessionId: 41 });
    expect(shell.callsTo("screenpipe_start")).toHaveLength(starts);
  });

  it("refuses to resume a shift the server now records for another computer", async () => {
    const { result } = await working();
    await onBreak(result);
    workspace.shift!.recorder_device_id = "device-2";
    act(() => result.current.flow.resumeShift());
    await settle();
    expect(result.current.flow.state).toMatchObject({
      screen: "break",
      pendingNative: null,
      error: "This shift is active on another computer. End it before starting a shift here.",
    });
    expect(workspace.shiftActions).toEqual(["clock_in", "start_break"]);
    expect(shell.callsTo("screenpipe_start")).toHaveLength(1);
  });

  it("shows the monitoring notice before a resume and continues the resume once it is confirmed", async () => {
    const { result } = await working();
    await onBreak(result);
    cleanup();
    shell.saved.get("settings.json")!.delete("monitoringNoticeSeen:user-1");
    shell.install();
    const reloaded = renderFlow().result;
    await settle();
    expect(reloaded.current.flow.state).toMatchObject({ screen: "break", monitoringNoticeRequired: true });
    act(() => reloaded.current.flow.resumeShift());
    await settle();
    expect(reloaded.current.flow.state.overlay).toBe("monitoring_notice");
    expect(workspace.shiftActions).toEqual(["clock_in", "start_break"]);
    act(() => void reloaded.current.flow.dispatch({ type: "confirm_monitoring_notice" }));
    await settle();
    await settle();
    expect(workspace.shiftActions).toEqual(["clock_in", "start_break", "end_break"]);
    expect(shell.callsTo("screenpipe_start")).toHaveLength(2);
  });

  it("loads the summary on End shift with capture still running, and shows a failed load", async () => {
    const { result } = await working();
    shell.queue("workspace_shift", { error: "503: maintenance" });
    await act(() => result.current.flow.endShift());
    expect(result.current.flow.state).toMatchObject({ screen: "working", pendingNative: null, error: "maintenance" });
    await act(() => result.current.flow.endShift());
    expect(workspace.shiftActions).toEqual(["clock_in", "review"]);
    expect(result.current.flow.state).toMatchObject({ screen: "summary", sessionEnded: false, sessionId: 41, error: null });
    expect(shell.callsTo("screenpipe_stop")).toHaveLength(0);
  });

  it("sends the ending-soon notice once and then the ended notice once", async () => {
    shell.on("notify_break", () => null);
    const { result } = await working();
    act(() => void result.current.flow.dispatch({ type: "open_break_setup" }));
    act(() => result.current.flow.takeBreak(11));
    act(() => engine.setStatus("Stopped"));
    await settle();
    expect(shell.callsTo("notify_break")).toHaveLength(0);
    await live(61);
    expect(shell.callsTo("notify_break").map((call) => call.args.kind)).toEqual(["ending_soon"]);
    await live(600);
    expect(shell.callsTo("notify_break").map((call) => call.args.kind)).toEqual(["ending_soon", "ended"]);
  });
});

describe("monitoring notice", () => {
  afterEach(() => vi.unstubAllEnvs());

  it("is required only from the first load and stays cleared after a clock-in even when storing it failed", async () => {
    shell.saved.get("settings.json")!.delete("monitoringNoticeSeen:user-1");
    shell.on("plugin:store|set", (args) => {
      if (args.key === "monitoringNoticeSeen:user-1") throw "disk full";
      return null;
    });
    const { result } = renderFlow();
    await settle();
    expect(result.current.flow.state.monitoringNoticeRequired).toBe(true);
    await clockIn(result, []);
    await settle();
    expect(result.current.flow.state.monitoringNoticeRequired).toBe(false);
    // The start must be over, or the refresh below would be dropped whatever it read.
    act(() => {
      engine.setStatus("Running");
      engine.produceMedia();
    });
    await settle();
    expect(result.current.flow.state.pendingNative).toBeNull();
    const base = workspace.bootstrap;
    workspace.bootstrap = () => ({ ...base(), user_first_name: "Grace" });
    act(() => window.dispatchEvent(new Event("focus")));
    await settle();
    expect(result.current.flow.state).toMatchObject({ userFirstName: "Grace", monitoringNoticeRequired: false });
  });

  it("is required again in a development build that forces the first-run screens", async () => {
    vi.stubEnv("VITE_FORCE_ONBOARDING", "true");
    const { result } = renderFlow();
    await settle();
    expect(result.current.flow.state.monitoringNoticeRequired).toBe(true);
  });
});

describe("keeping the flow current", () => {
  /** A working shift the server records without a device id, and the workspace reads so far. */
  async function workingWithoutDeviceId() {
    const { result } = renderFlow();
    await settle();
    await clockIn(result, []);
    act(() => {
      engine.setStatus("Running");
      engine.produceMedia();
    });
    await settle();
    workspace.shift!.recorder_device_id = null;
    act(() => window.dispatchEvent(new Event("focus")));
    await settle();
    expect(result.current.flow.state).toMatchObject({ screen: "working", recorderDeviceId: null });
    const reads = shell.callsTo("workspace_bootstrap").length;
    return { result, reads };
  }

  it("keeps a shift without a device id current with the lighter review every 15 s", async () => {
    const { result, reads } = await workingWithoutDeviceId();
    Object.assign(workspace.shift!, { elapsed_seconds: 900, task_durations: [{ task_id: "task-1", title: "Inbox", seconds: 600 }] });
    await settle(15_000);
    expect(workspace.shiftActions).toEqual(["clock_in", "review"]);
    expect(shell.callsTo("workspace_bootstrap")).toHaveLength(reads);
    expect(result.current.flow.state).toMatchObject({ shiftSeconds: 900, assignedTaskSeconds: 600 });
  });

  it("stops capture and shows the ended shift when the lighter review finds it clocked out elsewhere", async () => {
    const { result, reads } = await workingWithoutDeviceId();
    workspace.endShiftRemotely();
    await settle(15_000);
    await settle();
    expect(shell.callsTo("workspace_bootstrap")).toHaveLength(reads);
    expect(shell.callsTo("screenpipe_stop")).toHaveLength(1);
    expect(result.current.flow.state).toMatchObject({ screen: "summary", sessionEnded: true, sessionId: 41 });
  });

  it("re-reads the workspace when the session refresh returns to idle", async () => {
    const { result, rerender } = renderHook(
      ({ auth }: { auth: "idle" | "refreshing" }) => {
        const recorder = useRecorderController();
        return useWorkspaceFlow(recorder, auth, "user-1", true);
      },
      { wrapper, initialProps: { auth: "refreshing" } },
    );
    await settle();
    expect(result.current.state.screen).toBe("ready");
    const reads = shell.callsTo("workspace_bootstrap").length;
    rerender({ auth: "refreshing" });
    await settle();
    expect(shell.callsTo("workspace_bootstrap")).toHaveLength(reads);
    rerender({ auth: "idle" });
    await settle();
    expect(shell.callsTo("workspace_bootstrap")).toHaveLength(reads + 1);
  });
});

describe("flow clock and timers", () => {
  it("ticks the shift clock from the server sample", async () => {
    const { result } = renderFlow();
    await settle();
    await clockIn(result);
    await settle(3_000);
    expect(result.current.flow.shiftDisplaySeconds).toBe(3);
  });

  it("arms the schedule refresh 250 ms after the earliest future transition, capped", () => {
    const now = Date.parse("2026-03-02T09:00:00Z");
    const team = (at: string | null) => ({ next_schedule_transition_at: at }) as never;
    expect(nextTransitionDelay([team("2026-03-02T10:00:00Z"), team("2026-03-02T09:30:00Z")], now)).toBe(30 * 60_000 + 250);
    expect(nextTransitionDelay([team("2026-04-01T09:00:00Z")], now)).toBe(MAX_TIMER_MS);
    expect(nextTransitionDelay([team("2026-03-01T09:00:00Z"), team(null), team("soon")], now)).toBeNull();
  });
});
