import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { stubConfiguredBuild } from "./test/env";
import { scriptEngine } from "./test/fakeEngine";
import { FakeShell, sessionExpiringIn } from "./test/fakeShell";
import { scriptSync } from "./test/fakeSync";
import { scriptWorkspace } from "./test/fakeWorkspace";

let shell: FakeShell;

beforeEach(() => {
  stubConfiguredBuild();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  shell = new FakeShell({ platform: "linux" });
});

afterEach(() => vi.unstubAllEnvs());

describe("gates", () => {
  it("signs in, passes first-run setup, reaches the shell and signs out again", async () => {
    const user = userEvent.setup();
    shell.queue("workspace_sign_in", { ok: sessionExpiringIn(3600) });
    scriptSync(shell);
    scriptEngine(shell);
    scriptWorkspace(shell);
    shell.install();
    render(<App />);
    const email = await screen.findByLabelText("Workspace Email");
    expect(email).toHaveFocus();
    const submit = screen.getByRole("button", { name: "Sign In" });
    expect(submit).toBeDisabled();
    await user.type(email, "worker@example.com");
    await user.type(screen.getByLabelText("Password"), "secret");
    await user.click(submit);
    await user.click(await screen.findByRole("button", { name: "Take me in" }));
    expect(await screen.findByRole("heading", { name: "Hi, Ada" })).toBeInTheDocument();
    expect(screen.getByText("worker@example.com")).toBeInTheDocument();
    expect(screen.getByText("Ready when you are")).toBeInTheDocument();
    expect(shell.savedValue("settings.json", "onboardingComplete")).toBe(true);
    expect(shell.callsTo("check_screenpipe_installed")).toHaveLength(1);
    expect(shell.callsTo("init_sync")).toEqual([
      { name: "init_sync", args: { workspaceUrl: "https://workspace.example.test", apiKey: "a".repeat(64) } },
    ]);

    await user.click(screen.getByRole("button", { name: "Settings" }));
    await user.click(await screen.findByRole("button", { name: "Sign out" }));
    expect(await screen.findByLabelText("Workspace Email")).toBeInTheDocument();
    expect(shell.savedValue("auth.json", "workspace_session")).toBeUndefined();
  });

  it("builds the signed-in shell once for a stored session on macOS", async () => {
    shell.platform = "macos";
    shell.seed("auth.json", "workspace_session", sessionExpiringIn(3600));
    shell.seed("settings.json", "onboardingComplete", true);
    // The stored setup flag is read before the installation check answers.
    shell.on("check_screenpipe_installed", () => new Promise((resolve) => setTimeout(() => resolve(true), 20)));
    scriptSync(shell);
    scriptEngine(shell);
    scriptWorkspace(shell);
    shell.install();
    render(<App />);
    expect(await screen.findByRole("heading", { name: "Ready when you are" })).toBeInTheDocument();
    expect(shell.callsTo("check_permissions")).toHaveLength(1);
    expect(shell.callsTo("init_sync")).toHaveLength(1);
  });

  it("shows the repair screen without the update notification when the installation check fails", async () => {
    shell.platform = "macos";
    shell.seed("auth.json", "workspace_session", sessionExpiringIn(3600));
    // The check fails only once the page knows of the update (it announces it natively right
    // after taking it): the repair screen replaces a page that offers the update.
    let updateKnown!: () => void;
    const known = new Promise<void>((resolve) => (updateKnown = resolve));
    shell.on("check_screenpipe_installed", async () => {
      await known;
      throw "runtime folder missing";
    });
    shell.on("check_app_update", () => ({ rid: 1, currentVersion: "1", version: "2", rawJson: {} }));
    shell.on("notify_app_update_available", () => void updateKnown());
    shell.install();
    render(<App />);
    expect(
      await screen.findByRole("heading", { name: "Velto Workspace installation needs repair" }),
    ).toBeInTheDocument();
    expect(screen.getByText("runtime folder missing")).toBeInTheDocument();
    await waitFor(() => expect(screen.queryByText("Version 2 is ready")).not.toBeInTheDocument());
    expect(shell.callsTo("check_app_update")).toHaveLength(1);
  });

  it("recovers the installation with progress and relaunches", async () => {
    const user = userEvent.setup();
    shell.platform = "macos";
    shell.seed("auth.json", "workspace_session", sessionExpiringIn(3600));
    shell.on("check_screenpipe_installed", () => false);
    shell.on("check_app_update", (args) => (args.reinstall ? { rid: 4, currentVersion: "1", version: "1", rawJson: {} } : null));
    let finish!: (ok: boolean) => void;
    shell.on("plugin:updater|download", () => new Promise((resolve, reject) => {
      finish = (ok) => (ok ? resolve(null) : reject("connection reset"));
    }));
    shell.on("prepare_app_update", () => null);
    shell.on("plugin:updater|install", () => null);
    shell.install();
    render(<App />);
    await user.click(await screen.findByRole("button", { name: "Recover" }));
    expect(screen.getByRole("button", { name: "Recovering…" })).toBeDisabled();
    expect(screen.getByText("Finding a recovery package…")).toBeInTheDocument();
    await act(async () => finish(false));
    expect(await screen.findByText(/Recovery couldn’t finish/)).toBeInTheDocument();
    expect(screen.getByText("connection reset")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Recover" }));
    await act(async () => finish(true));
    expect(shell.names()).toContain("plugin:process|restart");
  });

  it("shows setup again when a permission was withdrawn after setup was stored", async () => {
    shell.platform = "macos";
    shell.seed("auth.json", "workspace_session", sessionExpiringIn(3600));
    shell.seed("settings.json", "onboardingComplete", true);
    shell.on("check_permissions", () => ({ screen_capture: "granted", accessibility: "denied" }));
    shell.install();
    render(<App />);
    expect(await screen.findByText("Let's get you set up.")).toBeInTheDocument();
    expect(await screen.findByText("Granted")).toBeInTheDocument();
    expect(screen.getAllByRole("button", { name: "Allow" })).toHaveLength(1);
  });
});
