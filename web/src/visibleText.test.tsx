// The product's name for screen capture is "Screen": no text the worker can see or hear
// through a screen reader may carry the internal code word.
import { act, render, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { WorkspaceFlow } from "./shift/screens/WorkspaceFlow";
import type { WorkspaceFlowProps } from "./shift/screens/types";
import { useRecorderController, type RecorderControllerState } from "./hooks/useRecorderController";
import { NotificationProvider } from "./notifications/NotificationProvider";
import { OnboardingPage } from "./onboarding/OnboardingPage";
import { SettingsPage } from "./settings/SettingsPage";
import { stubConfiguredBuild } from "./test/env";
import { scriptEngine } from "./test/fakeEngine";
import { FakeShell } from "./test/fakeShell";
import { screenProps } from "./test/flowScreens";
import { syncHandle } from "./test/fakeSync";
import { emptyReport } from "./test/fakeTasksAndReports";
import { workspaceTeam } from "./test/fakeWorkspace";
import type { AppUpdateState } from "./updates/useAppUpdate";
import { createWorkspaceFlowState, type WorkspaceFlowState, type WorkspaceScreen } from "./shift/workspaceFlow";
import { editableReport } from "./shift/workspaceFormat";

const HIDDEN_WORD = /ruvuze/i;
let shell: FakeShell;

/** Everything a worker can read on the page, including what screen readers announce. */
function visibleText(): string {
  const attributes = [...document.body.querySelectorAll("*")].flatMap((element) =>
    ["aria-label", "title", "placeholder", "alt"].map((name) => element.getAttribute(name) ?? ""),
  );
  return [document.body.textContent ?? "", ...attributes].join("\n");
}

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const wrapper = ({ children }: { children: ReactNode }) => <NotificationProvider>{children}</NotificationProvider>;

/** Capture that stopped for lack of permission, with the page's own words for it. */
async function recorderWithoutPermissions(): Promise<RecorderControllerState> {
  const { result } = renderHook(() => useRecorderController(), { wrapper });
  await settle();
  await act(async () => {
    await result.current.start();
  });
  return result.current;
}

function flowProps(state: Partial<WorkspaceFlowState>, recorder: RecorderControllerState): WorkspaceFlowProps {
  const task = { id: "task-1", teamId: "team-1", label: "Inbox", usual: "", seconds: 600, status: "ONGOING" as const, canEdit: true };
  const flow = {
    ...createWorkspaceFlowState("ready"),
    teams: [workspaceTeam()],
    selectedTeamId: "team-1",
    tasks: [task],
    selectedTaskIds: ["task-1"],
    currentTaskId: "task-1",
    sessionId: 41,
    report: editableReport(emptyReport(41), [task]),
    reportId: "report-1",
    ...state,
  };
  return screenProps(flow, recorder);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  stubConfiguredBuild();
  shell = new FakeShell({ platform: "macos" });
  scriptEngine(shell);
  shell.on("check_permissions", () => ({ screen_capture: "denied", accessibility: "granted" }));
  shell.on("request_required_permissions", () => ({ screen_capture: "denied", accessibility: "denied" }));
  shell.install();
});

const screens: Array<[WorkspaceScreen, Partial<WorkspaceFlowState>]> = [
  ["loading", {}],
  ["ready", {}],
  ["team", {}],
  ["plan", {}],
  ["working", { overlay: "monitoring_notice" }],
  ["working", { overlay: "task_switch" }],
  ["break_setup", {}],
  ["break", { isOnBreak: true, error: "The operation failed." }],
  ["recovery", {}],
  ["permission_removed", {}],
  ["summary", {}],
  ["report", {}],
  ["finishing", { finalization: "failed", error: "Could not finish this step." }],
  ["done", {}],
];

describe("visible texts", () => {
  it.each(screens)("the %s screen %o never shows the internal word", async (screen, extra) => {
    const recorder = await recorderWithoutPermissions();
    expect(recorder.error).toContain("permissions are missing");
    render(<WorkspaceFlow {...flowProps({ screen, ...extra }, recorder)} />, { wrapper });
    await settle();
    expect(visibleText()).not.toMatch(HIDDEN_WORD);
  });

  it.each([
    { screenAccess: "denied", accessibility: "denied" },
    { screenAccess: "denied", accessibility: "granted" },
    { screenAccess: "granted", accessibility: "granted" },
  ])("the permission screen with %o never shows it", async ({ screenAccess, accessibility }) => {
    shell.on("check_permissions", () => ({ screen_capture: screenAccess, accessibility }));
    render(<WorkspaceFlow {...flowProps({ screen: "permission_removed" }, await recorderWithoutPermissions())} />, { wrapper });
    await settle();
    expect(visibleText()).toMatch(/Screen|Accessibility|Relaunch/);
    expect(visibleText()).not.toMatch(HIDDEN_WORD);
  });

  it("the settings page, with its permission row and notice, never shows it", async () => {
    let checks = 0;
    shell.on("check_permissions", () => {
      if (++checks > 1) throw "permission service unavailable";
      return { screen_capture: "denied", accessibility: "granted" };
    });
    render(
      <SettingsPage
        update={{ appUpdate: null, installingUpdate: false, updateProgress: null, updateError: null, runUpdateAction: vi.fn() } as unknown as AppUpdateState}
        sync={syncHandle()}
        onBack={vi.fn()}
        onOpenSchedule={vi.fn()}
        onSignOut={vi.fn()}
        isAuthenticated
        userEmail="worker@example.com"
        authRefreshStatus="idle"
        recorder={await recorderWithoutPermissions()}
        workspaceSessionSeconds={null}
      />,
      { wrapper },
    );
    await settle(2_000);
    expect(visibleText()).toContain("permission service unavailable");
    expect(visibleText()).not.toMatch(HIDDEN_WORD);
  });

  it("the first-run setup never shows it", async () => {
    render(<OnboardingPage onComplete={vi.fn()} />, { wrapper });
    await settle();
    expect(visibleText()).not.toMatch(HIDDEN_WORD);
  });
});
