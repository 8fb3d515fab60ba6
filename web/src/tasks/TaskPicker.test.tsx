import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { workspaceTeam } from "../test/fakeWorkspace";
import { createWorkspaceFlowState, type WorkspaceFlowAction, type WorkspaceFlowState } from "../shift/workspaceFlow";
import type { WorkspaceFlowTask } from "../shift/workspaceFormat";
import { TaskPicker, titleProblem, visibleTasks, workspaceTeamUrl, type TaskPickerProps } from "./TaskPicker";

const task = (id: string, extra: Partial<WorkspaceFlowTask> = {}): WorkspaceFlowTask => ({
  id,
  teamId: "team-1",
  label: `Task ${id}`,
  usual: "",
  seconds: 0,
  status: "PENDING",
  canEdit: true,
  ...extra,
});

function state(extra: Partial<WorkspaceFlowState> = {}): WorkspaceFlowState {
  return {
    ...createWorkspaceFlowState("plan"),
    teams: [workspaceTeam()],
    selectedTeamId: "team-1",
    tasks: [task("a"), task("b"), task("other", { teamId: "team-2" })],
    ...extra,
  };
}

function renderPicker(props: Partial<TaskPickerProps> = {}) {
  const all: TaskPickerProps = {
    state: state(),
    onDispatch: vi.fn(async () => true),
    onStartShift: vi.fn(async () => true),
    onOpenSettings: vi.fn(),
    ...props,
  };
  render(<TaskPicker {...all} />);
  return all;
}

const sent = (props: TaskPickerProps) => (props.onDispatch as ReturnType<typeof vi.fn>).mock.calls.map(([action]) => action as WorkspaceFlowAction);

describe("task picker", () => {
  it("lists the team's open tasks, ticks them in plan mode and starts with the ticked ones", async () => {
    const props = renderPicker({ state: state({ selectedTaskIds: ["b", "other"] }) });
    expect(screen.queryByText("Task other")).toBeNull();
    await userEvent.click(screen.getByRole("checkbox", { name: /Task a/ }));
    expect(sent(props)).toEqual([{ type: "toggle_task", taskId: "a" }]);
    await userEvent.click(screen.getByRole("button", { name: "Start shift" }));
    expect(props.onStartShift).toHaveBeenCalledWith(["b", "other"]);
  });

  it("creates a trimmed title of at most 255 units, and takes no 256th", async () => {
    const props = renderPicker();
    const input = screen.getByRole("textbox", { name: "Add another planned task" });
    expect(input).toHaveAttribute("maxLength", "255");
    await userEvent.type(input, "   ");
    expect(screen.getByRole("button", { name: "Add task" })).toBeDisabled();
    await userEvent.clear(input);
    await userEvent.type(input, "  Follow-ups  {Enter}");
    const [action] = sent(props) as Array<Extract<WorkspaceFlowAction, { type: "add_task" }>>;
    expect(action.task).toMatchObject({ label: "Follow-ups", teamId: "team-1", status: "PENDING", canEdit: true });
    expect(input).toHaveValue("");
  });

  it("asks before starting with an unsaved title, and starts without creating it", async () => {
    const props = renderPicker({ state: state({ selectedTaskIds: ["a"] }) });
    await userEvent.type(screen.getByRole("textbox", { name: "Add another planned task" }), " ");
    await userEvent.click(screen.getByRole("button", { name: "Start shift" }));
    expect(screen.getByRole("alertdialog", { name: "Unsaved changes" })).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Start shift anyway" }));
    expect(props.onStartShift).toHaveBeenCalledWith(["a"]);
    expect(sent(props)).toEqual([]);
  });

  it("keeps a failed deletion's row locked except its own Delete, until the retry succeeds", async () => {
    const onDispatch = vi.fn(async () => false);
    renderPicker({ onDispatch });
    const rowA = () => screen.getByRole("checkbox", { name: /Task a/ }).parentElement!.parentElement!;
    await userEvent.click(within(rowA()).getByRole("button", { name: "Delete" }));
    expect(await screen.findByText("Could not delete the task. Try again.")).toBeInTheDocument();
    expect(screen.getByRole("checkbox", { name: /Task a/ })).toBeDisabled();
    expect(within(rowA()).getByRole("button", { name: "Mark done" })).toBeDisabled();
    expect(screen.getAllByRole("button", { name: "Edit" }).every((button) => (button as HTMLButtonElement).disabled)).toBe(true);
    onDispatch.mockResolvedValue(true);
    await userEvent.click(within(rowA()).getByRole("button", { name: "Delete" }));
    expect(screen.queryByText("Could not delete the task. Try again.")).toBeNull();
  });

  it("renames inline with validation, counting a character outside the basic plane as two units", async () => {
    const props = renderPicker();
    await userEvent.click(screen.getAllByRole("button", { name: "Edit" })[0]);
    const input = screen.getByRole("textbox", { name: "Edit task title" });
    await userEvent.clear(input);
    expect(screen.getByText("Enter a task title.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Save" })).toBeDisabled();
    await userEvent.type(input, "  Renamed {Enter}");
    expect(sent(props)).toEqual([{ type: "update_task", taskId: "a", title: "Renamed" }]);
    expect(titleProblem(` ${"x".repeat(253)}😀 `)).toBeNull();
    expect(titleProblem(`${"x".repeat(254)}😀`)).toBe("Task titles must be 255 characters or fewer.");
  });

  it("switches tasks in the overlay, sends nothing for a second press while one runs, and undoes a completion", async () => {
    let finish!: (value: boolean) => void;
    const onDispatch = vi.fn((action: WorkspaceFlowAction) =>
      action.type === "set_current_task" ? new Promise<boolean>((resolve) => (finish = resolve)) : Promise.resolve(true),
    );
    const shift = state({
      screen: "working",
      sessionId: 41,
      shiftStartedAt: "2026-03-02T09:00:00Z",
      tasks: [task("a"), task("b"), task("done", { status: "COMPLETED", updatedAt: "2026-03-02T10:00:00Z" }), task("old", { status: "COMPLETED", updatedAt: "2026-03-01T10:00:00Z" })],
    });
    renderPicker({ state: shift, switching: true, onDispatch });
    await userEvent.click(screen.getByRole("radio", { name: /Task a/ }));
    await userEvent.click(screen.getByRole("radio", { name: /Task b/ }));
    expect(onDispatch).toHaveBeenCalledTimes(1);
    finish(true);
    await userEvent.click(await screen.findByRole("button", { name: "Completed/Deleted" }));
    expect(screen.queryByText("Task old")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Undo completion" }));
    expect(onDispatch).toHaveBeenLastCalledWith({ type: "reopen_task", taskId: "done" });
    expect(await screen.findByRole("button", { name: "Active", pressed: true })).toBeInTheDocument();
  });

  it("sends one activation for two presses that land before the page redraws", async () => {
    let finish!: (value: boolean) => void;
    const onDispatch = vi.fn((action: WorkspaceFlowAction) =>
      action.type === "set_current_task" ? new Promise<boolean>((resolve) => (finish = resolve)) : Promise.resolve(true),
    );
    renderPicker({ state: state({ screen: "working", sessionId: 41, shiftStartedAt: "2026-03-02T09:00:00Z" }), switching: true, onDispatch });
    const first = screen.getByRole("radio", { name: /Task a/ });
    const second = screen.getByRole("radio", { name: /Task b/ });
    act(() => {
      first.click();
      second.click();
    });
    expect(onDispatch.mock.calls).toEqual([[{ type: "set_current_task", taskId: "a" }]]);
    await act(async () => finish(true));
    await waitFor(() => expect(second).toBeEnabled());
    await userEvent.click(second);
    expect(onDispatch).toHaveBeenCalledTimes(2);
  });

  it("orders the completed/deleted view and needs a parsable shift start", () => {
    const flow = state({
      shiftStartedAt: "2026-03-02T09:00:00Z",
      tasks: [task("c1", { status: "COMPLETED", createdAt: "2026-03-01T00:00:00Z", updatedAt: "2026-03-02T09:30:00Z" })],
      archivedTasks: [task("d1", { createdAt: "2026-03-02T09:10:00Z" })],
    });
    expect(visibleTasks(flow, "Completed/Deleted").map((t) => t.id)).toEqual(["c1", "d1"]);
    expect(visibleTasks({ ...flow, shiftStartedAt: "later" }, "Completed/Deleted")).toEqual([]);
  });

  it.each([
    ["https://app.example.test/some/path?x=1#y", "team/1", "https://app.example.test/team/team%2F1"],
    ["http://localhost:3000", "t1", "http://localhost:3000/team/t1"],
    ["ftp://app.example.test", "t1", null],
    ["not a url", "t1", null],
  ])("addresses %s for team %s as %s", (base, team, expected) => {
    expect(workspaceTeamUrl(base, team)).toBe(expected);
  });
});
