// What the page's end-to-end tests run against: the built page served on loopback under the
// release content-security policy, the fake workspace server as its own process, Debian's
// Chromium driven by playwright-core, and a fake native shell behind `window.__VELTO__`
// that keeps its store across reloads, logs every call, pushes events on demand and sends
// sign-in and workspace requests to the fake server as the native side does.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { releasePolicy } from "./csp.mjs";
import { FakeEngine } from "./fake-engine.mjs";
import { FakeSync } from "./fake-sync.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const webRoot = resolve(here, "..");
const repoRoot = resolve(webRoot, "..");
export const artifactsDir = join(here, "artifacts");
export const API_KEY = "0123456789abcdef".repeat(4);
export const WORKSPACE_APP_URL = "https://app.example.test/";

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".map": "application/json",
};

export async function startFakeWorkspaceServer() {
  const binary =
    process.env.FAKE_WORKSPACE_SERVER_BIN ??
    join(repoRoot, "build/dev/native/tests/fake-workspace-server");
  if (!existsSync(binary)) {
    throw new Error(`fake-workspace-server not found at ${binary}; build the target first`);
  }
  const child = spawn(binary, [], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolveUrl, reject) => {
    lines.once("line", (line) => resolveUrl(line.trim()));
    child.once("exit", (code) => reject(new Error(`fake-workspace-server exited with ${code}`)));
  });
  const control = async (path, init) => {
    const response = await fetch(`${url}${path}`, init);
    if (!response.ok) throw new Error(`${path}: ${response.status} ${await response.text()}`);
    return response.json();
  };
  return {
    url,
    script: (reply) =>
      control("/__fake/script", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify(reply),
      }),
    requests: (path) => control(`/__fake/requests?path=${encodeURIComponent(path)}`),
    reset: () => control("/__fake/reset", { method: "POST" }),
    // The stateful workday behind the workspace endpoints: teams, tasks, a shift whose clock
    // runs `time_scale` times faster than real time, and the session's report.
    workday: (seed = {}) =>
      control("/__fake/workday", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify(seed),
      }),
    // Clocks the open shift out as the web app would; throws when none is open.
    endWorkdayShift: async () => {
      const { ended } = await control("/__fake/workday/end-shift", { method: "POST" });
      if (!ended) throw new Error("no shift was open to end");
    },
    // Each team's weekly schedules as the server keeps them.
    schedules: async (teamId) =>
      (await control(`/__fake/schedules?team_id=${encodeURIComponent(teamId)}`)).schedules,
    seedSchedules: (teamId, schedules) =>
      control("/__fake/schedules", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ team_id: teamId, schedules }),
      }),
    stop: () =>
      new Promise((done) => {
        if (child.exitCode !== null) return done();
        child.once("exit", () => done());
        child.kill("SIGTERM");
      }),
  };
}

/**
 * Builds the page as a release would be, with settings that point at the fake server. The
 * API key is not among them: the page asks the native side for it.
 */
export function buildPage(serverUrl) {
  const outDir = join(webRoot, "dist-e2e");
  const result = spawnSync(
    process.execPath,
    [join(webRoot, "node_modules/vite/bin/vite.js"), "build", "--outDir", outDir, "--emptyOutDir", "--logLevel", "warn"],
    {
      cwd: webRoot,
      stdio: "inherit",
      env: {
        ...process.env,
        VITE_RECORDING_SYSTEM_URL: serverUrl,
        VITE_WORKSPACE_URL: WORKSPACE_APP_URL,
        VITE_APP_VERSION: "11.4.0",
        VITE_SENTRY_DSN: "",
      },
    },
  );
  if (result.status !== 0) throw new Error("page build failed");
  return outDir;
}

/** Serves the built page on loopback with the release policy as a header. */
export async function servePage(root) {
  const script = readdirSync(join(root, "assets")).find((name) => /^index-.*\.js$/.test(name));
  const policy = releasePolicy(readFileSync(join(root, "assets", script)));
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://page").pathname);
    const relative = path === "/" ? "/index.html" : path;
    const file = normalize(join(root, relative));
    if (!file.startsWith(root) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    const headers = { "content-type": CONTENT_TYPES[extname(file)] ?? "application/octet-stream" };
    if (extname(file) === ".html") headers["content-security-policy"] = policy;
    response.writeHead(200, headers).end(readFileSync(file));
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    policy,
    // The page's own origin also carries the fake realtime service's websocket.
    httpServer: server,
    close: () => new Promise((done) => server.close(() => done())),
  };
}

// Runs in the page before its own script: the same object the shell injects.
function installBridge(platform) {
  const listeners = new Map();
  const bridge = {
    platform,
    async invoke(name, args = {}) {
      const reply = await window.__veltoHost(name, args);
      if (!reply.ok) throw reply.value;
      return reply.value;
    },
    async listen(event, handler) {
      const id = await bridge.invoke("plugin:event|listen", { event });
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return async () => {
        listeners.get(event)?.delete(id);
        await bridge.invoke("plugin:event|unlisten", { event, id });
      };
    },
    __event(event, payload) {
      for (const handler of [...(listeners.get(event)?.values() ?? [])]) handler(payload);
    },
  };
  Object.defineProperty(window, "__VELTO__", { value: bridge });
  document.addEventListener("securitypolicyviolation", (event) => {
    void window.__veltoViolation(`${event.violatedDirective} ${event.blockedURI}`);
  });
}

/** The native side as the page sees it, for one test: store, call log, events. */
export class FakeNativeHost {
  constructor({ platform = "macos" } = {}) {
    this.platform = platform;
    this.files = new Map();
    this.calls = [];
    this.violations = [];
    this.pageErrors = [];
    this.syncAuth = null;
    this.listenerIds = 0;
    this.page = null;
    this.held = new Map();
    this.sync = null;
    this.engine = new FakeEngine((event, payload) => this.emit(event, payload));
    // Clock-in requests stored from links, taken by `take_workspace_clock_in` in turn.
    this.clockInRequests = [];
    this.syncEngine = new FakeSync();
    // The native workspace commands give up after 20 s; tests that need a time-out shorten it.
    this.workspaceTimeoutMs = 20_000;
  }

  /** Makes the next call of `name` whose arguments match wait until released. */
  holdNext(name, matches = () => true) {
    let release;
    const gate = new Promise((done) => {
      release = done;
    });
    this.held.set(name, { gate, matches });
    return () => release();
  }

  callsTo(name) {
    return this.calls.filter((call) => call.name === name);
  }

  stored(path, key) {
    return this.files.get(path)?.get(key);
  }

  async attach(context) {
    await context.exposeFunction("__veltoHost", async (name, args) => {
      this.calls.push({ name, args });
      const hold = this.held.get(name);
      if (hold?.matches(args)) {
        this.held.delete(name);
        await hold.gate;
      }
      try {
        return { ok: true, value: (await this.handle(name, args)) ?? null };
      } catch (error) {
        return { ok: false, value: typeof error === "string" ? error : String(error) };
      }
    });
    await context.exposeFunction("__veltoViolation", (text) => {
      this.violations.push(text);
    });
    await context.addInitScript(installBridge, this.platform);
  }

  async emit(event, payload) {
    await this.page.evaluate(([name, value]) => window.__VELTO__.__event(name, value), [event, payload]);
  }

  file(rid) {
    const path = ["settings.json", "auth.json"][rid - 1];
    if (!path) throw `store resource ${rid} not found`;
    if (!this.files.has(path)) this.files.set(path, new Map());
    return this.files.get(path);
  }

  async handle(name, args) {
    switch (name) {
      case "plugin:store|load":
        if (args.path === "settings.json") return 1;
        if (args.path === "auth.json") return 2;
        throw `unknown store ${args.path}`;
      case "plugin:store|get": {
        const values = this.file(args.rid);
        return [values.get(args.key) ?? null, values.has(args.key)];
      }
      case "plugin:store|set":
        this.file(args.rid).set(args.key, args.value);
        return null;
      case "plugin:store|delete":
        return this.file(args.rid).delete(args.key);
      case "plugin:store|save":
        return null;
      case "plugin:event|listen":
        return ++this.listenerIds;
      case "plugin:event|unlisten":
        return null;
      case "plugin:opener|open_url":
        return null;
      case "workspace_sign_in":
        return this.postForTokens(args, "/api/framewell/auth/signin", {
          email: args.email,
          password: args.password,
        });
      case "workspace_refresh_token":
        return this.postForTokens(args, "/api/framewell/auth/refresh", {
          refresh_token: args.refreshToken,
        });
      case "set_sync_auth":
        this.syncAuth = { accessToken: args.accessToken, userId: args.userId };
        return null;
      case "clear_sync_auth":
        this.syncAuth = null;
        return null;
      case "suppress_sync_auth":
        return null;
      case "check_screenpipe_installed":
        return true;
      case "check_permissions":
        return { screen_capture: "granted", accessibility: "granted" };
      case "app_install_status":
        return { translocated: false, in_applications: true };
      case "check_app_update":
        return null;
      case "get_recording_system_api_key":
        return API_KEY;
      case "init_sync":
        this.sync = { workspaceUrl: args.workspaceUrl, apiKey: args.apiKey };
        return null;
      case "request_required_permissions":
        return { screen_capture: "granted", accessibility: "granted" };
      case "take_workspace_clock_in":
        return this.clockInRequests.shift() ?? null;
      case "notify_break":
        return null;
      case "workspace_bootstrap":
      case "workspace_shift":
      case "workspace_tasks":
      case "workspace_report":
      case "workspace_schedules":
        return this.postWorkspace(name.slice("workspace_".length), args.body);
      default: {
        const engine = this.engine.handle(name) ?? this.syncEngine.handle(name, args);
        if (engine) return engine.value;
        throw `command ${name} not found`;
      }
    }
  }

  // As the native workspace commands do: the body posted unchanged (a clock-in gains the
  // recorder version) with the API key and the stored access token, and the same failure
  // texts, so the page's handling of them runs as it does in the shell.
  async postWorkspace(endpoint, body) {
    if (!this.syncAuth) throw "Missing recorder authentication";
    if (!this.sync) throw "Recorder sync is not initialized";
    const sent = endpoint === "shift" && body?.action === "clock_in" ? { ...body, recorder_version: "11.4.0" } : body;
    let response;
    try {
      response = await fetch(new URL(`/api/framewell/workspace/${endpoint}`, this.sync.workspaceUrl), {
        method: "POST",
        headers: {
          "content-type": "application/json",
          "x-api-key": this.sync.apiKey,
          authorization: `Bearer ${this.syncAuth.accessToken}`,
        },
        body: JSON.stringify(sent),
        signal: AbortSignal.timeout(this.workspaceTimeoutMs),
      });
    } catch (error) {
      if (error.name === "TimeoutError") throw `WORKSPACE_TIMEOUT: Workspace request timed out: ${error.message}`;
      throw `Network error calling Workspace: ${error.message}`;
    }
    let text;
    try {
      text = await response.text();
    } catch (error) {
      if (error.name === "TimeoutError") throw `WORKSPACE_TIMEOUT: Workspace request timed out: ${error.message}`;
      throw `Network error calling Workspace: ${error.message}`;
    }
    const summary = summariseBody(text);
    if (response.status === 401) {
      void this.emit("sync-auth-expired", null).catch(() => undefined);
      throw `AUTH_EXPIRED: ${summary}`;
    }
    if (response.status < 200 || response.status > 299) throw `${response.status}: ${summary}`;
    try {
      return JSON.parse(text);
    } catch (error) {
      throw `Failed to parse Workspace response: ${error.message}`;
    }
  }

  // As the native command does: one POST, the status and body as text on failure, and
  // only a reply with all five session keys accepted.
  async postForTokens(args, path, body) {
    const address = new URL(path, args.baseUrl);
    if (address.protocol !== "https:" && address.hostname !== "127.0.0.1") {
      throw "refusing to send credentials over plain http";
    }
    let response;
    try {
      response = await fetch(address, {
        method: "POST",
        headers: { "content-type": "application/json", "x-api-key": args.apiKey },
        body: JSON.stringify(body),
      });
    } catch (error) {
      throw `error sending request: ${error.message}`;
    }
    const text = await response.text();
    if (response.status < 200 || response.status > 299) throw `${response.status}: ${text}`;
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      throw "error decoding response body";
    }
    const keys = ["access_token", "refresh_token", "expires_at", "user_id", "email"];
    if (keys.some((key) => reply[key] === undefined || reply[key] === null)) {
      throw "error decoding response body";
    }
    return Object.fromEntries(keys.map((key) => [key, reply[key]]));
  }
}

function summariseBody(text) {
  const body = text.trim();
  if (body === "") return "<empty response>";
  if (body.startsWith("<")) return "<html response — the endpoint may not exist on this server>";
  const characters = [...body];
  return characters.length > 300 ? `${characters.slice(0, 300).join("")}…` : body;
}

/**
 * Waits until `check` holds, asking again every 50 ms. The limit is a bound against a hang,
 * not a pause: on a loaded machine the page may take far longer than usual.
 */
export async function until(check, what, timeout = 30_000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

/**
 * Stops the page's clock (installed by `openPage` with `clock`) a few milliseconds on from
 * wherever it has got to meanwhile.
 */
export async function pausePageClock(page) {
  for (;;) {
    const soon = (await page.evaluate(() => Date.now())) + 50;
    try {
      await page.clock.pauseAt(soon);
      return;
    } catch (error) {
      if (!String(error).includes("Cannot fast-forward to the past")) throw error;
    }
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_BIN ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

/**
 * A window of the shell's size with the fake native side attached. With `clock`, the page's
 * timers run on a clock the test can stop (`page.clock`), installed before the page loads.
 */
export async function openPage(browser, host, url, { clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 560, height: 760 } });
  if (clock) await context.clock.install();
  await host.attach(context);
  const page = await context.newPage();
  host.page = page;
  page.on("pageerror", (error) => host.pageErrors.push(error.message));
  await page.goto(url);
  return { context, page };
}

export async function screenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  // Finite animations (the setup card's entrance) are finished first so pictures are stable.
  await page.screenshot({ path: join(artifactsDir, `${name}.png`), animations: "disabled" });
}

/**
 * What every end-to-end file runs against: the fake workspace server, the page built for it
 * and served on loopback, and a browser. `stop` ends whatever started, the browser first.
 */
export async function startStack() {
  const stack = { server: null, site: null, browser: null };
  stack.stop = async () => {
    await stack.browser?.close();
    await stack.site?.close();
    await stack.server?.stop();
  };
  try {
    stack.server = await startFakeWorkspaceServer();
    stack.site = await servePage(buildPage(stack.server.url));
    stack.browser = await launchBrowser();
  } catch (error) {
    await stack.stop();
    throw error;
  }
  return stack;
}
