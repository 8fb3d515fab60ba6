// Keeps capture in step with the worker's shift on the workspace server: capture starts only
// after the server confirmed the clock-in, a break reaches the server only after capture has
// stopped, a resume re-reads the shift and ends the break before capture restarts, and capture
// that must not run is stopped. A capture failure right after a clock-in is compensated by a
// clock-out so no shift stays open without recording.
import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { getErrorMessage, INTERRUPTED_SHIFT_DIAGNOSTIC, SESSION_STOP_DIAGNOSTIC } from "../lib/errors";
import { appGateway } from "../lib/gateway";
import { deviceTimeZone, type WorkspaceActiveShift, type WorkspaceBootstrap, type WorkspaceShiftResult } from "../lib/records";
import { captureError } from "../lib/sentry";
import { useNotification } from "../notifications/NotificationProvider";
import type { ResumeReconciliation } from "./workspaceFlow";
import { isWorkspaceTimeout } from "./workspaceFormat";
import { captureActive, secondsSince, type WorkspaceCoordination } from "./coordination";

export const RESUME_FAILURE =
  "Your shift couldn't resume. Relaunch Velto Workspace and try again. If it keeps happening, click the gear icon and send diagnostics.";
const BREAK_FAILURE = "Workspace could not update the shift. Check your connection and retry.";
const OTHER_COMPUTER = "This shift is active on another computer. End it before starting a shift here.";
export const RESUME_WITHOUT_CAPTURE = "Velto Workspace did not start capturing. Restart your session or end your shift here.";
export const RESUME_TIMED_OUT = "Capture did not start in time. Restart your session or end your shift here.";
// How long a resume waits, from asking the engine to start, for capture to be under way. The
// native start answers within its launch-lock wait (5 s, which also covers finishing an earlier
// stop; START_LOCK_WAIT in native/src/screenpipe/manager_start.cpp) and its port wait (3 s); a
// little more than that, so a start that never answers, or an engine that keeps failing and
// comes back as Starting again and again, still ends the step with both buttons usable.
export const RESUME_START_LIMIT_MS = 10_000;
const PERMISSIONS_MISSING = "permissions are missing";

export interface WorkspaceNative {
  startShift: (taskIds: string[], teamId?: string, clockInToken?: string) => Promise<boolean>;
  takeBreak: (minutes: number) => void;
  resumeShift: () => void;
  stopRestrictedCapture: (context: string) => void;
}

function mark(name: string) {
  try {
    performance.mark(name);
  } catch {
    // Timing marks are diagnostics only.
  }
}

function measure(name: string, start: string, end: string) {
  try {
    performance.measure(name, start, end);
  } catch {
    // A missing mark (for example after a reload) just skips the measure.
  }
}

type NativeCells = Omit<WorkspaceCoordination, "stopRestrictedCapture" | "authRefreshStatus" | "isSyncInitialized" | "finalizationInFlight" | "reportLoadInFlight">;

export function useWorkspaceNative(cells: NativeCells): WorkspaceNative {
  const { state, recorder, stateRef, recorderRef, clockBaseRef, captureSession, rawDispatch, updateClockBase } = cells;
  const { taskMutationInFlight, transitionGeneration, userKey } = cells;

  const [startError, setStartError] = useState<string | null>(null);
  const nativeMutation = useRef(false);
  const clockInToken = useRef<object | null>(null);
  const captureStartSession = useRef<number | null>(null);
  const initialTaskSession = useRef<number | null>(null);
  const resumeAttempt = useRef(0);
  const resumeInFlight = useRef(false);
  const resumeLimit = useRef<ReturnType<typeof setTimeout> | null>(null);
  const reconciliation = useRef<ResumeReconciliation | null>(null);
  // The resume attempt that asked the engine to start, and the one whose engine was then seen
  // starting or running: an engine that stops again after that, without an error, ends it.
  const resumeCaptureAsked = useRef<number | null>(null);
  const resumeCaptureSeen = useRef<number | null>(null);
  const previousError = useRef<string | null>(null);
  const lastErrorKey = useRef<string | null>(null);
  const protectiveStop = useRef(false);
  // The requested stop has returned, and whether it left the engine with an error: a stop that
  // failed while the engine keeps running must not hold the mark, or no later stop is sent.
  const protectiveStopEnded = useRef(false);
  const protectiveStopFailed = useRef(false);
  // The restriction whose stop failed: the watch asks again only for another one, so an engine
  // that refuses to stop is not asked in a tight loop.
  const refusedRestriction = useRef<string | null>(null);
  const [, noteStopEnded] = useReducer((count: number) => count + 1, 0);
  const resumeAfterNotice = useRef<number | null>(null);
  const lastRemote = useRef<{ key: string; screen: string; attempt: number } | null>(null);

  // A start begun for a previous user, or after tear-down, ends quietly with false.
  useEffect(() => {
    const token = {};
    clockInToken.current = token;
    return () => {
      if (clockInToken.current === token) clockInToken.current = null;
    };
  }, [userKey]);

  const stopRestrictedCapture = useCallback(
    (context: string) => {
      if (protectiveStop.current || recorderRef.current.isStopping) return;
      protectiveStop.current = true;
      protectiveStopEnded.current = false;
      protectiveStopFailed.current = false;
      const unable = (failure: unknown) => {
        protectiveStop.current = false;
        captureError(context, failure);
        rawDispatch({ type: "native_failed", message: getErrorMessage(failure, SESSION_STOP_DIAGNOSTIC) });
      };
      try {
        Promise.resolve(recorderRef.current.stop()).then(() => {
          protectiveStopEnded.current = true;
          noteStopEnded();
        }, unable);
      } catch (failure) {
        unable(failure);
      }
    },
    [recorderRef, rawDispatch],
  );

  const clearResumeLimit = useCallback(() => {
    if (resumeLimit.current !== null) clearTimeout(resumeLimit.current);
    resumeLimit.current = null;
  }, []);

  const endResume = useCallback(() => {
    clearResumeLimit();
    resumeInFlight.current = false;
    resumeAttempt.current += 1;
    reconciliation.current = null;
  }, [clearResumeLimit]);

  useEffect(() => clearResumeLimit, [clearResumeLimit]);

  const dropInitialTask = useCallback(
    (sessionId: number | null) => {
      if (sessionId !== null && initialTaskSession.current === sessionId) {
        initialTaskSession.current = null;
        taskMutationInFlight.current = false;
        transitionGeneration.current += 1;
      }
    },
    [taskMutationInFlight, transitionGeneration],
  );

  const activateFirstTask = useCallback(
    async (sessionId: number, taskId: string) => {
      initialTaskSession.current = sessionId;
      taskMutationInFlight.current = true;
      transitionGeneration.current += 1;
      const stillOurs = () => {
        const flow = stateRef.current;
        return (
          captureStartSession.current === sessionId &&
          (flow.sessionId === null || flow.sessionId === sessionId) &&
          !flow.sessionEnded
        );
      };
      try {
        try {
          await appGateway.workspaceTasks({ action: "activate", task_id: taskId, session_id: sessionId });
        } catch (failure) {
          if (!isWorkspaceTimeout(failure)) throw failure;
          const data = await appGateway.workspaceBootstrap(deviceTimeZone());
          const active = data.active_shift;
          if (!active || active.session_id !== sessionId || active.current_task_id !== taskId) throw failure;
        }
        if (stillOurs() && !stateRef.current.isOnBreak) {
          const base = clockBaseRef.current;
          if (base) {
            const now = performance.now();
            clockBaseRef.current = {
              ...base,
              shiftSeconds: base.shiftSeconds + secondsSince(base.receivedAt, now),
              taskSeconds: stateRef.current.tasks.find((t) => t.id === taskId)?.seconds ?? 0,
              receivedAt: now,
            };
          }
          rawDispatch({ type: "task_activated", taskId });
        }
      } catch (failure) {
        captureError("Failed to activate initial Workspace task:", failure);
        if (stillOurs()) {
          rawDispatch({ type: "task_activation_failed", message: getErrorMessage(failure, "Could not start the selected task.") });
        }
      } finally {
        dropInitialTask(sessionId);
      }
    },
    [stateRef, clockBaseRef, rawDispatch, taskMutationInFlight, transitionGeneration, dropInitialTask],
  );

  const startShift = useCallback(
    async (taskIds: string[], teamId?: string, token?: string): Promise<boolean> => {
      const attempt = clockInToken.current;
      if (!attempt) return false;
      const current = () => clockInToken.current === attempt;
      const flow = stateRef.current;
      const team = flow.teams.find((t) => t.id === (teamId ?? flow.selectedTeamId));
      if (!team || !team.can_clock_in) {
        rawDispatch({ type: "native_failed", message: team?.disallowed_reason ?? "This team is not eligible for clock-in." });
        return false;
      }
      const noticeRequired = flow.monitoringNoticeRequired;
      setStartError(null);
      captureStartSession.current = null;
      mark("workspace:start-click");
      rawDispatch({ type: "request_start", taskIds });
      let confirmedSession: number | null = null;
      try {
        const deviceId = await appGateway.getRecorderDeviceId();
        if (!current()) return false;
        let reply: WorkspaceShiftResult;
        let reread: WorkspaceBootstrap | null = null;
        try {
          reply = await appGateway.workspaceShift({
            action: "clock_in",
            team_id: team.id,
            recorder_device_id: deviceId,
            ...(token !== undefined ? { clock_in_token: token } : {}),
            timezone: deviceTimeZone(),
          });
        } catch (failure) {
          if (!isWorkspaceTimeout(failure) || !current()) throw failure;
          const data = await appGateway.workspaceBootstrap(deviceTimeZone());
          const active = data.active_shift;
          if (!active || active.team_id !== team.id || active.recorder_device_id !== deviceId) throw failure;
          reply = { active_shift: active };
          reread = data;
        }
        if (!current()) return false;
        const shift: WorkspaceActiveShift | undefined = reply.active_shift;
        if (!shift) throw new Error("Workspace did not return the started shift");
        confirmedSession = shift.session_id;
        captureSession.current = shift.session_id;
        if (noticeRequired && userKey) {
          appGateway.setMonitoringNoticeSeen(userKey).catch((failure) => captureError("Failed to save monitoring notice setting:", failure));
        }
        // The clock-in did land, but the shift is already on a break: show the break and
        // leave capture off.
        if (reread !== null && shift.is_on_break) {
          updateClockBase(shift);
          rawDispatch({ type: "reconcile_start" });
          rawDispatch({ type: "bootstrap", data: reread, monitoringNoticeRequired: false, captureRunning: false });
          return false;
        }
        mark("workspace:clock-in-confirmed");
        measure("workspace:click-to-clock-in", "workspace:start-click", "workspace:clock-in-confirmed");
        rawDispatch({ type: "server_shift_started", shift });
        updateClockBase(shift);
        captureStartSession.current = shift.session_id;
        mark("workspace:recorder-start");
        measure("workspace:clock-in-to-recorder-start", "workspace:clock-in-confirmed", "workspace:recorder-start");
        if (!recorderRef.current.isRunning && !recorderRef.current.isStarting) void recorderRef.current.start();
        if (taskIds.length > 0) void activateFirstTask(shift.session_id, taskIds[0]);
        return true;
      } catch (failure) {
        if (!current()) return false;
        captureError("Failed to clock in to Workspace:", failure);
        setStartError(getErrorMessage(failure, "Could not clock in. Check your connection and try again."));
        if (confirmedSession !== null) {
          try {
            await appGateway.workspaceShift({ action: "clock_out", session_id: confirmedSession });
          } catch (clockOutFailure) {
            captureError("Failed to compensate Workspace clock-in:", clockOutFailure);
            setStartError(getErrorMessage(clockOutFailure, "Clock-out could not be confirmed. Check your open shift before retrying."));
          }
        }
        clockBaseRef.current = null;
        rawDispatch({ type: "reconcile_start" });
        return false;
      }
    },
    [stateRef, recorderRef, clockBaseRef, captureSession, rawDispatch, updateClockBase, userKey, activateFirstTask],
  );

  const takeBreak = useCallback(
    (minutes: number) => {
      const flow = stateRef.current;
      if (flow.sessionId === null || flow.screen !== "break_setup" || flow.pendingNative !== null) return;
      if (!Number.isInteger(minutes) || minutes < 1 || minutes > 60) return;
      rawDispatch({ type: "request_break", durationMinutes: minutes });
      stopRestrictedCapture("Failed to stop capture before starting a Workspace break:");
    },
    [stateRef, rawDispatch, stopRestrictedCapture],
  );

  const completeBreak = useCallback(async () => {
    // Decided again on the newest state. The reaction that calls this reads a rendered state,
    // and React runs a render's effects in a later task than its commit: a confirmation that
    // arrives in between is dispatched and its in-flight mark cleared before the effects of
    // that render, which still shows the break pending, run. Trusted, they would send
    // start_break a second time.
    const flow = stateRef.current;
    const engine = recorderRef.current;
    if (nativeMutation.current || flow.pendingNative !== "break" || flow.sessionId === null || engine.isRunning || engine.isStopping) return;
    const sessionId = flow.sessionId;
    const minutes = flow.pendingBreakDurationMinutes ?? 0;
    nativeMutation.current = true;
    const t0 = Date.now();
    try {
      let reply: Pick<WorkspaceShiftResult, "current_task_id" | "break_started_at" | "break_deadline_at">;
      try {
        reply = await appGateway.workspaceShift({ action: "start_break", session_id: sessionId, duration_minutes: minutes });
      } catch (failure) {
        if (!isWorkspaceTimeout(failure)) throw failure;
        const active = (await appGateway.workspaceBootstrap(deviceTimeZone())).active_shift;
        if (!active || active.session_id !== sessionId || !active.is_on_break) throw failure;
        reply = active;
      }
      const now = stateRef.current;
      if (clockBaseRef.current) {
        clockBaseRef.current = {
          shiftSeconds: now.shiftSeconds,
          breakSeconds: now.breakSeconds,
          taskSeconds: now.tasks.find((t) => t.id === now.currentTaskId)?.seconds ?? 0,
          isOnBreak: true,
          receivedAt: performance.now(),
        };
      }
      const duration = Date.parse(reply.break_deadline_at ?? "") - Date.parse(reply.break_started_at ?? "");
      const valid = Number.isFinite(duration) && duration >= 60_000 && duration <= 3_600_000;
      rawDispatch({
        type: "native_break_started",
        currentTaskId: reply.current_task_id ?? now.currentTaskId,
        breakIdentity: reply.break_started_at ?? null,
        breakStartedAtMs: valid ? t0 : null,
        breakDeadlineMs: valid ? t0 + duration : null,
      });
    } catch (failure) {
      captureError("Workspace break failed:", failure);
      rawDispatch({ type: "native_failed", recovery: true, message: getErrorMessage(failure, BREAK_FAILURE) });
    } finally {
      nativeMutation.current = false;
    }
  }, [stateRef, recorderRef, clockBaseRef, rawDispatch]);

  const resumeShift = useCallback(() => {
    const flow = stateRef.current;
    if (flow.sessionId === null || flow.pendingNative !== null || resumeInFlight.current) return;
    const sessionId = flow.sessionId;
    if (flow.monitoringNoticeRequired) {
      resumeAfterNotice.current = sessionId;
      rawDispatch({ type: "show_overlay", overlay: "monitoring_notice" });
      return;
    }
    const attempt = ++resumeAttempt.current;
    resumeInFlight.current = true;
    reconciliation.current = null;
    rawDispatch({ type: "request_resume" });
    const generation = transitionGeneration.current;
    const overtaken = () => resumeAttempt.current !== attempt;
    void (async () => {
      try {
        const data = await appGateway.workspaceBootstrap(deviceTimeZone());
        if (overtaken()) return;
        const active = data.active_shift;
        if (active?.recorder_device_id) {
          const deviceId = await appGateway.getRecorderDeviceId();
          if (overtaken()) return;
          if (active.recorder_device_id !== deviceId) throw new Error(OTHER_COMPUTER);
        }
        captureSession.current = active?.session_id ?? null;
        if (active) updateClockBase(active);
        else clockBaseRef.current = null;
        const baseAfterRead = clockBaseRef.current;
        rawDispatch({ type: "bootstrap", data, captureRunning: false, resumeSessionId: sessionId });
        if (!active || active.session_id !== sessionId) {
          resumeInFlight.current = false;
          reconciliation.current = null;
          return;
        }
        reconciliation.current = { sessionId, wasOnBreak: active.is_on_break };
        if (active.is_on_break) {
          let currentTaskId: string | null;
          try {
            const reply = await appGateway.workspaceShift({ action: "end_break", session_id: sessionId });
            currentTaskId = reply.current_task_id ?? null;
          } catch (failure) {
            if (!isWorkspaceTimeout(failure)) throw failure;
            const reread = (await appGateway.workspaceBootstrap(deviceTimeZone())).active_shift;
            if (!reread || reread.session_id !== sessionId || reread.is_on_break) throw failure;
            updateClockBase(reread);
            currentTaskId = reread.current_task_id;
          }
          if (overtaken()) return;
          const base = clockBaseRef.current;
          if (base && base === baseAfterRead) {
            const now = performance.now();
            const passed = secondsSince(base.receivedAt, now);
            clockBaseRef.current = {
              shiftSeconds: base.shiftSeconds + passed,
              breakSeconds: base.breakSeconds + passed,
              taskSeconds: active.task_durations.find((d) => d.task_id === currentTaskId)?.seconds ?? 0,
              isOnBreak: false,
              receivedAt: now,
            };
          }
          rawDispatch({ type: "server_break_ended", currentTaskId });
        }
        reconciliation.current = { sessionId, wasOnBreak: false };
        if (overtaken() || transitionGeneration.current !== generation) {
          resumeInFlight.current = false;
          reconciliation.current = null;
          return;
        }
        resumeCaptureAsked.current = attempt;
        // The step's own bound: the start may never answer, or answer only after its status
        // events were lost on the way, and the engine may keep failing as Starting. Past it the
        // worker is told and may resume again or end the shift; a late answer of this attempt
        // then finds it overtaken and changes nothing.
        clearResumeLimit();
        resumeLimit.current = setTimeout(() => {
          resumeLimit.current = null;
          if (overtaken() || !resumeInFlight.current) return;
          endResume();
          rawDispatch({ type: "native_failed", recovery: !stateRef.current.isOnBreak, message: RESUME_TIMED_OUT });
        }, RESUME_START_LIMIT_MS);
        await recorderRef.current.start();
        // Once the start has returned, the engine itself says whether capture is under way: a
        // start answered without any change of status, or an engine that started and stopped
        // again before the page rendered it, would otherwise leave the step waiting for ever.
        const answer = await appGateway.getScreenpipeStatus();
        if (overtaken() || !resumeInFlight.current) return;
        // The answer counts whatever the page has rendered (an engine already running sends no
        // event when a start changes nothing, and the step would wait for one), but not over a
        // newer status: an engine that failed at once may have sent its Stopped before this
        // answer, read while it was still Starting, arrived.
        const engineStatus = recorderRef.current.noteStatus(answer.status, answer.sequence);
        if (engineStatus === "Starting" || engineStatus === "Running" || engineStatus === "Preparing") {
          // Capture under way: its status events and health end the step, as below.
          return;
        }
        endResume();
        rawDispatch({
          type: "native_failed",
          recovery: !stateRef.current.isOnBreak,
          message: typeof engineStatus === "object" ? getErrorMessage(engineStatus.Error, RESUME_FAILURE) : RESUME_WITHOUT_CAPTURE,
        });
      } catch (failure) {
        if (overtaken()) return;
        captureError("Failed to reconcile Workspace before resuming capture:", failure);
        endResume();
        const base = clockBaseRef.current;
        rawDispatch({
          type: "native_failed",
          recovery: base ? !base.isOnBreak : true,
          message: getErrorMessage(failure, RESUME_FAILURE),
        });
      }
    })();
  }, [stateRef, recorderRef, clockBaseRef, captureSession, rawDispatch, updateClockBase, transitionGeneration, endResume, clearResumeLimit]);

  // Reactions, in a fixed order after every change: restricted capture, completions,
  // recorder errors, interruption, the resume after the notice, the automatic resume.
  const errorText = recorder.error;
  const statusText = typeof recorder.status === "string" ? recorder.status : "Error";
  useEffect(() => {
    // Restricted-state watch.
    if (protectiveStop.current && statusText !== "Starting" && statusText !== "Running" && !recorder.isStopping && errorText === null) {
      protectiveStop.current = false;
    }
    const engineRuns = statusText === "Starting" || statusText === "Running";
    const recon = reconciliation.current;
    const resumeExempt =
      state.pendingNative === "resume" && recon !== null && recon.sessionId === state.sessionId && !recon.wasOnBreak;
    const restricted =
      !resumeExempt &&
      ((state.screen !== "loading" && (state.sessionId === null || state.sessionEnded)) ||
        state.isOnBreak ||
        state.screen === "break" ||
        state.pendingNative === "break" ||
        state.pendingNative === "resume_reconcile" ||
        state.screen === "recovery");
    // Which restriction applies, so a refused stop is asked again only for another one.
    const restriction = restricted
      ? JSON.stringify([state.sessionId, state.sessionEnded, state.isOnBreak, state.screen, state.pendingNative])
      : null;
    if (engineRuns) {
      if (restriction !== null && restriction !== refusedRestriction.current) {
        stopRestrictedCapture("Failed to stop unexpected capture during Workspace recovery:");
      }
    } else {
      refusedRestriction.current = null;
    }
    if (protectiveStop.current && protectiveStopEnded.current && errorText !== null) protectiveStopFailed.current = true;

    // Completions.
    if (
      state.pendingNative === "start" &&
      state.sessionId !== null &&
      captureStartSession.current === state.sessionId &&
      !nativeMutation.current &&
      recorder.isMediaReady
    ) {
      mark("workspace:media-confirmed");
      measure("workspace:recorder-start-to-media", "workspace:recorder-start", "workspace:media-confirmed");
      rawDispatch({ type: "native_started" });
    }
    if (state.pendingNative === "break" && state.sessionId !== null && !recorder.isRunning && !recorder.isStopping && !nativeMutation.current) {
      void completeBreak();
    }
    if (
      state.pendingNative === "resume" &&
      !state.isOnBreak &&
      recorder.isRunning &&
      recorder.isMediaReady &&
      !recorder.isStarting &&
      !nativeMutation.current
    ) {
      nativeMutation.current = true;
      rawDispatch({ type: "native_resumed", currentTaskId: state.currentTaskId });
      clearResumeLimit();
      resumeInFlight.current = false;
      reconciliation.current = null;
      nativeMutation.current = false;
    }
    // A resume that ended without capture: the engine it started was seen starting and then
    // stopped again without an error, or the attempt gave way to another transition before it
    // started the engine (the start's own answer is checked where the start is asked for).
    // Nothing else would end the step, and the recovery screen would wait with its buttons
    // disabled; the worker is told, and may resume again or end the shift. Read from the
    // newest state: the completion above may just have ended the step.
    const resuming = stateRef.current;
    if (resuming.pendingNative === "resume" && !nativeMutation.current) {
      const attempt = resumeAttempt.current;
      if (resumeCaptureAsked.current === attempt && captureActive(recorder)) resumeCaptureSeen.current = attempt;
      const cameToNothing =
        resumeCaptureSeen.current === attempt && !captureActive(recorder) && !recorder.isStopping && errorText === null;
      if (!resumeInFlight.current || cameToNothing) {
        endResume();
        rawDispatch({ type: "native_failed", recovery: !resuming.isOnBreak, message: RESUME_WITHOUT_CAPTURE });
      }
    }

    // Recorder errors during a shift, evaluated when the error or the shift's step changes.
    const previous = previousError.current;
    previousError.current = errorText;
    const errorKey = JSON.stringify([errorText, state.pendingNative, state.sessionId, state.sessionEnded, state.screen]);
    const errorInputsChanged = errorKey !== lastErrorKey.current;
    lastErrorKey.current = errorKey;
    if (errorInputsChanged && errorText !== null && !["summary", "report", "finishing"].includes(state.screen)) {
      const sameAsBefore =
        errorText === previous && (state.pendingNative === "start" || state.pendingNative === "resume_reconcile" || state.pendingNative === "resume");
      if (sameAsBefore) {
        // An error reported before the operation began does not abort it.
      } else if (protectiveStop.current) {
        rawDispatch({ type: "native_failed", message: SESSION_STOP_DIAGNOSTIC });
      } else if (
        state.sessionId !== null &&
        !state.sessionEnded &&
        state.screen !== "loading" &&
        state.pendingNative !== "summary" &&
        !(state.pendingNative === "start" && captureStartSession.current === state.sessionId) &&
        errorText.includes(PERMISSIONS_MISSING)
      ) {
        captureStartSession.current = null;
        dropInitialTask(state.sessionId);
        endResume();
        rawDispatch({ type: "show_permission_removed" });
      } else if (state.pendingNative === "resume_reconcile" || state.pendingNative === "resume") {
        endResume();
        rawDispatch({ type: "native_failed", recovery: !state.isOnBreak, message: getErrorMessage(errorText, RESUME_FAILURE) });
      } else if (
        state.pendingNative === "start" &&
        state.sessionId !== null &&
        captureStartSession.current === state.sessionId &&
        !nativeMutation.current
      ) {
        const sessionId = state.sessionId;
        captureStartSession.current = null;
        dropInitialTask(sessionId);
        nativeMutation.current = true;
        void (async () => {
          try {
            await appGateway.workspaceShift({ action: "clock_out", session_id: sessionId });
          } catch (failure) {
            captureError("Failed to compensate clock-in:", failure);
            setStartError(
              getErrorMessage(
                failure,
                "Velto Workspace could not start your session, and clock-out could not be confirmed. Check your open shift before retrying.",
              ),
            );
          }
          nativeMutation.current = false;
          clockBaseRef.current = null;
          rawDispatch({ type: "reconcile_start" });
        })();
      }
    }

    // A stop that failed while the engine still runs is over: the mark goes, so the next
    // reason to stop asks again. The failure itself was reported above.
    if (protectiveStop.current && protectiveStopFailed.current && engineRuns) {
      protectiveStop.current = false;
      refusedRestriction.current = restriction;
    }

    // Interrupted shift.
    if (
      state.sessionId !== null &&
      !state.sessionEnded &&
      !state.isOnBreak &&
      state.pendingNative === null &&
      state.finalization === null &&
      !recorder.isRunning &&
      !recorder.isStarting &&
      !recorder.isPreparing &&
      (state.screen === "working" || state.screen === "break_setup") &&
      !(errorText ?? "").includes(PERMISSIONS_MISSING)
    ) {
      rawDispatch({ type: "show_recovery", message: errorText ?? INTERRUPTED_SHIFT_DIAGNOSTIC, recorderDiagnostic: errorText });
    }

    // Resume after the monitoring notice.
    if (!state.monitoringNoticeRequired && resumeAfterNotice.current !== null) {
      const noted = resumeAfterNotice.current;
      resumeAfterNotice.current = null;
      if (state.sessionId === noted && !state.sessionEnded) queueMicrotask(() => resumeShift());
    }

    // Automatic resume: a break ended elsewhere restarts capture on the device that owns the shift.
    // A change that a resume of this page made itself (it ends the break before it starts the
    // engine) is not one: when the resume's replies reach the page in one render, its failure and
    // the break's end are seen together, and another start would follow that nobody asked for.
    const key = JSON.stringify([state.sessionId, state.recorderDeviceId, state.isOnBreak, state.sessionEnded]);
    const last = lastRemote.current;
    lastRemote.current = { key, screen: state.screen, attempt: resumeAttempt.current };
    if (
      last !== null &&
      last.key !== key &&
      last.attempt === resumeAttempt.current &&
      last.screen !== "loading" &&
      state.sessionId !== null &&
      state.recorderDeviceId !== null &&
      !state.sessionEnded &&
      !state.isOnBreak &&
      state.pendingNative === null &&
      !captureActive(recorder) &&
      errorText === null &&
      (state.screen === "recovery" || state.screen === "working" || state.screen === "break")
    ) {
      const sessionId = state.sessionId;
      appGateway.getRecorderDeviceId().then(
        (deviceId) => {
          const now = stateRef.current;
          if (now.sessionId === sessionId && now.recorderDeviceId === deviceId && !now.isOnBreak && !now.sessionEnded) {
            resumeShift();
          }
        },
        (failure) => captureError("Could not identify this recorder:", failure),
      );
    }
  }, [state, recorder, statusText, errorText, rawDispatch, stopRestrictedCapture, completeBreak, dropInitialTask, endResume, clearResumeLimit, resumeShift, stateRef, clockBaseRef, captureSession]);

  useNotification(
    startError
      ? { id: "clock-in", revision: startError, tone: "error", title: "Could not start your shift", message: startError }
      : null,
  );

  return { startShift, takeBreak, resumeShift, stopRestrictedCapture };
}
