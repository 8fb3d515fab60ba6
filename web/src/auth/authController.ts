// The worker's session: sign-in (password or browser), restore at start, refresh before
// expiry with retries, and the hand-over of the token to native sync. It lives outside React
// so every guard (generation, attempts, claim, mounted) is one plain field; useAuth mirrors
// its snapshot into component state.
import { getErrorMessage } from "../lib/errors";
import type { AppGateway, Unsubscribe } from "../lib/gateway";
import { isRetryableRefreshError } from "../lib/recorder-system-api";
import type { VeltoLoginCallback, WorkspaceSession } from "../lib/records";
import { captureError } from "../lib/sentry";
import { workspaceUrl } from "../lib/settings";

export type AuthRefreshStatus = "idle" | "refreshing" | "retrying_later";

export interface SignInCredentials {
  email: string;
  password: string;
}

export interface AuthSnapshot {
  isAuthenticated: boolean | null;
  userId: string | null;
  userEmail: string | null;
  error: string | null;
  authRefreshStatus: AuthRefreshStatus;
  busy: boolean;
  signInLoading: boolean;
  veltoSignInLoading: boolean;
}

export const AUTH_REFRESH_BURST_DELAYS_MS = [0, 500, 1_500] as const;
export const AUTH_REFRESH_LATER_DELAYS_MS = [30_000, 120_000, 300_000] as const;
export const AUTH_REFRESH_GRACE_SECS = 60;
export const BROWSER_SIGN_IN_LIMIT_MS = 300_000;
export const NO_BROWSER_MESSAGE =
  "No browser could be opened for sign-in. Sign in with your Workspace email and password below instead.";

function noBrowserMessage(error: unknown): string {
  const cause = getErrorMessage(error, "");
  return cause ? `${NO_BROWSER_MESSAGE} (${cause})` : NO_BROWSER_MESSAGE;
}
export const SIGN_IN_REQUIRED_MESSAGE =
  "Cloud sync needs you to sign in again. Your hours and tasks remain on this device.";
// setTimeout fires at once for longer delays; a far expiry must not refresh immediately.
const MAX_TIMER_DELAY_MS = 2_147_483_647;

export function jitterDelay(delayMs: number): number {
  return delayMs === 0 ? 0 : delayMs + Math.floor(Math.random() * 150);
}

function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

/** Cancels a refresh burst's waits and makes its result void. */
class BurstHandle {
  cancelled = false;
  private wake: (() => void) | null = null;

  sleep(ms: number): Promise<boolean> {
    if (ms <= 0) return Promise.resolve(!this.cancelled);
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.wake = null;
        resolve(!this.cancelled);
      }, ms);
      this.wake = () => {
        clearTimeout(timer);
        resolve(false);
      };
    });
  }

  cancel(): void {
    this.cancelled = true;
    const wake = this.wake;
    this.wake = null;
    wake?.();
  }
}

type BurstOutcome =
  | { kind: "cancelled" }
  | { kind: "success"; session: WorkspaceSession }
  | { kind: "sign_in_required"; error: unknown }
  | { kind: "retrying_later"; error: unknown };

function sessionOf(source: WorkspaceSession): WorkspaceSession {
  return {
    access_token: source.access_token,
    refresh_token: source.refresh_token,
    expires_at: source.expires_at,
    user_id: source.user_id,
    email: source.email ?? "",
  };
}

export const INITIAL_AUTH_SNAPSHOT: AuthSnapshot = {
  isAuthenticated: null,
  userId: null,
  userEmail: null,
  error: null,
  authRefreshStatus: "idle",
  busy: false,
  signInLoading: false,
  veltoSignInLoading: false,
};

export class AuthController {
  snapshot: AuthSnapshot = INITIAL_AUTH_SNAPSHOT;
  private listener: ((snapshot: AuthSnapshot) => void) | null = null;

  private session: WorkspaceSession | null = null;
  private refreshRunning = false;
  private scheduledTimer: ReturnType<typeof setTimeout> | null = null;
  private laterTimer: ReturnType<typeof setTimeout> | null = null;
  private laterCount = 0;
  private generation = 0;
  private burst: BurstHandle | null = null;
  private storeQueue: Promise<void> = Promise.resolve();
  private attempts = new Set<symbol>();
  private claimed = false;
  private browserCleanup: (() => void) | null = null;
  private mounted = false;
  private life = 0;
  private expiryUnsubscribe: Unsubscribe | null = null;

  constructor(private readonly gateway: AppGateway) {}

  subscribe(listener: (snapshot: AuthSnapshot) => void): void {
    this.listener = listener;
  }

  private set(change: Partial<AuthSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...change };
    this.listener?.(this.snapshot);
  }

  private hold(session: WorkspaceSession | null): void {
    this.session = session;
    this.set({ userId: session?.user_id ?? null });
  }

  private isLife(life: number): boolean {
    return this.mounted && this.life === life;
  }

  private isCurrentGeneration(generation: number): boolean {
    return this.mounted && this.generation === generation;
  }

  private isCurrentAttempt(token: symbol): boolean {
    return this.mounted && this.attempts.has(token);
  }

  // ---- lifecycle ----

  mount(): void {
    this.mounted = true;
    const life = ++this.life;
    void this.restore(life);
    this.subscribeToExpiry(life);
  }

  unmount(): void {
    this.mounted = false;
    this.life++;
    this.generation++;
    this.endAttempts();
    this.cancelBurst();
    this.clearLaterTimer();
    this.clearScheduledTimer();
    const unsubscribe = this.expiryUnsubscribe;
    this.expiryUnsubscribe = null;
    void unsubscribe?.().catch(() => undefined);
  }

  // ---- timers and queue ----

  private clearScheduledTimer(): void {
    if (this.scheduledTimer !== null) clearTimeout(this.scheduledTimer);
    this.scheduledTimer = null;
  }

  private clearLaterTimer(): void {
    if (this.laterTimer !== null) clearTimeout(this.laterTimer);
    this.laterTimer = null;
  }

  private cancelBurst(): void {
    this.burst?.cancel();
    this.burst = null;
  }

  private scheduleRefresh(session: WorkspaceSession): void {
    this.clearScheduledTimer();
    const delay = Math.max(0, (session.expires_at - AUTH_REFRESH_GRACE_SECS) * 1000 - Date.now());
    this.scheduledTimer = setTimeout(
      () => {
        this.scheduledTimer = null;
        void this.refreshAttempt();
      },
      Math.min(delay, MAX_TIMER_DELAY_MS),
    );
  }

  /** auth.json writes run one after another, in call order; a failure does not stop the chain. */
  private enqueueStore(operation: () => Promise<void>): Promise<void> {
    const result = this.storeQueue.then(operation);
    this.storeQueue = result.catch(() => undefined);
    return result;
  }

  private endAttempts(): void {
    this.attempts.clear();
    const cleanup = this.browserCleanup;
    this.browserCleanup = null;
    cleanup?.();
  }

  // ---- hand-over to sync (best effort) ----

  private async forwardToSync(session: WorkspaceSession): Promise<string | null> {
    try {
      await this.gateway.setSyncAuth(session.access_token, session.user_id);
      return null;
    } catch (error) {
      captureError("Failed to forward auth to sync:", error);
      return getErrorMessage(
        error,
        "Signed in, but cloud sync could not connect. Restart Velto Workspace and try again.",
      );
    }
  }

  private async suppressSync(): Promise<void> {
    try {
      await this.gateway.suppressSyncAuth();
    } catch (error) {
      captureError("Failed to suppress expired sync auth:", error);
    }
  }

  private async clearSync(): Promise<void> {
    try {
      await this.gateway.clearSyncAuth();
    } catch (error) {
      captureError("Failed to clear sync auth:", error);
    }
  }

  // ---- restore and expiry ----

  private async restore(life: number): Promise<void> {
    try {
      const saved = await this.gateway.authLoadSession();
      if (!this.isLife(life)) return;
      if (!saved) {
        this.set({ authRefreshStatus: "idle", isAuthenticated: false });
        return;
      }
      this.hold(saved);
      if (saved.expires_at - AUTH_REFRESH_GRACE_SECS < nowSeconds()) {
        void this.refreshAttempt();
        return;
      }
      this.scheduleRefresh(saved);
      this.set({ authRefreshStatus: "idle", isAuthenticated: true, userEmail: saved.email });
      const message = await this.forwardToSync(saved);
      if (this.isLife(life) && this.session === saved) this.set({ error: message });
    } catch (error) {
      captureError("Failed to restore saved session:", error);
      if (!this.isLife(life)) return;
      this.set({
        isAuthenticated: false,
        error: getErrorMessage(error, "Could not load your saved session. Sign in again."),
      });
    }
  }

  private subscribeToExpiry(life: number): void {
    this.gateway
      .onSyncAuthExpired(() => {
        if (!this.isLife(life)) return;
        if (!this.session) this.set({ isAuthenticated: false });
        else void this.refreshAttempt();
      })
      .then((unsubscribe) => {
        if (!this.isLife(life)) {
          void unsubscribe().catch(() => undefined);
          return;
        }
        this.expiryUnsubscribe = unsubscribe;
      })
      .catch((error: unknown) => {
        if (!this.isLife(life)) return;
        this.set({
          error: getErrorMessage(error, "Could not monitor session expiry. Restart Velto Workspace."),
        });
      });
  }

  // ---- refresh ----

  private async runBurst(refreshToken: string, handle: BurstHandle): Promise<BurstOutcome> {
    let lastError: unknown;
    for (const delay of AUTH_REFRESH_BURST_DELAYS_MS) {
      if (handle.cancelled) return { kind: "cancelled" };
      if (!(await handle.sleep(jitterDelay(delay)))) return { kind: "cancelled" };
      try {
        const session = await this.gateway.authRefreshToken(refreshToken);
        if (handle.cancelled) return { kind: "cancelled" };
        return { kind: "success", session };
      } catch (error) {
        if (handle.cancelled) return { kind: "cancelled" };
        if (!isRetryableRefreshError(error)) return { kind: "sign_in_required", error };
        lastError = error;
      }
    }
    return { kind: "retrying_later", error: lastError };
  }

  refreshAttempt = async (): Promise<void> => {
    if (this.refreshRunning) return;
    const started = this.session;
    if (!started) {
      this.set({ isAuthenticated: false });
      return;
    }
    this.clearScheduledTimer();
    this.refreshRunning = true;
    const generation = this.generation;
    const handle = new BurstHandle();
    this.burst = handle;
    this.set({ authRefreshStatus: "refreshing" });
    let toSchedule: WorkspaceSession | null = null;
    try {
      const outcome = await this.runBurst(started.refresh_token, handle);
      if (outcome.kind === "cancelled" || !this.isCurrentGeneration(generation)) return;

      if (outcome.kind === "success") {
        const reply = outcome.session;
        const held = this.session ?? started;
        if (!reply.user_id || reply.user_id !== held.user_id) {
          captureError(
            "Token refresh rejected:",
            new Error("Refreshed session has a different or missing user"),
          );
          this.forceSignOut();
          return;
        }
        this.clearLaterTimer();
        this.laterCount = 0;
        const updated: WorkspaceSession = {
          access_token: reply.access_token,
          refresh_token: reply.refresh_token,
          expires_at: reply.expires_at,
          user_id: reply.user_id,
          email: reply.email ? reply.email : held.email,
        };
        try {
          await this.enqueueStore(() => this.gateway.authSaveSession(updated));
        } catch (error) {
          if (!this.isCurrentGeneration(generation)) return;
          captureError("Failed to save refreshed auth session:", error);
          this.forceSignOut(
            getErrorMessage(error, "Could not save your refreshed session. Sign in again."),
          );
          return;
        }
        if (!this.isCurrentGeneration(generation)) return;
        this.hold(updated);
        this.set({ error: null, isAuthenticated: true, userEmail: updated.email });
        toSchedule = updated;
        const message = await this.forwardToSync(updated);
        if (!this.isCurrentGeneration(generation)) return;
        this.set({ error: message, authRefreshStatus: "idle" });
        return;
      }

      if (outcome.kind === "retrying_later") {
        this.set({
          isAuthenticated: true,
          userEmail: this.session?.email ?? null,
          authRefreshStatus: "retrying_later",
          error: getErrorMessage(
            outcome.error,
            "Cloud sync could not reconnect. It will retry automatically.",
          ),
        });
        await this.suppressSync();
        if (!this.isCurrentGeneration(generation)) return;
        this.clearLaterTimer();
        const delay = AUTH_REFRESH_LATER_DELAYS_MS[Math.min(this.laterCount, 2)];
        this.laterCount += 1;
        this.laterTimer = setTimeout(() => {
          this.laterTimer = null;
          void this.refreshAttempt();
        }, jitterDelay(delay));
        return;
      }

      captureError("Token refresh failed:", outcome.error);
      this.forceSignOut(outcome.error);
    } finally {
      if (this.burst === handle) this.burst = null;
      this.refreshRunning = false;
      if (toSchedule && this.session === toSchedule && this.isCurrentGeneration(generation)) {
        this.scheduleRefresh(toSchedule);
      }
    }
  };

  private forceSignOut(cause?: unknown): void {
    this.endAttempts();
    this.claimed = false;
    this.generation++;
    this.cancelBurst();
    this.clearLaterTimer();
    this.clearScheduledTimer();
    this.hold(null);
    this.set({
      authRefreshStatus: "idle",
      isAuthenticated: false,
      userEmail: null,
      signInLoading: false,
      veltoSignInLoading: false,
      error: getErrorMessage(cause, SIGN_IN_REQUIRED_MESSAGE),
    });
    this.enqueueStore(() => this.gateway.authClearSession()).catch((error: unknown) => {
      captureError("Failed to clear auth session:", error);
      if (this.mounted && !this.session) {
        this.set({
          error: getErrorMessage(
            error,
            "Could not remove the saved session. Restart Velto Workspace and sign in again.",
          ),
        });
      }
    });
    void this.clearSync();
  }

  // ---- sign-in ----

  private async applySession(session: WorkspaceSession): Promise<void> {
    const generation = ++this.generation;
    this.cancelBurst();
    this.laterCount = 0;
    this.clearLaterTimer();
    this.clearScheduledTimer();
    await this.enqueueStore(() => this.gateway.authSaveSession(session));
    if (!this.isCurrentGeneration(generation)) return;
    this.hold(session);
    this.scheduleRefresh(session);
    this.set({ authRefreshStatus: "idle", isAuthenticated: true, userEmail: session.email });
    const message = await this.forwardToSync(session);
    if (this.isCurrentGeneration(generation)) this.set({ error: message });
  }

  /** The first attempt with a valid result wins; every other attempt is ended. */
  private claim(token: symbol, kind: "password" | "browser"): boolean {
    if (!this.isCurrentAttempt(token) || this.claimed) return false;
    this.endAttempts();
    this.attempts.add(token);
    this.claimed = true;
    this.set({ signInLoading: kind === "password", veltoSignInLoading: kind === "browser" });
    return true;
  }

  /**
   * Runs a sign-in attempt's work. While the attempt is still current, a failure releases
   * the claim and becomes the message, and at the end the attempt is done and not busy.
   */
  private async settleAttempt(
    token: symbol,
    work: () => Promise<void>,
    fallback: string,
    idle: Partial<AuthSnapshot>,
  ): Promise<void> {
    try {
      await work();
    } catch (error) {
      if (this.isCurrentAttempt(token)) {
        this.claimed = false;
        this.set({ error: getErrorMessage(error, fallback) });
      }
    } finally {
      if (this.isCurrentAttempt(token)) {
        this.attempts.delete(token);
        this.set(idle);
      }
    }
  }

  signIn = async ({ email, password }: SignInCredentials): Promise<void> => {
    if (this.claimed) return;
    const token = Symbol("password sign-in");
    this.attempts.add(token);
    this.set({ busy: true, signInLoading: true, error: null });
    await this.settleAttempt(
      token,
      async () => {
        const reply = await this.gateway.authSignIn(email, password);
        if (this.claim(token, "password")) await this.applySession(sessionOf(reply));
      },
      "Sign in failed. Check your details and try again.",
      { busy: false, signInLoading: false },
    );
  };

  signInWithVelto = async (): Promise<void> => {
    if (this.claimed) return;
    const previous = this.browserCleanup;
    this.browserCleanup = null;
    previous?.();
    const token = Symbol("browser sign-in");
    this.attempts.add(token);

    const base = workspaceUrl();
    if (base === "") {
      this.attempts.delete(token);
      this.set({ error: "Workspace URL is not configured" });
      return;
    }
    this.set({ busy: true, veltoSignInLoading: true, error: null });
    const expectedState = crypto.randomUUID();
    const returnLink = `velto-recorder://callback?state=${expectedState}`;
    const loginUrl = `${base.replace(/\/+$/, "")}/login?destination=${encodeURIComponent(returnLink)}`;
    let subscriptions: Unsubscribe[] = [];
    let limitTimer: ReturnType<typeof setTimeout> | null = null;
    const cleanup = () => {
      this.attempts.delete(token);
      const ending = subscriptions;
      subscriptions = [];
      for (const end of ending) void end().catch(() => undefined);
      if (limitTimer !== null) clearTimeout(limitTimer);
      limitTimer = null;
      if (this.browserCleanup === cleanup) this.browserCleanup = null;
    };
    this.browserCleanup = cleanup;
    const stopWaiting = (error: string) => {
      this.attempts.delete(token);
      cleanup();
      this.set({ error, busy: false, veltoSignInLoading: false });
    };

    const onCallback = async (callback: VeltoLoginCallback) => {
      if (!this.isCurrentAttempt(token) || this.claimed || callback?.state !== expectedState) return;
      const expiresAt = callback.expires_at;
      if (
        !callback.access_token ||
        !callback.refresh_token ||
        !callback.user_id ||
        typeof expiresAt !== "number" ||
        !Number.isFinite(expiresAt) ||
        expiresAt <= nowSeconds()
      ) {
        stopWaiting("The browser returned an incomplete or expired session. Try signing in again.");
        return;
      }
      if (!this.claim(token, "browser")) return;
      await this.settleAttempt(
        token,
        () => this.applySession(sessionOf(callback)),
        "Could not save your session. Try signing in again.",
        { busy: false, veltoSignInLoading: false },
      );
    };

    // Both are subscribed before the browser is asked for, so neither answer can be missed.
    const subscribe = async (start: () => Promise<Unsubscribe>): Promise<boolean> => {
      const subscription = await start();
      if (!this.isCurrentAttempt(token) || this.claimed) {
        void subscription().catch(() => undefined);
        return false;
      }
      subscriptions.push(subscription);
      return true;
    };

    try {
      const callbackHeard = await subscribe(() =>
        this.gateway.onVeltoLoginCallback((callback) => {
          void onCallback(callback);
        }),
      );
      if (!callbackHeard) return;
      // A browser that gives up only after the opener answered (Chromium refusing to start
      // takes about three seconds) would otherwise leave the worker waiting the full limit.
      const failureHeard = await subscribe(() =>
        this.gateway.onOpenerFailed((failure) => {
          if (failure.url !== loginUrl || !this.isCurrentAttempt(token) || this.claimed) return;
          stopWaiting(noBrowserMessage(failure.error));
        }),
      );
      if (!failureHeard) return;
      try {
        await this.gateway.openExternalUrl(loginUrl);
      } catch (error) {
        // Without a browser nothing will ever come back: say so now, not after the limit.
        if (this.isCurrentAttempt(token) && !this.claimed) stopWaiting(noBrowserMessage(error));
        return;
      }
      if (this.isCurrentAttempt(token) && !this.claimed) {
        limitTimer = setTimeout(() => {
          limitTimer = null;
          if (!this.isCurrentAttempt(token)) return;
          stopWaiting(
            "Browser sign-in timed out. Try again and complete sign-in in your browser, or use your email and password here.",
          );
        }, BROWSER_SIGN_IN_LIMIT_MS);
      }
    } catch (error) {
      if (this.isCurrentAttempt(token) && !this.claimed) {
        stopWaiting(
          getErrorMessage(
            error,
            "Failed to open browser sign-in. Try again or use your email and password.",
          ),
        );
      }
    }
  };

  signOut = async (): Promise<void> => {
    this.endAttempts();
    this.claimed = false;
    this.set({ signInLoading: false, veltoSignInLoading: false, busy: true, error: null });
    this.generation++;
    this.cancelBurst();
    this.laterCount = 0;
    this.clearLaterTimer();
    this.clearScheduledTimer();
    this.hold(null);
    this.set({ isAuthenticated: false, userEmail: null, authRefreshStatus: "idle" });
    let failure: unknown = null;
    let failed = false;
    try {
      await this.enqueueStore(() => this.gateway.authClearSession());
    } catch (error) {
      failed = true;
      failure = error;
    }
    try {
      await this.gateway.clearSyncAuth();
    } catch (error) {
      if (!failed) failure = error;
      failed = true;
    }
    if (failed) {
      captureError("Sign out failed:", failure);
      this.set({
        error: getErrorMessage(
          failure,
          "Could not finish signing out. Restart Velto Workspace and try again.",
        ),
      });
    }
    this.set({ busy: false });
  };
}
