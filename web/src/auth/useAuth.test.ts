import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell, sessionExpiringIn } from "../test/fakeShell";
import { stubConfiguredBuild } from "../test/env";
import { NO_BROWSER_MESSAGE, SIGN_IN_REQUIRED_MESSAGE } from "./authController";
import { useAuth } from "./useAuth";

let shell: FakeShell;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2026-03-02T09:00:00Z") });
  stubConfiguredBuild();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  shell = new FakeShell();
  shell.install();
});

afterEach(() => {
  vi.unstubAllEnvs();
});

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function refreshReply(overrides: Record<string, unknown> = {}) {
  return { ok: sessionExpiringIn(3600, { access_token: "access-2", refresh_token: "refresh-2", ...overrides }) };
}

describe("start-up restore", () => {
  it("refreshes a session 59 s from expiry before counting the worker as signed in", async () => {
    shell.seed("auth.json", "workspace_session", sessionExpiringIn(59));
    let release!: () => void;
    shell.on("workspace_refresh_token", () => new Promise((resolve) => {
      release = () => resolve(sessionExpiringIn(3600, { access_token: "access-2", refresh_token: "refresh-2" }));
    }));
    const { result } = renderHook(() => useAuth());
    await settle();
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(1);
    expect(result.current.isAuthenticated).toBeNull();
    expect(result.current.authRefreshStatus).toBe("refreshing");
    release();
    await settle();
    expect(result.current.isAuthenticated).toBe(true);
    expect(shell.callsTo("set_sync_auth").at(-1)?.args).toEqual({ accessToken: "access-2", userId: "user-1" });
    expect((shell.savedValue("auth.json", "workspace_session") as { refresh_token: string }).refresh_token).toBe("refresh-2");
  });

  it("uses a session 61 s from expiry at once and refreshes it about a second later", async () => {
    shell.seed("auth.json", "workspace_session", sessionExpiringIn(61));
    shell.queue("workspace_refresh_token", refreshReply());
    const { result } = renderHook(() => useAuth());
    await settle();
    expect(result.current.isAuthenticated).toBe(true);
    expect(result.current.userEmail).toBe("worker@example.com");
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(0);
    expect(shell.callsTo("set_sync_auth")[0].args).toEqual({ accessToken: "access-1", userId: "user-1" });
    await settle(999);
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(0);
    await settle(1);
    expect(shell.callsTo("workspace_refresh_token")[0].args).toMatchObject({
      baseUrl: "https://workspace.example.test",
      refreshToken: "refresh-1",
    });
  });

  it("starts signed out without a saved session, and says so when the store cannot be read", async () => {
    const { result } = renderHook(() => useAuth());
    await settle();
    expect(result.current.isAuthenticated).toBe(false);
    expect(result.current.error).toBeNull();

    const broken = new FakeShell();
    broken.on("plugin:store|get", () => {
      throw "store file is corrupt";
    });
    broken.install();
    const second = renderHook(() => useAuth());
    await settle();
    expect(second.result.current.isAuthenticated).toBe(false);
    expect(second.result.current.error).toBe("store file is corrupt");
  });
});

describe("refresh", () => {
  it("after three 503s retries later at 30,000 to 30,149 ms, then at 120 s, and signs out on 401", async () => {
    shell.seed("auth.json", "workspace_session", sessionExpiringIn(30));
    shell.on("workspace_refresh_token", () => {
      throw "503: upstream unavailable";
    });
    const random = vi.spyOn(Math, "random").mockReturnValue(0);
    const { result } = renderHook(() => useAuth());
    await settle(); // first attempt at once
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(1);
    await settle(499);
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(1);
    await settle(1);
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(2);
    await settle(1_500);
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(3);
    expect(result.current.authRefreshStatus).toBe("retrying_later");
    expect(result.current.isAuthenticated).toBe(true);
    expect(result.current.error).toBe("upstream unavailable");
    expect(shell.names()).toContain("suppress_sync_auth");

    random.mockReturnValue(0.999); // the largest jitter: 149 ms
    // The later retry was scheduled with random() = 0; the next one uses 0.999.
    await settle(29_999);
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(3);
    await settle(1);
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(4);
    await settle(500 + 149 + 1_500 + 149);
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(6);
    await settle(120_000 + 148);
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(6);
    await settle(1);
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(7);

    shell.on("workspace_refresh_token", () => {
      throw '401: {"error":"refresh_token_not_found"}';
    });
    await settle(500 + 149);
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(8);
    expect(result.current.isAuthenticated).toBe(false);
    expect(result.current.error).toBe("Your session has expired. Sign in again.");
    expect(shell.savedValue("auth.json", "workspace_session")).toBeUndefined();
    expect(shell.names()).toContain("clear_sync_auth");
    await settle(600_000);
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(8);
  });

  it("retries later with the largest jitter no later than 30,149 ms", async () => {
    shell.seed("auth.json", "workspace_session", sessionExpiringIn(30));
    shell.queue("workspace_refresh_token", { error: "503: a" }, { error: "503: b" }, { error: "503: c" }, refreshReply());
    vi.spyOn(Math, "random").mockReturnValue(0.999);
    const { result } = renderHook(() => useAuth());
    await settle(500 + 149 + 1_500 + 149);
    expect(result.current.authRefreshStatus).toBe("retrying_later");
    await settle(30_148);
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(3);
    await settle(1);
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(4);
    expect(result.current.authRefreshStatus).toBe("idle");
    expect(result.current.error).toBeNull();
  });

  it.each([
    ["a 401", "401: unauthorised"],
    ["a configuration failure", "builder error: relative URL without a base"],
    ["an unreadable reply", "error decoding response body"],
  ])("signs out at once on %s, with no retry", async (_name, failure) => {
    shell.seed("auth.json", "workspace_session", sessionExpiringIn(10));
    shell.on("workspace_refresh_token", () => {
      throw failure;
    });
    const { result } = renderHook(() => useAuth());
    await settle(10_000);
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(1);
    expect(result.current.isAuthenticated).toBe(false);
  });

  it("signs out with the forced message when the refreshed session belongs to another user", async () => {
    shell.seed("auth.json", "workspace_session", sessionExpiringIn(10));
    shell.queue("workspace_refresh_token", refreshReply({ user_id: "user-2" }));
    const { result } = renderHook(() => useAuth());
    await settle();
    expect(result.current.isAuthenticated).toBe(false);
    expect(result.current.error).toBe(SIGN_IN_REQUIRED_MESSAGE);
  });

  it("keeps the old e-mail when the refresh reply has none, and refreshes on sync-auth-expired", async () => {
    shell.seed("auth.json", "workspace_session", sessionExpiringIn(3600));
    shell.queue("workspace_refresh_token", refreshReply({ email: "" }));
    const { result } = renderHook(() => useAuth());
    await settle();
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(0);
    act(() => shell.emit("sync-auth-expired"));
    await settle();
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(1);
    expect(result.current.userEmail).toBe("worker@example.com");
    expect(shell.savedValue("auth.json", "workspace_session")).toMatchObject({
      access_token: "access-2",
      email: "worker@example.com",
    });
  });

  it("drops a refresh result when the worker signs out while the burst waits", async () => {
    shell.seed("auth.json", "workspace_session", sessionExpiringIn(10));
    shell.queue("workspace_refresh_token", { error: "500: busy" }, refreshReply());
    const { result } = renderHook(() => useAuth());
    await settle();
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(1);
    await act(async () => {
      await result.current.signOut();
    });
    await settle(5_000);
    expect(shell.callsTo("workspace_refresh_token")).toHaveLength(1);
    expect(result.current.isAuthenticated).toBe(false);
    expect(shell.savedValue("auth.json", "workspace_session")).toBeUndefined();
  });
});

describe("sign-out", () => {
  it.each([
    { name: "sync gives up its token", syncClear: null, error: null },
    { name: "sync cannot give up its token", syncClear: "sync engine busy", error: "sync engine busy" },
  ])("clears the saved session and sync's token: $name", async ({ syncClear, error }) => {
    shell.seed("auth.json", "workspace_session", sessionExpiringIn(3600));
    if (syncClear) shell.on("clear_sync_auth", () => Promise.reject(syncClear));
    const { result } = renderHook(() => useAuth());
    await settle();
    expect(result.current.isAuthenticated).toBe(true);
    expect(shell.callsTo("clear_sync_auth")).toHaveLength(0);
    await act(async () => {
      await result.current.signOut();
    });
    expect(shell.callsTo("clear_sync_auth")).toHaveLength(1);
    expect(shell.savedValue("auth.json", "workspace_session")).toBeUndefined();
    expect(result.current).toMatchObject({ isAuthenticated: false, error });
  });
});

describe("auth.json writes", () => {
  it("never lets a clear overtake an earlier save", async () => {
    const order: string[] = [];
    let releaseSave!: () => void;
    let saves = 0;
    shell.on("plugin:store|save", () => {
      saves += 1;
      if (saves === 1) {
        order.push("save started");
        return new Promise<null>((resolve) => {
          releaseSave = () => {
            order.push("save finished");
            resolve(null);
          };
        });
      }
      order.push("second write");
      return null;
    });
    shell.on("plugin:store|set", () => null);
    shell.on("plugin:store|delete", () => {
      order.push("clear");
      return true;
    });
    shell.queue("workspace_sign_in", { ok: sessionExpiringIn(3600) });
    const { result } = renderHook(() => useAuth());
    await settle();
    act(() => {
      void result.current.signIn({ email: "worker@example.com", password: "pw" });
    });
    await settle();
    expect(order).toEqual(["save started"]);
    act(() => {
      void result.current.signOut();
    });
    await settle();
    expect(order).toEqual(["save started"]);
    releaseSave();
    await settle();
    expect(order).toEqual(["save started", "save finished", "clear", "second write"]);
    expect(result.current.isAuthenticated).toBe(false);
  });
});

describe("sign-in", () => {
  it("password sign-in while a browser sign-in waits wins, and a later callback is ignored", async () => {
    shell.queue("workspace_sign_in", { ok: sessionExpiringIn(3600, { user_id: "user-pw", email: "pw@example.com" }) });
    const { result } = renderHook(() => useAuth());
    await settle();
    await act(async () => {
      await result.current.signInWithVelto();
    });
    const opened = shell.callsTo("plugin:opener|open_url")[0].args.url as string;
    const state = decodeURIComponent(opened.split("destination=")[1]).split("state=")[1];
    expect(result.current.veltoSignInLoading).toBe(true);
    expect(shell.listenerCount("velto-login-callback")).toBe(1);

    await act(async () => {
      await result.current.signIn({ email: "pw@example.com", password: "secret" });
    });
    expect(result.current.isAuthenticated).toBe(true);
    expect(result.current.userId).toBe("user-pw");
    expect(result.current.veltoSignInLoading).toBe(false);
    expect(result.current.loading).toBe(false);
    expect(shell.callsTo("workspace_sign_in")[0].args).toEqual({
      baseUrl: "https://workspace.example.test",
      apiKey: "a".repeat(64),
      email: "pw@example.com",
      password: "secret",
    });
    expect(shell.listenerCount("velto-login-callback")).toBe(0);

    act(() => shell.emit("velto-login-callback", { ...sessionExpiringIn(3600, { user_id: "user-browser" }), state }));
    await settle(400_000);
    expect(result.current.userId).toBe("user-pw");
    expect(result.current.error).toBeNull();
  });

  it("opens one login address, ignores a callback with the wrong state and signs in with the right one", async () => {
    const { result } = renderHook(() => useAuth());
    await settle();
    await act(async () => {
      await result.current.signInWithVelto();
    });
    const url = shell.callsTo("plugin:opener|open_url")[0].args.url as string;
    expect(url).toMatch(
      /^https:\/\/app\.example\.test\/login\?destination=velto-recorder%3A%2F%2Fcallback%3Fstate%3D[0-9a-f-]{36}$/,
    );
    const state = decodeURIComponent(url.split("destination=")[1]).split("state=")[1];
    act(() => shell.emit("velto-login-callback", { ...sessionExpiringIn(3600), state: "not-it" }));
    await settle();
    expect(result.current.isAuthenticated).toBe(false);
    expect(result.current.veltoSignInLoading).toBe(true);
    act(() => shell.emit("velto-login-callback", { ...sessionExpiringIn(3600), state }));
    await settle();
    expect(result.current.isAuthenticated).toBe(true);
    expect(result.current.veltoSignInLoading).toBe(false);
    expect(shell.savedValue("auth.json", "workspace_session")).toMatchObject({ user_id: "user-1" });
  });

  it.each([
    ["an empty refresh token", { refresh_token: "" }],
    ["an expires_at of 0", { expires_at: 0 }],
  ])("ends the browser attempt on a callback with %s", async (_name, change) => {
    const { result } = renderHook(() => useAuth());
    await settle();
    await act(async () => {
      await result.current.signInWithVelto();
    });
    const url = shell.callsTo("plugin:opener|open_url")[0].args.url as string;
    const state = decodeURIComponent(url).split("state=")[1];
    act(() => shell.emit("velto-login-callback", { ...sessionExpiringIn(3600), ...change, state }));
    await settle();
    expect(result.current.isAuthenticated).toBe(false);
    expect(result.current.veltoSignInLoading).toBe(false);
    expect(result.current.error).toBe(
      "The browser returned an incomplete or expired session. Try signing in again.",
    );
  });

  it("times the browser sign-in out after 5 minutes, and a second attempt ends the first", async () => {
    const { result } = renderHook(() => useAuth());
    await settle();
    await act(async () => {
      await result.current.signInWithVelto();
    });
    await act(async () => {
      await result.current.signInWithVelto();
    });
    expect(shell.listenerCount("velto-login-callback")).toBe(1);
    await settle(299_999);
    expect(result.current.veltoSignInLoading).toBe(true);
    await settle(1);
    expect(result.current.veltoSignInLoading).toBe(false);
    expect(result.current.error).toBe(
      "Browser sign-in timed out. Try again and complete sign-in in your browser, or use your email and password here.",
    );
    expect(shell.listenerCount("velto-login-callback")).toBe(0);
  });

  it("says at once when no browser can be opened and points to the e-mail and password", async () => {
    shell.on("plugin:opener|open_url", () => {
      throw "Failed to open url: No such file or directory";
    });
    const { result } = renderHook(() => useAuth());
    await settle();
    await act(async () => {
      await result.current.signInWithVelto();
    });
    expect(result.current.veltoSignInLoading).toBe(false);
    expect(result.current.error).toBe(`${NO_BROWSER_MESSAGE} (Failed to open url: No such file or directory)`);
    expect(result.current.error).toMatch(/email and password/);
    expect(shell.listenerCount("velto-login-callback")).toBe(0);
    // Nothing is left to time out later.
    await settle(400_000);
    expect(result.current.error).toBe(`${NO_BROWSER_MESSAGE} (Failed to open url: No such file or directory)`);
  });

  it("ends the wait when the browser fails after the opener answered, and only for its own address", async () => {
    const { result } = renderHook(() => useAuth());
    await settle();
    await act(async () => {
      await result.current.signInWithVelto();
    });
    const url = shell.callsTo("plugin:opener|open_url")[0].args.url as string;
    expect(shell.listenerCount("opener-failed")).toBe(1);
    await settle(2_600);
    // Another address failing (a help link opened earlier) says nothing about this browser.
    act(() => shell.emit("opener-failed", { url: "mailto:help@example.com", error: "exit 3" }));
    act(() => shell.emit("opener-failed", { error: "no address" }));
    expect(result.current.veltoSignInLoading).toBe(true);
    const error = `No browser could be opened for ${url}: xdg-open exited with status 1`;
    act(() => shell.emit("opener-failed", { url, error }));
    expect(result.current.veltoSignInLoading).toBe(false);
    expect(result.current.loading).toBe(false);
    expect(result.current.error).toBe(`${NO_BROWSER_MESSAGE} (${error})`);
    await settle();
    expect(shell.listenerCount("opener-failed")).toBe(0);
    expect(shell.listenerCount("velto-login-callback")).toBe(0);
    // Nothing is left to time out later.
    await settle(400_000);
    expect(result.current.error).toBe(`${NO_BROWSER_MESSAGE} (${error})`);
  });

  it("ignores an opener failure once the browser has signed the worker in", async () => {
    const { result } = renderHook(() => useAuth());
    await settle();
    await act(async () => {
      await result.current.signInWithVelto();
    });
    const url = shell.callsTo("plugin:opener|open_url")[0].args.url as string;
    const state = decodeURIComponent(url).split("state=")[1];
    act(() => shell.emit("velto-login-callback", { ...sessionExpiringIn(3600), state }));
    await settle();
    expect(result.current.isAuthenticated).toBe(true);
    act(() => shell.emit("opener-failed", { url, error: "browser closed" }));
    expect(result.current.isAuthenticated).toBe(true);
    expect(result.current.error).toBeNull();
  });

  it("shows the sign-in failure and stays signed out", async () => {
    shell.queue("workspace_sign_in", { error: '400: {"error":"invalid_credentials"}' });
    const { result } = renderHook(() => useAuth());
    await settle();
    await act(async () => {
      await result.current.signIn({ email: "a@b.c", password: "wrong" });
    });
    expect(result.current.isAuthenticated).toBe(false);
    expect(result.current.error).toBe("Invalid login credentials");
    expect(result.current.signInLoading).toBe(false);
  });

  it("stays signed in with a message when sync cannot take the token", async () => {
    shell.on("set_sync_auth", () => {
      throw "sync is not initialised";
    });
    shell.queue("workspace_sign_in", { ok: sessionExpiringIn(3600) });
    const { result } = renderHook(() => useAuth());
    await settle();
    await act(async () => {
      await result.current.signIn({ email: "a@b.c", password: "pw" });
    });
    expect(result.current.isAuthenticated).toBe(true);
    expect(result.current.error).toBe("sync is not initialised");
  });
});
