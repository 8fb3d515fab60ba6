import { vi } from "vitest";

/** The build-time settings a configured build has. */
export function stubConfiguredBuild(overrides: Record<string, string> = {}): void {
  const values: Record<string, string> = {
    VITE_RECORDING_SYSTEM_URL: "https://workspace.example.test",
    VITE_WORKSPACE_URL: "https://app.example.test//",
    ...overrides,
  };
  for (const [key, value] of Object.entries(values)) vi.stubEnv(key, value);
}
