import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { NotificationProvider } from "../notifications/NotificationProvider";
import { healthDetail, scriptEngine, type FakeEngine } from "../test/fakeEngine";
import { stubConfiguredBuild } from "../test/env";
import { FakeShell } from "../test/fakeShell";
import { scriptSync } from "../test/fakeSync";
import { scriptWorkspace, workspaceTeam, type FakeWorkspace } from "../test/fakeWorkspace";
import type { AppUpdateState } from "../updates/useAppUpdate";
import { RecorderAppShell } from "./RecorderAppShell";

let shell: FakeShell;
let engine: FakeEngine;
let workspace: FakeWorkspace;
let consoleError: MockInstance;

function renderShell() {
  return render(
    <NotificationProvider>
      <RecorderAppShell
        updateState={{} as AppUpdateState}
        isAuthenticated
        userEmail="worker@example.com"
        userId="user-1"
        authRefreshStatus="idle"
        onSignOut={() => undefined}
      />
    </NotificationProvider>,
  );
}

function reportsOf(message: string): unknown[][] {
  return consoleError.mock.calls.filter((call) => call[0] === message);
}

beforeEach(() => {
  stubConfiguredBuild();
  consoleError = vi.spyOn(console, "error").mockImplementation(() => undefined);
  shell = new FakeShell({ platform: "linux" });
  scriptSync(shell);
  engine = scriptEngine(shell);
  workspace = scriptWorkspace(shell);
  shell.seed("settings.json", "monitoringNoticeSeen:user-1", true);
});

afterEach(() => vi.unstubAllEnvs());

const openShift = () => ({
  session_id: 7,
  team_id: "team-1",
  started_at: new Date().toISOString(),
  elapsed_seconds: 60,
  break_seconds: 0,
  is_on_break: false,
  break_started_at: null,
  break_deadline_at: null,
  current_task_id: null,
  task_durations: [],
  recorder_device_id: "device-1",
});

describe("signed-in shell", () => {
  it("starts sync once and shows the shift flow's ready screen on home", async () => {
    shell.install();
    renderShell();
    expect(await screen.findByRole("heading", { name: "Ready when you are" })).toBeInTheDocument();
    expect(shell.callsTo("init_sync")).toHaveLength(1);
    expect(shell.callsTo("workspace_bootstrap").length).toBeGreaterThan(0);
    expect(shell.names().indexOf("init_sync")).toBeLessThan(shell.names().indexOf("workspace_bootstrap"));
  });

  it.each([
    {
      name: "an unconfigured build",
      setup: () => stubConfiguredBuild({ VITE_RECORDING_SYSTEM_URL: "" }),
      text: "Cloud sync is not configured. Reinstall Velto Workspace or contact support.",
    },
    {
      name: "a failing start",
      setup: () => shell.queue("init_sync", { error: "sync engine offline" }),
      text: "sync engine offline",
    },
  ])("shows only the sync error with Retry for $name, and asks the server nothing", async ({ setup, text }) => {
    setup();
    shell.install();
    renderShell();
    const card = await screen.findByText(text, { selector: "section[role=alert] p" });
    expect(screen.queryByRole("heading", { name: /Ready when you are|Loading your Workspace/ })).not.toBeInTheDocument();
    expect(shell.callsTo("workspace_bootstrap")).toHaveLength(0);
    stubConfiguredBuild();
    await userEvent.click(within(card.closest("section")!).getByRole("button", { name: "Retry" }));
    expect(await screen.findByRole("heading", { name: "Ready when you are" })).toBeInTheDocument();
  });

  it("opens settings and a team's schedule from home and comes back", async () => {
    const user = userEvent.setup();
    workspace.bootstrap = ((original) => () => ({
      ...original(),
      teams: [workspaceTeam("team-1", { can_clock_in: false, schedule_status: "NO_SCHEDULES" })],
    }))(workspace.bootstrap);
    shell.on("workspace_schedules", () => ({ schedules: [] }));
    shell.install();
    renderShell();
    await screen.findByRole("heading", { name: "Ready when you are" });
    await user.click(screen.getByRole("button", { name: "Update schedule" }));
    expect(screen.getByRole("heading", { name: "Work schedule" })).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Back" }));
    await user.click(await screen.findByRole("button", { name: "Settings" }));
    expect(screen.getByRole("heading", { name: "Settings" })).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Back to home" }));
    expect(await screen.findByRole("heading", { name: "Ready when you are" })).toBeInTheDocument();
  });

  it("returns from a schedule opened in settings to settings, and to home after a save", async () => {
    const user = userEvent.setup();
    const saved: unknown[] = [];
    shell.on("workspace_schedules", (args) => {
      const body = args.body as { action: string; schedules?: Array<Record<string, number>> };
      if (body.action === "save") saved.push(body.schedules);
      const schedules = (body.schedules ?? []).map((entry, index) => ({ id: index + 1, end_weekday: entry.start_weekday, ...entry }));
      return { schedules };
    });
    shell.install();
    renderShell();
    await screen.findByRole("heading", { name: "Ready when you are" });
    await user.click(screen.getByRole("button", { name: "Settings" }));
    await user.click(screen.getByRole("button", { name: "Edit" }));
    await screen.findByRole("switch", { name: "Monday schedule" });
    await user.click(screen.getByRole("button", { name: "Back" }));
    expect(await screen.findByRole("heading", { name: "Settings" })).toBeInTheDocument();

    await user.click(screen.getByRole("button", { name: "Edit" }));
    await user.click(await screen.findByRole("switch", { name: "Monday schedule" }));
    const bootstraps = shell.callsTo("workspace_bootstrap").length;
    await user.click(screen.getByRole("button", { name: "Save" }));
    expect(await screen.findByRole("heading", { name: "Ready when you are" })).toBeInTheDocument();
    expect(saved).toEqual([[{ start_weekday: 1, start_minutes: 540, end_minutes: 1020 }]]);
    expect(shell.callsTo("workspace_bootstrap").length).toBeGreaterThan(bootstraps);
  });

  it("reports a capture diagnostic once while it lasts and again when it returns", async () => {
    shell.install();
    renderShell();
    await screen.findByRole("heading", { name: "Ready when you are" });
    act(() => engine.setStatus({ Error: "Capture host exited" }));
    expect(await screen.findByText("Velto Workspace needs attention.")).toBeInTheDocument();
    act(() => window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(shell.callsTo("workspace_bootstrap").length).toBeGreaterThan(1));
    expect(reportsOf("Recording needs attention.")).toEqual([["Recording needs attention.", "Capture host exited"]]);

    act(() => engine.setStatus("Stopped"));
    act(() => engine.setStatus("Running"));
    await waitFor(() => expect(screen.queryByText("Velto Workspace needs attention.")).not.toBeInTheDocument());
    act(() => engine.setStatus({ Error: "Capture host exited" }));
    await waitFor(() =>
      expect(reportsOf("Recording needs attention.").filter(([, text]) => text === "Capture host exited")).toHaveLength(2),
    );
  });

  it("keeps the low-disk warning while a shift is open until a new disk check clears it", async () => {
    workspace.shift = openShift();
    engine.status = "Running";
    let diskWarning: string | null = "Only 2 GB left";
    shell.on("screenpipe_health_detail", () => healthDetail({ disk_space_warning: diskWarning }));
    shell.install();
    renderShell();
    expect(await screen.findByText("Only 2 GB left")).toBeInTheDocument();
    expect(screen.getByText("Low disk space")).toBeInTheDocument();
    // Capture paused: no health detail, the warning stays.
    act(() => engine.setStatus("Stopped"));
    expect(await screen.findByRole("heading", { name: "Session stopped." })).toBeInTheDocument();
    expect(screen.getByText("Only 2 GB left")).toBeInTheDocument();
    // A new disk check without a warning clears it.
    diskWarning = null;
    act(() => engine.setStatus("Running"));
    await waitFor(() => expect(screen.queryByText("Only 2 GB left")).not.toBeInTheDocument());
  });

  it("drops the low-disk warning once the shift is closed elsewhere", async () => {
    workspace.shift = openShift();
    engine.status = "Running";
    shell.on("screenpipe_health_detail", () => healthDetail({ disk_space_warning: "Only 2 GB left" }));
    shell.install();
    renderShell();
    expect(await screen.findByText("Only 2 GB left")).toBeInTheDocument();
    workspace.endShiftRemotely();
    act(() => window.dispatchEvent(new Event("focus")));
    expect(await screen.findByText(/This shift has already ended\./)).toBeInTheDocument();
    await waitFor(() => expect(screen.queryByText("Only 2 GB left")).not.toBeInTheDocument());
    expect(screen.queryByText("Low disk space")).not.toBeInTheDocument();
  });
});
