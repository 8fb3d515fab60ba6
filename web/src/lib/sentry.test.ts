import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const sentry = vi.hoisted(() => {
  const scope = { setLevel: vi.fn(), setContext: vi.fn() };
  return {
    scope,
    client: undefined as object | undefined,
    init: vi.fn(),
    getClient: vi.fn(),
    withScope: vi.fn((callback: (s: typeof scope) => void) => callback(scope)),
    captureException: vi.fn(),
  };
});

vi.mock("@sentry/browser", () => ({
  init: sentry.init,
  getClient: () => sentry.client,
  withScope: sentry.withScope,
  captureException: sentry.captureException,
}));

beforeEach(() => {
  vi.resetModules();
  sentry.client = undefined;
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => vi.unstubAllEnvs());

describe("initSentry", () => {
  it.each([
    ["0.25", 0.25],
    ["", 1],
    ["lots", 1],
    ["1.5", 1],
    ["-0.1", 1],
  ])("starts with sample rate %j read as %d", async (rate, expected) => {
    vi.stubEnv("PROD", true);
    vi.stubEnv("VITE_SENTRY_DSN", " https://key@ingest.crash.example.test/1 ");
    vi.stubEnv("VITE_SENTRY_SAMPLE_RATE", rate);
    vi.stubEnv("VITE_SENTRY_ENVIRONMENT", "");
    vi.stubEnv("VITE_APP_VERSION", "11.4.0");
    const { initSentry } = await import("./sentry");
    initSentry();
    expect(sentry.init).toHaveBeenCalledWith({
      dsn: "https://key@ingest.crash.example.test/1",
      environment: "test",
      release: "velto-framewell@11.4.0",
      sampleRate: expected,
      initialScope: { tags: { runtime: "browser" }, contexts: { app: { app_name: "velto-framewell" } } },
    });
  });

  it.each([
    ["a development build", { PROD: false }],
    ["no DSN", { VITE_SENTRY_DSN: "" }],
    ["switched off", { VITE_SENTRY_ENABLED: "false" }],
  ])("stays off in %s", async (_name, env) => {
    vi.stubEnv("PROD", true);
    vi.stubEnv("VITE_SENTRY_DSN", "https://key@ingest.crash.example.test/1");
    for (const [key, value] of Object.entries(env)) vi.stubEnv(key, value as string);
    const { initSentry } = await import("./sentry");
    initSentry();
    expect(sentry.init).not.toHaveBeenCalled();
  });
});

describe("captureError", () => {
  it("only writes to the console when crash reporting is off", async () => {
    const { captureError } = await import("./sentry");
    captureError("Failed to save:", "disk full");
    expect(console.error).toHaveBeenCalledWith("Failed to save:", "disk full");
    expect(sentry.captureException).not.toHaveBeenCalled();
  });

  it.each<[string, unknown, string, string]>([
    ["a text", "disk full", "disk full", "Failed to save: disk full"],
    ["an object", { code: 7 }, '{"code":7}', 'Failed to save: {"code":7}'],
    ["nothing", undefined, "", "Failed to save:"],
  ])("reports %s as a new error with its details", async (_name, failure, details, message) => {
    sentry.client = {};
    const { captureError } = await import("./sentry");
    captureError("Failed to save:", failure);
    expect(sentry.scope.setLevel).toHaveBeenCalledWith("error");
    expect(sentry.scope.setContext).toHaveBeenCalledWith("app_error", { message: "Failed to save:", details });
    expect((sentry.captureException.mock.calls.at(-1)![0] as Error).message).toBe(message);
  });

  it("reports an error object as itself", async () => {
    sentry.client = {};
    const { captureError } = await import("./sentry");
    const failure = new Error("boom");
    captureError("Failed:", failure);
    expect(sentry.captureException).toHaveBeenLastCalledWith(failure);
  });
});
