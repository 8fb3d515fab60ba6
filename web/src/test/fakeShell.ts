// A stand-in for the native shell at the transport level: it installs `window.__VELTO__`
// exactly as the shell's injected script does (invoke, listen over plugin:event, platform,
// updates), so the page's real gateway code runs over it. Store files persist across reloads; the
// working copy of a file is kept only by an explicit save, as the real store does.
import type { VeltoBridge } from "../lib/bridge";

export interface FakeCall {
  name: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>) => unknown;

/** The API key the fake native side is configured with. */
export const FAKE_API_KEY = "a".repeat(64);

const FIXED_RIDS: Record<string, number> = { "settings.json": 1, "auth.json": 2 };

export class FakeShell {
  /** Saved store files: what survives a reload. */
  readonly saved = new Map<string, Map<string, unknown>>();
  readonly calls: FakeCall[] = [];
  platform: string;
  updates: boolean;
  private handlers = new Map<string, Handler>();
  private delays = new Map<string, number>();
  private holds = new Map<string, Array<Promise<void>>>();
  private working = new Map<number, { path: string; values: Map<string, unknown> }>();
  private listeners = new Map<number, { event: string; handler: (payload: unknown) => void }>();
  private nextListenerId = 1;

  constructor(options: { platform?: string; updates?: boolean } = {}) {
    this.platform = options.platform ?? "macos";
    this.updates = options.updates ?? true;
    this.on("set_sync_auth", () => null);
    this.on("clear_sync_auth", () => null);
    this.on("suppress_sync_auth", () => null);
    this.on("check_screenpipe_installed", () => true);
    this.on("check_permissions", () => ({ screen_capture: "granted", accessibility: "granted" }));
    this.on("app_install_status", () => ({ translocated: false, in_applications: true }));
    this.on("check_app_update", () => null);
    this.on("get_recording_system_api_key", () => FAKE_API_KEY);
    this.on("plugin:opener|open_url", () => null);
    this.on("plugin:process|restart", () => null);
    this.on("plugin:resources|close", () => null);
  }

  /** Scripts a command: the handler's value is the reply; a thrown text is the failure. */
  on(name: string, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  /** The handler now scripted for `name`, so a test can wrap it. */
  scripted(name: string): Handler {
    const handler = this.handlers.get(name);
    if (!handler) throw new Error(`command ${name} not scripted`);
    return handler;
  }

  /** Replies to the next calls of `name` in turn, then falls back to the scripted handler. */
  queue(name: string, ...replies: Array<{ ok: unknown } | { error: string }>): this {
    const fallback = this.handlers.get(name);
    this.handlers.set(name, (args) => {
      const next = replies.shift();
      if (!next) {
        if (fallback) return fallback(args);
        const builtIn = this.builtIn(name, args, true);
        if (builtIn.handled) return builtIn.value;
        throw `command ${name} not scripted`;
      }
      if ("error" in next) throw next.error;
      return next.ok;
    });
    return this;
  }

  /**
   * Runs every later call of `name` only after `ms` of the page's timers, as a native command
   * that first waits for a lock or the network does. Commands run side by side, as in the
   * shell, so their replies (and the events their handlers send) can come out of call order.
   */
  slow(name: string, ms: number): this {
    this.delays.set(name, ms);
    return this;
  }

  /**
   * Holds the next call of `name` before it runs, until the returned release is called; a
   * call never released never answers.
   */
  holdNext(name: string): () => void {
    let release = () => undefined as void;
    const gate = new Promise<void>((done) => {
      release = done;
    });
    this.holds.set(name, [...(this.holds.get(name) ?? []), gate]);
    return () => release();
  }

  callsTo(name: string): FakeCall[] {
    return this.calls.filter((call) => call.name === name);
  }

  names(): string[] {
    return this.calls.map((call) => call.name);
  }

  /** Pushes a native event to every current listener, in subscription order. */
  emit(event: string, payload?: unknown): void {
    for (const listener of [...this.listeners.values()]) {
      if (listener.event === event) listener.handler(payload);
    }
  }

  listenerCount(event: string): number {
    return [...this.listeners.values()].filter((listener) => listener.event === event).length;
  }

  savedValue(path: string, key: string): unknown {
    return this.saved.get(path)?.get(key);
  }

  seed(path: string, key: string, value: unknown): void {
    if (!this.saved.has(path)) this.saved.set(path, new Map());
    this.saved.get(path)!.set(key, structuredClone(value));
  }

  /** A new page load: fresh bridge object, no listeners, store handles reopened. */
  install(): VeltoBridge {
    this.working.clear();
    this.listeners.clear();
    const bridge: VeltoBridge = {
      invoke: (name, args = {}) => this.invoke(name, args),
      listen: async (event, handler) => {
        const id = (await this.invoke("plugin:event|listen", { event })) as number;
        this.listeners.set(id, { event, handler });
        return async () => {
          await this.invoke("plugin:event|unlisten", { event, id });
        };
      },
      platform: this.platform,
      updates: this.updates,
    };
    window.__VELTO__ = bridge;
    return bridge;
  }

  private async invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ name, args: structuredClone(args) });
    await Promise.resolve();
    const gate = this.holds.get(name)?.shift();
    if (gate) await gate;
    const delay = this.delays.get(name);
    if (delay !== undefined) await new Promise((done) => setTimeout(done, delay));
    const builtIn = this.builtIn(name, args);
    if (builtIn.handled) return builtIn.value;
    const handler = this.handlers.get(name);
    if (!handler) throw `command ${name} not found`;
    const value = await handler(args);
    return value === undefined ? null : value;
  }

  private builtIn(
    name: string,
    args: Record<string, unknown>,
    evenIfScripted = false,
  ): { handled: boolean; value?: unknown } {
    if (!evenIfScripted && this.handlers.has(name)) return { handled: false };
    const file = (rid: unknown) => {
      let open = this.working.get(rid as number);
      // The page keeps its auth.json handle for its lifetime; a test that swaps the shell
      // under the same module keeps using it, so the fixed handles reopen on first use.
      const path = Object.keys(FIXED_RIDS).find((known) => FIXED_RIDS[known] === rid);
      if (!open && path) this.builtIn("plugin:store|load", { path });
      open = this.working.get(rid as number);
      if (!open) throw `store resource ${String(rid)} not found`;
      return open;
    };
    switch (name) {
      case "plugin:store|load": {
        const path = args.path as string;
        const rid = FIXED_RIDS[path] ?? 10 + Object.keys(FIXED_RIDS).length + this.working.size;
        if (!this.working.has(rid)) {
          this.working.set(rid, { path, values: new Map(structuredClone([...(this.saved.get(path) ?? new Map())])) });
        }
        return { handled: true, value: rid };
      }
      case "plugin:store|get": {
        const values = file(args.rid).values;
        const key = args.key as string;
        return { handled: true, value: [values.get(key) ?? null, values.has(key)] };
      }
      case "plugin:store|set":
        file(args.rid).values.set(args.key as string, structuredClone(args.value));
        return { handled: true, value: null };
      case "plugin:store|delete":
        return { handled: true, value: file(args.rid).values.delete(args.key as string) };
      case "plugin:store|save": {
        const open = file(args.rid);
        this.saved.set(open.path, new Map(structuredClone([...open.values])));
        return { handled: true, value: null };
      }
      case "plugin:event|listen":
        return { handled: true, value: this.nextListenerId++ };
      case "plugin:event|unlisten":
        this.listeners.delete(args.id as number);
        return { handled: true, value: null };
      default:
        return { handled: false };
    }
  }
}

/** A signed-in session that expires `secondsAhead` from now. */
export function sessionExpiringIn(secondsAhead: number, overrides: Partial<Record<string, unknown>> = {}) {
  return {
    access_token: "access-1",
    refresh_token: "refresh-1",
    expires_at: Math.floor(Date.now() / 1000) + secondsAhead,
    user_id: "user-1",
    email: "worker@example.com",
    ...overrides,
  };
}
