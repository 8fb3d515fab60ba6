// Turning any failure into the sentence a worker sees.

export const SESSION_STOP_DIAGNOSTIC = "Recording could not be stopped. Check Recorder and try again.";
export const INTERRUPTED_SHIFT_DIAGNOSTIC =
  "Your shift is still open, and your shift and task time keep running. Resume your session or end your shift here.";
export const OPEN_SHIFT_DIAGNOSTIC = "Your shift is still open. Resume recording or finish your shift.";
export const HARDWARE_ENCODER_DIAGNOSTIC =
  "No supported hardware video encoder is available. Recording stopped because CPU encoding is disabled.";

const SESSION_EXPIRED = "Your session has expired. Sign in again.";

const CODE_MESSAGES: Record<string, string> = {
  invalid_credentials: "Invalid login credentials",
  email_not_confirmed: "Confirm your email before signing in.",
  over_request_rate_limit: "Too many requests. Wait a moment and try again.",
  refresh_token_not_found: SESSION_EXPIRED,
  refresh_token_already_used: SESSION_EXPIRED,
  "Invalid Refresh Token: Refresh Token Not Found": SESSION_EXPIRED,
  "Invalid Refresh Token: Already Used": SESSION_EXPIRED,
};

const MAX_DEPTH = 4;
const STATUS_PREFIX = /^(\d{3}):/;

function codeMessage(key: string): string | undefined {
  return Object.hasOwn(CODE_MESSAGES, key) ? CODE_MESSAGES[key] : undefined;
}

function readText(raw: string, depth: number): string | undefined {
  let text = raw.trim();
  if (text.startsWith("Error: ")) text = text.slice("Error: ".length);
  const status = STATUS_PREFIX.exec(text);
  if (status) {
    const code = Number(status[1]);
    if (code >= 100 && code <= 599) text = text.slice(4).trim();
  }
  if (text.startsWith("{") || text.startsWith("[") || text.startsWith('"')) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      return undefined;
    }
    return readFailure(parsed, depth + 1);
  }
  const known = codeMessage(text);
  if (known !== undefined) return known;
  if (text.startsWith("WORKSPACE_TIMEOUT:")) {
    return "Workspace did not respond in time. Check your connection and retry.";
  }
  if (text.startsWith("AUTH_EXPIRED:")) {
    return readFailure(text.slice("AUTH_EXPIRED:".length), depth + 1) ?? SESSION_EXPIRED;
  }
  return text === "" ? undefined : text;
}

function readFailure(value: unknown, depth: number): string | undefined {
  if (depth > MAX_DEPTH || value === null || value === undefined) return undefined;
  if (value instanceof Error) return readFailure(value.message, depth + 1);
  if (typeof value === "object") {
    const record = value as Record<string, unknown>;
    return (
      readFailure(record.error, depth + 1) ??
      readFailure(record.message, depth + 1) ??
      (typeof record.code === "string" ? codeMessage(record.code) : undefined)
    );
  }
  if (typeof value !== "string") return undefined;
  return readText(value, depth);
}

/** The user message for a failure, or `fallback` when the failure says nothing usable. */
export function getErrorMessage(error: unknown, fallback: string): string {
  return readFailure(error, 0) ?? fallback;
}

/** The user message for a capture diagnostic. */
export function getRecorderErrorMessage(diagnostic: string | null): string {
  if (diagnostic !== null && diagnostic.includes("permissions are missing")) {
    return "Velto Workspace needs permission to continue. Turn on the permissions it asks for in System Settings, then restart the app.";
  }
  if (diagnostic !== null && diagnostic.trim() === HARDWARE_ENCODER_DIAGNOSTIC) {
    return "No supported hardware video encoder is available. Update your graphics driver or use a supported device, then try again.";
  }
  return getErrorMessage(
    diagnostic,
    "Something interrupted your session. Restart Velto Workspace and try again.",
  );
}

/** The user message for the shift flow's error, given the capture diagnostic it keeps. */
export function getWorkspaceErrorMessage(error: string, captureDiagnostic: string | null): string {
  if (error === SESSION_STOP_DIAGNOSTIC) {
    return "We couldn’t stop your session. Restart Velto Workspace and try again.";
  }
  if (error === INTERRUPTED_SHIFT_DIAGNOSTIC || error === OPEN_SHIFT_DIAGNOSTIC) {
    return "Your shift is still open. Resume your session or end your shift here.";
  }
  if (captureDiagnostic !== null && error === captureDiagnostic) {
    return getRecorderErrorMessage(captureDiagnostic);
  }
  return getErrorMessage(error, "Workspace could not complete this action. Try again.");
}
