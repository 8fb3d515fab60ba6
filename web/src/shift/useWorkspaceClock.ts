// The running clocks, recomputed each second from the last server sample so a late tick never
// drifts them, and the break's ending-soon and ended desktop notices, each once per break.
import { useEffect, useRef } from "react";
import { appGateway, type BreakNotificationKind } from "../lib/gateway";
import { captureError } from "../lib/sentry";
import { secondsSince, type WorkspaceCoordination } from "./coordination";

export const BREAK_ENDING_SOON_MS = 600_000;

export function useWorkspaceClock(cells: Pick<WorkspaceCoordination, "state" | "stateRef" | "clockBaseRef" | "rawDispatch">) {
  const { state, stateRef, clockBaseRef, rawDispatch } = cells;

  useEffect(() => {
    const timer = setInterval(() => {
      const base = clockBaseRef.current;
      const flow = stateRef.current;
      if (!base || flow.sessionId === null) return;
      const passed = secondsSince(base.receivedAt);
      rawDispatch({
        type: "sync_clock",
        shiftSeconds: base.shiftSeconds + passed,
        breakSeconds: base.breakSeconds + (base.isOnBreak ? passed : 0),
        taskSeconds: base.taskSeconds + (!base.isOnBreak && flow.currentTaskId !== null ? passed : 0),
      });
    }, 1000);
    return () => clearInterval(timer);
  }, [clockBaseRef, stateRef, rawDispatch]);

  const notice = useRef<{ identity: string | null; ending_soon: boolean; ended: boolean }>({
    identity: null,
    ending_soon: false,
    ended: false,
  });
  const { screen, breakDeadlineMs, breakCountdownPausedSeconds, breakIdentity, breakSeconds } = state;
  useEffect(() => {
    if (screen !== "break" || breakDeadlineMs === null || breakCountdownPausedSeconds !== null) return;
    const identity = breakIdentity ?? `deadline:${breakDeadlineMs}`;
    if (notice.current.identity !== identity) notice.current = { identity, ending_soon: false, ended: false };
    const remaining = breakDeadlineMs - Date.now();

    const kind: BreakNotificationKind | null = remaining <= 0 ? "ended" : remaining <= BREAK_ENDING_SOON_MS ? "ending_soon" : null;
    if (kind === null || notice.current[kind]) return;
    notice.current[kind] = true;
    appGateway.notifyBreak(kind).catch((failure) => captureError(`Failed to show ${kind} break notification:`, failure));
  }, [screen, breakDeadlineMs, breakCountdownPausedSeconds, breakIdentity, breakSeconds]);
}
