import { act } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { sessionExpiringIn } from "../test/fakeShell";
import { FakeRealtime } from "../test/fakeRealtime";
import { createWorld, renderFlow, settle, type FlowWorld } from "../test/flowHarness";
import { realtimeAddress } from "./useWorkspaceRealtime";

let world: FlowWorld;
let realtime: FakeRealtime;

beforeEach(() => {
  world = createWorld();
  realtime = new FakeRealtime();
  realtime.install();
  world.shell.seed("auth.json", "workspace_session", sessionExpiringIn(3600, { user_id: "user-1", access_token: "access-1" }));
  const base = world.workspace.bootstrap;
  world.workspace.bootstrap = () => ({ ...base(), realtime: { url: "https://rt.example.test/some/path", anon_key: "anon-key", topic: "workspace:user-1" } });
});

afterEach(() => {
  vi.unstubAllGlobals();
});

const bootstraps = () => world.shell.callsTo("workspace_bootstrap").length;

describe("realtime channel", () => {
  it.each([
    ["https://rt.example.test/some/path?x=1", "wss://rt.example.test/realtime/v1"],
    ["http://127.0.0.1:54321", "ws://127.0.0.1:54321/realtime/v1"],
  ])("reaches %s at %s", (url, address) => {
    expect(realtimeAddress(url)).toBe(address);
  });

  it("joins the private channel with the session's token and refreshes once per change notice", async () => {
    const rendered = renderFlow();
    await settle();
    await settle();
    await settle();
    const socket = realtime.socket!;
    const address = new URL(socket.url);
    expect(`${address.protocol}//${address.host}${address.pathname}`).toBe("wss://rt.example.test/realtime/v1/websocket");
    expect(address.searchParams.get("apikey")).toBe("anon-key");
    const [join] = realtime.sent("phx_join");
    expect(join[2]).toBe("realtime:workspace:user-1");
    expect(join[4]).toMatchObject({ access_token: "access-1", config: { private: true } });
    expect(realtime.workers).toHaveLength(1);

    const afterSubscribe = bootstraps();
    realtime.broadcast("workspace:user-1", "changed");
    await settle();
    expect(bootstraps()).toBe(afterSubscribe + 1);
    realtime.broadcast("workspace:user-1", "something_else");
    await settle();
    expect(bootstraps()).toBe(afterSubscribe + 1);
    expect(rendered.result.current.flow.state.screen).toBe("ready");
  });

  it("hands a renewed access token to the channel at the next reconcile, and closes everything on tear-down", async () => {
    const rendered = renderFlow();
    await settle();
    await settle();
    world.shell.seed("auth.json", "workspace_session", sessionExpiringIn(3600, { user_id: "user-1", access_token: "access-2" }));
    world.shell.install();
    await settle(15_000);
    expect(realtime.sent("access_token").map((frame) => frame[4].access_token)).toContain("access-2");
    expect(realtime.sockets).toHaveLength(1);
    act(() => rendered.unmount());
    expect(realtime.socket!.readyState).toBe(3);
    expect(realtime.workers.every((worker) => worker.terminated)).toBe(true);
  });

  it("opens no channel for another user's session", async () => {
    world.shell.seed("auth.json", "workspace_session", sessionExpiringIn(3600, { user_id: "user-2" }));
    renderFlow();
    await settle(15_000);
    expect(realtime.sockets).toHaveLength(0);
  });
});
