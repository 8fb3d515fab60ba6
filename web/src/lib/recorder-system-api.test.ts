import { afterEach, describe, expect, it, vi } from "vitest";
import { stubConfiguredBuild } from "../test/env";
import {
  createRecorderSystemApi,
  isRetryableRefreshError,
  RecorderSystemApiError,
  toRecorderSystemApiError,
} from "./recorder-system-api";

afterEach(() => vi.unstubAllEnvs());

describe("failure conversion", () => {
  it.each<[string, number, string, boolean]>([
    ["503: busy", 503, "request", true],
    ["429: slow down", 429, "request", true],
    ["408: timeout", 408, "request", true],
    ["401: no", 401, "request", false],
    ["Couldn't connect to server", 0, "request", true],
    ["error decoding response body", 0, "response", false],
    ["builder error: invalid URL", 0, "configuration", false],
    ["URL scheme is not allowed", 0, "configuration", false],
  ])("%s", (text, status, kind, retryable) => {
    const error = toRecorderSystemApiError(text);
    expect(error).toBeInstanceOf(RecorderSystemApiError);
    expect(error.name).toBe("RecorderSystemApiError");
    expect([error.status, error.kind, isRetryableRefreshError(error)]).toEqual([status, kind, retryable]);
  });

  it("is never retryable for other failures", () => {
    expect(isRetryableRefreshError(new Error("503: x"))).toBe(false);
  });
});

describe("server settings", () => {
  const configuredKey = () => Promise.resolve("a".repeat(64));

  it.each<[Record<string, string>, () => Promise<string>, string]>([
    [{ VITE_RECORDING_SYSTEM_URL: " " }, configuredKey, "Missing VITE_RECORDING_SYSTEM_URL."],
    [{ VITE_RECORDING_SYSTEM_URL: "workspace.example.test" }, configuredKey, "must be an absolute HTTP(S) URL."],
    [{ VITE_RECORDING_SYSTEM_URL: "ftp://workspace.example.test" }, configuredKey, "must be an absolute HTTP(S) URL."],
    [{}, () => Promise.resolve(" "), "Missing VELTO_RECORDING_SYSTEM_API_KEY."],
    [{}, () => Promise.reject("Command get_recording_system_api_key not found"), "Command get_recording_system_api_key not found"],
  ])("refuses %o before any command", async (settings, apiKey, message) => {
    stubConfiguredBuild(settings);
    const invoke = vi.fn();
    const api = createRecorderSystemApi(invoke, apiKey);
    const failure = await api.signIn("a@b.c", "pw").catch((error: unknown) => error);
    expect(failure).toMatchObject({ kind: "configuration", status: 0 });
    expect((failure as Error).message).toContain(message);
    expect(invoke).not.toHaveBeenCalled();
  });

  it("passes the trimmed address and key and keeps only the five session keys", async () => {
    stubConfiguredBuild({ VITE_RECORDING_SYSTEM_URL: " https://w.example.test " });
    const invoke = vi.fn().mockResolvedValue({
      access_token: "a", refresh_token: "r", expires_at: 9, user_id: "u", email: "e", extra: 1,
    });
    const session = await createRecorderSystemApi(invoke, configuredKey).refreshToken("r0");
    expect(invoke).toHaveBeenCalledWith("workspace_refresh_token", {
      baseUrl: "https://w.example.test",
      apiKey: "a".repeat(64),
      refreshToken: "r0",
    });
    expect(session).toEqual({ access_token: "a", refresh_token: "r", expires_at: 9, user_id: "u", email: "e" });
  });
});
