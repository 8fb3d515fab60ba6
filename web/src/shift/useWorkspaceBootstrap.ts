// Keeps the shift flow in step with the server: a full re-read of the worker's workspace
// (merged by the flow's rules), its triggers, and the 15 s review poll of a running shift.
import { useCallback, useEffect, useRef } from "react";
import { getErrorMessage } from "../lib/errors";
import { appGateway } from "../lib/gateway";
import { deviceTimeZone, type WorkspaceShiftResult } from "../lib/records";
import { captureError } from "../lib/sentry";
import { shouldForceOnboardingInDev } from "../lib/settings";
import { readReview } from "../report/reviewStorage";
import type { WorkspaceFlowAction, WorkspaceFlowState, WorkspaceScreen } from "./workspaceFlow";
import { captureActive, type WorkspaceCoordination } from "./coordination";

export const REVIEW_POLL_MS = 15_000;
export const MAX_TIMER_MS = 2_147_483_647;
const LOAD_FAILURE = "Could not load your Workspace teams. Check your connection and retry.";
const NO_SUMMARY = "Workspace did not return a shift summary";
const SHIFT_SCREENS: readonly WorkspaceScreen[] = ["working", "break", "break_setup", "recovery"];
const POLLED_SCREENS: readonly WorkspaceScreen[] = ["working", "break_setup", "break", "summary", "report", "recovery"];

/** Delay of the refresh after the next schedule transition, or null when none lies ahead. */
export function nextTransitionDelay(teams: WorkspaceFlowState["teams"], now = Date.now()): number | null {
  let earliest: number | null = null;
  for (const team of teams) {
    const at = Date.parse(team.next_schedule_transition_at ?? "");
    if (Number.isFinite(at) && at > now && (earliest === null || at < earliest)) earliest = at;
  }
  return earliest === null ? null : Math.min(earliest - now + 250, MAX_TIMER_MS);
}

export function requireSummary(reply: WorkspaceShiftResult) {
  if (!reply.summary) throw new Error(NO_SUMMARY);
  return reply.summary;
}

/** The flow's summary merge of a review reply; fails when the reply carries no summary. */
export function summaryAction(reply: WorkspaceShiftResult, sessionId: number): WorkspaceFlowAction {
  const summary = requireSummary(reply);
  return {
    type: "server_summary",
    sessionId,
    ended: !!reply.ended_at,
    isOnBreak: reply.is_on_break,
    totalSeconds: summary.total_seconds,
    breakSeconds: summary.break_seconds,
    unassignedSeconds: summary.unassigned_seconds,
    taskDurations: summary.tasks,
    reportRequired: reply.report_required ?? true,
    report: reply.report ?? null,
  };
}

/** The end-of-day review needs nothing more: no report required, or it is published. */
function reviewHandled(reply: WorkspaceShiftResult): boolean {
  return reply.report_required === false || (reply.report != null && !reply.report.is_draft);
}

export function useWorkspaceBootstrap(cells: WorkspaceCoordination): { refresh: () => Promise<void> } {
  const { state, stateRef, recorderRef, rawDispatch, updateClockBase, captureSession, clockBaseRef } = cells;
  const { finalizationInFlight, taskMutationInFlight, transitionGeneration, userKey, isSyncInitialized } = cells;
  const { stopRestrictedCapture, authRefreshStatus } = cells;
  const requestNumber = useRef(0);
  const inFlight = useRef(0);
  const pollRunning = useRef(false);
  // Until one refresh has run to its end, each refresh looks for a review saved before a reload.
  const reviewRestored = useRef(false);

  const refresh = useCallback(async () => {
    const flow = stateRef.current;
    if (!isSyncInitialized || taskMutationInFlight.current || finalizationInFlight.current) return;
    if (flow.pendingNative === "resume_reconcile") return;
    if (flow.pendingNative !== null && flow.sessionId === null) return;
    const request = ++requestNumber.current;
    const generation = transitionGeneration.current;
    const stale = () => request !== requestNumber.current || generation !== transitionGeneration.current;
    inFlight.current += 1;
    try {
      const [data, seen] = await Promise.all([
        appGateway.workspaceBootstrap(deviceTimeZone()),
        userKey
          ? appGateway.getMonitoringNoticeSeen(userKey).catch((failure) => {
              captureError("Failed to read monitoring notice setting:", failure);
              return false;
            })
          : Promise.resolve(true),
      ]);
      const active = data.active_shift;
      const deviceId = active?.recorder_device_id ? await appGateway.getRecorderDeviceId() : null;
      const otherDevice = !!active?.recorder_device_id && active.recorder_device_id !== deviceId;
      let now = stateRef.current;
      if (
        !stale() &&
        now.pendingNative !== null &&
        now.sessionId !== null &&
        (!active || otherDevice || (active.is_on_break && !now.isOnBreak && (now.pendingNative === "start" || now.pendingNative === "resume")))
      ) {
        stopRestrictedCapture("Could not stop capture after the remote shift changed:");
        rawDispatch({ type: "reconcile_start" });
        return;
      }
      const firstLoad = now.screen === "loading" && now.sessionId === null;
      // Development builds that force the first-run screens show the notice again too.
      const unseen = !seen || (shouldForceOnboardingInDev() && userKey !== "");
      const monitoringNoticeRequired = unseen && (firstLoad || now.monitoringNoticeRequired);
      if (stale() || finalizationInFlight.current || now.pendingNative !== null) return;

      captureSession.current = active?.session_id ?? null;
      if (active) updateClockBase(active);
      else clockBaseRef.current = null;
      const captureRunning = captureActive(recorderRef.current);
      const remoteEnd = !active && now.sessionId !== null && SHIFT_SCREENS.includes(now.screen);
      const bootstrap = { type: "bootstrap" as const, data, monitoringNoticeRequired, captureRunning };
      if (remoteEnd) rawDispatch(bootstrap);
      if ((!active || otherDevice) && captureRunning) {
        stopRestrictedCapture("Failed to stop capture without an active Workspace shift:");
      } else if (active?.is_on_break && captureRunning) {
        stopRestrictedCapture("Failed to stop capture during a Workspace break:");
      }

      const saved = !reviewRestored.current && userKey ? readReview(userKey) : null;
      const current = now.sessionId !== null && ["summary", "report", "finishing"].includes(now.screen);
      const target =
        current || (remoteEnd && now.sessionId !== null)
          ? {
              sessionId: now.sessionId!,
              screen: current ? now.screen : ("summary" as const),
              finishWithReport: now.finishWithReport,
              sendEmail: now.sendEmail,
              preparedAt: now.preparedAt,
            }
          : saved;
      if (target === null) {
        rawDispatch(bootstrap);
        reviewRestored.current = true;
        return;
      }
      const sessionId = target.sessionId;
      const screenBefore = now.screen;
      const reply = await appGateway.workspaceShift({ action: "review", session_id: sessionId });
      now = stateRef.current;
      if (stale() || finalizationInFlight.current || now.pendingNative !== null) return;
      if (saved === null && now.screen !== screenBefore && !(remoteEnd && now.screen === "summary")) return;
      const summary = requireSummary(reply);
      rawDispatch(bootstrap);
      const currentTaskId = "current_task_id" in reply ? (reply.current_task_id ?? null) : stateRef.current.currentTaskId;
      const taskSeconds =
        summary.tasks.find((t) => t.task_id === currentTaskId)?.seconds ??
        stateRef.current.tasks.find((t) => t.id === currentTaskId)?.seconds ??
        0;
      clockBaseRef.current = {
        shiftSeconds: summary.total_seconds,
        breakSeconds: summary.break_seconds,
        taskSeconds,
        isOnBreak: reply.is_on_break ?? false,
        receivedAt: performance.now(),
      };
      rawDispatch(summaryAction(reply, sessionId));
      if (remoteEnd && reviewHandled(reply)) rawDispatch({ type: "completed", result: reply });
      else {
        const server = reply.report;
        const keepSaved =
          saved?.report != null &&
          server != null &&
          server.is_draft &&
          saved.userKey === userKey &&
          saved.sessionId === sessionId &&
          server.session_id === sessionId &&
          server.id === saved.reportId;
        rawDispatch({
          type: "restore_review",
          screen: target.screen,
          finishWithReport: target.finishWithReport,
          sendEmail: target.sendEmail,
          preparedAt: target.preparedAt ?? undefined,
          ...(keepSaved ? { report: saved.report! } : {}),
        });
      }
      reviewRestored.current = true;
    } catch (failure) {
      if (stale()) return;
      captureError("Failed to load Workspace work state:", failure);
      rawDispatch({ type: "native_failed", message: getErrorMessage(failure, LOAD_FAILURE) });
    } finally {
      inFlight.current -= 1;
    }
  }, [stateRef, recorderRef, rawDispatch, updateClockBase, captureSession, clockBaseRef, finalizationInFlight, taskMutationInFlight, transitionGeneration, userKey, isSyncInitialized, stopRestrictedCapture]);

  // Triggers: the loading screen, window focus, the next schedule transition, a finished
  // session refresh.
  useEffect(() => {
    if (state.screen === "loading" && state.error === null && isSyncInitialized) void refresh();
  }, [state.screen, state.error, isSyncInitialized, refresh]);

  useEffect(() => {
    const onFocus = () => void refresh();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [refresh]);

  useEffect(() => {
    const delay = nextTransitionDelay(state.teams);
    if (delay === null) return;
    const timer = setTimeout(() => void refresh(), delay);
    return () => clearTimeout(timer);
  }, [state.teams, refresh]);

  const previousAuth = useRef(authRefreshStatus);
  useEffect(() => {
    if (authRefreshStatus === "idle" && previousAuth.current !== "idle") void refresh();
    previousAuth.current = authRefreshStatus;
  }, [authRefreshStatus, refresh]);

  // The review poll: a session without a device id is kept current by the lighter review;
  // everything else by full refreshes.
  useEffect(() => {
    if (!isSyncInitialized) return;
    let active = true;
    const tick = async () => {
      if (inFlight.current > 0 || pollRunning.current) return;
      const flow = stateRef.current;
      if (flow.recorderDeviceId !== null || flow.sessionId === null || flow.sessionEnded || !POLLED_SCREENS.includes(flow.screen)) {
        await refresh();
        return;
      }
      pollRunning.current = true;
      const generation = transitionGeneration.current;
      const sessionId = flow.sessionId;
      try {
        const reply = await appGateway.workspaceShift({ action: "review", session_id: sessionId });
        const now = stateRef.current;
        if (!active || generation !== transitionGeneration.current || now.sessionId !== sessionId) return;
        if (now.pendingNative !== null || finalizationInFlight.current) return;
        const summary = requireSummary(reply);
        const recorder = recorderRef.current;
        const capturing = captureActive(recorder);
        if (reply.ended_at) {
          if (capturing) stopRestrictedCapture("Failed to stop capture after a remote Workspace clock-out:");
          rawDispatch(summaryAction(reply, sessionId));
          if (now.screen === "summary" || now.screen === "report") {
            const local = now.report;
            const keepLocal = local && (!reply.report || (reply.report.is_draft && reply.report.id === now.reportId));
            rawDispatch({
              type: "restore_review",
              screen: now.screen,
              finishWithReport: now.finishWithReport,
              sendEmail: now.sendEmail,
              preparedAt: now.preparedAt ?? undefined,
              ...(keepLocal ? { report: local } : {}),
            });
          } else if (reviewHandled(reply)) rawDispatch({ type: "completed", result: reply });
          return;
        }
        if (reply.is_on_break && capturing) stopRestrictedCapture("Failed to stop capture during a remote Workspace break:");
        const currentTaskId = "current_task_id" in reply ? (reply.current_task_id ?? null) : now.currentTaskId;
        clockBaseRef.current = {
          shiftSeconds: summary.total_seconds,
          breakSeconds: summary.break_seconds,
          taskSeconds: summary.tasks.find((t) => t.task_id === currentTaskId)?.seconds ?? now.tasks.find((t) => t.id === currentTaskId)?.seconds ?? 0,
          isOnBreak: reply.is_on_break ?? false,
          receivedAt: performance.now(),
        };
        const report = reply.report;
        if (report && report.id === now.reportId && report.session_id === sessionId) {
          if (report.is_draft) rawDispatch({ type: "report_saved", report });
          else rawDispatch({ type: "published", report, notificationStatus: null });
        }
        rawDispatch({
          type: "poll_shift_review",
          totalSeconds: summary.total_seconds,
          breakSeconds: summary.break_seconds,
          unassignedSeconds: summary.unassigned_seconds,
          taskDurations: summary.tasks,
          currentTaskId,
          isOnBreak: reply.is_on_break ?? false,
          captureRunning: capturing,
          breakStartedAt: reply.break_started_at ?? null,
          breakDeadlineAt: reply.break_deadline_at ?? null,
        });
      } catch (failure) {
        if (active) captureError("Failed to refresh active Workspace shift:", failure);
      } finally {
        pollRunning.current = false;
      }
    };
    const timer = setInterval(() => void tick(), REVIEW_POLL_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, [isSyncInitialized, state.sessionId, state.recorderDeviceId, state.sessionEnded, state.screen, refresh, stateRef, recorderRef, rawDispatch, clockBaseRef, finalizationInFlight, transitionGeneration, stopRestrictedCapture]);

  return { refresh };
}
