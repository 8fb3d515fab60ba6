import { act, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AuthRefreshStatus } from "../auth/authController";
import { NotificationProvider } from "../notifications/NotificationProvider";
import { stubConfiguredBuild } from "../test/env";
import { FakeShell } from "../test/fakeShell";
import { scriptSync, syncStats } from "../test/fakeSync";
import { SYNC_POLL_MS, useSync } from "./useSync";

let shell: FakeShell;

const wrapper = ({ children }: { children: ReactNode }) => <NotificationProvider>{children}</NotificationProvider>;

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function renderSync(props: { auth: boolean; refresh: AuthRefreshStatus } = { auth: true, refresh: "idle" }) {
  return renderHook(({ auth, refresh }) => useSync(auth, refresh), { wrapper, initialProps: props });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  stubConfiguredBuild();
  shell = new FakeShell();
  scriptSync(shell);
});

afterEach(() => vi.unstubAllEnvs());

describe("useSync", () => {
  it("starts the engine once with the build's settings, reads its status then and every 30 s while signed in", async () => {
    shell.install();
    const { result, rerender } = renderSync();
    await settle();
    expect(shell.callsTo("init_sync")).toEqual([
      { name: "init_sync", args: { workspaceUrl: "https://workspace.example.test", apiKey: "a".repeat(64) } },
    ]);
    expect(result.current).toMatchObject({ isInitialized: true, loading: false, stats: syncStats() });
    // The first read, and one more once the engine has started.
    expect(shell.callsTo("get_sync_status")).toHaveLength(2);
    await settle(SYNC_POLL_MS);
    expect(shell.callsTo("get_sync_status")).toHaveLength(3);
    await act(() => result.current.retryInitialization());
    expect(shell.callsTo("init_sync")).toHaveLength(1);
    rerender({ auth: false, refresh: "idle" });
    await settle(SYNC_POLL_MS * 2);
    expect(shell.callsTo("get_sync_status")).toHaveLength(3);
  });

  // The native side reports "Disabled" until its engine has started and "Idle" from then on;
  // its start and the first status read take their time, in either order.
  it.each([
    ["a start slower than the first read", { startMs: 2_000, firstReadMs: 0 }],
    ["a first read answered only after the start", { startMs: 300, firstReadMs: 1_500 }],
    ["both at once", { startMs: 0, firstReadMs: 0 }],
  ])("shows sync running within a second of its start and never Disabled after: %s", async (_name, timing) => {
    let started: number | null = null;
    let reads = 0;
    shell.on("init_sync", () => new Promise((resolve) => setTimeout(() => {
      started = Date.now();
      resolve(null);
    }, timing.startMs)));
    shell.on("get_sync_status", () => {
      const reply = syncStats(started === null ? { status: "Disabled", initialized: false } : {});
      const delay = ++reads === 1 ? timing.firstReadMs : 0;
      return new Promise((resolve) => setTimeout(() => resolve(reply), delay));
    });
    shell.install();
    const { result } = renderSync();
    const begun = Date.now();
    for (let elapsed = 0; elapsed <= 5_000; elapsed += 50) {
      await settle(50);
      if (started === null || Date.now() - started < 1_000) continue;
      expect(result.current.stats?.status, `${Date.now() - begun} ms in`).toBe("Idle");
    }
    expect(started).not.toBeNull();
  });

  it("keeps the last statistics through a failed poll and reports it only once the engine started", async () => {
    shell.queue("init_sync", { error: "engine busy" });
    shell.queue("get_sync_status", { ok: syncStats({ frames_pending: 3 }) }, { error: "status unavailable" });
    shell.install();
    const { result } = renderSync();
    await settle();
    expect(result.current.initializationError).toBe("engine busy");
    await settle(SYNC_POLL_MS);
    expect(result.current).toMatchObject({ statusError: null, stats: { frames_pending: 3 } });
    // The read right after the start fails, and so does the next poll.
    shell.queue("get_sync_status", { error: "status unavailable" }, { error: "status unavailable" });
    await act(() => result.current.retryInitialization());
    await settle(SYNC_POLL_MS);
    expect(result.current).toMatchObject({ isInitialized: true, statusError: "status unavailable", stats: { frames_pending: 3 } });
  });

  it("polls again on an expired sign-in and when a session refresh ends", async () => {
    shell.install();
    const { rerender } = renderSync();
    await settle();
    act(() => shell.emit("sync-auth-expired"));
    await settle();
    expect(shell.callsTo("get_sync_status")).toHaveLength(3);
    rerender({ auth: true, refresh: "refreshing" });
    await settle();
    rerender({ auth: true, refresh: "idle" });
    await settle();
    expect(shell.callsTo("get_sync_status")).toHaveLength(4);
  });

  it.each([
    ["pause", "pause_sync", "Could not pause cloud sync. Try again.", null],
    ["resume", "resume_sync", "Could not resume cloud sync. Try again.", null],
    ["triggerNow", "trigger_sync_now", "Could not sync now. Try again.", "Sync now failed:"],
    ["retryFailedData", "retry_failed_sync_data", "Could not retry failed uploads. Try again.", "Failed-data retry failed:"],
  ] as const)("%s runs %s, refreshes after success and keeps its failure", async (action, command, fallback, context) => {
    shell.on(command, () => null);
    shell.install();
    const { result } = renderSync();
    await settle();
    await act(() => result.current[action]());
    expect(shell.callsTo(command)).toHaveLength(1);
    expect(shell.callsTo("get_sync_status")).toHaveLength(3);
    shell.on(command, () => {
      throw "";
    });
    await act(() => result.current[action]());
    expect(result.current).toMatchObject({ error: fallback, actionLoading: null });
    expect(vi.mocked(console.error).mock.calls.some((call) => call[0] === context)).toBe(context !== null);
  });

  it("returns the cleanup result and passes its failure to the caller", async () => {
    const cleaned = { files_deleted: 2, ui_events_deleted: 5, bytes_freed: 1024, last_cleanup_at: "2026-03-02T09:00:00Z" };
    shell.queue("trigger_cleanup_now", { ok: cleaned }, { error: "cleanup already running" });
    shell.install();
    const { result } = renderSync();
    await settle();
    await expect(act(() => result.current.triggerCleanup())).resolves.toEqual(cleaned);
    await expect(act(() => result.current.triggerCleanup())).rejects.toBe("cleanup already running");
    expect(result.current).toMatchObject({ cleanupLoading: false, error: null });
  });
});
