// The one object through which the screens see and drive the shift flow: it owns the flow
// state, shares the coordination cells with the flow's hooks, and routes the screens' actions.
import { useCallback, useMemo, useReducer, useRef } from "react";
import type { AuthRefreshStatus } from "../auth/authController";
import { OPEN_SHIFT_DIAGNOSTIC } from "../lib/errors";
import { appGateway } from "../lib/gateway";
import type { WorkspaceActiveShift } from "../lib/records";
import {
  createWorkspaceFlowState,
  workspaceFlowReducer,
  type ClockBase,
  type WorkspaceFlowAction,
  type WorkspaceFlowState,
} from "./workspaceFlow";
import type { RecorderControllerState } from "../hooks/useRecorderController";
import { captureActive, clockBaseFrom, type Cell, type WorkspaceCoordination } from "./coordination";
import { useWorkspaceBootstrap } from "./useWorkspaceBootstrap";
import { useWorkspaceClock } from "./useWorkspaceClock";
import { useWorkspaceNative } from "./useWorkspaceNative";
import { useWorkspaceClockIn } from "../clockIn/useWorkspaceClockIn";
import { useWorkspaceRealtime } from "../realtime/useWorkspaceRealtime";
import { useWorkspaceReview } from "../report/useWorkspaceReview";
import { isTaskAction, useWorkspaceTasks } from "../tasks/useWorkspaceTasks";

export interface WorkspaceFlowHandle {
  state: WorkspaceFlowState;
  shiftDisplaySeconds: number;
  dispatch: (action: WorkspaceFlowAction) => void | Promise<boolean>;
  startShift: (taskIds: string[]) => Promise<boolean>;
  takeBreak: (minutes: number) => void;
  resumeShift: () => void;
  endShift: () => Promise<void>;
  refresh: () => Promise<void>;
}

const TRANSITIONS = new Set<WorkspaceFlowAction["type"]>([
  "request_start",
  "request_break",
  "request_resume",
  "request_summary",
  "finalizing",
  "reconcile_start",
]);

function useCell<T>(initial: T): Cell<T> {
  return useRef(initial);
}

export function useWorkspaceFlow(
  recorder: RecorderControllerState,
  authRefreshStatus: AuthRefreshStatus = "idle",
  userKey = "",
  isSyncInitialized = true,
): WorkspaceFlowHandle {
  // The reducer runs on the newest state kept in stateRef, so asynchronous steps that send
  // several actions in one turn each see the result of the one before.
  const stateRef = useCell<WorkspaceFlowState>(createWorkspaceFlowState());
  const [state, setState] = useReducer(
    (_: WorkspaceFlowState, next: WorkspaceFlowState) => next,
    stateRef.current,
  );
  const recorderRef = useCell(recorder);
  recorderRef.current = recorder;
  const clockBaseRef = useCell<ClockBase | null>(null);
  const captureSession = useCell<number | null>(null);
  const finalizationInFlight = useCell(false);
  const reportLoadInFlight = useCell(false);
  const taskMutationInFlight = useCell(false);
  const transitionGeneration = useCell(0);
  const confirmedShift = useRef<{ sessionId: number; elapsedSeconds: number } | null>(null);

  const rawDispatch = useCallback(
    (action: WorkspaceFlowAction) => {
      if (action.type === "request_start") confirmedShift.current = null;
      if (action.type === "server_shift_started") {
        confirmedShift.current = { sessionId: action.shift.session_id, elapsedSeconds: action.shift.elapsed_seconds };
      }
      if (TRANSITIONS.has(action.type)) transitionGeneration.current += 1;
      const next = workspaceFlowReducer(stateRef.current, action);
      if (next === stateRef.current) return;
      stateRef.current = next;
      setState(next);
    },
    [stateRef, transitionGeneration],
  );

  const updateClockBase = useCallback(
    (shift: WorkspaceActiveShift) => {
      clockBaseRef.current = clockBaseFrom(shift);
    },
    [clockBaseRef],
  );

  const cells = {
    state,
    recorder,
    stateRef,
    recorderRef,
    clockBaseRef,
    captureSession,
    rawDispatch,
    updateClockBase,
    finalizationInFlight,
    reportLoadInFlight,
    taskMutationInFlight,
    transitionGeneration,
    userKey,
    authRefreshStatus,
    isSyncInitialized,
  };
  const native = useWorkspaceNative(cells);
  const coordination: WorkspaceCoordination = { ...cells, stopRestrictedCapture: native.stopRestrictedCapture };
  const { refresh } = useWorkspaceBootstrap(coordination);
  useWorkspaceRealtime(coordination, refresh);
  useWorkspaceClockIn(coordination, native.startShift);
  useWorkspaceClock(coordination);
  const { endShift, showReport, finishShift } = useWorkspaceReview(coordination);
  const { dispatchTask } = useWorkspaceTasks(coordination);

  const dispatch = useCallback(
    (action: WorkspaceFlowAction): void | Promise<boolean> => {
      if (finalizationInFlight.current || reportLoadInFlight.current) return;
      const flow = stateRef.current;
      if (flow.reportSent && (action.type === "set_report" || action.type === "set_email" || action.type === "show_report")) {
        return;
      }
      if (action.type === "back_to_shift" && !flow.isOnBreak && !flow.sessionEnded && !captureActive(recorderRef.current)) {
        rawDispatch({ type: "show_recovery", message: OPEN_SHIFT_DIAGNOSTIC });
        return;
      }
      if (action.type === "confirm_monitoring_notice") {
        return appGateway.setMonitoringNoticeSeen(userKey).then(() => {
          rawDispatch(action);
          return true;
        });
      }
      if (isTaskAction(action)) return dispatchTask(action);
      if (action.type === "show_report") return showReport(action);
      if (action.type === "send_report") return finishShift();
      rawDispatch(action);
    },
    [finalizationInFlight, reportLoadInFlight, stateRef, recorderRef, rawDispatch, userKey, dispatchTask, showReport, finishShift],
  );

  const base = confirmedShift.current;
  const shiftDisplaySeconds =
    base !== null && base.sessionId === state.sessionId
      ? Math.max(0, state.shiftSeconds - base.elapsedSeconds)
      : state.shiftSeconds;

  const startShift = useCallback((taskIds: string[]) => native.startShift(taskIds), [native]);
  return useMemo(
    () => ({
      state,
      shiftDisplaySeconds,
      dispatch,
      startShift,
      takeBreak: native.takeBreak,
      resumeShift: native.resumeShift,
      endShift,
      refresh,
    }),
    [state, shiftDisplaySeconds, dispatch, startShift, native.takeBreak, native.resumeShift, endShift, refresh],
  );
}
