import { act, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { NotificationProvider } from "../notifications/NotificationProvider";
import { FakeShell } from "../test/fakeShell";
import { appGateway, UPDATE_DOWNLOAD_EVENT } from "../lib/gateway";
import { AppUpdateNotification } from "./AppUpdateNotification";
import { useAppUpdate } from "./useAppUpdate";

let shell: FakeShell;

function metadata(rid: number) {
  return { rid, currentVersion: "11.4.0", version: "11.5.0", date: null, body: null, rawJson: { signature: "s" } };
}

function UpdateHarness() {
  const state = useAppUpdate();
  // Stands for the settings page, which runs the same action.
  return (
    <>
      <button onClick={state.runUpdateAction}>Run update action</button>
      <AppUpdateNotification state={state} />
    </>
  );
}

async function settle() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  shell = new FakeShell({ platform: "macos" });
});

function renderUpdate() {
  return render(
    <NotificationProvider>
      <UpdateHarness />
    </NotificationProvider>,
  );
}

describe("update cycle", () => {
  it("makes no check and shows nothing in a plain browser, at start or on the update action", async () => {
    const checkForAppUpdate = vi.spyOn(appGateway, "checkForAppUpdate");
    renderUpdate();
    await settle();
    act(() => screen.getByRole("button", { name: "Run update action" }).click());
    await settle();
    expect(checkForAppUpdate).not.toHaveBeenCalled();
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("without an update key makes no check at start and shows nothing; the update button still says why", async () => {
    const turnedOff =
      "Updates are turned off: no public key is configured to verify them (set VELTO_UPDATER_PUBKEY)";
    shell = new FakeShell({ platform: "macos", updates: false });
    shell.on("check_app_update", () => {
      throw turnedOff;
    });
    shell.install();
    renderUpdate();
    await settle();
    expect(shell.callsTo("check_app_update")).toHaveLength(0);
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();

    act(() => screen.getByRole("button", { name: "Run update action" }).click());
    await settle();
    expect(shell.callsTo("check_app_update")).toHaveLength(1);
    expect(screen.getByRole("alert")).toHaveTextContent(turnedOff);
  });

  it("offers a found update; a dismissed offer returns with the progress and the app relaunches", async () => {
    shell.on("check_app_update", () => metadata(3));
    shell.on("notify_app_update_available", () => null);
    shell.on("prepare_app_update", () => null);
    shell.on("plugin:updater|install", () => null);
    let finishDownload!: () => void;
    shell.on("plugin:updater|download", () => {
      shell.emit(UPDATE_DOWNLOAD_EVENT, { event: "Started", data: { contentLength: 200 } });
      shell.emit(UPDATE_DOWNLOAD_EVENT, { event: "Progress", data: { chunkLength: 50 } });
      return new Promise((resolve) => {
        finishDownload = () => {
          shell.emit(UPDATE_DOWNLOAD_EVENT, { event: "Progress", data: { chunkLength: 150 } });
          shell.emit(UPDATE_DOWNLOAD_EVENT, { event: "Finished" });
          resolve(null);
        };
      });
    });
    shell.install();
    renderUpdate();
    await settle();
    expect(shell.callsTo("notify_app_update_available")[0].args).toEqual({ version: "11.5.0" });
    const offer = screen.getByRole("status");
    expect(offer).toHaveTextContent("Version 11.5.0 is ready");
    expect(offer).toHaveTextContent("Current 11.4.0 · The app relaunches after updating");
    expect(within(offer).getByRole("button", { name: "Update" })).toBeEnabled();

    act(() => screen.getByRole("button", { name: "Dismiss Version 11.5.0 is ready notification" }).click());
    expect(screen.queryByRole("status")).not.toBeInTheDocument();

    act(() => screen.getByRole("button", { name: "Run update action" }).click());
    await settle();
    const installing = screen.getByRole("status");
    expect(installing).toHaveTextContent("Downloading 25%");
    expect(within(installing).getByLabelText("Update download progress")).toHaveAttribute("value", "25");
    finishDownload();
    await settle();
    const steps = shell
      .names()
      .filter((name) => ["plugin:updater|download", "prepare_app_update", "plugin:updater|install", "plugin:process|restart"].includes(name));
    expect(steps).toEqual(["plugin:updater|download", "prepare_app_update", "plugin:updater|install", "plugin:process|restart"]);
  });

  it("installs with progress, and a failed install turns the action into a new check", async () => {
    shell.on("check_app_update", () => metadata(3));
    shell.on("notify_app_update_available", () => {
      throw "notifications are off";
    });
    shell.on("prepare_app_update", () => null);
    shell.on("cancel_app_update", () => null);
    let finishInstall!: (ok: boolean) => void;
    shell.on("plugin:updater|install", () => new Promise((resolve, reject) => {
      finishInstall = (ok) => (ok ? resolve(null) : reject("signature mismatch"));
    }));
    shell.on("plugin:updater|download", () => {
      shell.emit(UPDATE_DOWNLOAD_EVENT, { event: "Started", data: {} });
      shell.emit(UPDATE_DOWNLOAD_EVENT, { event: "Progress", data: { chunkLength: 10 } });
      return null;
    });
    shell.install();
    renderUpdate();
    await settle();
    act(() => within(screen.getByRole("status")).getByRole("button", { name: "Update" }).click());
    await settle();
    const card = screen.getByRole("status");
    expect(card).toHaveTextContent("Installing Velto Workspace update");
    expect(card).toHaveTextContent("Downloading...");
    expect(within(card).getByLabelText("Update download progress")).toHaveAttribute("value", "0");
    expect(within(card).getByRole("button", { name: "Updating..." })).toBeDisabled();

    finishInstall(false);
    await settle();
    const failed = screen.getByRole("alert");
    expect(failed).toHaveTextContent("Update failed");
    expect(failed).toHaveTextContent("signature mismatch");
    expect(shell.names()).not.toContain("plugin:process|restart");
    const checksBefore = shell.callsTo("check_app_update").length;
    act(() => within(failed).getByRole("button", { name: "Retry" }).click());
    await settle();
    expect(shell.callsTo("check_app_update")).toHaveLength(checksBefore + 1);
    expect(screen.getByRole("status")).toHaveTextContent("Version 11.5.0 is ready");
  });
});

describe("update cycle on Linux", () => {
  beforeEach(() => {
    shell = new FakeShell({ platform: "linux" });
  });

  it("downloads and installs in one step with progress, then relaunches the new version", async () => {
    shell.on("check_app_update", () => metadata(4));
    shell.on("notify_app_update_available", () => null);
    let finish!: () => void;
    shell.on("plugin:updater|download_and_install", () => {
      shell.emit(UPDATE_DOWNLOAD_EVENT, { event: "Started", data: { contentLength: 400 } });
      shell.emit(UPDATE_DOWNLOAD_EVENT, { event: "Progress", data: { chunkLength: 100 } });
      return new Promise((resolve) => {
        finish = () => {
          shell.emit(UPDATE_DOWNLOAD_EVENT, { event: "Progress", data: { chunkLength: 300 } });
          shell.emit(UPDATE_DOWNLOAD_EVENT, { event: "Finished" });
          resolve(null);
        };
      });
    });
    shell.install();
    renderUpdate();
    await settle();
    act(() => within(screen.getByRole("status")).getByRole("button", { name: "Update" }).click());
    await settle();
    expect(screen.getByRole("status")).toHaveTextContent("Downloading 25%");
    expect(shell.names()).not.toContain("plugin:process|restart");
    finish();
    await settle();
    const steps = shell.names().filter((name) => /^plugin:(updater|process)\||^(prepare|cancel)_app_update$/.test(name));
    expect(steps).toEqual(["plugin:updater|download_and_install", "plugin:process|restart"]);
  });

  it("shows the native refusal of an install and does not relaunch", async () => {
    shell.on("check_app_update", () => metadata(4));
    shell.on("notify_app_update_available", () => null);
    shell.on("plugin:updater|download_and_install", () => {
      throw "This copy was not installed from a release folder; updates are off";
    });
    shell.install();
    renderUpdate();
    await settle();
    act(() => within(screen.getByRole("status")).getByRole("button", { name: "Update" }).click());
    await settle();
    const failed = screen.getByRole("alert");
    expect(failed).toHaveTextContent("Update failed");
    expect(failed).toHaveTextContent("This copy was not installed from a release folder; updates are off");
    expect(shell.names()).not.toContain("plugin:process|restart");
  });
});
