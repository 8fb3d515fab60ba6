import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { RecorderControllerState } from "../hooks/useRecorderController";
import type { SyncStats } from "../lib/native-records";
import { NotificationProvider } from "../notifications/NotificationProvider";
import { stubConfiguredBuild } from "../test/env";
import { healthDetail } from "../test/fakeEngine";
import { FakeShell } from "../test/fakeShell";
import { syncHandle as sync, syncStats } from "../test/fakeSync";
import type { AppUpdateState } from "../updates/useAppUpdate";
import { getSyncDisplay } from "../shift/screens/display";
import { SettingsPage, type SettingsPageProps } from "./SettingsPage";

const recorder = {
  status: "Stopped",
  error: null,
  isRunning: false,
  isStarting: false,
  isMediaReady: false,
  elapsedSeconds: 0,
  healthDetail: null,
  hdFps: null,
  configuredHdFps: 15,
  setHdCaptureFps: vi.fn(async () => undefined),
} as unknown as RecorderControllerState;


let shell: FakeShell;

beforeEach(() => {
  stubConfiguredBuild();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  shell = new FakeShell({ platform: "linux" });
  shell.on("upload_diagnostics_bundle", () => "bundle-1");
});

function renderSettings(extra: Partial<SettingsPageProps> = {}) {
  shell.install();
  const props: SettingsPageProps = {
    update: { appUpdate: null, installingUpdate: false, updateProgress: null, updateError: null, runUpdateAction: vi.fn() } as AppUpdateState,
    sync: sync(),
    onBack: vi.fn(),
    onOpenSchedule: vi.fn(),
    onSignOut: vi.fn(),
    isAuthenticated: true,
    userEmail: "worker@example.com",
    authRefreshStatus: "idle",
    recorder,
    workspaceSessionSeconds: null,
    ...extra,
  };
  const view = render(
    <NotificationProvider>
      <SettingsPage {...props} />
    </NotificationProvider>,
  );
  const rerender = (next: Partial<SettingsPageProps>) =>
    view.rerender(
      <NotificationProvider>
        <SettingsPage {...props} {...next} />
      </NotificationProvider>,
    );
  return { props, rerender, unmount: view.unmount };
}

describe("settings page", () => {
  it("shows placeholders in both sync sections until statistics arrive", () => {
    renderSettings({ sync: sync({ stats: null, loading: true }) });
    expect(screen.getByLabelText("Loading cloud sync")).toBeInTheDocument();
    expect(screen.getByLabelText("Loading storage cleanup")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Sync Now" })).not.toBeInTheDocument();
  });

  it("counts what is still to send as the home page does, before the first pass has seen a file", () => {
    const cases: { name: string; stats: Partial<SyncStats>; text: string; home: string }[] = [
      {
        name: "rows waiting, no file known yet",
        stats: { status: "Idle", frames_pending: 200, ocr_pending: 30, mirror_rows_pending: 14 },
        text: "244 to send from this device",
        home: "Waiting, 244 to send",
      },
      {
        name: "rows and files",
        stats: { status: "Idle", frames_pending: 5, recording_uploads_pending: 2, image_uploads_pending: 1 },
        text: "8 to send from this device",
        home: "Waiting, 8 to send",
      },
      { name: "nothing", stats: { status: "Idle" }, text: "Nothing to send from this device", home: "No local backlog" },
    ];
    for (const c of cases) {
      const stats = syncStats(c.stats);
      const { unmount } = renderSettings({ sync: sync({ stats }) });
      expect(screen.getByText(c.text), c.name).toBeInTheDocument();
      expect(getSyncDisplay(stats, "idle").value, c.name).toBe(c.home);
      unmount();
    }
  });

  it("passes the keep-days field on while typing and sends nothing for an empty field", () => {
    const handle = sync({ stats: syncStats({ cleanup_enabled: true, cleanup_retention_days: 7 }) });
    renderSettings({ sync: handle });
    const field = screen.getByLabelText("Keep local data for (days)");
    fireEvent.change(field, { target: { value: "" } });
    expect(handle.setCleanupConfig).not.toHaveBeenCalled();
    expect(field).toHaveValue(null);
    fireEvent.change(field, { target: { value: "1" } });
    fireEvent.change(field, { target: { value: "12" } });
    expect(handle.setCleanupConfig).toHaveBeenNthCalledWith(1, true, 1);
    expect(handle.setCleanupConfig).toHaveBeenNthCalledWith(2, true, 12);
  });

  it("shows a cleanup failure again when the next run fails with the same text", async () => {
    const user = userEvent.setup();
    const handle = sync({
      triggerCleanup: vi.fn(async () => {
        throw "Failed to persist compacted upload state: disk full";
      }),
    });
    renderSettings({ sync: handle });
    await user.click(screen.getByRole("button", { name: "Clean Up Now" }));
    const failed = await screen.findByRole("alert");
    expect(failed).toHaveTextContent("Storage cleanup failed");
    await user.click(within(failed).getByRole("button", { name: "Dismiss Storage cleanup failed notification" }));
    expect(screen.queryByText("Storage cleanup failed")).not.toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Clean Up Now" }));
    expect(await screen.findByText("Storage cleanup failed")).toBeInTheDocument();
    expect(handle.triggerCleanup).toHaveBeenCalledTimes(2);
  });

  it("shows packing without a bar, then the uploaded bytes, then the result", async () => {
    const user = userEvent.setup();
    let finish: (value: string) => void = () => undefined;
    shell.on("upload_diagnostics_bundle", () => new Promise<string>((resolve) => (finish = resolve)));
    renderSettings();
    await user.click(screen.getByRole("button", { name: "Send Diagnostics" }));
    expect(screen.getByText("Packaging archive…")).toBeInTheDocument();
    expect(screen.queryByRole("progressbar")).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Sending…" })).toBeDisabled();
    await act(async () => shell.emit("diagnostics-upload-progress", { uploaded_bytes: 3 * 1024 * 1024, total_bytes: 4 * 1024 * 1024 }));
    expect(screen.getByText("Uploading 3.0 MB of 4.0 MB…")).toBeInTheDocument();
    expect(screen.getByRole("progressbar", { name: "Diagnostics upload" })).toHaveAttribute("value", "75");
    await act(async () => finish("bundle-1"));
    expect(await screen.findByText("Diagnostics sent")).toBeInTheDocument();
    expect(screen.queryByText(/Uploading/)).not.toBeInTheDocument();
    expect(shell.callsTo("upload_diagnostics_bundle")[0].args).toEqual({
      recordingSystemUrl: "https://workspace.example.test",
      apiKey: "a".repeat(64),
    });
  });

  it("reads screen access as allowed off macOS without asking the native side", () => {
    renderSettings();
    expect(screen.getByText("Allowed")).toBeInTheDocument();
    expect(screen.getByText("Available")).toBeInTheDocument();
    expect(shell.callsTo("check_permissions")).toHaveLength(0);
    expect(screen.queryByText("Encoding/FPS")).not.toBeInTheDocument();
  });

  it("checks screen access on macOS every 2 s, one call at a time, and reports a failed check", async () => {
    vi.useFakeTimers();
    shell.platform = "macos";
    let fail = false;
    shell.on("check_permissions", () => {
      if (fail) throw "permission service unavailable";
      return { screen_capture: "denied", accessibility: "granted" };
    });
    renderSettings();
    expect(screen.getByText("Checking...")).toBeInTheDocument();
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText("Needs access")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "System Settings" })).toBeInTheDocument();
    fail = true;
    await act(async () => vi.advanceTimersByTimeAsync(1_999));
    expect(shell.callsTo("check_permissions")).toHaveLength(1);
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(shell.callsTo("check_permissions")).toHaveLength(2);
    expect(screen.getByRole("alert")).toHaveTextContent("Screen access needs attention");
    expect(screen.getByRole("alert")).toHaveTextContent("permission service unavailable");
  });

  it("lists the encoder details off macOS while capture reports them", () => {
    renderSettings({
      recorder: {
        ...recorder,
        healthDetail: healthDetail(
          {},
          { adapter: "Intel Iris", capture_method: "pipewire", texture_path: false, segment_sequence: 4, last_segment_gap_ms: 12.34 },
        ),
      } as RecorderControllerState,
    });
    const section = screen.getByRole("region", { name: "Encoding/FPS" });
    expect(within(section).getByText("Adapter").nextSibling).toHaveTextContent("Intel Iris");
    expect(within(section).getByText("Capture path").nextSibling).toHaveTextContent("pipewire · Host memory");
    expect(within(section).getByText("Segment").nextSibling).toHaveTextContent("#4");
    expect(within(section).getByText("Segment gap").nextSibling).toHaveTextContent("12.3 ms");
    expect(within(section).getByText("Finalize time").nextSibling).toHaveTextContent("—");
  });

  it("offers Pause for an error status with an empty message and lists it without detail", () => {
    renderSettings({ sync: sync({ stats: syncStats({ status: { Error: "" }, last_media_upload_error: "  " }) }) });
    const console = screen.getByLabelText("Diagnostics & Alerts Console");
    expect(within(console).getByText("[CRITICAL]").parentElement).toHaveTextContent(/^\[CRITICAL\]Sync needs attention\.$/);
    expect(within(console).getByText("Primary file upload failed.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Pause" })).toBeEnabled();
  });

  it("disables Retry for failed rows while paused", () => {
    renderSettings({ sync: sync({ stats: syncStats({ status: "Paused", mirror_rows_failed: 2 } as Partial<SyncStats>) }) });
    expect(screen.getByText("2 failed")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Retry" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Resume" })).toBeEnabled();
  });
});
