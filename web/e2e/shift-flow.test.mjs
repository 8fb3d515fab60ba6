import assert from "node:assert/strict";
import { after, afterEach, before, describe, it } from "node:test";
import {
  FakeNativeHost,
  openPage,
  pausePageClock,
  screenshot,
  startStack,
  until,
} from "./harness.mjs";

const USER_ID = "5a0f3c1e-8d2b-4c7a-9e61-3b4d5c6e7f80";
const EMAIL = "shift.worker@velto.example";
const SHIFT_PATH = "/api/framewell/workspace/shift";
// How often the page asks the server about the open shift.
const REVIEW_POLL_MS = 15_000;
const TEAMS = [
  {
    id: "0b9d1f2e-1111-4a6b-8c3d-000000000001",
    name: "Support",
    organization_name: "Acme",
    eod_report_required: true,
    schedule_status: "OPEN",
    next_schedule_transition_at: null,
    can_clock_in: true,
    disallowed_reason: null,
  },
  {
    id: "0b9d1f2e-2222-4a6b-8c3d-000000000002",
    name: "Billing",
    organization_name: "Globex",
    eod_report_required: true,
    schedule_status: "OPEN",
    next_schedule_transition_at: null,
    can_clock_in: true,
    disallowed_reason: null,
  },
];
const TASKS = [
  { id: "7c1e0000-0000-4000-8000-000000000011", team_id: TEAMS[0].id, title: "Inbox triage", status: "PENDING", can_edit: true },
  { id: "7c1e0000-0000-4000-8000-000000000012", team_id: TEAMS[0].id, title: "Callbacks", status: "PENDING", can_edit: true },
  { id: "7c1e0000-0000-4000-8000-000000000021", team_id: TEAMS[1].id, title: "Invoices", status: "PENDING", can_edit: true },
];

let server;
let site;
let browser;
let host;
let context;
let page;

let stack;

before(async () => {
  stack = await startStack();
  ({ server, site, browser } = stack);
});

after(() => stack?.stop());

afterEach(async () => {
  host?.engine.dispose();
  await context?.close();
  assert.deepEqual(host.violations, [], "the page broke the content-security policy");
  assert.deepEqual(host.pageErrors, [], "the page threw");
});

/** Position of the first native call of `name` after `from` (with that workspace action). */
function callIndex(name, action, from = 0) {
  return host.calls.findIndex(
    (call, index) => index >= from && call.name === name && (action === undefined || call.args.body?.action === action),
  );
}

async function shiftTimerSeconds() {
  const text = await page.getByLabel("Shift timer").textContent();
  const [hours, minutes, seconds] = text.split(":").map(Number);
  return hours * 3600 + minutes * 60 + seconds;
}

/** Waits until the running shift clock has moved on by at least `seconds`. */
async function clockTicks(seconds) {
  const start = await shiftTimerSeconds();
  await until(async () => (await shiftTimerSeconds()) >= start + seconds, `the shift clock to move on from ${start} s`);
}

async function recording() {
  await page.getByRole("region", { name: "Today" }).getByText(/^Clocked in, /).waitFor();
  assert.equal(host.engine.status, "Running");
}

/** Counts the page's workspace refreshes that have not been answered yet. */
function countRefreshesInFlight(native) {
  const handle = native.handle.bind(native);
  const count = { inFlight: 0 };
  native.handle = async (name, args) => {
    if (name !== "workspace_bootstrap") return handle(name, args);
    count.inFlight += 1;
    try {
      return await handle(name, args);
    } finally {
      count.inFlight -= 1;
    }
  };
  return count;
}

describe("shift flow", () => {
  it("starts a shift, takes and ends a break, and shows the summary when the server ends the shift", async () => {
    await server.reset();
    // Real-time clocks, so the page shows the shift as long as the test has run.
    await server.workday({ user_first_name: "Robin", teams: TEAMS, tasks: TASKS, time_scale: 1 });
    host = new FakeNativeHost({ platform: "macos" });
    host.files.set(
      "auth.json",
      new Map([
        [
          "workspace_session",
          {
            access_token: "flow-access",
            refresh_token: "flow-refresh",
            expires_at: Math.floor(Date.now() / 1000) + 3600,
            user_id: USER_ID,
            email: EMAIL,
          },
        ],
      ]),
    );
    host.files.set("settings.json", new Map([["onboardingComplete", true]]));
    const refreshes = countRefreshesInFlight(host);
    ({ context, page } = await openPage(browser, host, site.url, { clock: true }));

    // Ready: no shift on the server, two teams to work for.
    await page.getByRole("heading", { name: "Ready when you are" }).waitFor();
    await page.getByRole("heading", { name: "Hi, Robin" }).waitFor();
    await screenshot(page, "flow-01-ready");
    assert.equal(host.callsTo("init_sync").length, 1);
    assert.equal(host.engine.status, "Stopped");

    await page.getByRole("button", { name: "Start shift" }).click();
    await page.getByRole("heading", { name: "Who are you working for today?" }).waitFor();
    await page.getByRole("radio", { name: /Support/ }).click();
    await screenshot(page, "flow-02-team");
    await page.getByRole("button", { name: "Next" }).click();

    await page.getByRole("heading", { name: "What is on for today?" }).waitFor();
    assert.equal(await page.getByRole("checkbox").count(), 2, "only the chosen team's tasks are offered");
    await page.getByRole("checkbox", { name: /Inbox triage/ }).click();
    await page.getByText("Activity monitoring starts at clock-in.").waitFor();
    await screenshot(page, "flow-03-plan");
    const beforeStart = host.calls.length;
    await page.getByRole("button", { name: "Start shift", exact: true }).click();

    // Working: the server confirmed the clock-in before capture was asked to start, the
    // first task runs, and the clock ticks.
    await page.getByLabel("Shift timer").waitFor();
    await recording();
    await page.getByText("Inbox triage", { exact: true }).waitFor();
    const clockIn = callIndex("workspace_shift", "clock_in", beforeStart);
    const firstStart = callIndex("screenpipe_start", undefined, beforeStart);
    assert.ok(clockIn >= 0 && firstStart > clockIn, "capture starts only after the clock-in reply");
    const [clockInRequest] = await server.requests(SHIFT_PATH);
    const clockInBody = JSON.parse(clockInRequest.body);
    assert.equal(clockInBody.action, "clock_in");
    assert.equal(clockInBody.team_id, TEAMS[0].id);
    assert.equal(clockInBody.recorder_device_id, host.stored("settings.json", "recorderDeviceId"));
    assert.equal(
      clockInRequest.headers.find(([name]) => name.toLowerCase() === "authorization")?.[1],
      "Bearer flow-access",
    );
    assert.equal(host.stored("settings.json", `monitoringNoticeSeen:${USER_ID}`), true, "the accepted notice is kept");
    await clockTicks(2);
    await screenshot(page, "flow-04-working");

    // A 15-minute break: capture stops before the server hears of the break.
    const beforeBreak = host.calls.length;
    await page.getByRole("button", { name: "Take a break" }).click();
    await page.getByRole("heading", { name: "How long is your break?" }).waitFor();
    await screenshot(page, "flow-05-break-setup");
    await page.getByRole("button", { name: "15 minutes" }).click();
    await page.getByLabel("Break timer").waitFor();
    await page.getByRole("heading", { name: "On a break" }).waitFor();
    const stopForBreak = callIndex("screenpipe_stop", undefined, beforeBreak);
    const startBreak = callIndex("workspace_shift", "start_break", beforeBreak);
    assert.ok(stopForBreak >= 0 && startBreak > stopForBreak, "capture stops before start_break");
    assert.equal(host.calls[startBreak].args.body.duration_minutes, 15);
    assert.equal(host.engine.status, "Stopped");
    const breakLeft = await page.getByLabel("Break timer").textContent();
    assert.match(breakLeft, /^00:1[45]:\d\d$/);
    await screenshot(page, "flow-06-break");

    // Resume: the shift is read again, the break ends on the server, then capture restarts.
    const beforeResume = host.calls.length;
    await page.getByRole("button", { name: "Resume" }).click();
    await page.getByLabel("Shift timer").waitFor();
    await recording();
    const reread = callIndex("workspace_bootstrap", undefined, beforeResume);
    const endBreak = callIndex("workspace_shift", "end_break", beforeResume);
    const restart = callIndex("screenpipe_start", undefined, beforeResume);
    assert.ok(reread >= 0 && endBreak > reread && restart > endBreak, "resume orders re-read, end_break, start");
    await clockTicks(2);
    await screenshot(page, "flow-07-resumed");

    // The web app clocks the shift out: the page notices within one poll, stops capture and
    // shows the summary. The poll's period is measured on the page's own clock, stopped
    // with no refresh under way and then moved on by one period, so a busy machine, however
    // slow, cannot stretch it: with the clock held, a page that polled less often never
    // shows the summary.
    await pausePageClock(page);
    await until(() => refreshes.inFlight === 0, "the page's refreshes to be answered");
    const beforeEnd = host.calls.length;
    await server.endWorkdayShift();
    await page.clock.runFor(REVIEW_POLL_MS);
    await page.getByRole("heading", { name: /Here is where it went\./ }).waitFor({ timeout: 60_000 });
    await page.clock.resume();
    assert.ok(callIndex("screenpipe_stop", undefined, beforeEnd) >= 0, "capture is stopped");
    await until(() => host.engine.status === "Stopped", "capture to stop");
    assert.equal(callIndex("workspace_shift", "clock_out", beforeStart), -1, "the page did not clock out itself");
    await screenshot(page, "flow-08-summary");
  });

  it("resumes through a start that waits its turn, and ends a resume whose start fails on a usable recovery screen", async () => {
    await server.reset();
    await server.workday({ user_first_name: "Robin", teams: TEAMS, tasks: TASKS, time_scale: 1 });
    host = new FakeNativeHost({ platform: "macos" });
    host.files.set(
      "auth.json",
      new Map([
        [
          "workspace_session",
          {
            access_token: "flow-access",
            refresh_token: "flow-refresh",
            expires_at: Math.floor(Date.now() / 1000) + 3600,
            user_id: USER_ID,
            email: EMAIL,
          },
        ],
      ]),
    );
    host.files.set("settings.json", new Map([["onboardingComplete", true]]));
    ({ context, page } = await openPage(browser, host, site.url));

    await page.getByRole("button", { name: "Start shift" }).click();
    await page.getByRole("radio", { name: /Support/ }).click();
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByRole("checkbox", { name: /Inbox triage/ }).click();
    await page.getByRole("button", { name: "Start shift", exact: true }).click();
    await recording();

    const takeBreak = async () => {
      await page.getByRole("button", { name: "Take a break" }).click();
      await page.getByRole("button", { name: "15 minutes" }).click();
      await page.getByRole("heading", { name: "On a break" }).waitFor();
      await until(() => host.engine.status === "Stopped", "capture to stop for the break");
    };
    const startsSince = (from) => host.calls.slice(from).filter((call) => call.name === "screenpipe_start").length;

    // A start that waits its turn (behind a stop or a recovery, in the real agent) for 3 s.
    await takeBreak();
    host.engine.scriptStart({ delayMs: 3_000 });
    const beforeSlow = host.calls.length;
    await page.getByRole("button", { name: "Resume" }).click();
    await page.getByRole("heading", { name: "Capture is starting." }).waitFor();
    await recording();
    assert.equal(startsSince(beforeSlow), 1, "one start for one resume");
    await screenshot(page, "resume-01-after-a-slow-start");

    // A start whose launch fails: the recovery screen says why, and both its buttons work.
    const failure = "Failed to spawn screenpipe from /opt/velto/screenpipe: exec format error";
    await takeBreak();
    host.engine.scriptStart({ failWith: failure });
    const beforeFailing = host.calls.length;
    await page.getByRole("button", { name: "Resume" }).click();
    await page.getByRole("alert").filter({ hasText: "Session paused." }).filter({ hasText: failure }).waitFor();
    const restart = page.getByRole("button", { name: "Restarting Session" });
    await until(() => restart.isEnabled(), "Restart to be usable");
    assert.equal(await page.getByRole("button", { name: "End it there" }).isEnabled(), true);
    assert.equal(startsSince(beforeFailing), 1, "one start for one resume");
    await screenshot(page, "resume-02-after-a-failed-start");

    host.engine.scriptStart();
    const beforeRestart = host.calls.length;
    await restart.click();
    await recording();
    assert.equal(startsSince(beforeRestart), 1);
  });
});
