// Clock-ins started from the workspace web app: the native side stores the link's request and
// announces it; the page takes it and clocks in on this device when everything a shift needs
// is in place. A request is carried out at most once, and dropped quietly when it is for
// another user, cannot be carried out, or has waited two minutes.
import { useCallback, useEffect, useRef, useState } from "react";
import type { WorkspaceCoordination } from "../shift/coordination";
import { appGateway } from "../lib/gateway";
import type { WorkspaceClockInRequest } from "../lib/records";
import { captureError } from "../lib/sentry";

export const CLOCK_IN_LINK_EXPIRY_MS = 120_000;

type ClockInCells = Pick<WorkspaceCoordination, "state" | "recorder" | "stateRef" | "rawDispatch" | "userKey" | "isSyncInitialized">;
type StartShift = (taskIds: string[], teamId?: string, clockInToken?: string) => Promise<boolean>;

export function useWorkspaceClockIn(cells: ClockInCells, startShift: StartShift) {
  const { state, recorder, stateRef, rawDispatch, userKey, isSyncInitialized } = cells;
  const [pending, setPending] = useState<WorkspaceClockInRequest | null>(null);
  const finishedToken = useRef<string | null>(null);
  const attemptedToken = useRef<string | null>(null);

  const finish = useCallback(
    (request: WorkspaceClockInRequest) => {
      if (finishedToken.current === request.token) return;
      finishedToken.current = request.token;
      setPending((current) => (current?.token === request.token ? null : current));
      if (stateRef.current.overlay === "monitoring_notice") rawDispatch({ type: "close_overlay" });
    },
    [stateRef, rawDispatch],
  );

  useEffect(() => {
    if (!userKey || !isSyncInitialized) return;
    let active = true;
    let unsubscribe: (() => Promise<void>) | null = null;
    const take = async () => {
      try {
        const request = await appGateway.takeWorkspaceClockIn();
        if (active && request && request.token !== finishedToken.current) setPending(request);
      } catch (failure) {
        captureError("Could not read clock-in request:", failure);
      }
    };
    void (async () => {
      try {
        const stop = await appGateway.onWorkspaceClockIn(() => void take());
        if (!active) {
          void stop().catch(() => undefined);
          return;
        }
        unsubscribe = stop;
      } catch (failure) {
        captureError("Could not read clock-in request:", failure);
      }
      if (active) await take();
    })();
    return () => {
      active = false;
      void unsubscribe?.().catch(() => undefined);
    };
  }, [userKey, isSyncInitialized]);

  // The page's own limit: the device clock may be wrong, the server checks the token's expiry.
  useEffect(() => {
    if (!pending) return;
    const timer = setTimeout(() => finish(pending), CLOCK_IN_LINK_EXPIRY_MS);
    return () => clearTimeout(timer);
  }, [pending, finish]);

  const { isMediaReady, error: recorderError, dependencyStatus } = recorder;
  useEffect(() => {
    const request = pending;
    if (!request || finishedToken.current === request.token) return;
    if (request.user_id !== userKey) {
      finish(request);
      return;
    }
    if (state.screen === "loading") return;
    if (state.sessionId !== null && !state.sessionEnded && state.selectedTeamId === request.team_id) {
      if (state.isOnBreak || isMediaReady || recorderError !== null || state.error !== null) finish(request);
      return;
    }
    if (state.monitoringNoticeRequired) {
      if (state.overlay !== "monitoring_notice") rawDispatch({ type: "show_overlay", overlay: "monitoring_notice" });
      return;
    }
    if (attemptedToken.current === request.token || state.pendingNative !== null || state.finalization !== null) return;
    attemptedToken.current = request.token;
    void (async () => {
      try {
        const [permissions, session, onboarded] = await Promise.all([
          appGateway.checkPermissions(),
          appGateway.authLoadSession(),
          appGateway.getOnboardingComplete(),
        ]);
        const ready =
          session?.user_id === request.user_id &&
          permissions.screen_capture === "granted" &&
          permissions.accessibility === "granted" &&
          dependencyStatus === "Ready" &&
          onboarded;
        if (!ready || !(await startShift([], request.team_id, request.token))) finish(request);
      } catch (failure) {
        captureError("Could not clock in from Workspace:", failure);
        finish(request);
      }
    })();
  }, [pending, state, isMediaReady, recorderError, dependencyStatus, userKey, finish, rawDispatch, startShift]);
}
