// Its own file: the gateway keeps the API key for the page's lifetime, so a page load whose
// native side has no key needs a module graph of its own.
import { renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, expect, it, vi } from "vitest";
import { NotificationProvider } from "../notifications/NotificationProvider";
import { stubConfiguredBuild } from "../test/env";
import { FakeShell } from "../test/fakeShell";
import { scriptSync } from "../test/fakeSync";
import { useSync } from "./useSync";

const wrapper = ({ children }: { children: ReactNode }) => <NotificationProvider>{children}</NotificationProvider>;

afterEach(() => vi.unstubAllEnvs());

it("reports sync as not configured, and starts nothing, when the native side has no API key", async () => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  stubConfiguredBuild();
  const shell = new FakeShell();
  scriptSync(shell);
  shell.queue("get_recording_system_api_key", { error: "the recording system API key is not configured" });
  shell.install();
  const { result } = renderHook(() => useSync(true, "idle"), { wrapper });
  await waitFor(() =>
    expect(result.current.initializationError).toBe(
      "Cloud sync is not configured. Reinstall Velto Workspace or contact support.",
    ),
  );
  // The error is the start's last step, taken instead of starting the engine.
  expect(shell.callsTo("init_sync")).toEqual([]);
});
