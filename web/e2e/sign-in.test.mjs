import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import {
  API_KEY,
  FakeNativeHost,
  openPage,
  screenshot,
  startStack,
} from "./harness.mjs";

const ACCOUNT = { email: "worker@velto.example", password: "correct horse battery" };
const SIGN_IN_PATH = "/api/framewell/auth/signin";
const BOOTSTRAP_PATH = "/api/framewell/workspace/bootstrap";

// The signed-in home page needs a workspace to show: one team, no shift.
function bootstrap() {
  return {
    server_now: new Date().toISOString(),
    user_first_name: "Robin",
    teams: [
      {
        id: "3f2b1c4d-0000-4000-8000-000000000001",
        name: "Support",
        organization_name: "Acme",
        eod_report_required: true,
        schedule_status: "OPEN",
        next_schedule_transition_at: null,
        can_clock_in: true,
        disallowed_reason: null,
      },
    ],
    tasks: [],
    active_shift: null,
    week: { starts_at: "", ends_at: "", total_seconds: 0 },
    realtime: null,
  };
}

/** The home page of the signed-in shell, greeting the worker. */
async function homeShown() {
  await page.getByRole("heading", { name: "Hi, Robin" }).waitFor();
  await page.getByText(ACCOUNT.email, { exact: true }).waitFor();
}

let server;
let site;
let browser;
let host;
let context;
let page;

function session(overrides = {}) {
  return {
    access_token: "e2e-access",
    refresh_token: "e2e-refresh",
    expires_at: Math.floor(Date.now() / 1000) + 3600,
    user_id: "7d1c6a0e-5b8f-4e43-9a57-1f0c2d3e4b5a",
    email: ACCOUNT.email,
    ...overrides,
  };
}

let stack;

before(async () => {
  stack = await startStack();
  ({ server, site, browser } = stack);
});

after(() => stack?.stop());

beforeEach(async () => {
  await server.reset();
  await server.script({ path: BOOTSTRAP_PATH, default: true, body: bootstrap() });
});

afterEach(async () => {
  await context?.close();
  assert.deepEqual(host.violations, [], "the page broke the content-security policy");
  assert.deepEqual(host.pageErrors, [], "the page threw");
});

describe("sign-in", () => {
  it("signs in with the account, passes setup, reaches the shell and comes back signed in after a reload", async () => {
    host = new FakeNativeHost({ platform: "macos" });
    ({ context, page } = await openPage(browser, host, site.url));
    await page.getByRole("button", { name: "Sign In", exact: true }).waitFor();
    await screenshot(page, "01-sign-in");

    await server.script({ path: SIGN_IN_PATH, status: 400, body: { error: "invalid_credentials" } });
    await server.script({ path: SIGN_IN_PATH, status: 200, body: session() });

    await page.getByLabel("Workspace Email").fill(ACCOUNT.email);
    await page.getByLabel("Password").fill("wrong password");
    await page.getByRole("button", { name: "Sign In", exact: true }).click();
    await page.getByRole("alert").filter({ hasText: "Invalid login credentials" }).waitFor();
    await screenshot(page, "02-sign-in-refused");

    await page.getByLabel("Password").fill(ACCOUNT.password);
    await page.getByRole("button", { name: "Sign In", exact: true }).click();
    await page.getByText("You're all set!").waitFor();
    assert.equal(await page.getByText("Granted").count(), 2);
    await screenshot(page, "03-first-run-setup");

    await page.getByRole("button", { name: "Take me in" }).click();
    await homeShown();
    await screenshot(page, "04-signed-in-shell");

    const requests = await server.requests(SIGN_IN_PATH);
    assert.equal(requests.length, 2);
    assert.deepEqual(JSON.parse(requests[1].body), ACCOUNT);
    const apiKey = requests[1].headers.find(([name]) => name.toLowerCase() === "x-api-key");
    assert.equal(apiKey?.[1], API_KEY);
    assert.deepEqual(host.syncAuth, { accessToken: "e2e-access", userId: session().user_id });
    assert.equal(host.stored("auth.json", "workspace_session").refresh_token, "e2e-refresh");
    assert.equal(host.stored("settings.json", "onboardingComplete"), true);

    const release = host.holdNext("plugin:store|get", (args) => args.key === "workspace_session");
    await page.reload();
    await page.getByText("Opening Velto Workspace...").waitFor();
    await screenshot(page, "05-opening");
    release();
    await homeShown();
    await screenshot(page, "06-signed-in-after-reload");
    assert.equal((await server.requests(SIGN_IN_PATH)).length, 2, "a reload must not sign in again");
    assert.equal(host.callsTo("set_sync_auth").length, 2);
  });

  it("ignores a browser callback with the wrong state and signs in with the right one", async () => {
    host = new FakeNativeHost({ platform: "linux" });
    ({ context, page } = await openPage(browser, host, site.url));
    await page.getByRole("button", { name: "Sign in with Velto" }).click();
    await page.getByRole("button", { name: "Waiting for browser..." }).waitFor();
    await screenshot(page, "07-browser-sign-in-waiting");

    const [opened] = host.callsTo("plugin:opener|open_url");
    const url = new URL(opened.args.url);
    assert.equal(`${url.origin}${url.pathname}`, "https://app.example.test/login");
    const destination = new URL(url.searchParams.get("destination"));
    assert.equal(destination.protocol, "velto-recorder:");
    const state = destination.searchParams.get("state");
    assert.match(state, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

    // Whether the page ignored this callback shows in what it stored and handed to native
    // sync by the end of the test, when the right callback has long been dealt with.
    await host.emit("velto-login-callback", { ...session(), state: "not-the-state" });
    await page.getByRole("button", { name: "Waiting for browser..." }).waitFor();
    await screenshot(page, "08-wrong-state-ignored");

    await host.emit("velto-login-callback", { ...session({ access_token: "browser-access" }), state });
    await page.getByText("You're ready to get started.").waitFor();
    await screenshot(page, "09-first-run-setup-off-macos");
    await page.getByRole("button", { name: "Take me in" }).click();
    await homeShown();
    await screenshot(page, "10-signed-in-through-browser");
    assert.equal(host.stored("auth.json", "workspace_session").access_token, "browser-access");
    assert.deepEqual(host.syncAuth, { accessToken: "browser-access", userId: session().user_id });
    const storedSessions = host
      .callsTo("plugin:store|set")
      .filter((call) => call.args.key === "workspace_session")
      .map((call) => call.args.value.access_token);
    assert.deepEqual(storedSessions, ["browser-access"], "only the right callback's session is stored");
    assert.deepEqual(
      host.callsTo("set_sync_auth").map((call) => call.args.accessToken),
      ["browser-access"],
      "only the right callback's session reaches native sync",
    );
  });
});
