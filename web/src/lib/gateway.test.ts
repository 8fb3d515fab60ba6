import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { stubConfiguredBuild } from "../test/env";
import { FakeShell } from "../test/fakeShell";
import { createRealGateway, UPDATE_DOWNLOAD_EVENT, type AppUpdateProgress } from "./gateway";

let shell: FakeShell;

afterEach(() => vi.unstubAllEnvs());

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  shell = new FakeShell({ platform: "macos" });
  shell.install();
});

function metadata(rid: number, signature = "sig-1") {
  return {
    rid,
    currentVersion: "11.4.0",
    version: "11.5.0",
    date: "2026-03-01T00:00:00Z",
    body: "Fixes",
    rawJson: { url: "https://updates.example.test/11.5.0.tar.gz", signature },
  };
}

describe("store-backed settings", () => {
  it("makes one device id for concurrent callers, saves it and keeps it across a reload", async () => {
    shell.seed("settings.json", "recorderDeviceId", "");
    const gateway = createRealGateway();
    const [a, b] = await Promise.all([gateway.getRecorderDeviceId(), gateway.getRecorderDeviceId()]);
    expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(b).toBe(a);
    expect(shell.callsTo("plugin:store|set")).toHaveLength(1);
    expect(shell.savedValue("settings.json", "recorderDeviceId")).toBe(a);

    shell.install();
    expect(await createRealGateway().getRecorderDeviceId()).toBe(a);
  });

  it("forgets a failed device-id lookup and a failed auth.json open, so the next call retries", async () => {
    const gateway = createRealGateway();
    shell.queue("plugin:store|load", { error: "disk unavailable" }, { error: "disk unavailable" });
    await expect(gateway.getRecorderDeviceId()).rejects.toBe("disk unavailable");
    await expect(gateway.authLoadSession()).rejects.toBe("disk unavailable");
    expect(await gateway.getRecorderDeviceId()).toMatch(/-/);
    expect(await gateway.authLoadSession()).toBeNull();
  });

  it("saves every write at once and reads absent keys as false or null", async () => {
    const gateway = createRealGateway();
    expect(await gateway.getOnboardingComplete()).toBe(false);
    expect(await gateway.getMonitoringNoticeSeen("user-1")).toBe(false);
    await gateway.setOnboardingComplete(true);
    await gateway.setMonitoringNoticeSeen("user-1");
    await gateway.setScreenpipeFps(15);
    shell.install();
    const reloaded = createRealGateway();
    expect(await reloaded.getOnboardingComplete()).toBe(true);
    expect(await reloaded.getMonitoringNoticeSeen("user-1")).toBe(true);
    expect(shell.savedValue("settings.json", "hdCaptureFps")).toBe(15);
    const session = { access_token: "a", refresh_token: "r", expires_at: 1, user_id: "u", email: "" };
    await reloaded.authSaveSession(session);
    expect(await createRealGateway().authLoadSession()).toEqual(session);
    await reloaded.authClearSession();
    expect(shell.savedValue("auth.json", "workspace_session")).toBeUndefined();
  });
});

describe("commands", () => {
  it("sends workspace requests as one body and keeps native failures unchanged", async () => {
    const gateway = createRealGateway();
    shell.on("workspace_shift", () => {
      throw "WORKSPACE_TIMEOUT: no reply";
    });
    await expect(gateway.workspaceShift({ action: "review", session_id: 7 })).rejects.toBe(
      "WORKSPACE_TIMEOUT: no reply",
    );
    expect(shell.callsTo("workspace_shift")[0].args).toEqual({ body: { action: "review", session_id: 7 } });
  });

  it("answers null when the health detail or HD state cannot be read", async () => {
    const gateway = createRealGateway();
    shell.on("screenpipe_health_detail", () => {
      throw "engine unreachable";
    });
    shell.on("screenpipe_hd_state", () => {
      throw "engine unreachable";
    });
    expect(await gateway.getScreenpipeHealthDetail()).toBeNull();
    expect(await gateway.getScreenpipeHdState()).toBeNull();
  });

  it("passes event payloads on and ends the subscription", async () => {
    const gateway = createRealGateway();
    const seen: unknown[] = [];
    const stop = await gateway.onScreenpipeStatus((status, sequence) => seen.push([status, sequence]));
    shell.emit("screenpipe-status", "Running");
    shell.emit("screenpipe-status-sequenced", { status: "Running", sequence: 7 });
    // A numbered copy whose number cannot be used is passed on as a plain one.
    shell.emit("screenpipe-status-sequenced", { status: "Stopped", sequence: "8" });
    await stop();
    shell.emit("screenpipe-status", "Stopped");
    shell.emit("screenpipe-status-sequenced", { status: "Stopped", sequence: 9 });
    expect(seen).toEqual([
      ["Running", null],
      ["Running", 7],
      ["Stopped", null],
    ]);
  });

  it("asks for the numbered engine status and reads either answer", async () => {
    const gateway = createRealGateway();
    const answers: unknown[] = [{ status: { Error: "gone" }, sequence: 3 }, "Running", { status: "Stopped", sequence: -1 }];
    shell.on("screenpipe_status", () => answers.shift());
    expect(await gateway.getScreenpipeStatus()).toEqual({ status: { Error: "gone" }, sequence: 3 });
    expect(await gateway.getScreenpipeStatus()).toEqual({ status: "Running", sequence: null });
    expect(await gateway.getScreenpipeStatus()).toEqual({ status: "Stopped", sequence: null });
    expect(shell.callsTo("screenpipe_status").map((call) => call.args)).toEqual(Array(3).fill({ sequenced: true }));
  });

  it("asks the native side for the API key once and sends it with diagnostics and sign-in", async () => {
    stubConfiguredBuild();
    shell.queue("get_recording_system_api_key", { error: "not ready" }, { ok: "key-from-native" });
    shell.on("upload_diagnostics_bundle", () => "uploaded");
    shell.on("workspace_sign_in", () => ({
      access_token: "a", refresh_token: "r", expires_at: 1, user_id: "u", email: "e",
    }));
    const gateway = createRealGateway();
    await expect(gateway.getRecordingSystemApiKey()).rejects.toBe("not ready");
    const [first, second] = await Promise.all([
      gateway.getRecordingSystemApiKey(),
      gateway.getRecordingSystemApiKey(),
    ]);
    expect([first, second]).toEqual(["key-from-native", "key-from-native"]);
    expect(await gateway.uploadDiagnosticsBundle()).toBe("uploaded");
    await gateway.authSignIn("worker@example.com", "pw");
    expect(shell.callsTo("get_recording_system_api_key")).toHaveLength(2);
    expect(shell.callsTo("upload_diagnostics_bundle")[0].args).toEqual({
      recordingSystemUrl: "https://workspace.example.test",
      apiKey: "key-from-native",
    });
    expect(shell.callsTo("workspace_sign_in")[0].args.apiKey).toBe("key-from-native");
  });

  it("knows whether it runs inside the shell", () => {
    const gateway = createRealGateway();
    expect(gateway.supportsAppUpdates()).toBe(true);
    expect(gateway.getPlatform()).toBe("macos");
    delete window.__VELTO__;
    expect(gateway.supportsAppUpdates()).toBe(false);
  });
});

describe("updates", () => {
  it("refuses a second install after one check", async () => {
    const gateway = createRealGateway();
    shell.on("check_app_update", () => metadata(5));
    shell.on("plugin:updater|download", () => null);
    shell.on("prepare_app_update", () => null);
    shell.on("plugin:updater|install", () => null);
    expect(await gateway.checkForAppUpdate()).toEqual({
      version: "11.5.0",
      currentVersion: "11.4.0",
      date: "2026-03-01T00:00:00Z",
      body: "Fixes",
    });
    await gateway.installAppUpdate(() => undefined);
    await expect(gateway.installAppUpdate(() => undefined)).rejects.toThrow(
      "Check for updates again before installing.",
    );
  });

  it("refuses an update republished with another signature and releases the new handle", async () => {
    const gateway = createRealGateway();
    shell.queue("check_app_update", { ok: metadata(5) }, { ok: metadata(6, "sig-2") });
    await gateway.checkForAppUpdate();
    await expect(gateway.installAppUpdate(() => undefined)).rejects.toThrow(
      "The available update changed. Check for updates again before installing.",
    );
    expect(shell.callsTo("plugin:resources|close").map((call) => call.args.rid)).toEqual([5, 6]);
    expect(shell.names()).not.toContain("plugin:updater|download");
  });

  it("cancels the prepared update once when the install fails on macOS", async () => {
    const gateway = createRealGateway();
    shell.on("check_app_update", () => metadata(5));
    shell.on("plugin:updater|download", () => null);
    shell.on("prepare_app_update", () => null);
    shell.on("cancel_app_update", () => {
      throw "cancel failed too";
    });
    shell.on("plugin:updater|install", () => {
      throw "install failed";
    });
    await gateway.checkForAppUpdate();
    await expect(gateway.installAppUpdate(() => undefined)).rejects.toBe("install failed");
    expect(shell.callsTo("cancel_app_update")).toHaveLength(1);
    const order = shell.names().filter((name) => /updater|resources|_app_update/.test(name));
    expect(order).toEqual([
      "check_app_update",
      "plugin:resources|close",
      "check_app_update",
      "plugin:updater|download",
      "prepare_app_update",
      "plugin:updater|install",
      "cancel_app_update",
      "plugin:resources|close",
    ]);
  });

  it("cancels the prepared update when the restart after an install fails", async () => {
    const gateway = createRealGateway();
    shell.on("check_app_update", () => metadata(5));
    shell.on("plugin:updater|download", () => null);
    shell.on("prepare_app_update", () => null);
    shell.on("plugin:updater|install", () => null);
    shell.on("cancel_app_update", () => null);
    shell.on("plugin:process|restart", () => {
      throw "restart refused";
    });
    await gateway.checkForAppUpdate();
    await gateway.installAppUpdate(() => undefined);
    await expect(gateway.relaunchApp()).rejects.toBe("restart refused");
    expect(shell.callsTo("cancel_app_update")).toHaveLength(1);
  });

  it.each<[string, number | undefined, Array<number | undefined>]>([
    ["without a content length reports no percent until it finishes", undefined, [undefined, undefined, undefined, 100]],
    ["with a content length rounds and caps the percent", 300, [0, 33, 100, 100]],
  ])("a download %s", async (_name, contentLength, percents) => {
    const gateway = createRealGateway();
    shell.on("check_app_update", () => metadata(5));
    shell.on("plugin:updater|download", (args) => {
      expect(args.event).toBe(UPDATE_DOWNLOAD_EVENT);
      shell.emit(UPDATE_DOWNLOAD_EVENT, { event: "Started", data: { contentLength } });
      shell.emit(UPDATE_DOWNLOAD_EVENT, { event: "Progress", data: { chunkLength: 100 } });
      shell.emit(UPDATE_DOWNLOAD_EVENT, { event: "Progress", data: { chunkLength: 250 } });
      shell.emit(UPDATE_DOWNLOAD_EVENT, { event: "Finished" });
      return null;
    });
    shell.on("prepare_app_update", () => null);
    shell.on("plugin:updater|install", () => null);
    const reports: AppUpdateProgress[] = [];
    await gateway.checkForAppUpdate();
    await gateway.installAppUpdate((progress) => reports.push(progress));
    expect(reports.map((report) => report.status)).toEqual(["started", "downloading", "downloading", "finished"]);
    expect(reports.map((report) => report.percent)).toEqual(percents);
    expect(reports.map((report) => report.downloadedBytes)).toEqual([0, 100, 350, 350]);
    expect(shell.listenerCount(UPDATE_DOWNLOAD_EVENT)).toBe(0);
  });

  // Linux has no separate install step: one call downloads, verifies and swaps the folder.
  it("on Linux downloads and installs in one call with progress, and prepares nothing", async () => {
    const linux = new FakeShell({ platform: "linux" });
    linux.install();
    const gateway = createRealGateway();
    linux.on("check_app_update", () => metadata(5));
    linux.on("plugin:updater|download_and_install", (args) => {
      expect(args).toEqual({ rid: 5, event: UPDATE_DOWNLOAD_EVENT });
      linux.emit(UPDATE_DOWNLOAD_EVENT, { event: "Started", data: { contentLength: 200 } });
      linux.emit(UPDATE_DOWNLOAD_EVENT, { event: "Progress", data: { chunkLength: 200 } });
      linux.emit(UPDATE_DOWNLOAD_EVENT, { event: "Finished" });
      return null;
    });
    const reports: AppUpdateProgress[] = [];
    await gateway.checkForAppUpdate();
    await gateway.installAppUpdate((progress) => reports.push(progress));
    expect(reports.map((report) => report.percent)).toEqual([0, 100, 100]);
    expect(linux.names().filter((name) => /updater|resources|_app_update/.test(name))).toEqual([
      "check_app_update",
      "plugin:resources|close",
      "check_app_update",
      "plugin:updater|download_and_install",
      "plugin:resources|close",
    ]);
    expect(linux.listenerCount(UPDATE_DOWNLOAD_EVENT)).toBe(0);
  });

  it("on Linux fails the install with the native refusal and cancels nothing", async () => {
    const linux = new FakeShell({ platform: "linux" });
    linux.install();
    const gateway = createRealGateway();
    linux.on("check_app_update", () => metadata(5));
    linux.on("plugin:updater|download_and_install", () => {
      throw "This copy was not installed from a release folder; updates are off";
    });
    await gateway.checkForAppUpdate();
    await expect(gateway.installAppUpdate(() => undefined)).rejects.toBe(
      "This copy was not installed from a release folder; updates are off",
    );
    expect(linux.names()).not.toContain("cancel_app_update");
    expect(linux.callsTo("plugin:resources|close")).toHaveLength(2);
  });

  it("recovers only on macOS and Windows, and asks for a reinstall", async () => {
    shell.on("check_app_update", () => metadata(8));
    shell.on("plugin:updater|download", () => null);
    shell.on("prepare_app_update", () => null);
    shell.on("plugin:updater|install", () => null);
    await createRealGateway().recoverInstallation(() => undefined);
    expect(shell.callsTo("check_app_update")[0].args).toEqual({ reinstall: true });

    const linux = new FakeShell({ platform: "linux" });
    linux.install();
    await expect(createRealGateway().recoverInstallation(() => undefined)).rejects.toThrow(
      "Automatic recovery is not available on this platform.",
    );
    expect(linux.calls).toHaveLength(0);
  });
});
