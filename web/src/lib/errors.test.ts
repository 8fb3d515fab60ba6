import { describe, expect, it } from "vitest";
import {
  getErrorMessage,
  getRecorderErrorMessage,
  getWorkspaceErrorMessage,
  HARDWARE_ENCODER_DIAGNOSTIC,
  OPEN_SHIFT_DIAGNOSTIC,
} from "./errors";

const FALLBACK = "fallback";
const EXPIRED = "Your session has expired. Sign in again.";

function nested(depth: number): unknown {
  let value: unknown = "deep text";
  for (let i = 0; i < depth; i += 1) value = { error: value };
  return value;
}

describe("getErrorMessage", () => {
  it.each<[string, unknown, string]>([
    ["status and JSON body", 'Error: 401: {"error":"invalid_credentials"}', "Invalid login credentials"],
    ["a status from 100 to 599 is dropped", "503: upstream unavailable", "upstream unavailable"],
    ["700 is not a status", "700: odd", "700: odd"],
    ["two digits are not a status", "40: odd", "40: odd"],
    ["bare AUTH_EXPIRED", "AUTH_EXPIRED:", EXPIRED],
    ["AUTH_EXPIRED with a coded body", 'AUTH_EXPIRED: {"error":"refresh_token_not_found"}', EXPIRED],
    ["time-out", "WORKSPACE_TIMEOUT: no reply", "Workspace did not respond in time. Check your connection and retry."],
    ["whole-text code", "Invalid Refresh Token: Already Used", EXPIRED],
    ["broken JSON", "{not json", FALLBACK],
    ["blank text", "   ", FALLBACK],
    ["a number", 42, FALLBACK],
    ["null", null, FALLBACK],
    ["error object", new Error("disk full"), "disk full"],
    ["message field", { message: "from message" }, "from message"],
    ["error wins over code", { error: "from error", code: "invalid_credentials" }, "from error"],
    ["code when nothing else", { code: "over_request_rate_limit" }, "Too many requests. Wait a moment and try again."],
    ["unknown code", { code: "nope" }, FALLBACK],
    ["four levels deep", nested(4), "deep text"],
    ["more than four levels deep", nested(5), FALLBACK],
    ["JSON string", '"email_not_confirmed"', "Confirm your email before signing in."],
  ])("%s", (_name, input, expected) => {
    expect(getErrorMessage(input, FALLBACK)).toBe(expected);
  });
});

describe("capture and shift messages", () => {
  it("words permission and encoder diagnostics, and falls back for nothing", () => {
    expect(getRecorderErrorMessage("Required macOS permissions are missing: x")).toMatch(/needs permission/);
    expect(getRecorderErrorMessage(`  ${HARDWARE_ENCODER_DIAGNOSTIC} `)).toMatch(/Update your graphics driver/);
    expect(getRecorderErrorMessage(null)).toBe(
      "Something interrupted your session. Restart Velto Workspace and try again.",
    );
  });

  it("reads a shift error that is the kept capture diagnostic through the capture wording", () => {
    const diagnostic = "engine stopped: permissions are missing";
    expect(getWorkspaceErrorMessage(diagnostic, diagnostic)).toMatch(/needs permission/);
    expect(getWorkspaceErrorMessage(diagnostic, null)).toBe(diagnostic);
    expect(getWorkspaceErrorMessage(OPEN_SHIFT_DIAGNOSTIC, null)).toBe(
      "Your shift is still open. Resume your session or end your shift here.",
    );
  });
});
