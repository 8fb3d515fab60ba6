// The realtime channel that tells the page when something changed on the workspace server: a
// private channel named by the bootstrap, whose "changed" broadcasts and confirmed
// subscription each run a refresh. A reconcile every 15 s (and when the device comes back
// online) creates the client once settings are known and hands it a renewed access token.
import { RealtimeClient } from "@supabase/realtime-js";
import { useEffect, useRef } from "react";
import type { WorkspaceCoordination } from "../shift/coordination";
import { appGateway } from "../lib/gateway";
import { captureError } from "../lib/sentry";

export const REALTIME_RECONCILE_MS = 15_000;

/** The websocket address of the realtime service: its path is fixed, its scheme follows the web scheme. */
export function realtimeAddress(url: string): string {
  const parsed = new URL(url);
  return `${parsed.protocol === "https:" ? "wss" : "ws"}://${parsed.host}/realtime/v1`;
}

type RealtimeCells = Pick<WorkspaceCoordination, "state" | "userKey" | "isSyncInitialized">;

export function useWorkspaceRealtime(cells: RealtimeCells, refresh: () => Promise<void>) {
  const { userKey, isSyncInitialized } = cells;
  const url = cells.state.realtime?.url ?? null;
  const anonKey = cells.state.realtime?.anon_key ?? null;
  const topic = cells.state.realtime?.topic ?? null;
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;

  useEffect(() => {
    if (!userKey || !isSyncInitialized) return;
    let active = true;
    let running = false;
    let client: RealtimeClient | null = null;
    let token: string | null = null;

    const reconcile = async () => {
      if (running || !active) return;
      running = true;
      let created: RealtimeClient | null = null;
      try {
        const session = await appGateway.authLoadSession();
        if (!active || !session || session.user_id !== userKey) return;
        if (client === null && url && anonKey && topic) {
          created = new RealtimeClient(realtimeAddress(url), {
            params: { apikey: anonKey },
            // The heartbeat runs in a worker so a throttled background page keeps its channel.
            worker: true,
            accessToken: async () => (await appGateway.authLoadSession())?.access_token ?? null,
          });
          await created.setAuth(session.access_token);
          if (!active) {
            created.disconnect();
            return;
          }
          created
            .channel(topic, { config: { private: true } })
            .on("broadcast", { event: "changed" }, () => void refreshRef.current())
            .subscribe((status) => {
              if (status === "SUBSCRIBED") void refreshRef.current();
            });
          client = created;
          token = session.access_token;
        } else if (client !== null && token !== session.access_token) {
          token = session.access_token;
          await client.setAuth(session.access_token);
        }
      } catch (failure) {
        if (created !== null && client !== created) created.disconnect();
        if (active) captureError("Could not synchronize Workspace:", failure);
      } finally {
        running = false;
      }
    };

    void reconcile();
    const timer = setInterval(() => void reconcile(), REALTIME_RECONCILE_MS);
    const onOnline = () => {
      void refreshRef.current();
      void reconcile();
    };
    window.addEventListener("online", onOnline);
    return () => {
      active = false;
      clearInterval(timer);
      window.removeEventListener("online", onOnline);
      if (client !== null) {
        void client.removeAllChannels().catch(() => undefined);
        client.disconnect();
      }
    };
  }, [userKey, isSyncInitialized, url, anonKey, topic]);
}
