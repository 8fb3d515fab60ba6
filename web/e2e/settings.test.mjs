import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import {
  FakeNativeHost,
  openPage,
  screenshot,
  startStack,
  until,
} from "./harness.mjs";

const USER_ID = "7d1c6a0e-5b8f-4e43-9a57-1f0c2d3e4b5a";
const EMAIL = "worker@velto.example";
const BOOTSTRAP_PATH = "/api/framewell/workspace/bootstrap";
const SCHEDULES_PATH = "/api/framewell/workspace/schedules";
const SUPPORT = "3f2b1c4d-0000-4000-8000-000000000001";
const BILLING = "3f2b1c4d-0000-4000-8000-000000000002";
const MB = 1024 * 1024;

function team(id, name) {
  return {
    id,
    name,
    organization_name: "Acme",
    eod_report_required: false,
    schedule_status: "OPEN",
    next_schedule_transition_at: null,
    can_clock_in: true,
    disallowed_reason: null,
  };
}

function bootstrap() {
  return {
    server_now: new Date().toISOString(),
    user_first_name: "Robin",
    teams: [team(SUPPORT, "Support"), team(BILLING, "Billing")],
    tasks: [],
    active_shift: null,
    week: { starts_at: "", ends_at: "", total_seconds: 0 },
    realtime: null,
  };
}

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

beforeEach(async () => {
  await server.reset();
  await server.script({ path: BOOTSTRAP_PATH, default: true, body: bootstrap() });
});

afterEach(async () => {
  await context?.close();
  host?.engine.dispose();
  assert.deepEqual(host.violations, [], "the page broke the content-security policy");
  assert.deepEqual(host.pageErrors, [], "the page threw");
});

/** A worker who signed in and finished setup before; `prepare` runs before the page opens. */
async function openSignedIn(platform = "macos", prepare = () => undefined) {
  host = new FakeNativeHost({ platform });
  prepare(host);
  host.files.set(
    "auth.json",
    new Map([
      [
        "workspace_session",
        {
          access_token: "e2e-access",
          refresh_token: "e2e-refresh",
          expires_at: Math.floor(Date.now() / 1000) + 3600,
          user_id: USER_ID,
          email: EMAIL,
        },
      ],
    ]),
  );
  host.files.set(
    "settings.json",
    new Map([
      ["onboardingComplete", true],
      [`monitoringNoticeSeen:${USER_ID}`, true],
    ]),
  );
  ({ context, page } = await openPage(browser, host, site.url));
  await page.getByRole("heading", { name: "Hi, Robin" }).waitFor();
}

async function openSettings() {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
}

/** Sets the next statistics and lets "Sync Now" make the page read them at once. */
async function syncNowShowing(overrides) {
  host.syncEngine.set(overrides);
  const calls = host.callsTo("get_sync_status").length;
  await page.getByRole("button", { name: "Sync Now" }).click();
  await until(() => host.callsTo("get_sync_status").length > calls, "the page to read the statistics");
}

function cloudSync() {
  return page.getByRole("region", { name: "Cloud Sync" });
}

describe("settings", () => {
  it("shows the sync status for Idle, Error and WaitingForConditions", async () => {
    await openSignedIn("macos", (native) =>
      native.syncEngine.set({
      last_sync_at: new Date(Date.now() - 5 * 60_000).toISOString(),
      recording_uploads_synced: 12,
      image_uploads_synced: 30,
      recording_upload_uploaded_bytes: 300 * MB,
      image_upload_uploaded_bytes: 12 * MB,
      mirror_rows_synced: 420,
        recording_bytes_used: 3 * 1024 * MB,
      }),
    );
    await openSettings();
    await cloudSync().getByText("No local backlog").waitFor();
    await cloudSync().getByText("42 uploaded · 0 pending").waitFor();
    await cloudSync().getByText("312.0 MB uploaded · 0 B pending").waitFor();
    await cloudSync().getByText("Last local sync pass: 5 minutes ago").waitFor();
    await page.getByText("Local recordings on disk: 3.0 GB").waitFor();
    assert.equal(await cloudSync().getByRole("button", { name: "Pause" }).count(), 1);
    assert.equal(await page.getByLabel("Diagnostics & Alerts Console").count(), 0, "no alerts while all is well");
    await screenshot(page, "settings-01-idle");

    await syncNowShowing({ status: { Error: "Upload endpoint refused the batch" }, mirror_rows_failed: 3 });
    await cloudSync().getByText("Sync needs attention", { exact: true }).waitFor();
    const console = page.getByLabel("Diagnostics & Alerts Console");
    await console.getByText("[CRITICAL]").waitFor();
    await console.getByText("Upload endpoint refused the batch").waitFor();
    await cloudSync().getByText("3 failed", { exact: true }).waitFor();
    assert.equal(await cloudSync().getByRole("button", { name: "Retry" }).isEnabled(), true);
    assert.match(await cloudSync().getByText("Sync needs attention", { exact: true }).getAttribute("class"), /text-danger/);
    await screenshot(page, "settings-02-error");

    await syncNowShowing({
      status: "WaitingForConditions",
      mirror_rows_failed: 0,
      sync_blockers: ["mobile or metered connection", "CPU 97.5% above 90%"],
      frames_pending: 40,
    });
    await cloudSync().getByText("Waiting for conditions").waitFor();
    await page.getByText("Sync conditions blocked:").waitFor();
    await page.getByText("CPU 97.5% above 90%").waitFor();
    assert.equal(await page.getByText("[CRITICAL]").count(), 0);
    await screenshot(page, "settings-03-waiting-for-conditions");

    await cloudSync().getByRole("button", { name: "Pause" }).click();
    await cloudSync().getByRole("button", { name: "Resume" }).waitFor();
    assert.equal(host.callsTo("pause_sync").length, 1);
  });

  it("cleans up storage and sends diagnostics with progress", async () => {
    await openSignedIn("linux", (native) => {
      native.syncEngine.set({ recording_bytes_used: 8 * MB, cleanup_retention_days: 7 });
      native.syncEngine.cleanupResult = { files_deleted: 3, ui_events_deleted: 42, bytes_freed: 1.5 * MB };
    });
    await openSettings();
    await page.getByText("Local recordings on disk: 8.0 MB").waitFor();

    await page.getByRole("switch", { name: "Automatic cleanup" }).click();
    await page.getByRole("switch", { name: "Automatic cleanup", checked: true }).waitFor();
    const days = page.getByLabel("Keep local data for (days)");
    await days.fill("");
    await days.pressSequentially("12");
    await page.waitForFunction(() => document.querySelector("input[type=number]")?.value === "12");
    const configs = host.callsTo("set_cleanup_config").map((call) => call.args);
    assert.deepEqual(configs.at(-1), { enabled: true, retentionDays: 12 });
    assert.ok(!configs.some((args) => Number.isNaN(args.retentionDays)), "an empty field sends nothing");

    await page.getByRole("button", { name: "Clean Up Now" }).click();
    const done = page.getByRole("status").filter({ hasText: "Storage cleanup complete" });
    await done.waitFor();
    await done.getByText("Freed 1.5 MB (3 files · 42 UI events)").waitFor();
    await page.getByText("Local recordings on disk: 6.5 MB").waitFor();
    await page.getByText(/^Last cleanup: 1\.5 MB freed \(3 files · 42 UI events\) · /).waitFor();
    await screenshot(page, "settings-04-cleanup-complete");

    const release = host.holdNext("upload_diagnostics_bundle");
    await page.getByRole("button", { name: "Send Diagnostics" }).click();
    await page.getByText("Packaging archive…").waitFor();
    assert.equal(await page.getByRole("progressbar", { name: "Diagnostics upload" }).count(), 0);
    await screenshot(page, "settings-05-diagnostics-packaging");
    await host.emit("diagnostics-upload-progress", { uploaded_bytes: 512 * 1024, total_bytes: 2 * MB });
    await page.getByText("Uploading 512 KB of 2.0 MB…").waitFor();
    assert.equal(await page.getByRole("progressbar", { name: "Diagnostics upload" }).getAttribute("value"), "25");
    await screenshot(page, "settings-06-diagnostics-uploading");
    release();
    await page.getByRole("status").filter({ hasText: "Diagnostics sent" }).waitFor();
    await page.getByRole("button", { name: "Send Diagnostics" }).waitFor();
    assert.equal(await page.getByText("Packaging archive…").count(), 0);
    await screenshot(page, "settings-07-diagnostics-sent");
    // No notice covers the way back, and this one goes away by itself.
    await page.getByRole("button", { name: "Back to home" }).scrollIntoViewIfNeeded();
    const back = await page.getByRole("button", { name: "Back to home" }).boundingBox();
    for (const card of await page.locator('[role="status"], [role="alert"]').all()) {
      const box = await card.boundingBox();
      const overlaps =
        box.x < back.x + back.width && back.x < box.x + box.width &&
        box.y < back.y + back.height && back.y < box.y + box.height;
      assert.equal(overlaps, false, `"${await card.textContent()}" covers the Back button`);
    }
    // How long it stays is the notice's own unit test; here the limit only guards a hang.
    await page.getByRole("status").filter({ hasText: "Diagnostics sent" }).waitFor({ state: "detached", timeout: 60_000 });
    const [upload] = host.callsTo("upload_diagnostics_bundle");
    assert.equal(upload.args.recordingSystemUrl, server.url);
  });
});

describe("weekly schedule", () => {
  async function openSchedule() {
    await openSettings();
    await page.getByRole("button", { name: "Edit", exact: true }).click();
    await page.getByRole("heading", { name: "Work schedule" }).waitFor();
    await page.getByRole("group", { name: "Working days" }).waitFor();
  }

  it("shows an overlap between two teams with Save disabled, then saves the fixed hours", async () => {
    await server.seedSchedules(SUPPORT, [{ start_weekday: 1, start_minutes: 22 * 60, end_minutes: 6 * 60 }]);
    await openSignedIn();
    await openSchedule();
    await page.getByRole("button", { name: "Edit Monday hours" }).getByText("10:00pm–6:00am next day").waitFor();

    await page.getByRole("combobox").selectOption(BILLING);
    await page.getByRole("switch", { name: "Tuesday schedule" }).click();
    await page.getByLabel("Tuesday interval 1 start").fill("05:00");
    await page.getByLabel("Tuesday interval 1 end").fill("07:00");
    const overlap = page.getByRole("alert").filter({ hasText: "Client hours overlap" });
    await overlap.getByText("Support overlaps Billing.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Save" }).isDisabled(), true);
    assert.match(await page.getByRole("combobox").innerText(), /Support · Acme · Needs attention/);
    await screenshot(page, "schedule-01-overlap");

    await page.getByLabel("Tuesday interval 1 start").fill("06:00");
    await overlap.waitFor({ state: "detached" });
    const save = page.getByRole("button", { name: "Save" });
    assert.equal(await save.isEnabled(), true);
    await screenshot(page, "schedule-02-fixed");
    await save.click();
    await page.getByRole("heading", { name: "Hi, Robin" }).waitFor();

    const saves = (await server.requests(SCHEDULES_PATH)).map((request) => JSON.parse(request.body)).filter((body) => body.action === "save");
    assert.equal(saves.length, 1, "only the changed team is sent");
    assert.equal(saves[0].team_id, BILLING);
    assert.deepEqual(await server.schedules(BILLING), [
      { id: 2, start_weekday: 2, end_weekday: 2, start_minutes: 360, end_minutes: 420 },
    ]);
    assert.deepEqual(await server.schedules(SUPPORT), [
      { id: 1, start_weekday: 1, end_weekday: 2, start_minutes: 1320, end_minutes: 360 },
    ]);
  });

  it("keeps Save, Clear all and a dialog's buttons clear of the error a failed save shows", async () => {
    // Whether the browser delivers a click at the centre of `button` to the button itself.
    const reachable = (button) =>
      button.evaluate((element) => {
        const box = element.getBoundingClientRect();
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return hit !== null && element.contains(hit);
      });

    await openSignedIn("linux");
    await openSchedule();
    await page.getByRole("switch", { name: "Saturday schedule" }).click();
    await page.getByLabel("Saturday interval 1 start").fill("09:00");
    await page.getByLabel("Saturday interval 1 end").fill("12:00");
    await server.script({ path: SCHEDULES_PATH, status: 500, body: { error: "Schedules are read-only right now" } });
    await page.getByRole("button", { name: "Save" }).click();
    const notice = page.getByRole("alert").filter({ hasText: "Schedule was not saved" });
    await notice.waitFor();
    await screenshot(page, "schedule-05-save-failed");

    for (const name of ["Save", "Clear all"]) {
      assert.equal(await reachable(page.getByRole("button", { name, exact: true })), true, `${name} is covered`);
    }
    // A bottom sheet opened now lies clear of the notice as well.
    await page.getByRole("button", { name: "Back" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Unsaved changes" });
    await dialog.waitFor();
    assert.equal(await notice.isVisible(), true);
    await screenshot(page, "schedule-06-dialog-beside-notice");
    for (const name of ["Keep editing", "Go back anyway"]) {
      assert.equal(await reachable(dialog.getByRole("button", { name })), true, `${name} is covered`);
    }
    // ...and does not bury the notice either: it can still be read and dismissed.
    assert.equal(await reachable(notice.getByRole("button", { name: /^Dismiss / })), true, "the notice is covered");

    // The retry goes through without dismissing anything.
    await dialog.getByRole("button", { name: "Keep editing" }).click();
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByRole("heading", { name: "Hi, Robin" }).waitFor();
    assert.deepEqual(await server.schedules(SUPPORT), [
      { id: 1, start_weekday: 6, end_weekday: 6, start_minutes: 540, end_minutes: 720 },
    ]);
  });

  it("treats a save whose reply never came as done once a read-back matches", async () => {
    await openSignedIn("linux");
    // The save must reach the server before the native side gives up, and its reply come
    // well after: margins a loaded machine cannot use up.
    host.workspaceTimeoutMs = 5_000;
    await openSchedule();
    await page.getByRole("switch", { name: "Saturday schedule" }).click();
    await page.getByLabel("Saturday interval 1 start").fill("23:00");
    await page.getByLabel("Saturday interval 1 end").fill("01:00");
    await page.getByRole("button", { name: "Edit Saturday hours" }).getByText("11:00pm–1:00am next day").waitFor();

    // The server stores the save but answers only after the page gave up.
    await server.script({ path: SCHEDULES_PATH, built_in_body: true, delay_ms: 60_000 });
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByRole("button", { name: "Saving..." }).waitFor();
    await screenshot(page, "schedule-03-saving");
    await page.getByRole("heading", { name: "Hi, Robin" }).waitFor();
    assert.equal(await page.getByText("Schedule was not saved").count(), 0);

    const actions = (await server.requests(SCHEDULES_PATH)).map((request) => JSON.parse(request.body));
    const afterSave = actions.slice(actions.findIndex((body) => body.action === "save"));
    assert.deepEqual(
      afterSave.map((body) => [body.action, body.team_id]),
      [
        ["save", SUPPORT],
        ["get", SUPPORT],
      ],
    );
    assert.deepEqual(await server.schedules(SUPPORT), [
      { id: 1, start_weekday: 6, end_weekday: 0, start_minutes: 1380, end_minutes: 60 },
    ]);
    await screenshot(page, "schedule-04-saved-after-read-back");
  });
});

describe("updates", () => {
  it("on Linux installs an update in one step with progress and relaunches", async () => {
    const metadata = {
      rid: 7,
      currentVersion: "11.4.0",
      version: "11.5.0",
      date: null,
      body: null,
      rawJson: { signature: "s" },
    };
    let finishDownload;
    const downloaded = new Promise((resolve) => {
      finishDownload = resolve;
    });
    await openSignedIn("linux", (native) => {
      const base = native.handle.bind(native);
      native.handle = async (name, args) => {
        switch (name) {
          case "check_app_update":
            return metadata;
          case "notify_app_update_available":
          case "plugin:resources|close":
          case "plugin:process|restart":
            return null;
          case "plugin:updater|download_and_install":
            assert.deepEqual(args, { rid: 7, event: "app-update-download" });
            await native.emit("app-update-download", { event: "Started", data: { contentLength: 400 } });
            await native.emit("app-update-download", { event: "Progress", data: { chunkLength: 100 } });
            await downloaded;
            await native.emit("app-update-download", { event: "Progress", data: { chunkLength: 300 } });
            await native.emit("app-update-download", { event: "Finished" });
            return null;
          default:
            return base(name, args);
        }
      };
    });
    const offer = page.getByRole("status").filter({ hasText: "Version 11.5.0 is ready" });
    await offer.getByRole("button", { name: "Update" }).click();
    await page.getByRole("status").filter({ hasText: "Downloading 25%" }).waitFor();
    await screenshot(page, "update-01-downloading-linux");
    finishDownload();
    await until(() => host.callsTo("plugin:process|restart").length > 0, "the relaunch");
    const steps = host.calls
      .map((call) => call.name)
      .filter((name) => /^plugin:(updater|process)\||^(prepare|cancel)_app_update$/.test(name));
    assert.deepEqual(steps, ["plugin:updater|download_and_install", "plugin:process|restart"]);
  });
});
