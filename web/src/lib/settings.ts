// The page's build-time settings. Vite writes each value into the script as a literal, so
// they cannot change after the build; they are read through functions so tests can stub them.
// Secrets are not among them: the workspace server's API key is a setting of the native side
// that the page asks for through the gateway (getRecordingSystemApiKey).

function trimmed(value: string | undefined): string {
  return (value ?? "").trim();
}

export function recordingSystemUrl(): string {
  return import.meta.env.VITE_RECORDING_SYSTEM_URL ?? "";
}

export function workspaceUrl(): string {
  return trimmed(import.meta.env.VITE_WORKSPACE_URL);
}

export function appVersion(): string {
  return trimmed(import.meta.env.VITE_APP_VERSION) || "0.0.0";
}

/** Development builds may force the first-run screens to show them again. */
export function shouldForceOnboardingInDev(): boolean {
  return import.meta.env.DEV && import.meta.env.VITE_FORCE_ONBOARDING === "true";
}
