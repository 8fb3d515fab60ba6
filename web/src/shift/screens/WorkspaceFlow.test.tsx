import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { RecorderControllerState } from "../../hooks/useRecorderController";
import { getWorkspaceErrorMessage, SESSION_STOP_DIAGNOSTIC } from "../../lib/errors";
import { FakeShell } from "../../test/fakeShell";
import { screenProps } from "../../test/flowScreens";
import { workspaceTeam } from "../../test/fakeWorkspace";
import { RESUME_FAILURE, RESUME_WITHOUT_CAPTURE } from "../useWorkspaceNative";
import { createWorkspaceFlowState, type WorkspaceFlowState } from "../workspaceFlow";
import { WorkspaceFlow } from "./WorkspaceFlow";
import type { WorkspaceFlowProps } from "./types";

const recorder = {
  status: "Running",
  error: null,
  isRunning: true,
  isMediaReady: true,
  isStarting: false,
  isPreparing: false,
  isStopping: false,
  isBusy: false,
  healthDetail: null,
} as unknown as RecorderControllerState;

function renderFlow(state: Partial<WorkspaceFlowState>, overrides: Partial<WorkspaceFlowProps> = {}) {
  const props: WorkspaceFlowProps = {
    ...screenProps({ ...createWorkspaceFlowState("ready"), teams: [workspaceTeam()], ...state }, recorder),
    ...overrides,
  };
  render(<WorkspaceFlow {...props} />);
  return props;
}

describe("shift screens", () => {
  it("greets the worker and starts setup from the ready screen", async () => {
    const props = renderFlow({ userFirstName: "  " });
    expect(screen.getByRole("heading", { name: "Hi, there" })).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Start shift" }));
    expect(props.onDispatch).toHaveBeenCalledWith({ type: "start_setup" });
  });

  it("shows the no-teams screen when every team is disallowed", () => {
    renderFlow({ screen: "team", teams: [workspaceTeam("t", { can_clock_in: false, disallowed_reason: "Suspended" })] });
    expect(screen.getByRole("heading", { name: "No teams available" })).toBeInTheDocument();
  });

  it("lists schedule-blocked teams with a way to their schedule and a disabled start", async () => {
    const props = renderFlow({ teams: [workspaceTeam("t", { can_clock_in: false, schedule_status: "NO_SCHEDULES" })] });
    expect(screen.getByRole("button", { name: "Start shift" })).toBeDisabled();
    expect(screen.getByText("Schedule required")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Update schedule" }));
    expect(props.onDispatch).toHaveBeenCalledWith({ type: "open_schedule", teamId: "t" });
  });

  it("takes a custom break only for a valid entry", async () => {
    const props = renderFlow({ screen: "break_setup", sessionId: 1 });
    const field = screen.getByLabelText("Custom duration");
    const submit = screen.getByRole("button", { name: "Start break" });
    expect(submit).toBeDisabled();
    expect(field).not.toHaveAttribute("aria-invalid");
    await userEvent.type(field, "61");
    expect(field).toHaveAttribute("aria-invalid", "true");
    await userEvent.clear(field);
    await userEvent.type(field, "07");
    await userEvent.click(submit);
    expect(props.onTakeBreak).toHaveBeenCalledWith(7);
    await userEvent.click(screen.getByRole("button", { name: "1 hour" }));
    expect(props.onTakeBreak).toHaveBeenCalledWith(60);
  });

  it.each([" 7", "7 ", " 07 "])("takes a custom break of %j, which the field and the button both accept", async (entry) => {
    const props = renderFlow({ screen: "break_setup", sessionId: 1 });
    const field = screen.getByLabelText<HTMLInputElement>("Custom duration");
    await userEvent.type(field, entry);
    expect(field.checkValidity()).toBe(true);
    expect(field).not.toHaveAttribute("aria-invalid");
    await userEvent.click(screen.getByRole("button", { name: "Start break" }));
    expect(props.onTakeBreak).toHaveBeenCalledWith(7);
  });

  it.each(["7.5", "7.", "7.0", "1e1", "0", "61"])("refuses a custom break of %j: no Start break, no break on Enter", async (entry) => {
    const props = renderFlow({ screen: "break_setup", sessionId: 1 });
    const field = screen.getByLabelText("Custom duration");
    await userEvent.type(field, `${entry}{Enter}`);
    expect(screen.getByRole("button", { name: "Start break" })).toBeDisabled();
    expect(field).toHaveAttribute("aria-invalid", "true");
    expect(props.onTakeBreak).not.toHaveBeenCalled();
  });

  it("says why a break could not begin when capture would not stop", () => {
    renderFlow({ screen: "break_setup", sessionId: 1, error: SESSION_STOP_DIAGNOSTIC });
    expect(screen.getByRole("alert")).toHaveTextContent("We couldn’t stop your session. Restart Velto Workspace and try again.");
  });

  it.each([
    { failed: "a stop", error: SESSION_STOP_DIAGNOSTIC, failedStep: null, heading: "Your session did not stop." },
    { failed: "a resume", error: RESUME_FAILURE, failedStep: "resume_reconcile" as const, heading: "Your shift did not resume." },
    { failed: "the summary", error: "Could not load shift summary. Retry End shift.", failedStep: "summary" as const, heading: "Your shift did not end." },
    { failed: "a refresh", error: "Could not load your Workspace teams.", failedStep: null, heading: "Workspace needs attention." },
  ])("heads a failure of $failed on the break screen with what failed", ({ error, failedStep, heading }) => {
    renderFlow({ screen: "break", isOnBreak: true, sessionId: 1, error, failedStep });
    const alert = screen.getByRole("alert");
    expect(alert.querySelector("strong")).toHaveTextContent(heading);
    expect(alert).toHaveTextContent(getWorkspaceErrorMessage(error, null));
  });

  it("replaces the resume control when the break is up", async () => {
    const props = renderFlow({ screen: "break", isOnBreak: true, sessionId: 1, breakDeadlineMs: Date.now() - 1_000 });
    expect(screen.queryByRole("button", { name: "Resume" })).not.toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Your break is up" })).toBeInTheDocument();
    expect(screen.getByText("Break time used up")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "I am back" }));
    expect(props.onResumeShift).toHaveBeenCalled();
  });

  it("shows the working clock with the current task and unsorted time", () => {
    renderFlow({ screen: "working", sessionId: 1, shiftSeconds: 65, unassignedSeconds: 120 }, { shiftDisplaySeconds: 65 });
    expect(screen.getByLabelText("Shift timer")).toHaveTextContent("00:01:05");
    expect(screen.getByText("Unsorted")).toBeInTheDocument();
    expect(screen.getByText("Clocked in, 1m so far today")).toBeInTheDocument();
  });

  it.each([
    { name: "clocking in with a task chosen", state: { pendingNative: "start" as const, sessionId: null }, label: "Task queued" },
    { name: "activating the chosen task", state: { taskActivationPending: true, sessionId: 1 }, label: "Assigning selected task..." },
    { name: "nothing pending", state: { sessionId: 1 }, label: "Unsorted" },
  ])("names the current task $label while $name", ({ state, label }) => {
    renderFlow({ screen: "working", selectedTaskIds: ["task-1"], currentTaskId: null, ...state });
    expect(screen.getByText(label)).toBeInTheDocument();
  });

  it("words a stop failure on the recovery screen", () => {
    renderFlow({ screen: "recovery", sessionId: 1, error: "Recording could not be stopped. Check Recorder and try again." });
    expect(screen.getByRole("alert")).toHaveTextContent("We couldn’t stop your session.");
    expect(screen.getByRole("button", { name: "Restarting Session" })).toBeEnabled();
  });

  it("says capture is starting while a resume restarts it, and that the session stopped otherwise", () => {
    const cases: Array<{ state: Partial<WorkspaceFlowState>; heading: string; usable?: boolean }> = [
      { state: { pendingNative: "resume_reconcile" }, heading: "Capture is starting." },
      { state: { pendingNative: "resume" }, heading: "Capture is starting." },
      { state: { pendingNative: null }, heading: "Session stopped." },
      { state: { pendingNative: "resume", error: "Recording could not be stopped. Check Recorder and try again." }, heading: "Session stopped." },
      // A resume that ended without capture says so, and its buttons work again.
      { state: { pendingNative: null, error: RESUME_WITHOUT_CAPTURE }, heading: "Session stopped.", usable: true },
    ];
    for (const { state, heading, usable } of cases) {
      renderFlow({ screen: "recovery", sessionId: 1, ...state }, { recorder: { ...recorder, status: "Stopped", isRunning: false, isMediaReady: false } });
      expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent(heading);
      if (usable) {
        expect(screen.getByRole("alert")).toHaveTextContent(RESUME_WITHOUT_CAPTURE);
        expect(screen.getByRole("button", { name: "Restarting Session" })).toBeEnabled();
        expect(screen.getByRole("button", { name: "End it there" })).toBeEnabled();
      }
      cleanup();
    }
  });

  it("keeps the notice open with an error when saving the confirmation fails", async () => {
    renderFlow({ overlay: "monitoring_notice" }, { onDispatch: vi.fn(() => Promise.reject(new Error("disk"))) });
    await userEvent.click(screen.getByRole("button", { name: "Confirm and continue" }));
    expect(await screen.findByText("Could not save your confirmation. Try again.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Confirm and continue" })).toBeEnabled();
  });
});

describe("permission screen", () => {
  it("checks again 2 s after each check ends and names what is missing", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const shell = new FakeShell({ platform: "macos" });
    type Reply = { screen_capture: string; accessibility: string } | string;
    let reply: Reply = { screen_capture: "denied", accessibility: "denied" } as Reply;
    shell.on("check_permissions", () => {
      if (typeof reply === "string") throw reply;
      return reply;
    });
    shell.install();
    const settle = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
    renderFlow({ screen: "permission_removed", sessionId: 1 });
    expect(screen.getByRole("heading", { name: "Checking permissions…" })).toBeInTheDocument();
    await settle(0);

    const steps: Array<{ reply: Reply; heading: string; buttons: string[] }> = [
      { reply, heading: "Screen and Accessibility access are turned off.", buttons: ["Open Screen settings", "Open Accessibility settings"] },
      { reply: { screen_capture: "denied", accessibility: "granted" }, heading: "Screen access is turned off.", buttons: ["Open Screen settings"] },
      { reply: "permission service unavailable", heading: "Screen access is turned off.", buttons: ["Open Screen settings"] },
      { reply: { screen_capture: "granted", accessibility: "denied" }, heading: "Accessibility access is turned off.", buttons: ["Open Accessibility settings"] },
      { reply: { screen_capture: "granted", accessibility: "granted" }, heading: "Relaunch to apply permissions.", buttons: ["Open Screen settings"] },
    ];
    for (const [index, step] of steps.entries()) {
      if (index > 0) {
        const previous = steps[index - 1].heading;
        reply = step.reply;
        await settle(1_999);
        expect(shell.callsTo("check_permissions")).toHaveLength(index);
        expect(screen.getByRole("heading", { name: previous })).toBeInTheDocument();
        await settle(1);
      }
      expect(shell.callsTo("check_permissions")).toHaveLength(index + 1);
      expect(screen.getByRole("heading", { name: step.heading })).toBeInTheDocument();
      const offered = screen.queryAllByRole("button", { name: /^Open .* settings$/ }).map((button) => button.textContent);
      expect(offered).toEqual(step.buttons);
      if (typeof step.reply === "string") expect(screen.getByRole("alert")).toHaveTextContent(step.reply);
    }
  });
});
