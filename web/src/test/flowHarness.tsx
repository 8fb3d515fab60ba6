// The shift flow hook over the fake shell, engine and workspace server, with fake timers, for
// tests that drive a whole shift.
import { act, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { vi } from "vitest";
import { useRecorderController } from "../hooks/useRecorderController";
import { useWorkspaceFlow } from "../shift/useWorkspaceFlow";
import { NotificationProvider } from "../notifications/NotificationProvider";
import { scriptEngine, type FakeEngine } from "./fakeEngine";
import { FakeShell } from "./fakeShell";
import { scriptTasksAndReports, type FakeTasksAndReports } from "./fakeTasksAndReports";
import { scriptWorkspace, type FakeWorkspace } from "./fakeWorkspace";

export interface FlowWorld {
  shell: FakeShell;
  engine: FakeEngine;
  workspace: FakeWorkspace;
  server: FakeTasksAndReports;
}

export function createWorld(): FlowWorld {
  vi.useFakeTimers({
    now: Date.parse("2026-03-02T09:00:00Z"),
    toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "performance"],
  });
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  window.localStorage.clear();
  const shell = new FakeShell({ platform: "linux" });
  const engine = scriptEngine(shell, { autoRun: true });
  const workspace = scriptWorkspace(shell);
  const server = scriptTasksAndReports(shell, workspace);
  shell.seed("settings.json", "monitoringNoticeSeen:user-1", true);
  shell.install();
  return { shell, engine, workspace, server };
}

const wrapper = ({ children }: { children: ReactNode }) => <NotificationProvider>{children}</NotificationProvider>;

export function renderFlow(userKey = "user-1") {
  return renderHook(
    () => {
      const recorder = useRecorderController();
      return { flow: useWorkspaceFlow(recorder, "idle", userKey, true), recorder };
    },
    { wrapper },
  );
}

export type RenderedFlow = ReturnType<typeof renderFlow>;

export async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** Loads, clocks in with the given tasks and waits until capture delivers media. */
export async function working(taskIds = ["task-1"]): Promise<RenderedFlow> {
  const rendered = renderFlow();
  await settle();
  act(() => void rendered.result.current.flow.dispatch({ type: "start_setup" }));
  await act(async () => {
    await rendered.result.current.flow.startShift(taskIds);
  });
  await settle();
  await settle();
  return rendered;
}

/** Sends an action through the flow's dispatcher and waits for its result. */
export async function send(rendered: RenderedFlow, action: Parameters<RenderedFlow["result"]["current"]["flow"]["dispatch"]>[0]) {
  let result: boolean | undefined;
  await act(async () => {
    result = (await rendered.result.current.flow.dispatch(action)) ?? undefined;
  });
  return result;
}
