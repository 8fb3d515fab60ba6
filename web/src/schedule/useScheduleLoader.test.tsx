import { act, renderHook } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { WorkspaceTeam } from "../lib/records";
import { FakeShell } from "../test/fakeShell";
import { workspaceTeam } from "../test/fakeWorkspace";
import { useScheduleLoader } from "./useScheduleLoader";

const schedule = (id: number) => ({ id, start_weekday: 1, start_time: "09:00", end_weekday: 1, end_time: "17:00" });

let shell: FakeShell;

/** Lets every answer already given reach the hook: a task runs only after all pending microtasks. */
const drain = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  shell = new FakeShell({ platform: "linux" });
  shell.install();
});

describe("schedule loader", () => {
  it.each([
    { name: "a newer team list", next: (rerender: (teams: WorkspaceTeam[]) => void) => rerender([workspaceTeam("team-b")]) },
    { name: "a retry of the same list", next: (_rerender: unknown, retry: () => void) => retry() },
  ])("drops the answer of a load overtaken by $name", async ({ next }) => {
    let failFirst!: (reason: string) => void;
    const first = new Promise<never>((_resolve, reject) => (failFirst = reject));
    let calls = 0;
    shell.on("workspace_schedules", () => (++calls === 1 ? first : { schedules: [schedule(calls)] }));
    const { result, rerender } = renderHook(({ teams }) => useScheduleLoader({ teams, timezone: "Europe/Berlin" }), {
      initialProps: { teams: [workspaceTeam("team-a")] },
    });
    await drain();
    expect(result.current.loading).toBe(true);

    act(() => next((teams: WorkspaceTeam[]) => rerender({ teams }), result.current.retry));
    await drain();
    const settled = result.current;
    expect(settled).toMatchObject({ loading: false, error: null });
    expect(settled.schedulesByTeam?.size).toBe(1);

    failFirst("503: unavailable");
    await drain();
    expect(result.current).toMatchObject({ loading: false, error: null, loadKey: settled.loadKey });
    expect(result.current.schedulesByTeam).toBe(settled.schedulesByTeam);
  });
});
