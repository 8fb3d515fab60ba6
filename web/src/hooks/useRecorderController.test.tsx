import { act, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { getCaptureRuntimeLabel, getRecorderHealthIssue } from "../lib/recorderHealth";
import { HARDWARE_ENCODER_DIAGNOSTIC } from "../lib/errors";
import { NotificationProvider } from "../notifications/NotificationProvider";
import { healthDetail, scriptEngine, type FakeEngine } from "../test/fakeEngine";
import { FakeShell } from "../test/fakeShell";
import { hdFpsOf, isMediaReady, useRecorderController } from "./useRecorderController";

let shell: FakeShell;
let engine: FakeEngine;

const wrapper = ({ children }: { children: ReactNode }) => <NotificationProvider>{children}</NotificationProvider>;

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  shell = new FakeShell({ platform: "macos" });
  engine = scriptEngine(shell);
  shell.install();
});

describe("media readiness", () => {
  it.each([
    ["running and recording with media", "Running", healthDetail(), true],
    ["starting", "Starting", healthDetail(), false],
    ["without a health detail", "Running", null, false],
    ["unreachable", "Running", healthDetail({ status: "unreachable" }), false],
    ["awaiting encoder approval", "Running", healthDetail({}, { software_encoder_approval_required: true }), false],
    ["degraded without a capture host", "Running", healthDetail({}, { status: "degraded", host_pid: null }), false],
    ["degraded with a capture host and media", "Running", healthDetail({}, { status: "degraded" }), true],
    ["with an origin but no media of its own", "Running", healthDetail({ recording_started_at_ms: 5 }, { media_start_relative_ms: null }), false],
    ["without HD capture health", "Running", healthDetail({}, null), false],
  ] as const)("%s", (_name, status, detail, ready) => {
    expect(isMediaReady(status, detail)).toBe(ready);
  });

  it("derives the HD frame rate only from an active state", () => {
    const state = { active: true, intervalMs: 33, session: null, elapsedSecs: null, remainingSecs: null, defaultMode: "", meeting: null };
    expect(hdFpsOf(state)).toBe(30);
    expect(hdFpsOf({ ...state, intervalMs: 0 })).toBeNull();
    expect(hdFpsOf({ ...state, active: false })).toBeNull();
  });
});

describe("useRecorderController", () => {
  it("follows the engine to media readiness and counts the recording from its origin", async () => {
    shell.on("screenpipe_health_detail", () => null);
    const { result } = renderHook(() => useRecorderController(), { wrapper });
    await settle();
    expect(result.current).toMatchObject({ status: "Stopped", dependencyStatus: "Ready", configuredHdFps: 30, isBusy: false });
    act(() => engine.setStatus("Running"));
    await settle();
    expect(result.current).toMatchObject({ isRunning: true, isStarting: true, isMediaReady: false, isBusy: false });
    act(() => shell.emit("screenpipe-health-detail", healthDetail({ recording_started_at_ms: 1_000_000 - 5_000 })));
    await settle(2_000);
    expect(result.current).toMatchObject({ isMediaReady: true, isStarting: false });
    expect(result.current.elapsedSeconds).toBe(7);
    act(() => engine.setStatus("Stopped"));
    await settle();
    expect(result.current).toMatchObject({ elapsedSeconds: 0, healthDetail: null, isMediaReady: false });
  });

  it("holds back a failing detail without an origin for the first 10 seconds", async () => {
    const { result } = renderHook(() => useRecorderController(), { wrapper });
    await settle();
    act(() => engine.setStatus("Starting"));
    await settle();
    act(() => shell.emit("screenpipe-health-detail", healthDetail({ status: "unreachable" })));
    await settle();
    expect(result.current.healthDetail).toBeNull();
    act(() => engine.setStatus("Running"));
    await settle(9_000);
    act(() => shell.emit("screenpipe-health-detail", healthDetail({ status: "unreachable" })));
    await settle();
    expect(result.current.healthDetail).toBeNull();
    await settle(1_000);
    act(() => shell.emit("screenpipe-health-detail", healthDetail({ status: "unreachable" })));
    await settle();
    expect(result.current.healthDetail?.status).toBe("unreachable");
    expect(result.current.isDegraded).toBe(true);
  });

  it("shows a failing detail with an origin at once", async () => {
    const { result } = renderHook(() => useRecorderController(), { wrapper });
    await settle();
    act(() => engine.setStatus("Running"));
    await settle();
    act(() => shell.emit("screenpipe-health-detail", healthDetail({ recording_started_at_ms: 1 }, { degraded: true })));
    await settle();
    expect(result.current.isDegraded).toBe(true);
  });

  it("refuses to start when macOS permissions stay missing, naming them in order", async () => {
    shell.on("check_permissions", () => ({ screen_capture: "denied", accessibility: "denied" }));
    shell.on("request_required_permissions", () => ({ screen_capture: "denied", accessibility: "denied" }));
    const { result } = renderHook(() => useRecorderController(), { wrapper });
    await settle();
    await act(async () => {
      await result.current.start();
    });
    expect(result.current.error).toBe(
      "Required macOS permissions are missing: Screen Recording, Accessibility. Enable them in System Settings, then relaunch the app.",
    );
    expect(shell.callsTo("screenpipe_start")).toHaveLength(0);
  });

  it("starts after the prompt grants the permissions, and words start failures", async () => {
    shell.on("check_permissions", () => ({ screen_capture: "denied", accessibility: "granted" }));
    const { result } = renderHook(() => useRecorderController(), { wrapper });
    await settle();
    await act(async () => {
      await result.current.start();
    });
    expect(shell.names()).toContain("request_required_permissions");
    expect(shell.callsTo("screenpipe_start")).toHaveLength(1);
    shell.on("screenpipe_start", () => {
      throw "engine binary missing";
    });
    await act(async () => {
      await result.current.start();
    });
    expect(result.current.error).toBe("engine binary missing");
  });

  it("reports an engine error status and clears it when running", async () => {
    const { result } = renderHook(() => useRecorderController(), { wrapper });
    await settle();
    act(() => engine.setStatus({ Error: "crashed" }));
    await settle();
    expect(result.current.error).toBe("crashed");
    act(() => engine.setStatus("Running"));
    await settle();
    expect(result.current.error).toBeNull();
  });

  it("keeps an HD-state poll running only while the engine starts or runs", async () => {
    const state = { active: true, intervalMs: 100, session: null, elapsedSecs: null, remainingSecs: null, defaultMode: "", meeting: null };
    shell.on("screenpipe_hd_state", () => state);
    const { result } = renderHook(() => useRecorderController(), { wrapper });
    await settle();
    act(() => engine.setStatus("Running"));
    await settle();
    expect(result.current.hdFps).toBe(10);
    const polls = shell.callsTo("screenpipe_hd_state").length;
    await settle(10_000);
    expect(shell.callsTo("screenpipe_hd_state").length).toBe(polls + 2);
    act(() => engine.setStatus("Stopped"));
    await settle(10_000);
    expect(result.current.hdState).toBeNull();
    expect(shell.callsTo("screenpipe_hd_state").length).toBe(polls + 2);
  });

  it("saves the frame rate into the loaded settings", async () => {
    shell.on("set_screenpipe_fps", () => null);
    const { result } = renderHook(() => useRecorderController(), { wrapper });
    await settle();
    await act(async () => {
      await result.current.setHdCaptureFps(10);
    });
    expect(result.current.configuredHdFps).toBe(10);
  });
});

describe("recorder health texts", () => {
  const base = { error: null, isRunning: true, isStarting: false, healthDetail: null };
  it.each([
    ["an error, trimmed", { ...base, error: "  broke  " }, "broke"],
    ["a blank error", { ...base, error: "   " }, "Velto Workspace is not working as expected."],
    ["nothing while stopped", { ...base, isRunning: false, healthDetail: healthDetail({ status: "unreachable" }) }, null],
    ["an unreachable service", { ...base, healthDetail: healthDetail({ status: "unreachable" }) }, "Velto Workspace's local service is unavailable."],
    ["a missing hardware encoder", { ...base, healthDetail: healthDetail({}, { software_encoder_approval_required: true }) }, HARDWARE_ENCODER_DIAGNOSTIC],
    ["a degraded capture, repeats dropped", { ...base, healthDetail: healthDetail({ message: "Disk slow", verbose_instructions: " Free space " }, { degraded: true, last_error: "Disk slow" }) }, "Disk slow\nFree space"],
    ["a degraded capture without texts", { ...base, healthDetail: healthDetail({}, { degraded: true }) }, "Velto Workspace is not working as expected."],
    ["a healthy capture", { ...base, healthDetail: healthDetail() }, null],
  ])("%s", (_name, recorder, issue) => {
    expect(getRecorderHealthIssue(recorder)).toBe(issue);
  });

  it.each([
    [{ software_encoder_approval_required: true }, "Hardware unavailable"],
    [{ encoder: null }, "Initializing"],
    [{ hardware_encoder: true, texture_path: true }, "Hardware \u00b7 GPU texture \u00b7 enc"],
    [{ hardware_encoder: true, texture_path: false }, "Hardware \u00b7 Host-memory path \u00b7 enc"],
    [{ hardware_encoder: true, texture_path: null }, "Hardware \u00b7 Capture path pending \u00b7 enc"],
    [{ hardware_encoder: false }, "Software \u00b7 CPU \u00b7 enc"],
    [{ hardware_encoder: null }, "Detected \u00b7 enc"],
  ])("labels the runtime %o", (fields, label) => {
    expect(getCaptureRuntimeLabel({ ...healthDetail().hd_capture!, encoder: "enc", ...fields })).toBe(label);
  });
});
