import { act, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { NotificationProvider } from "../notifications/NotificationProvider";
import { FakeShell } from "../test/fakeShell";
import { OnboardingPage } from "./OnboardingPage";
import { useOnboardingComplete } from "./useOnboardingComplete";

let shell: FakeShell;

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => vi.unstubAllEnvs());

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function renderPage(platform: string) {
  shell = new FakeShell({ platform });
  shell.install();
  const onComplete = vi.fn();
  const view = render(
    <NotificationProvider>
      <OnboardingPage onComplete={onComplete} />
    </NotificationProvider>,
  );
  return { onComplete, ...view };
}

function click(name: string) {
  act(() => screen.getByRole("button", { name }).click());
}

describe("first-run setup", () => {
  it("off macOS makes no checks and offers Take me in at once", async () => {
    const { onComplete } = renderPage("linux");
    await settle(10_000);
    expect(shell.calls).toHaveLength(0);
    expect(screen.getByText("You're ready to get started.")).toBeInTheDocument();
    click("Take me in");
    expect(onComplete).toHaveBeenCalledTimes(1);
  });

  it("polls every 2 s after each check and turns a requested pane to Granted", async () => {
    renderPage("macos");
    let screenGrant: "granted" | "denied" = "denied";
    shell.on("check_permissions", () => ({ screen_capture: screenGrant, accessibility: "granted" }));
    shell.on("request_permission", () => ({ screen_capture: "denied", accessibility: "granted" }));
    await settle();
    expect(shell.callsTo("check_permissions")).toHaveLength(1);
    expect(screen.getByText("Screen")).toBeInTheDocument();
    expect(screen.getByText("The next permission box comes from macOS, not from us.")).toBeInTheDocument();

    click("Allow");
    await settle();
    expect(shell.callsTo("request_permission")[0].args).toEqual({ pane: "screen_capture" });
    expect(screen.getByRole("button", { name: "Settings" })).toBeInTheDocument();
    expect(screen.getByText("Screen settings will be updated after the app restarts.")).toBeInTheDocument();
    click("Relaunch to check");
    expect(shell.names()).toContain("plugin:process|restart");

    click("Settings");
    await settle();
    expect(shell.callsTo("open_system_preferences")[0]?.args).toEqual({ pane: "screen_capture" });

    screenGrant = "granted";
    await settle(1_999);
    expect(shell.callsTo("check_permissions")).toHaveLength(1);
    await settle(1);
    expect(shell.callsTo("check_permissions")).toHaveLength(2);
    expect(screen.getAllByText("Granted")).toHaveLength(2);
    expect(screen.getByRole("button", { name: "Take me in" })).toBeInTheDocument();
  });

  it.each([
    { seenBy: "the request's answer", requestAnswer: "granted" as const },
    { seenBy: "a later check", requestAnswer: "denied" as const },
  ])("forgets a Screen request once $seenBy shows access granted, so a withdrawal asks again", async ({ requestAnswer }) => {
    renderPage("macos");
    let screenGrant: "granted" | "denied" = "denied";
    shell.on("check_permissions", () => ({ screen_capture: screenGrant, accessibility: "granted" }));
    shell.on("request_permission", () => ({ screen_capture: requestAnswer, accessibility: "granted" }));
    await settle();
    click("Allow");
    await settle();
    if (requestAnswer === "denied") {
      screenGrant = "granted";
      await settle(2_000);
    }
    expect(screen.getByRole("button", { name: "Take me in" })).toBeInTheDocument();

    // Access withdrawn in System Settings while the page is open: the next check says so.
    screenGrant = "denied";
    await settle(2_000);
    expect(screen.queryByRole("button", { name: "Take me in" })).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Allow" })).toBeInTheDocument();
    expect(screen.getByText("The next permission box comes from macOS, not from us.")).toBeInTheDocument();
    expect(screen.queryByText("Screen settings will be updated after the app restarts.")).not.toBeInTheDocument();
  });

  it("keeps polling after a failed check and shows it as a notification", async () => {
    renderPage("macos");
    shell.queue("check_permissions", { error: "" });
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("Could not check permissions. Retrying automatically.");
    await settle(2_000);
    expect(shell.callsTo("check_permissions")).toHaveLength(2);
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("shows only the translocation warning for a translocated copy", async () => {
    renderPage("macos");
    shell.on("app_install_status", () => ({ translocated: true, in_applications: false }));
    await settle();
    expect(screen.getByRole("heading", { name: "Move Velto to Applications" })).toBeInTheDocument();
    expect(screen.queryByText("First-run setup")).not.toBeInTheDocument();
  });
});

describe("useOnboardingComplete", () => {
  it.each<[string, boolean, unknown, boolean, boolean | null]>([
    ["stored and granted", true, true, true, true],
    ["stored but accessibility withdrawn", true, true, false, false],
    ["not stored", true, undefined, true, false],
    ["stored, without the permission check", false, true, true, true],
    ["not stored, without the permission check", false, undefined, true, null],
  ])("%s", async (_name, ready, stored, accessibilityGranted, expected) => {
    shell = new FakeShell();
    if (stored !== undefined) shell.seed("settings.json", "onboardingComplete", stored);
    shell.on("check_permissions", () => ({
      screen_capture: "granted",
      accessibility: accessibilityGranted ? "granted" : "denied",
    }));
    shell.install();
    const { result } = renderHook(() => useOnboardingComplete(ready));
    await settle();
    expect(result.current.complete).toBe(expected);
    expect(shell.callsTo("check_permissions")).toHaveLength(ready ? 1 : 0);
  });

  it("never answers for the other permission-check setting, not even for one rendering", async () => {
    shell = new FakeShell();
    shell.seed("settings.json", "onboardingComplete", true);
    shell.on("check_permissions", () => ({ screen_capture: "granted", accessibility: "denied" }));
    shell.install();
    const seen: Array<boolean | null> = [];
    const { result, rerender } = renderHook(({ ready }) => {
      const { complete } = useOnboardingComplete(ready);
      if (ready) seen.push(complete);
      return complete;
    }, { initialProps: { ready: false } });
    await settle();
    expect(result.current).toBe(true);
    rerender({ ready: true });
    await settle();
    expect(result.current).toBe(false);
    expect(seen).not.toContain(true);
  });

  it("saves completion, and keeps setup with a message when the save fails", async () => {
    shell = new FakeShell();
    shell.install();
    const { result } = renderHook(() => useOnboardingComplete(true));
    await settle();
    expect(result.current.complete).toBe(false);
    shell.queue("plugin:store|save", { error: "" });
    await act(() => result.current.markComplete());
    expect(result.current.complete).toBe(false);
    expect(result.current.error).toBe("Could not save setup. Try again.");
    await act(() => result.current.markComplete());
    expect(result.current.complete).toBe(true);
    expect(shell.savedValue("settings.json", "onboardingComplete")).toBe(true);
  });
});
