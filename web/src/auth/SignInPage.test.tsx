import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../App";
import { stubConfiguredBuild } from "../test/env";
import { FakeShell } from "../test/fakeShell";
import { BROWSER_SIGN_IN_LIMIT_MS, NO_BROWSER_MESSAGE } from "./authController";

let shell: FakeShell;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2026-03-02T09:00:00Z") });
  stubConfiguredBuild();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  shell = new FakeShell({ platform: "linux" });
  shell.install();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllEnvs();
});

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

describe("browser sign-in that fails after the opener answered", () => {
  // Chromium refusing to start failed about three seconds in; a browser may also give up
  // much later. Wherever the wait is, the page offers the e-mail and password at once.
  it.each([
    ["right after the opener answered", 0],
    ["three seconds in", 3_000],
    ["just before the limit", BROWSER_SIGN_IN_LIMIT_MS - 1],
  ])("shows the no-browser text and the fields %s", async (_when, waited) => {
    render(<App />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Sign in with Velto" }));
    await settle();
    expect(screen.getByRole("button", { name: /Waiting for browser/ })).toBeDisabled();
    await settle(waited);
    expect(screen.getByRole("button", { name: /Waiting for browser/ })).toBeDisabled();

    const url = shell.callsTo("plugin:opener|open_url")[0].args.url as string;
    act(() => shell.emit("opener-failed", { url, error: "xdg-open exited with status 1" }));

    expect(screen.getByRole("alert")).toHaveTextContent(NO_BROWSER_MESSAGE);
    expect(screen.getByRole("button", { name: "Sign in with Velto" })).toBeEnabled();
    expect(screen.getByLabelText("Workspace Email")).toBeVisible();
    expect(screen.getByLabelText("Password")).toBeVisible();
  });
});
