// The end of a shift, clock-in links and the realtime channel, in the built page under the
// release policy, against the fake workspace server's stateful workday.
import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import { FakeRealtimeService } from "./fake-realtime.mjs";
import { FakeNativeHost, openPage, pausePageClock, screenshot, startStack, until } from "./harness.mjs";

const USER = "7d1c6a0e-5b8f-4e43-9a57-1f0c2d3e4b5a";
const REVIEW_KEY = `velto-workspace-review:v3:${USER}`;
const SHIFT_PATH = "/api/framewell/workspace/shift";
const REPORT_PATH = "/api/framewell/workspace/report";
const BOOTSTRAP_PATH = "/api/framewell/workspace/bootstrap";

let server;
let site;
let realtime;
let browser;
let host;
let context;
let page;

/** A host whose stored session and settings put the worker straight on the home page. */
function signedInHost() {
  const native = new FakeNativeHost({ platform: "macos" });
  native.files.set(
    "auth.json",
    new Map([
      [
        "workspace_session",
        {
          access_token: "e2e-access",
          refresh_token: "e2e-refresh",
          expires_at: Math.floor(Date.now() / 1000) + 3600,
          user_id: USER,
          email: "worker@velto.example",
        },
      ],
    ]),
  );
  native.files.set(
    "settings.json",
    new Map([
      ["onboardingComplete", true],
      [`monitoringNoticeSeen:${USER}`, true],
    ]),
  );
  return native;
}

async function open(options) {
  host = signedInHost();
  ({ context, page } = await openPage(browser, host, site.url, options));
  await page.getByRole("heading", { name: "Ready when you are" }).waitFor();
}

const bodies = async (path, action) =>
  (await server.requests(path)).map((request) => JSON.parse(request.body)).filter((body) => !action || body.action === action);

async function startShiftOn(taskName) {
  await page.getByRole("button", { name: "Start shift" }).click();
  await page.getByRole("heading", { name: "What is on for today?" }).waitFor();
  await page.getByRole("checkbox", { name: new RegExp(taskName) }).click();
  await page.getByRole("button", { name: "Start shift", exact: true }).click();
  await page.getByRole("button", { name: "End shift" }).waitFor();
  await until(async () => (await page.getByText("Working on").locator("..").textContent()).includes(taskName), "the task to be active");
}

let stack;

before(async () => {
  stack = await startStack();
  ({ server, site, browser } = stack);
  realtime = new FakeRealtimeService();
  realtime.attach(site.httpServer);
});

after(async () => {
  realtime?.close();
  await stack?.stop();
});

beforeEach(async () => {
  await server.reset();
  await server.workday({ user_first_name: "Robin", time_scale: 600 });
});

afterEach(async () => {
  await context?.close();
  realtime.close();
  assert.deepEqual(host.violations, [], "the page broke the content-security policy");
  assert.deepEqual(host.pageErrors, [], "the page threw");
});

describe("end of day", () => {
  it("ends the shift, keeps report edits across a reload, publishes and clocks out", async () => {
    await open();
    await startShiftOn("Inbox");
    await page.waitForTimeout(1_500);
    await page.getByRole("button", { name: "End shift" }).click();
    await page.getByRole("heading", { name: /Here is where it went\./ }).waitFor();
    await page.getByRole("img", { name: "Time by task" }).waitFor();
    await screenshot(page, "eod-01-summary");
    assert.equal(host.callsTo("screenpipe_stop").length, 0, "capture keeps running through the summary");

    await page.getByRole("button", { name: "Review End of Day report" }).click();
    const notes = page.getByLabel("Notes for Inbox");
    await notes.fill("Cleared the inbox");
    await page.getByText("All changes saved").waitFor();
    const saved = await bodies(REPORT_PATH, "save_draft");
    assert.equal(saved.at(-1).report.tasks[0].notes, "Cleared the inbox");

    // An edit the server has not seen yet survives the reload through local storage. Its
    // save is held, so the edit is still pending when the page reloads however long the
    // steps between take. The reload waits until the save has reached the host: the page
    // sends it 700 ms after the edit, and one sent only after the reload would be the one
    // held, and publishing waits for it.
    host.holdNext("workspace_report", (args) => args.body?.action === "save_draft");
    await notes.fill("Cleared the inbox, called Sam back");
    await page.getByText("Changes pending").waitFor();
    await until(() => !host.held.has("workspace_report"), "the draft save to be held");
    const stored = JSON.parse(await page.evaluate((key) => localStorage.getItem(key), REVIEW_KEY));
    assert.equal(stored.ruvuze, "report");
    assert.equal(stored.report.tasks[0].notes, "Cleared the inbox, called Sam back");
    await page.reload();
    await page.getByLabel("Notes for Inbox").waitFor();
    assert.equal(await page.getByLabel("Notes for Inbox").inputValue(), "Cleared the inbox, called Sam back");
    await screenshot(page, "eod-02-report-after-reload");

    await page.getByRole("button", { name: "Publish and clock out" }).click();
    await page.getByRole("heading", { name: "Clocked out" }).waitFor();
    await page.getByText(/logged, End of Day report published\./).waitFor();
    await screenshot(page, "eod-03-clocked-out");

    const [published] = await bodies(REPORT_PATH, "publish");
    assert.equal(published.report.tasks[0].notes, "Cleared the inbox, called Sam back");
    assert.equal(published.send_email, true);
    assert.equal((await bodies(SHIFT_PATH, "clock_out")).length, 1);
    assert.equal(host.callsTo("screenpipe_stop").length, 1);
    const stop = host.calls.findIndex((call) => call.name === "screenpipe_stop");
    const publishAt = host.calls.findIndex((call) => call.name === "workspace_report" && call.args.body.action === "publish");
    const clockOutAt = host.calls.findIndex((call) => call.name === "workspace_shift" && call.args.body.action === "clock_out");
    assert.ok(publishAt < stop && stop < clockOutAt, "publish, then stop capture, then clock out");
    const keys = await page.evaluate(() => Object.keys(localStorage).filter((key) => key.startsWith("velto-workspace-review")));
    assert.deepEqual(keys, []);
  });
});

describe("clock-in links", () => {
  it("starts a shift for this user's link and drops another user's", async () => {
    await open();
    host.clockInRequests.push({ token: "link-other", user_id: "someone-else", team_id: "team-1" });
    await host.emit("workspace-clock-in", null);
    await until(() => host.clockInRequests.length === 0, "the page to take the other user's link");
    await page.getByRole("heading", { name: "Ready when you are" }).waitFor();

    // The page takes links in turn: had it acted on the other user's link, that clock-in
    // would come first.
    host.clockInRequests.push({ token: "link-mine", user_id: USER, team_id: "team-1" });
    await host.emit("workspace-clock-in", null);
    await page.getByRole("button", { name: "End shift" }).waitFor();
    const clockIns = await bodies(SHIFT_PATH, "clock_in");
    assert.deepEqual(
      clockIns.map((body) => [body.clock_in_token, body.team_id]),
      [["link-mine", "team-1"]],
    );
    await screenshot(page, "eod-04-clocked-in-from-link");
  });
});

describe("realtime", () => {
  it("refreshes once for each change broadcast on the worker's private channel", async () => {
    const topic = `workspace:${USER}`;
    await server.workday({ user_first_name: "Robin", realtime: { url: site.url, anon_key: "anon-e2e", topic } });
    // The subscription is confirmed only when the test says so, so the refresh that follows
    // the confirmation is waited for, not guessed with a pause, before a broadcast is sent.
    const confirmSubscription = realtime.holdJoinReplies();
    await open({ clock: true });
    await until(() => realtime.joins().length > 0, "the channel join");
    const [join] = realtime.joins();
    assert.equal(join[2], `realtime:${topic}`);
    assert.equal(join[4].config.private, true);
    assert.equal(join[4].access_token, "e2e-access");
    assert.equal(realtime.connectionUrls()[0].searchParams.get("apikey"), "anon-e2e");

    // The confirmed subscription brings a refresh; then the page is quiet.
    const beforeConfirmation = (await server.requests(BOOTSTRAP_PATH)).length;
    confirmSubscription();
    await until(async () => (await server.requests(BOOTSTRAP_PATH)).length > beforeConfirmation, "the subscription's refresh");
    // The page's own timed refreshes (its poll, its channel upkeep) are held from here on, so
    // every refresh that follows is the broadcast's.
    await pausePageClock(page);
    const before = (await server.requests(BOOTSTRAP_PATH)).length;
    realtime.broadcast(topic, "changed");
    await until(async () => (await server.requests(BOOTSTRAP_PATH)).length > before, "the refresh");
    await page.waitForTimeout(1_000);
    assert.equal((await server.requests(BOOTSTRAP_PATH)).length, before + 1);
  });
});
