// The object the shell injects into the page at document start. The page reaches it only
// through the gateway; tests put a fake of their own in its place.

export interface VeltoBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => Promise<void>>;
  readonly platform: string;
  /** False when the build has no key to verify updates: updates are off. */
  readonly updates?: boolean;
}

declare global {
  interface Window {
    __VELTO__?: VeltoBridge;
  }
}

/** The shell's name for crash-report tags. */
export const SHELL_RUNTIME_NAME = "velto-webview";

export function shellBridge(): VeltoBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__VELTO__;
}

export function requireBridge(): VeltoBridge {
  const bridge = shellBridge();
  if (!bridge) throw new Error("Velto Workspace must run inside its desktop application.");
  return bridge;
}
