// Sign-in and token refresh against the workspace server, through the native commands that
// make the requests. Every failure comes back as a RecorderSystemApiError so the session
// code can tell passing failures (retry) from lasting ones (sign out).
import { getErrorMessage } from "./errors";
import type { WorkspaceSession } from "./records";
import { recordingSystemUrl } from "./settings";

export type RecorderSystemApiErrorKind = "request" | "configuration" | "response";

export class RecorderSystemApiError extends Error {
  readonly status: number;
  readonly kind: RecorderSystemApiErrorKind;

  constructor(message: string, status = 0, kind: RecorderSystemApiErrorKind = "request") {
    super(message);
    this.name = "RecorderSystemApiError";
    this.status = status;
    this.kind = kind;
  }
}

type Invoke = (name: string, args: Record<string, unknown>) => Promise<unknown>;
/** The workspace server's API key, a setting of the native side. */
type ApiKeySource = () => Promise<string>;

interface ServerSettings {
  baseUrl: string;
  apiKey: string;
}

function notConfigured(message: string): RecorderSystemApiError {
  return new RecorderSystemApiError(`Workspace sign-in is not configured. ${message}`, 0, "configuration");
}

async function serverSettings(apiKeyOf: ApiKeySource): Promise<ServerSettings> {
  const baseUrl = recordingSystemUrl().trim();
  if (baseUrl === "") {
    throw new RecorderSystemApiError(
      "Workspace sign-in is not configured. Missing VITE_RECORDING_SYSTEM_URL.",
      0,
      "configuration",
    );
  }
  let scheme = "";
  try {
    scheme = new URL(baseUrl).protocol;
  } catch {
    scheme = "";
  }
  if (scheme !== "http:" && scheme !== "https:") {
    throw new RecorderSystemApiError(
      "Workspace sign-in is not configured. VITE_RECORDING_SYSTEM_URL must be an absolute HTTP(S) URL.",
      0,
      "configuration",
    );
  }
  let apiKey: string;
  try {
    apiKey = (await apiKeyOf()).trim();
  } catch (error) {
    throw notConfigured(getErrorMessage(error, "The API key could not be read."));
  }
  if (apiKey === "") throw notConfigured("Missing VELTO_RECORDING_SYSTEM_API_KEY.");
  return { baseUrl, apiKey };
}

const CONFIGURATION_MARKERS = [
  "builder error",
  "invalid url",
  "relative url without a base",
  "url scheme is not allowed",
];

/** Converts a failed sign-in or refresh command into the error the session code reads. */
export function toRecorderSystemApiError(error: unknown): RecorderSystemApiError {
  if (error instanceof RecorderSystemApiError) return error;
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  const digits = /^(\d{3}):/.exec(text);
  const status = digits ? Number(digits[1]) : 0;
  let kind: RecorderSystemApiErrorKind = "request";
  if (status === 0) {
    const lower = text.toLowerCase();
    if (lower.includes("error decoding response body")) kind = "response";
    else if (CONFIGURATION_MARKERS.some((marker) => lower.includes(marker))) kind = "configuration";
  }
  const message = getErrorMessage(
    error,
    "Workspace could not complete the request. Check your connection and try again.",
  );
  return new RecorderSystemApiError(message, status, kind);
}

/** Passing failures: no connection, time-outs, rate limits and server errors. */
export function isRetryableRefreshError(error: unknown): boolean {
  if (!(error instanceof RecorderSystemApiError) || error.kind !== "request") return false;
  const { status } = error;
  return status === 0 || status === 408 || status === 429 || (status >= 500 && status <= 599);
}

function sessionFrom(reply: unknown): WorkspaceSession {
  const record = (reply ?? {}) as Record<string, unknown>;
  return {
    access_token: record.access_token as string,
    refresh_token: record.refresh_token as string,
    expires_at: record.expires_at as number,
    user_id: record.user_id as string,
    email: record.email as string,
  };
}

async function call(
  invoke: Invoke,
  apiKeyOf: ApiKeySource,
  command: string,
  args: Record<string, unknown>,
) {
  const settings = await serverSettings(apiKeyOf);
  try {
    return sessionFrom(await invoke(command, { ...settings, ...args }));
  } catch (error) {
    throw toRecorderSystemApiError(error);
  }
}

export function createRecorderSystemApi(invoke: Invoke, apiKeyOf: ApiKeySource) {
  return {
    signIn: (email: string, password: string) =>
      call(invoke, apiKeyOf, "workspace_sign_in", { email, password }),
    refreshToken: (refreshToken: string) =>
      call(invoke, apiKeyOf, "workspace_refresh_token", { refreshToken }),
  };
}
