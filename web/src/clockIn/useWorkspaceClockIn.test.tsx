import { act } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { WorkspaceClockInRequest } from "../lib/records";
import { sessionExpiringIn } from "../test/fakeShell";
import { createWorld, renderFlow, send, settle, type FlowWorld } from "../test/flowHarness";

let world: FlowWorld;
let stored: WorkspaceClockInRequest | null;

beforeEach(() => {
  world = createWorld();
  stored = null;
  world.shell.seed("auth.json", "workspace_session", sessionExpiringIn(3600, { user_id: "user-1" }));
  world.shell.seed("settings.json", "onboardingComplete", true);
  world.shell.on("take_workspace_clock_in", () => {
    const request = stored;
    stored = null;
    return request;
  });
});

const clockIns = () => world.shell.callsTo("workspace_shift").filter((call) => (call.args.body as { action: string }).action === "clock_in");

async function link(request: WorkspaceClockInRequest) {
  stored = request;
  act(() => world.shell.emit("workspace-clock-in"));
  await settle();
  await settle();
  await settle();
}

describe("clock-in links", () => {
  it("clocks in for this user with the link's token, and takes a request stored before the page subscribed", async () => {
    stored = { token: "tok-1", user_id: "user-1", team_id: "team-1" };
    const rendered = renderFlow();
    await settle();
    await settle();
    await settle();
    expect(clockIns()).toHaveLength(1);
    expect(clockIns()[0].args.body).toMatchObject({ team_id: "team-1", clock_in_token: "tok-1" });
    expect(rendered.result.current.flow.state).toMatchObject({ screen: "working", sessionId: 41 });
    await link({ token: "tok-1", user_id: "user-1", team_id: "team-1" });
    expect(clockIns()).toHaveLength(1);
  });

  it("drops a link for another user at once", async () => {
    const rendered = renderFlow();
    await settle();
    await link({ token: "tok-2", user_id: "user-2", team_id: "team-1" });
    expect(clockIns()).toHaveLength(0);
    expect(rendered.result.current.flow.state.screen).toBe("ready");
  });

  // The stored session can name another user than the page shows (a sign-in elsewhere that the
  // page has not taken up yet); the page still acts only for the user it shows.
  it.each([
    { linkFor: "user-1", clockIns: 1, screen: "working" },
    { linkFor: "user-2", clockIns: 0, screen: "ready" },
  ])("with the stored session for $linkFor, acts on a link for $linkFor only if the page shows that user", async ({ linkFor, clockIns: count, screen }) => {
    world.shell.seed("auth.json", "workspace_session", sessionExpiringIn(3600, { user_id: linkFor }));
    const rendered = renderFlow();
    await settle();
    await link({ token: "tok-5", user_id: linkFor, team_id: "team-1" });
    expect(clockIns()).toHaveLength(count);
    expect(rendered.result.current.flow.state.screen).toBe(screen);
  });

  it("shows the monitoring notice first and clocks in only after the confirmation", async () => {
    world.shell.seed("settings.json", "monitoringNoticeSeen:user-1", false);
    const rendered = renderFlow();
    await settle();
    await link({ token: "tok-3", user_id: "user-1", team_id: "team-1" });
    expect(rendered.result.current.flow.state.overlay).toBe("monitoring_notice");
    expect(clockIns()).toHaveLength(0);
    expect(await send(rendered, { type: "confirm_monitoring_notice" })).toBe(true);
    await settle();
    await settle();
    expect(clockIns()).toHaveLength(1);
  });

  it("drops a link that could not be carried out within two minutes", async () => {
    world.shell.on("check_permissions", () => ({ screen_capture: "granted", accessibility: "denied" }));
    const rendered = renderFlow();
    await settle();
    await link({ token: "tok-4", user_id: "user-1", team_id: "team-1" });
    expect(clockIns()).toHaveLength(0);
    act(() => void rendered.result.current.flow.dispatch({ type: "start_setup" }));
    await settle(120_000);
    expect(clockIns()).toHaveLength(0);
  });
});
