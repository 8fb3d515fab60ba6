import { act } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { OPEN_SHIFT_DIAGNOSTIC } from "../lib/errors";
import { TIMEOUT } from "../test/fakeTasksAndReports";
import { createWorld, renderFlow, send, settle, working, type FlowWorld, type RenderedFlow } from "../test/flowHarness";
import { readReview, reviewStorageKey } from "./reviewStorage";

let world: FlowWorld;

beforeEach(() => {
  world = createWorld();
});

const drafts = () => world.server.reportCalls.filter((call) => call.action === "save_draft" && "report" in call);
const publishes = () => world.server.reportCalls.filter((call) => call.action === "publish");
const shiftActions = () => world.workspace.shiftActions;

async function onReport(): Promise<RenderedFlow> {
  const rendered = await working(["task-1"]);
  Object.assign(world.workspace.shift!, { elapsed_seconds: 4_000, task_durations: [{ task_id: "task-1", title: "Inbox", seconds: 3_600 }] });
  await act(async () => {
    await rendered.result.current.flow.endShift();
  });
  expect(rendered.result.current.flow.state.screen).toBe("summary");
  expect(await send(rendered, { type: "show_report" })).toBe(true);
  expect(rendered.result.current.flow.state).toMatchObject({ screen: "report", reportId: "report-1" });
  return rendered;
}

function editNotes(rendered: RenderedFlow, notes: string) {
  const report = rendered.result.current.flow.state.report!;
  act(() => void rendered.result.current.flow.dispatch({ type: "set_report", report: { ...report, tasks: report.tasks.map((task) => ({ ...task, notes })) } }));
}

describe("opening the report", () => {
  it("opens the draft whose creation answer was lost, and keeps the summary when creation fails", async () => {
    const rendered = await working(["task-1"]);
    await act(async () => {
      await rendered.result.current.flow.endShift();
    });
    world.server.failNext("create_draft");
    expect(await send(rendered, { type: "show_report" })).toBe(false);
    expect(rendered.result.current.flow.state).toMatchObject({ screen: "summary", saveStatus: "save failed", error: "server error" });
    world.server.loseAnswer("create_draft");
    expect(await send(rendered, { type: "show_report" })).toBe(true);
    expect(rendered.result.current.flow.state).toMatchObject({ screen: "report", reportId: "report-1" });
  });
});

describe("draft autosave", () => {
  it("saves once 700 ms after opening, and once for three edits within 700 ms", async () => {
    const rendered = await onReport();
    expect(rendered.result.current.flow.state.report?.tasks.map((task) => task.title)).toEqual(["Inbox"]);
    await settle(699);
    expect(drafts()).toHaveLength(0);
    await settle(1);
    expect(drafts()).toHaveLength(1);
    editNotes(rendered, "a");
    await settle(300);
    editNotes(rendered, "ab");
    await settle(300);
    editNotes(rendered, "abc");
    expect(rendered.result.current.flow.state.saveStatus).toBe("locally saved");
    await settle(699);
    expect(drafts()).toHaveLength(1);
    await settle(1);
    expect(drafts()).toHaveLength(2);
    expect((drafts()[1] as { report: { tasks: Array<{ notes: string }> } }).report.tasks[0].notes).toBe("abc");
    expect(rendered.result.current.flow.state.saveStatus).toBe("saved");
  });

  it("an edit made while a save is in flight stays pending, and a second save follows", async () => {
    const rendered = await onReport();
    await settle(700);
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const answer = world.shell.callsTo("workspace_report").length;
    world.shell.on("workspace_report", async (args) => {
      const body = args.body as { report: object };
      if (world.shell.callsTo("workspace_report").length === answer + 1) await held;
      world.server.report = { ...world.server.report!, ...body.report };
      return { report: world.server.report };
    });
    editNotes(rendered, "first");
    await settle(700);
    editNotes(rendered, "second");
    release();
    await settle();
    expect(rendered.result.current.flow.state.saveStatus).toBe("locally saved");
    await settle(700);
    expect(world.shell.callsTo("workspace_report")).toHaveLength(answer + 2);
    expect(rendered.result.current.flow.state.saveStatus).toBe("saved");
  });

  it("never runs two saves at once, and publishing waits for the save in flight", async () => {
    const rendered = await onReport();
    await settle(700);
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const handler = world.shell.scripted("workspace_report");
    let holdNext = true;
    world.shell.on("workspace_report", async (args) => {
      if (holdNext && (args.body as { action: string }).action === "save_draft") {
        holdNext = false;
        await held;
      }
      return handler(args);
    });
    const sentDrafts = () => world.shell.callsTo("workspace_report").filter((call) => (call.args.body as { action: string }).action === "save_draft");
    const before = sentDrafts().length;
    editNotes(rendered, "first");
    await settle(700);
    expect(sentDrafts()).toHaveLength(before + 1);
    editNotes(rendered, "second");
    await settle(700);
    expect(sentDrafts()).toHaveLength(before + 1);

    let finished: Promise<boolean | void> | void;
    act(() => {
      finished = rendered.result.current.flow.dispatch({ type: "send_report" });
    });
    await settle();
    expect(publishes()).toHaveLength(0);
    release();
    await act(async () => {
      await finished;
    });
    expect(sentDrafts()).toHaveLength(before + 2);
    expect(publishes()).toHaveLength(1);
    expect((publishes()[0] as { report: { tasks: Array<{ notes: string }> } }).report.tasks[0].notes).toBe("second");
    expect(rendered.result.current.flow.state.screen).toBe("done");
  });

  it("applies a lost draft answer when the server has the sent content, and fails otherwise", async () => {
    const rendered = await onReport();
    await settle(700);
    world.server.loseAnswer("save_draft");
    editNotes(rendered, "kept");
    await settle(700);
    expect(rendered.result.current.flow.state).toMatchObject({ saveStatus: "saved", error: null });
    world.server.failNext("save_draft", TIMEOUT);
    editNotes(rendered, "lost");
    await settle(700);
    expect(rendered.result.current.flow.state.saveStatus).toBe("save failed");
  });
});

describe("finishing", () => {
  it("publishes, stops capture and clocks out; a retry after a failed clock-out does not publish or stop again", async () => {
    const rendered = await onReport();
    editNotes(rendered, "Cleared the inbox");
    await settle(700);
    world.server.failNext("clock_out");
    expect(await send(rendered, { type: "send_report" })).toBe(false);
    expect(rendered.result.current.flow.state).toMatchObject({
      screen: "finishing",
      finalization: "failed",
      reportSent: true,
      error: "server error Your report is preserved. Retry to continue.",
    });
    expect(publishes()).toHaveLength(1);
    expect(world.shell.callsTo("screenpipe_stop")).toHaveLength(1);
    expect(readReview("user-1")).toMatchObject({ screen: "finishing", sessionId: 41 });

    await settle();
    expect(await send(rendered, { type: "send_report" })).toBe(true);
    expect(publishes()).toHaveLength(1);
    expect(world.shell.callsTo("screenpipe_stop")).toHaveLength(1);
    const clockOuts = world.shell.callsTo("workspace_shift").filter((call) => (call.args.body as { action: string }).action === "clock_out");
    expect(clockOuts).toHaveLength(2);
    expect(rendered.result.current.flow.state).toMatchObject({ screen: "done", notificationStatus: "queued", reportSent: true });
    for (const version of [1, 2, 3]) expect(window.localStorage.getItem(reviewStorageKey("user-1", version))).toBeNull();
  });

  it.each([
    { name: "its answer", lost: false },
    { name: "the review read after a lost answer", lost: true },
  ])("does not count a clock-out as confirmed when $name carries a null summary", async ({ lost }) => {
    const rendered = await onReport();
    editNotes(rendered, "Done");
    await settle(700);
    const handler = world.shell.scripted("workspace_shift");
    world.shell.on("workspace_shift", (args) => {
      const reply = handler(args) as Record<string, unknown>;
      return "summary" in reply ? { ...reply, summary: null } : reply;
    });
    if (lost) world.server.loseAnswer("clock_out");
    expect(await send(rendered, { type: "send_report" })).toBe(false);
    expect(rendered.result.current.flow.state).toMatchObject({ screen: "finishing", finalization: "failed" });
  });

  it("continues after a lost publication answer the server applied with the same content", async () => {
    const rendered = await onReport();
    editNotes(rendered, "Done");
    await settle(700);
    world.server.loseAnswer("publish");
    expect(await send(rendered, { type: "send_report" })).toBe(true);
    expect(publishes()).toHaveLength(1);
    expect(rendered.result.current.flow.state).toMatchObject({ screen: "done", reportSent: true, notificationStatus: null });
  });

  it("clocks out from the summary without publishing when no report is required, and does nothing for a required empty report", async () => {
    const rendered = await working(["task-1"]);
    await act(async () => {
      await rendered.result.current.flow.endShift();
    });
    expect(await send(rendered, { type: "send_report" })).toBe(false);
    expect(shiftActions()).not.toContain("clock_out");
    act(() => void rendered.result.current.flow.dispatch({ type: "back_to_shift" }));
    world.workspace.bootstrap = ((base) => () => ({ ...base(), teams: [{ ...base().teams[0], eod_report_required: false }] }))(world.workspace.bootstrap);
    world.shell.on("workspace_shift", ((handler) => (args: Record<string, unknown>) => {
      const reply = handler(args) as Record<string, unknown>;
      return { ...reply, report_required: false };
    })(world.shell.scripted("workspace_shift")));
    await act(async () => {
      await rendered.result.current.flow.endShift();
    });
    expect(rendered.result.current.flow.state.reportRequired).toBe(false);
    expect(await send(rendered, { type: "send_report" })).toBe(true);
    expect(publishes()).toHaveLength(0);
    expect(rendered.result.current.flow.state.screen).toBe("done");
  });
});

describe("guards of the review", () => {
  it.each([
    { name: "capture running", stopped: false, screen: "working", error: null },
    { name: "capture stopped meanwhile", stopped: true, screen: "recovery", error: OPEN_SHIFT_DIAGNOSTIC },
  ])("Back to shift from the summary, with $name, leads to $screen", async ({ stopped, screen, error }) => {
    const rendered = await working(["task-1"]);
    await act(async () => {
      await rendered.result.current.flow.endShift();
    });
    if (stopped) {
      act(() => world.engine.setStatus("Stopped"));
      await settle();
      expect(rendered.result.current.recorder.isRunning).toBe(false);
    }
    expect(rendered.result.current.flow.state).toMatchObject({ screen: "summary", sessionEnded: false });
    act(() => void rendered.result.current.flow.dispatch({ type: "back_to_shift" }));
    await settle();
    expect(rendered.result.current.flow.state).toMatchObject({ screen, error, sessionId: 41 });
  });

  it.each([
    { name: "on the summary, before any draft", openReport: false },
    { name: "on the report, with an empty draft", openReport: true },
  ])("a required report without content never starts the finishing steps: $name", async ({ openReport }) => {
    const rendered = await working([]);
    await act(async () => {
      await rendered.result.current.flow.endShift();
    });
    if (openReport) expect(await send(rendered, { type: "show_report" })).toBe(true);
    const screen = rendered.result.current.flow.state.screen;
    expect(await send(rendered, { type: "send_report" })).toBe(false);
    await settle();
    expect(rendered.result.current.flow.state).toMatchObject({ screen, finalization: null, reportRequired: true });
    expect(shiftActions()).toEqual(["clock_in", "review"]);
    expect(world.shell.callsTo("screenpipe_stop")).toHaveLength(0);
  });

  it("says so when the review cannot be kept on this device", async () => {
    const rendered = await working(["task-1"]);
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("The quota has been exceeded.");
    });
    await act(async () => {
      await rendered.result.current.flow.endShift();
    });
    expect(rendered.result.current.flow.state).toMatchObject({ screen: "summary", saveStatus: "save failed", error: "The quota has been exceeded." });
    setItem.mockRestore();
    expect(readReview("user-1")).toBeNull();
  });
});

describe("the saved review across a reload", () => {
  it("comes back on the report with the local edits", async () => {
    const first = await onReport();
    await settle(700);
    editNotes(first, "typed before the reload");
    first.unmount();
    const second = renderFlow();
    await settle();
    await settle();
    expect(second.result.current.flow.state).toMatchObject({ screen: "report", sessionId: 41, reportId: "report-1" });
    expect(second.result.current.flow.state.report?.tasks[0].notes).toBe("typed before the reload");
  });

  it.each([
    ["v2 record: its screen, never its report", 2, { sessionId: 41, ruvuze: "report", reportId: "report-1", sendEmail: false, report: "x" }, "report", false],
    ["v1 record naming the legacy confirm screen", 1, { sessionId: 41, ruvuze: "confirm", reportId: "report-1" }, "report", true],
    ["v1 record on the summary", 1, { sessionId: 41, ruvuze: "summary", reportId: null }, "summary", true],
  ])("restores a %s", async (_name, version, record, screen, sendEmail) => {
    const rendered = await onReport();
    editNotes(rendered, "server copy");
    await settle(700);
    rendered.unmount();
    window.localStorage.clear();
    window.localStorage.setItem(reviewStorageKey("user-1", version), JSON.stringify(record));
    const reloaded = renderFlow();
    await settle();
    await settle();
    expect(reloaded.result.current.flow.state).toMatchObject({ screen, sessionId: 41, sendEmail });
    expect(reloaded.result.current.flow.state.report?.tasks[0].notes).toBe("server copy");
  });
});
