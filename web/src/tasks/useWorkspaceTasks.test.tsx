import { act } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { createWorld, renderFlow, send, settle, working, type FlowWorld } from "../test/flowHarness";
import type { WorkspaceFlowTask } from "../shift/workspaceFormat";

let world: FlowWorld;

beforeEach(() => {
  world = createWorld();
});

const draft = (label: string): WorkspaceFlowTask => ({
  id: `local-${label}`,
  teamId: "team-1",
  label,
  usual: "",
  seconds: 0,
  status: "PENDING",
  canEdit: true,
});

const creations = () => world.server.taskCalls.filter((call) => call.action === "create") as Array<{ request_id: string; title: string }>;
const calls = (action: string) => world.server.taskCalls.filter((call) => call.action === action);

describe("task creation", () => {
  it("keeps the request id of a failed creation for its retry, and takes a new one after the server confirmed it", async () => {
    const rendered = renderFlow();
    await settle();
    act(() => void rendered.result.current.flow.dispatch({ type: "start_setup" }));
    world.server.failNext("create");
    expect(await send(rendered, { type: "add_task", task: draft("Follow-ups") })).toBe(false);
    expect(rendered.result.current.flow.state.error).toBe("server error");
    expect(await send(rendered, { type: "add_task", task: draft("Follow-ups") })).toBe(true);
    expect(await send(rendered, { type: "add_task", task: draft("Follow-ups") })).toBe(true);
    expect(await send(rendered, { type: "add_task", task: draft("Other") })).toBe(true);
    const ids = creations().map((call) => call.request_id);
    expect(ids[0]).toBe(ids[1]);
    expect(new Set(ids).size).toBe(3);
    const added = rendered.result.current.flow.state.tasks.filter((task) => task.label === "Follow-ups");
    expect(added).toHaveLength(2);
    expect(rendered.result.current.flow.state.selectedTaskIds).toEqual(expect.arrayContaining(added.map((task) => task.id)));
  });

  it("refreshes the list after a lost creation answer and retries with the same request id", async () => {
    const rendered = renderFlow();
    await settle();
    act(() => void rendered.result.current.flow.dispatch({ type: "start_setup" }));
    world.server.loseAnswer("create");
    expect(await send(rendered, { type: "add_task", task: draft("Follow-ups") })).toBe(false);
    const state = rendered.result.current.flow.state;
    expect(state.error).toBe("Task creation may have succeeded. Review the refreshed list before retrying.");
    expect(state.tasks.map((task) => task.label)).toContain("Follow-ups");
    expect(await send(rendered, { type: "add_task", task: draft("Follow-ups") })).toBe(true);
    const [lost, retry] = creations();
    expect(retry.request_id).toBe(lost.request_id);
    // The server recognised the request id: still one task of that title.
    expect(world.server.tasks.filter((task) => task.title === "Follow-ups")).toHaveLength(1);
  });
});

describe("task completion", () => {
  it("settles a lost completion answer by reading the server, without sending it again, and moves on to the next task", async () => {
    const rendered = await working(["task-1"]);
    expect(rendered.result.current.flow.state.currentTaskId).toBe("task-1");
    world.server.loseAnswer("complete");
    expect(await send(rendered, { type: "complete_task", taskId: "task-1" })).toBe(true);
    expect(calls("complete")).toHaveLength(1);
    const state = rendered.result.current.flow.state;
    expect(state.tasks.find((task) => task.id === "task-1")?.status).toBe("COMPLETED");
    expect(state.currentTaskId).toBe("task-2");
    expect(world.workspace.shift?.current_task_id).toBe("task-2");
  });

  it("a retry of a completion still in doubt checks the server first and does not send it twice", async () => {
    const rendered = await working(["task-1"]);
    world.server.loseAnswer("complete");
    world.shell.queue("workspace_bootstrap", { error: "offline" });
    expect(await send(rendered, { type: "complete_task", taskId: "task-1" })).toBe(false);
    expect(rendered.result.current.flow.state.error).toBe("Workspace did not respond in time. Check your connection and retry.");
    // The server did apply it; the retry learns so from its re-read.
    expect(await send(rendered, { type: "complete_task", taskId: "task-1" })).toBe(true);
    expect(calls("complete")).toHaveLength(1);
  });

  it("advances past completed and ongoing tasks, wrapping round, and opens the task switch when none is left", async () => {
    const rendered = await working(["task-2"]);
    await send(rendered, { type: "complete_task", taskId: "task-3" });
    expect(rendered.result.current.flow.state.currentTaskId).toBe("task-2");
    await send(rendered, { type: "complete_task", taskId: "task-2" });
    expect(rendered.result.current.flow.state.currentTaskId).toBe("task-1");
    await send(rendered, { type: "complete_task", taskId: "task-1" });
    expect(rendered.result.current.flow.state).toMatchObject({ currentTaskId: null, overlay: "task_switch" });
  });

  it("completing a task that is not the current one leaves the current task", async () => {
    const rendered = await working(["task-1"]);
    expect(await send(rendered, { type: "complete_task", taskId: "task-3" })).toBe(true);
    expect(rendered.result.current.flow.state.currentTaskId).toBe("task-1");
    expect(calls("activate")).toHaveLength(1);
  });
});

describe("the task gate", () => {
  it("ignores task actions while a transition is pending and refuses a second one while one runs", async () => {
    const rendered = await working(["task-1"]);
    let release!: () => void;
    world.shell.on("workspace_tasks", () => new Promise((resolve) => (release = () => resolve({ task: { ...world.server.tasks[1], title: "Calls 2" } }))));
    let first: Promise<boolean> | void;
    act(() => {
      first = rendered.result.current.flow.dispatch({ type: "update_task", taskId: "task-2", title: "Calls 2" });
    });
    expect(await send(rendered, { type: "archive_task", taskId: "task-3" })).toBe(false);
    expect(await send(rendered, { type: "set_current_task", taskId: "task-3" })).toBeUndefined();
    release();
    await act(async () => {
      expect(await first).toBe(true);
    });
    act(() => void rendered.result.current.flow.dispatch({ type: "open_break_setup" }));
    act(() => rendered.result.current.flow.takeBreak(15));
    expect(await send(rendered, { type: "complete_task", taskId: "task-2" })).toBeUndefined();
  });

  it("refuses an archived task and marks a task locally without a shift", async () => {
    const rendered = await working(["task-1"]);
    expect(await send(rendered, { type: "archive_task", taskId: "task-3" })).toBe(true);
    expect(rendered.result.current.flow.state.archivedTasks.map((task) => task.id)).toEqual(["task-3"]);
    expect(await send(rendered, { type: "set_current_task", taskId: "task-3" })).toBe(false);
    expect(await send(rendered, { type: "restore_task", taskId: "task-3" })).toBe(true);
    expect(rendered.result.current.flow.state.archivedTasks).toEqual([]);

    const idle = renderFlow();
    await settle();
    expect(await send(idle, { type: "set_current_task", taskId: "task-2" })).toBe(true);
    expect(idle.result.current.flow.state.currentTaskId).toBe("task-2");
  });
});
