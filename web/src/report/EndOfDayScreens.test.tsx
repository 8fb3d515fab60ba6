import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { WorkspaceFlow } from "../shift/screens/WorkspaceFlow";
import type { WorkspaceFlowProps } from "../shift/screens/types";
import type { RecorderControllerState } from "../hooks/useRecorderController";
import { emptyReport } from "../test/fakeTasksAndReports";
import { workspaceTeam } from "../test/fakeWorkspace";
import { createWorkspaceFlowState, type WorkspaceFlowAction, type WorkspaceFlowState } from "../shift/workspaceFlow";
import { editableReport } from "../shift/workspaceFormat";

const recorder = { status: "Running", error: null, isRunning: true, isMediaReady: true, isStarting: false, isPreparing: false, isStopping: false, isBusy: false, healthDetail: null } as unknown as RecorderControllerState;
const report = { ...editableReport(emptyReport(41)), tasks: [{ id: "t1", title: "Inbox", status: "IN_PROGRESS", notes: "", duration: "1h" }] };

function renderScreen(state: Partial<WorkspaceFlowState>) {
  const onDispatch = vi.fn<(action: WorkspaceFlowAction) => Promise<boolean>>(async () => true);
  const props = {
    state: { ...createWorkspaceFlowState("summary"), teams: [workspaceTeam()], sessionId: 41, ...state },
    shiftDisplaySeconds: 0,
    userEmail: "worker@example.com",
    recorder,
    stats: null,
    authRefreshStatus: "idle",
    onDispatch,
    onStartShift: vi.fn(),
    onTakeBreak: vi.fn(),
    onResumeShift: vi.fn(),
    onEndShift: vi.fn(),
    onOpenSettings: vi.fn(),
    onSignOut: vi.fn(),
    onOpenPermissionSettings: vi.fn(),
    onRelaunch: vi.fn(),
  } as unknown as WorkspaceFlowProps;
  render(<WorkspaceFlow {...props} />);
  return onDispatch;
}

const lastReport = (onDispatch: ReturnType<typeof renderScreen>) =>
  (onDispatch.mock.calls.at(-1)![0] as Extract<WorkspaceFlowAction, { type: "set_report" }>).report;

describe("summary", () => {
  it("shows where the time went and offers the report, hiding the plain clock-out while a report is required", async () => {
    const onDispatch = renderScreen({
      shiftSeconds: 5400,
      breakSeconds: 600,
      unassignedSeconds: 300,
      tasks: [{ id: "t1", teamId: "team-1", label: "Inbox", usual: "", seconds: 3600, status: "PAUSED", canEdit: true }],
    });
    expect(screen.getByRole("heading", { name: "That is 1h 30m. Here is where it went." })).toBeInTheDocument();
    expect(screen.getByRole("img", { name: "Time by task" })).toBeInTheDocument();
    expect(screen.getByText("Unsorted")).toBeInTheDocument();
    expect(screen.getByText("Total shift time includes breaks. You are still clocked in.")).toBeInTheDocument();
    expect(screen.getByText("Break time: 10m")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Just clock out" })).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Review End of Day report" }));
    expect(onDispatch).toHaveBeenCalledWith({ type: "show_report" });
  });

  it("keeps a row for a task archived during the shift", () => {
    const archived = { id: "t2", teamId: "team-1", label: "Old calls", usual: "", seconds: 1800, status: "PAUSED" as const, canEdit: true };
    renderScreen({ shiftSeconds: 3600, tasks: [], archivedTasks: [archived] });
    const row = screen.getByText("Old calls").closest("li")!;
    expect(within(row).getByText("30m")).toBeInTheDocument();
  });

  it("after publication disables the review and offers the plain clock-out; without task time says so", () => {
    renderScreen({ reportSent: true, sessionEnded: true });
    expect(screen.getByText("No task time was logged for this shift.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Review End of Day report" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Just clock out" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /Back to/ })).toBeNull();
  });
});

describe("report editor", () => {
  it("edits notes, lists and metrics as whole reports, and publishes only with content", async () => {
    const onDispatch = renderScreen({ screen: "report", report: { ...report, tasks: [] }, saveStatus: "locally saved", reportId: "report-1" });
    expect(screen.getByRole("button", { name: "Publish and clock out" })).toBeDisabled();
    expect(screen.getByText("Changes pending")).toBeInTheDocument();
    await userEvent.type(screen.getByRole("textbox", { name: "Add daily summary" }), "  Shipped it  {Enter}");
    expect(lastReport(onDispatch).summary).toEqual(["Shipped it"]);
    await userEvent.type(screen.getByRole("textbox", { name: "Add metric value" }), "3");
    const metricForm = screen.getByRole("textbox", { name: "Add metric name" }).closest("form")!;
    expect(within(metricForm).getByRole("button", { name: "Add" })).toBeDisabled();
    await userEvent.type(screen.getByRole("textbox", { name: "Add metric name" }), "Calls{Enter}");
    expect(lastReport(onDispatch).metrics).toEqual([{ name: "Calls", value: "3" }]);
  });

  it("counts a rating alone as internal content and as enough to publish", async () => {
    const onDispatch = renderScreen({ screen: "report", report: { ...report, tasks: [], client_rating: 4 }, reportId: "report-1" });
    expect(screen.getByRole("button", { name: "Publish and clock out" })).toBeEnabled();
    expect(screen.getByText("Internal only").parentElement).toHaveTextContent("1");
    await userEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(lastReport(onDispatch).client_rating).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Publish and clock out" }));
    expect(onDispatch).toHaveBeenLastCalledWith({ type: "send_report" });
  });

  it("shows task notes with their status and sends every keystroke as typed", async () => {
    const onDispatch = renderScreen({ screen: "report", report, reportId: "report-1", reportTitle: "Monday report" });
    expect(screen.getByRole("heading", { name: "Monday report" })).toBeInTheDocument();
    expect(screen.getByText("In progress · 1h")).toBeInTheDocument();
    await userEvent.type(screen.getByRole("textbox", { name: "Notes for Inbox" }), "x ");
    expect(lastReport(onDispatch).tasks[0].notes).toBe(" ");
  });

  it("shows an unavailable report without a way to publish", () => {
    renderScreen({ screen: "report", report: null });
    expect(screen.getByText("Report unavailable")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Publish and clock out" })).toBeDisabled();
  });
});

describe("finishing and done", () => {
  it("offers the retry and the way back to the report after a failure", async () => {
    const onDispatch = renderScreen({ screen: "finishing", finalization: "failed", reportId: "report-1", error: "server error Your report is preserved. Retry to continue." });
    expect(screen.getByRole("heading", { name: "Let’s finish your shift" })).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("Your report is preserved. Retry to continue.");
    await userEvent.click(screen.getByRole("button", { name: "Retry remaining steps" }));
    expect(onDispatch).toHaveBeenLastCalledWith({ type: "send_report" });
    await userEvent.click(screen.getByRole("button", { name: "Back to report" }));
    expect(onDispatch).toHaveBeenLastCalledWith({ type: "show_report" });
  });

  it.each([
    [{ reportSent: true, sendEmail: true, notificationStatus: null }, "Email notification status could not be confirmed."],
    [{ reportSent: true, sendEmail: false, notificationStatus: "failed" as const }, "Your report is published, but the email notification could not be queued."],
  ])("words the e-mail outcome on the clocked-out screen", (state, text) => {
    renderScreen({ screen: "done", shiftSeconds: 3600, ...state });
    expect(screen.getByRole("heading", { name: "Clocked out" })).toBeInTheDocument();
    expect(screen.getByText("1h logged, End of Day report published.")).toBeInTheDocument();
    expect(screen.getByText(text)).toBeInTheDocument();
  });
});
