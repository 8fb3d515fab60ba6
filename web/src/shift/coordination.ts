// The cells the shift flow's hooks share. They are plain mutable holders: writing them never
// renders, and asynchronous steps read the newest values from them after every wait.
import type { AuthRefreshStatus } from "../auth/authController";
import type { WorkspaceActiveShift } from "../lib/records";
import type { ClockBase, WorkspaceFlowAction, WorkspaceFlowState } from "./workspaceFlow";
import type { RecorderControllerState } from "../hooks/useRecorderController";

export interface Cell<T> {
  current: T;
}

export interface WorkspaceCoordination {
  state: WorkspaceFlowState;
  recorder: RecorderControllerState;
  stateRef: Cell<WorkspaceFlowState>;
  recorderRef: Cell<RecorderControllerState>;
  clockBaseRef: Cell<ClockBase | null>;
  captureSession: Cell<number | null>;
  rawDispatch: (action: WorkspaceFlowAction) => void;
  updateClockBase: (shift: WorkspaceActiveShift) => void;
  finalizationInFlight: Cell<boolean>;
  reportLoadInFlight: Cell<boolean>;
  taskMutationInFlight: Cell<boolean>;
  transitionGeneration: Cell<number>;
  userKey: string;
  authRefreshStatus: AuthRefreshStatus;
  isSyncInitialized: boolean;
  stopRestrictedCapture: (context: string) => void;
}

/** Capture that owns the engine right now, including a start or restart under way. */
export function captureActive(recorder: RecorderControllerState): boolean {
  return recorder.isRunning || recorder.isStarting || recorder.isPreparing;
}

export function clockBaseFrom(shift: WorkspaceActiveShift, now = performance.now()): ClockBase {
  return {
    shiftSeconds: shift.elapsed_seconds,
    breakSeconds: shift.break_seconds,
    taskSeconds: shift.task_durations.find((d) => d.task_id === shift.current_task_id)?.seconds ?? 0,
    isOnBreak: shift.is_on_break,
    receivedAt: now,
  };
}

/** Whole seconds passed on the monotonic clock since a sample, never below 0. */
export function secondsSince(receivedAt: number, now = performance.now()): number {
  return Math.max(0, Math.floor((now - receivedAt) / 1000));
}
