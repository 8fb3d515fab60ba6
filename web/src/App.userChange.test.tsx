// The signed-in shell keeps per-user state (the page shown, the flow, the review kept across
// reloads). When the signed-in user changes while it shows, it must start anew for that user.
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { App } from "./App";
import type { AuthState } from "./auth/useAuth";
import { stubConfiguredBuild } from "./test/env";
import { scriptEngine } from "./test/fakeEngine";
import { FakeShell } from "./test/fakeShell";
import { scriptSync } from "./test/fakeSync";
import { scriptWorkspace } from "./test/fakeWorkspace";

let auth: AuthState;

vi.mock("./auth/useAuth", () => ({ useAuth: () => auth }));

function signedIn(userId: string): AuthState {
  return {
    isAuthenticated: true,
    userId,
    userEmail: `${userId}@example.com`,
    loading: false,
    signInLoading: false,
    veltoSignInLoading: false,
    error: null,
    authRefreshStatus: "idle",
    signIn: async () => undefined,
    signInWithVelto: async () => undefined,
    signOut: async () => undefined,
  };
}

beforeEach(() => {
  stubConfiguredBuild();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  const shell = new FakeShell({ platform: "linux" });
  shell.seed("settings.json", "onboardingComplete", true);
  scriptSync(shell);
  scriptEngine(shell);
  scriptWorkspace(shell);
  shell.install();
});

afterEach(() => vi.unstubAllEnvs());

it("builds the shell anew, back on the home page, when the signed-in user changes", async () => {
  const user = userEvent.setup();
  auth = signedIn("user-1");
  const view = render(<App />);
  expect(await screen.findByRole("heading", { name: "Ready when you are" })).toBeInTheDocument();
  await user.click(screen.getByRole("button", { name: "Settings" }));
  expect(await screen.findByRole("button", { name: "Sign out" })).toBeInTheDocument();

  auth = signedIn("user-2");
  view.rerender(<App />);
  await waitFor(() => expect(screen.queryByRole("button", { name: "Sign out" })).not.toBeInTheDocument());
  expect(await screen.findByRole("heading", { name: "Ready when you are" })).toBeInTheDocument();
});
