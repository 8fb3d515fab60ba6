// The shift flow: one state record changed only by one pure transition function. The server
// is the authority for every shift fact; the merges below take its answers in without letting
// a late answer undo a transition in flight, and keep the local report draft across refreshes.
import type {
  WorkspaceActiveShift,
  WorkspaceBootstrap,
  WorkspaceRealtime,
  WorkspaceReport,
  WorkspaceReportData,
  WorkspaceShiftResult,
  WorkspaceTaskDuration,
  WorkspaceTeam,
} from "../lib/records";
import {
  editableReport,
  mapTask,
  mergeWorkspaceReportStatus,
  type WorkspaceFlowTask,
} from "./workspaceFormat";

export type WorkspaceScreen =
  | "loading"
  | "ready"
  | "team"
  | "plan"
  | "working"
  | "break_setup"
  | "break"
  | "summary"
  | "report"
  | "finishing"
  | "done"
  | "recovery"
  | "permission_removed";

export type WorkspaceOverlay = "monitoring_notice" | "task_switch" | "sync";
export type PendingNative = "start" | "break" | "resume_reconcile" | "resume" | "summary";
export type SaveStatus = "loading" | "saving" | "saved" | "locally saved" | "save failed";
export type FinalizationPhase = "publishing" | "stopping" | "clocking_out" | "failed";
export type NotificationStatus = "queued" | "failed" | "not_requested";

export interface WorkspaceFlowState {
  screen: WorkspaceScreen;
  userFirstName: string | null;
  monitoringNoticeRequired: boolean;
  overlay: WorkspaceOverlay | null;
  teams: WorkspaceTeam[];
  selectedTeamId: string;
  planningBackScreen: "ready" | "team";
  tasks: WorkspaceFlowTask[];
  archivedTasks: WorkspaceFlowTask[];
  shiftStartedAt: string | null;
  selectedTaskIds: string[];
  currentTaskId: string | null;
  sessionId: number | null;
  recorderDeviceId: string | null;
  realtime: WorkspaceRealtime | null;
  shiftSeconds: number;
  breakSeconds: number;
  pendingBreakDurationMinutes: number | null;
  breakIdentity: string | null;
  breakStartedAtMs: number | null;
  breakDeadlineMs: number | null;
  breakCountdownPausedSeconds: number | null;
  unassignedSeconds: number;
  assignedTaskSeconds: number;
  weekSeconds: number;
  report: WorkspaceReportData | null;
  reportTitle: string;
  reportId: string | null;
  reportRequired: boolean;
  reportSent: boolean;
  isOnBreak: boolean;
  sessionEnded: boolean;
  captureStopped: boolean;
  sendEmail: boolean;
  finishWithReport: boolean;
  preparedAt: string | null;
  saveStatus: SaveStatus | null;
  finalization: FinalizationPhase | null;
  notificationStatus: NotificationStatus | null;
  pendingNative: PendingNative | null;
  taskActivationPending: boolean;
  taskWarning: string | null;
  error: string | null;
  /** The step that was in flight when `error` came, so a screen can say what failed. */
  failedStep: PendingNative | null;
  recorderDiagnostic: string | null;
}

export interface ClockBase {
  shiftSeconds: number;
  breakSeconds: number;
  taskSeconds: number;
  isOnBreak: boolean;
  /** Monotonic milliseconds when the sample was taken. */
  receivedAt: number;
}

export interface ResumeReconciliation {
  sessionId: number;
  wasOnBreak: boolean;
}

export type WorkspaceFlowAction =
  | {
      type: "bootstrap";
      data: WorkspaceBootstrap;
      monitoringNoticeRequired?: boolean;
      captureRunning: boolean;
      resumeSessionId?: number;
    }
  | { type: "start_setup" }
  | { type: "select_team"; teamId: string }
  | { type: "show_plan" }
  | { type: "back_from_plan" }
  | { type: "toggle_task"; taskId: string }
  | { type: "add_task"; task: WorkspaceFlowTask }
  | { type: "update_task"; taskId: string; title: string }
  | { type: "complete_task"; taskId: string }
  | { type: "reopen_task"; taskId: string }
  | { type: "restore_task"; taskId: string }
  | { type: "archive_task"; taskId: string }
  | { type: "task_recovered"; task: WorkspaceFlowTask }
  | { type: "replace_task"; task: WorkspaceFlowTask }
  | { type: "remove_task"; taskId: string; task?: WorkspaceFlowTask }
  | { type: "request_start"; taskIds: string[] }
  | { type: "server_shift_started"; shift: WorkspaceActiveShift }
  | { type: "native_started" }
  | { type: "open_break_setup" }
  | { type: "cancel_break_setup" }
  | { type: "request_break"; durationMinutes: number }
  | {
      type: "native_break_started";
      currentTaskId: string | null;
      breakIdentity: string | null;
      breakStartedAtMs: number | null;
      breakDeadlineMs: number | null;
    }
  | { type: "request_resume" }
  | { type: "server_break_ended"; currentTaskId: string | null }
  | { type: "native_resumed"; currentTaskId: string | null }
  | { type: "request_summary" }
  | {
      type: "server_summary";
      sessionId?: number;
      ended?: boolean;
      isOnBreak?: boolean;
      totalSeconds: number;
      breakSeconds: number;
      unassignedSeconds: number;
      taskDurations: WorkspaceTaskDuration[];
      reportRequired: boolean;
      report: WorkspaceReport | null;
    }
  | { type: "sync_clock"; shiftSeconds: number; breakSeconds: number; taskSeconds: number }
  | {
      type: "poll_shift_review";
      totalSeconds: number;
      breakSeconds: number;
      unassignedSeconds: number;
      taskDurations: WorkspaceTaskDuration[];
      currentTaskId: string | null;
      isOnBreak: boolean;
      captureRunning: boolean;
      breakStartedAt: string | null;
      breakDeadlineAt: string | null;
    }
  | { type: "show_overlay"; overlay: WorkspaceOverlay }
  | { type: "close_overlay" }
  | { type: "confirm_monitoring_notice" }
  | { type: "task_activated"; taskId: string }
  | { type: "task_activation_failed"; message?: string }
  | { type: "set_current_task"; taskId: string | null }
  | { type: "show_report"; report?: WorkspaceReport }
  | { type: "show_summary" }
  | { type: "set_report"; report: WorkspaceReportData }
  | { type: "report_saved"; report: WorkspaceReport }
  | { type: "open_schedule"; teamId: string }
  | { type: "back_to_shift" }
  | { type: "set_email"; value: boolean }
  | { type: "save_status"; status: SaveStatus; message?: string }
  | { type: "finalizing"; phase: FinalizationPhase; publish?: boolean }
  | { type: "capture_stopped" }
  | { type: "published"; report?: WorkspaceReport; notificationStatus: NotificationStatus | null }
  | {
      type: "restore_review";
      screen: WorkspaceScreen;
      finishWithReport?: boolean;
      sendEmail: boolean;
      preparedAt?: string;
      report?: WorkspaceReportData;
    }
  | { type: "completed"; result: WorkspaceShiftResult }
  | { type: "send_report" }
  | { type: "reconcile_start" }
  | { type: "retry" }
  | { type: "native_failed"; message?: string; recovery?: boolean }
  | { type: "show_permission_removed" }
  | { type: "show_recovery"; message?: string; recorderDiagnostic?: string | null };

export const DEFAULT_FAILURE_MESSAGE = "The operation failed. Check your connection and try again.";
export const UNSORTED_WARNING = "Could not start the selected task. Your shift is tracking time as Unsorted.";

export function createWorkspaceFlowState(screen: WorkspaceScreen = "loading"): WorkspaceFlowState {
  return {
    screen,
    userFirstName: null,
    monitoringNoticeRequired: false,
    overlay: null,
    teams: [],
    selectedTeamId: "",
    planningBackScreen: "ready",
    tasks: [],
    archivedTasks: [],
    shiftStartedAt: null,
    selectedTaskIds: [],
    currentTaskId: null,
    sessionId: null,
    recorderDeviceId: null,
    realtime: null,
    shiftSeconds: 0,
    breakSeconds: 0,
    pendingBreakDurationMinutes: null,
    breakIdentity: null,
    breakStartedAtMs: null,
    breakDeadlineMs: null,
    breakCountdownPausedSeconds: null,
    unassignedSeconds: 0,
    assignedTaskSeconds: 0,
    weekSeconds: 0,
    report: null,
    reportTitle: "",
    reportId: null,
    reportRequired: true,
    reportSent: false,
    isOnBreak: false,
    sessionEnded: false,
    captureStopped: false,
    sendEmail: true,
    finishWithReport: true,
    preparedAt: null,
    saveStatus: null,
    finalization: null,
    notificationStatus: null,
    pendingNative: null,
    taskActivationPending: false,
    taskWarning: null,
    error: null,
    failedStep: null,
    recorderDiagnostic: null,
  };
}

const sumSeconds = (durations: readonly WorkspaceTaskDuration[]) =>
  durations.reduce((sum, duration) => sum + duration.seconds, 0);

const SHIFT_SCREENS: readonly WorkspaceScreen[] = ["working", "break_setup", "break", "recovery"];

function parseInstant(text: string | null | undefined): number | null {
  if (!text) return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

function bootstrapMerge(
  state: WorkspaceFlowState,
  action: Extract<WorkspaceFlowAction, { type: "bootstrap" }>,
): WorkspaceFlowState {
  const { data } = action;
  const active = data.active_shift ?? null;
  const common = {
    userFirstName: data.user_first_name ?? null,
    realtime: data.realtime ?? null,
    monitoringNoticeRequired: action.monitoringNoticeRequired ?? state.monitoringNoticeRequired,
    teams: data.teams,
    weekSeconds: data.week.total_seconds,
  };
  if (state.screen === "done" && (!active || active.session_id === state.sessionId)) {
    return { ...state, ...common };
  }
  const resumeReconciliation =
    state.pendingNative === "resume_reconcile" && action.resumeSessionId !== undefined;
  if (
    (state.pendingNative !== null && !resumeReconciliation) ||
    state.finalization !== null ||
    state.screen === "summary" ||
    state.screen === "report" ||
    state.screen === "finishing"
  ) {
    return state;
  }

  const serverNow = parseInstant(data.server_now);
  const toLocal = (text: string | null | undefined): number | null => {
    const instant = parseInstant(text);
    return serverNow === null || instant === null ? null : instant + (Date.now() - serverNow);
  };
  const onBreak = active?.is_on_break === true;
  const durations = new Map<string, number>((active?.task_durations ?? []).map((d) => [d.task_id, d.seconds]));
  const assigned = sumSeconds(active?.task_durations ?? []);
  const completedKnown = !active && state.sessionId !== null && SHIFT_SCREENS.includes(state.screen);
  const tasks = data.tasks.map((task) => mapTask(task, durations));
  const archivedTasks = (data.archived_tasks ?? []).map((task) => mapTask(task, durations));

  let selectedTeamId = "";
  if (active) selectedTeamId = active.team_id;
  else if (data.teams.some((team) => team.id === state.selectedTeamId && team.can_clock_in)) {
    selectedTeamId = state.selectedTeamId;
  }
  const open = new Map(
    tasks
      .filter((task) => task.teamId === selectedTeamId && task.status !== "COMPLETED")
      .map((task) => [task.id, task]),
  );
  const stillValid = state.selectedTaskIds.filter((id) => open.has(id));
  const sameShift = !!active && active.session_id === state.sessionId && active.team_id === state.selectedTeamId;
  const currentOpen =
    active?.current_task_id != null && tasks.some((t) => t.id === active.current_task_id && t.status !== "COMPLETED");

  let selectedTaskIds: string[];
  if (!active) selectedTaskIds = stillValid;
  else if (!sameShift) selectedTaskIds = [...open.keys()];
  else {
    selectedTaskIds = [...stillValid];
    if (currentOpen && !selectedTaskIds.includes(active.current_task_id!)) {
      selectedTaskIds.push(active.current_task_id!);
    }
  }

  let screen: WorkspaceScreen;
  if (active) {
    if (onBreak) screen = "break";
    else if (sameShift && state.screen === "break_setup" && action.captureRunning) screen = "break_setup";
    else screen = action.captureRunning ? "working" : "recovery";
  } else if (completedKnown) screen = "summary";
  else screen = ["ready", "team", "plan"].includes(state.screen) ? state.screen : "ready";

  const keepReport = completedKnown || sameShift;
  const currentTaskId = currentOpen ? active!.current_task_id : null;
  const team = active ? data.teams.find((t) => t.id === active.team_id) : undefined;
  const firstSelected = selectedTaskIds[0] ?? null;

  return {
    ...state,
    ...common,
    tasks,
    archivedTasks,
    selectedTeamId,
    selectedTaskIds,
    screen,
    recorderDeviceId: active?.recorder_device_id ?? null,
    shiftStartedAt: active ? active.started_at : completedKnown ? state.shiftStartedAt : null,
    currentTaskId,
    isOnBreak: onBreak,
    sessionEnded: completedKnown,
    sessionId: active ? active.session_id : completedKnown ? state.sessionId : null,
    shiftSeconds: active ? active.elapsed_seconds : state.shiftSeconds,
    breakSeconds: active ? active.break_seconds : state.breakSeconds,
    pendingBreakDurationMinutes: screen === "break_setup" ? state.pendingBreakDurationMinutes : null,
    breakIdentity: onBreak ? active!.break_started_at : null,
    breakStartedAtMs: onBreak ? toLocal(active!.break_started_at) : null,
    breakDeadlineMs: onBreak ? toLocal(active!.break_deadline_at) : null,
    breakCountdownPausedSeconds:
      screen === "break" && resumeReconciliation ? state.breakCountdownPausedSeconds : null,
    unassignedSeconds: active
      ? Math.max(0, active.elapsed_seconds - active.break_seconds - assigned)
      : completedKnown
        ? state.unassignedSeconds
        : 0,
    assignedTaskSeconds: active ? assigned : state.assignedTaskSeconds,
    report: keepReport ? state.report : null,
    reportTitle: keepReport ? state.reportTitle : "",
    reportId: keepReport ? state.reportId : null,
    reportRequired: active ? team?.eod_report_required !== false : state.reportRequired,
    pendingNative:
      action.resumeSessionId !== undefined && active && action.resumeSessionId === active.session_id
        ? "resume"
        : null,
    taskWarning: (active?.current_task_id ?? null) === firstSelected ? null : state.taskWarning,
    error: sameShift && screen === "recovery" && !resumeReconciliation ? state.error : null,
  };
}

function startSetup(state: WorkspaceFlowState): WorkspaceFlowState {
  const base =
    state.screen === "done"
      ? {
          ...createWorkspaceFlowState("ready"),
          userFirstName: state.userFirstName,
          monitoringNoticeRequired: state.monitoringNoticeRequired,
          teams: state.teams,
          weekSeconds: state.weekSeconds,
          tasks: state.tasks.map((task) => ({ ...task, seconds: 0 })),
          archivedTasks: state.archivedTasks.map((task) => ({ ...task, seconds: 0 })),
        }
      : state;
  const eligible = base.teams.filter((team) => team.can_clock_in);
  const unrestricted = base.teams.filter((team) => !team.disallowed_reason);
  if (eligible.length === 1 && unrestricted.length === 1) {
    const teamId = eligible[0].id;
    return {
      ...base,
      screen: "plan",
      selectedTeamId: teamId,
      planningBackScreen: "ready",
      selectedTaskIds: teamId === base.selectedTeamId ? base.selectedTaskIds : [],
      currentTaskId: null,
      error: null,
    };
  }
  const keep = eligible.some((team) => team.id === base.selectedTeamId);
  return {
    ...base,
    screen: "team",
    planningBackScreen: "team",
    selectedTeamId: keep ? base.selectedTeamId : "",
    selectedTaskIds: keep ? base.selectedTaskIds : [],
    currentTaskId: null,
    error: null,
  };
}

/**
 * The tasks whose time the summary and the report show: the flow's tasks, then the archived
 * ones. A task archived during the shift keeps its time there, so the rows add up to the
 * tracked total.
 */
export function summaryTasks(state: Pick<WorkspaceFlowState, "tasks" | "archivedTasks">): WorkspaceFlowTask[] {
  return [...state.tasks, ...state.archivedTasks];
}

function serverSummary(
  state: WorkspaceFlowState,
  action: Extract<WorkspaceFlowAction, { type: "server_summary" }>,
): WorkspaceFlowState {
  const listed = new Map(action.taskDurations.map((d) => [d.task_id, d]));
  const tasks = state.tasks.map((task) => ({ ...task, seconds: listed.get(task.id)?.seconds ?? 0 }));
  const archivedTasks = state.archivedTasks.map((task) => ({ ...task, seconds: listed.get(task.id)?.seconds ?? 0 }));
  const known = new Set([...tasks, ...archivedTasks].map((task) => task.id));
  for (const duration of action.taskDurations) {
    if (known.has(duration.task_id)) continue;
    known.add(duration.task_id);
    tasks.push({
      id: duration.task_id,
      teamId: state.selectedTeamId,
      label: duration.title ?? "Archived task",
      usual: "",
      seconds: duration.seconds,
      status: "PAUSED",
      canEdit: false,
    });
  }
  const server = action.report;
  const timed = summaryTasks({ tasks, archivedTasks });
  let report: WorkspaceReportData | null;
  let reportTitle: string;
  if (state.report && server && server.id === state.reportId && server.is_draft) {
    report = mergeWorkspaceReportStatus(editableReport(state.report, timed), server);
    reportTitle = state.report.title;
  } else if (server) {
    report = editableReport(server, server.is_draft ? timed : []);
    reportTitle = server.title ?? "";
  } else {
    report = null;
    reportTitle = "";
  }
  return {
    ...state,
    tasks,
    archivedTasks,
    screen: "summary",
    error: null,
    pendingNative: null,
    pendingBreakDurationMinutes: null,
    sessionId: action.sessionId ?? state.sessionId,
    sessionEnded: action.ended ?? state.sessionEnded,
    isOnBreak: action.isOnBreak ?? state.isOnBreak,
    shiftSeconds: action.totalSeconds,
    breakSeconds: action.breakSeconds,
    unassignedSeconds: action.unassignedSeconds,
    assignedTaskSeconds: sumSeconds(action.taskDurations),
    reportRequired: action.reportRequired,
    report,
    reportTitle,
    reportId: server?.id ?? null,
    reportSent: !!server && !server.is_draft,
    preparedAt: server?.prepared_at ?? state.preparedAt ?? new Date().toISOString(),
  };
}

const breakCleared = {
  isOnBreak: false,
  pendingBreakDurationMinutes: null,
  breakIdentity: null,
  breakStartedAtMs: null,
  breakDeadlineMs: null,
  breakCountdownPausedSeconds: null,
} as const;

function withoutTask(state: WorkspaceFlowState, taskId: string) {
  return {
    selectedTaskIds: state.selectedTaskIds.filter((id) => id !== taskId),
    currentTaskId: state.currentTaskId === taskId ? null : state.currentTaskId,
  };
}

export function workspaceFlowReducer(state: WorkspaceFlowState, action: WorkspaceFlowAction): WorkspaceFlowState {
  const next = reduceFlow(state, action);
  // Only a failed step knows what failed: any other new error names no step.
  if (next.error !== state.error && next.failedStep !== null && action.type !== "native_failed") {
    return { ...next, failedStep: null };
  }
  return next;
}

function reduceFlow(state: WorkspaceFlowState, action: WorkspaceFlowAction): WorkspaceFlowState {
  switch (action.type) {
    case "bootstrap":
      return bootstrapMerge(state, action);
    case "start_setup":
      return startSetup(state);
    case "select_team":
      return action.teamId === state.selectedTeamId
        ? { ...state, selectedTeamId: action.teamId }
        : { ...state, selectedTeamId: action.teamId, selectedTaskIds: [], currentTaskId: null };
    case "show_plan":
      if (!state.selectedTeamId) return state;
      return {
        ...state,
        screen: "plan",
        planningBackScreen: state.screen === "team" ? "team" : state.planningBackScreen,
      };
    case "back_from_plan":
      if (state.screen !== "plan" || state.pendingNative !== null || state.taskActivationPending) return state;
      return { ...state, screen: state.planningBackScreen };
    case "toggle_task": {
      const task = state.tasks.find((t) => t.id === action.taskId);
      if (task?.status === "COMPLETED") return state;
      const selected = state.selectedTaskIds.includes(action.taskId)
        ? state.selectedTaskIds.filter((id) => id !== action.taskId)
        : [...state.selectedTaskIds, action.taskId];
      return { ...state, selectedTaskIds: selected };
    }
    case "add_task": {
      const exists = state.tasks.some((t) => t.id === action.task.id);
      return {
        ...state,
        tasks: exists
          ? state.tasks.map((t) => (t.id === action.task.id ? action.task : t))
          : [...state.tasks, action.task],
        selectedTaskIds: state.selectedTaskIds.includes(action.task.id)
          ? state.selectedTaskIds
          : [...state.selectedTaskIds, action.task.id],
      };
    }
    case "update_task":
    case "complete_task":
    case "reopen_task":
    case "restore_task":
    case "archive_task":
    case "open_schedule":
    case "send_report":
      return state;
    case "task_recovered": {
      const earlier =
        state.tasks.find((t) => t.id === action.task.id) ?? state.archivedTasks.find((t) => t.id === action.task.id);
      const recovered = earlier ? { ...action.task, seconds: earlier.seconds, usual: earlier.usual } : action.task;
      return {
        ...state,
        tasks: [...state.tasks.filter((t) => t.id !== action.task.id), recovered],
        archivedTasks: state.archivedTasks.filter((t) => t.id !== action.task.id),
      };
    }
    case "replace_task": {
      const next = action.task;
      const tasks = state.tasks.map((t) => (t.id === next.id ? { ...next, usual: t.usual, seconds: t.seconds } : t));
      return next.status === "COMPLETED" ? { ...state, tasks, ...withoutTask(state, next.id) } : { ...state, tasks };
    }
    case "remove_task": {
      const earlier = state.tasks.find((t) => t.id === action.taskId);
      let archived: WorkspaceFlowTask | undefined;
      if (earlier) {
        archived = { ...earlier, ...action.task, seconds: earlier.seconds, usual: earlier.usual };
        if (action.task?.updatedAt !== undefined) archived.updatedAt = action.task.updatedAt;
        else delete archived.updatedAt;
      } else archived = action.task;
      return {
        ...state,
        tasks: state.tasks.filter((t) => t.id !== action.taskId),
        archivedTasks: archived
          ? [...state.archivedTasks.filter((t) => t.id !== action.taskId), archived]
          : state.archivedTasks,
        ...withoutTask(state, action.taskId),
      };
    }
    case "request_start":
      return {
        ...state,
        screen: "working",
        selectedTaskIds: action.taskIds,
        currentTaskId: null,
        sessionId: state.sessionEnded ? null : state.sessionId,
        shiftSeconds: 0,
        breakSeconds: 0,
        unassignedSeconds: 0,
        assignedTaskSeconds: 0,
        shiftStartedAt: null,
        archivedTasks: state.archivedTasks.map((task) => ({ ...task, seconds: 0 })),
        pendingNative: "start",
        taskActivationPending: false,
        taskWarning: null,
        error: null,
      };
    case "server_shift_started": {
      const shift = action.shift;
      const assigned = sumSeconds(shift.task_durations);
      return {
        ...state,
        selectedTeamId: shift.team_id,
        monitoringNoticeRequired: false,
        screen: "working",
        taskActivationPending: state.selectedTaskIds.length > 0,
        sessionId: shift.session_id,
        recorderDeviceId: shift.recorder_device_id ?? null,
        shiftStartedAt: shift.started_at,
        sessionEnded: false,
        captureStopped: false,
        isOnBreak: false,
        shiftSeconds: shift.elapsed_seconds,
        breakSeconds: shift.break_seconds,
        assignedTaskSeconds: assigned,
        unassignedSeconds: Math.max(0, shift.elapsed_seconds - shift.break_seconds - assigned),
      };
    }
    case "native_started":
      return { ...state, screen: "working", pendingNative: null };
    case "open_break_setup":
      if (state.screen !== "working") return state;
      return { ...state, screen: "break_setup", pendingBreakDurationMinutes: null, error: null };
    case "cancel_break_setup":
      if (state.screen !== "break_setup" || state.pendingNative !== null) return state;
      return { ...state, screen: "working", pendingBreakDurationMinutes: null, error: null };
    case "request_break":
      return { ...state, pendingBreakDurationMinutes: action.durationMinutes, pendingNative: "break", error: null };
    case "native_break_started":
      return {
        ...state,
        screen: "break",
        isOnBreak: true,
        pendingNative: null,
        pendingBreakDurationMinutes: null,
        breakCountdownPausedSeconds: null,
        overlay: null,
        currentTaskId: action.currentTaskId,
        breakIdentity: action.breakIdentity,
        breakStartedAtMs: action.breakStartedAtMs,
        breakDeadlineMs: action.breakDeadlineMs,
      };
    case "request_resume":
      return {
        ...state,
        pendingNative: "resume_reconcile",
        breakCountdownPausedSeconds:
          state.screen === "break" && state.breakDeadlineMs !== null
            ? Math.ceil((state.breakDeadlineMs - Date.now()) / 1000)
            : null,
        error: null,
      };
    case "server_break_ended":
      return { ...state, ...breakCleared, screen: "recovery", currentTaskId: action.currentTaskId };
    case "native_resumed":
      return { ...state, ...breakCleared, screen: "working", pendingNative: null, currentTaskId: action.currentTaskId };
    case "request_summary":
      return { ...state, pendingNative: "summary", overlay: null, error: null };
    case "server_summary":
      return serverSummary(state, action);
    case "sync_clock": {
      if (state.sessionEnded || ["summary", "report", "finishing", "done"].includes(state.screen)) return state;
      const current = state.tasks.find((t) => t.id === state.currentTaskId);
      const assigned = state.assignedTaskSeconds + (current ? action.taskSeconds - current.seconds : 0);
      return {
        ...state,
        shiftSeconds: action.shiftSeconds,
        breakSeconds: action.breakSeconds,
        tasks: current
          ? state.tasks.map((t) => (t === current ? { ...t, seconds: action.taskSeconds } : t))
          : state.tasks,
        assignedTaskSeconds: assigned,
        unassignedSeconds:
          state.currentTaskId !== null || state.screen === "break"
            ? state.unassignedSeconds
            : Math.max(0, action.shiftSeconds - action.breakSeconds - assigned),
      };
    }
    case "poll_shift_review": {
      let screen: WorkspaceScreen;
      if (state.screen === "summary" || state.screen === "report") screen = state.screen;
      else if (action.isOnBreak) screen = "break";
      else if (state.screen === "break_setup" && action.captureRunning) screen = "break_setup";
      else screen = action.captureRunning ? "working" : "recovery";
      const sameBreak = action.breakStartedAt === state.breakIdentity;
      const listed = new Map(action.taskDurations.map((d) => [d.task_id, d.seconds]));
      const retime = (tasks: WorkspaceFlowTask[]) =>
        tasks.map((t) => (listed.has(t.id) ? { ...t, seconds: listed.get(t.id)! } : t));
      return {
        ...state,
        screen,
        isOnBreak: action.isOnBreak,
        currentTaskId: action.currentTaskId,
        shiftSeconds: action.totalSeconds,
        breakSeconds: action.breakSeconds,
        unassignedSeconds: action.unassignedSeconds,
        assignedTaskSeconds: sumSeconds(action.taskDurations),
        breakIdentity: action.breakStartedAt,
        breakStartedAtMs: sameBreak ? state.breakStartedAtMs : parseInstant(action.breakStartedAt),
        breakDeadlineMs: sameBreak ? state.breakDeadlineMs : parseInstant(action.breakDeadlineAt),
        breakCountdownPausedSeconds: null,
        tasks: retime(state.tasks),
        archivedTasks: retime(state.archivedTasks),
      };
    }
    case "show_overlay":
      return { ...state, overlay: action.overlay };
    case "close_overlay":
      return { ...state, overlay: null };
    case "confirm_monitoring_notice":
      return { ...state, overlay: null, monitoringNoticeRequired: false };
    case "task_activated": {
      const previous = state.currentTaskId;
      return {
        ...state,
        currentTaskId: action.taskId,
        overlay: null,
        error: null,
        taskWarning: null,
        taskActivationPending: false,
        tasks: state.tasks.map((t) => {
          if (t.id === action.taskId) return { ...t, status: "ONGOING", canEdit: true };
          if (t.id === previous) return { ...t, status: "PAUSED" };
          return t;
        }),
      };
    }
    case "task_activation_failed":
      return {
        ...state,
        taskActivationPending: false,
        error: action.message ?? state.error,
        taskWarning: UNSORTED_WARNING,
      };
    case "set_current_task":
      return { ...state, currentTaskId: action.taskId, overlay: null };
    case "show_report": {
      if (state.reportSent) return state;
      const next: WorkspaceFlowState = {
        ...state,
        screen: "report",
        finalization: null,
        saveStatus: "saved",
        preparedAt: action.report?.prepared_at ?? state.preparedAt,
      };
      if (action.report) {
        next.report = editableReport(action.report, action.report.is_draft ? summaryTasks(state) : []);
        next.reportTitle = action.report.title;
        next.reportId = action.report.id;
      }
      return next;
    }
    case "show_summary":
      return { ...state, screen: "summary" };
    case "set_report":
      if (state.reportSent) return state;
      return { ...state, report: action.report, reportTitle: action.report.title, saveStatus: "locally saved" };
    case "report_saved": {
      if (state.reportSent) return state;
      const given = action.report;
      if (state.report && state.reportId === given.id) {
        return {
          ...state,
          reportId: given.id,
          report: mergeWorkspaceReportStatus(state.report, given),
          reportTitle: state.report.title,
        };
      }
      return {
        ...state,
        reportId: given.id,
        report: editableReport(given, summaryTasks(state)),
        reportTitle: given.title ?? "",
      };
    }
    case "back_to_shift":
      if (state.sessionEnded || state.finalization !== null) return state;
      return { ...state, screen: state.isOnBreak ? "break" : "working" };
    case "set_email":
      if (state.reportSent) return state;
      return { ...state, sendEmail: action.value };
    case "save_status":
      return {
        ...state,
        saveStatus: action.status,
        error: action.message ?? (action.status === "saved" ? null : state.error),
      };
    case "finalizing":
      return {
        ...state,
        finalization: action.phase,
        finishWithReport: action.publish ?? state.finishWithReport,
        screen: "finishing",
        error: null,
      };
    case "capture_stopped":
      return { ...state, captureStopped: true };
    case "published": {
      const next: WorkspaceFlowState = {
        ...state,
        screen: state.screen === "report" ? "summary" : state.screen,
        reportSent: true,
        notificationStatus: action.notificationStatus,
      };
      if (action.report) {
        next.report = editableReport(action.report);
        next.reportId = action.report.id;
        next.reportTitle = action.report.title;
      }
      return next;
    }
    case "restore_review": {
      const next: WorkspaceFlowState = {
        ...state,
        screen: state.reportSent && action.screen === "report" ? "summary" : action.screen,
        finishWithReport: action.finishWithReport ?? state.finishWithReport,
        sendEmail: action.sendEmail,
        preparedAt: action.preparedAt ?? state.preparedAt,
        finalization: action.screen === "finishing" ? "failed" : null,
      };
      if (!state.reportSent && action.report) {
        next.report = mergeWorkspaceReportStatus(
          editableReport(action.report, summaryTasks(state)),
          state.report ?? action.report,
        );
        next.reportTitle = action.report.title;
      }
      return next;
    }
    case "completed": {
      const { result } = action;
      const next: WorkspaceFlowState = {
        ...state,
        screen: "done",
        error: null,
        sessionEnded: true,
        isOnBreak: false,
        selectedTeamId: "",
        selectedTaskIds: [],
        finalization: null,
        pendingNative: null,
        currentTaskId: null,
      };
      if (result.summary) {
        next.shiftSeconds = result.summary.total_seconds;
        next.breakSeconds = result.summary.break_seconds;
      }
      if (result.report) next.reportSent = !result.report.is_draft;
      return next;
    }
    case "reconcile_start":
      return {
        ...state,
        screen: "loading",
        pendingNative: null,
        taskActivationPending: false,
        taskWarning: null,
        error: null,
      };
    case "retry":
      return { ...state, screen: "loading", error: null };
    case "native_failed": {
      const startFailed = state.pendingNative === "start";
      const breakFailed = state.pendingNative === "break";
      return {
        ...state,
        recorderDiagnostic: null,
        finalization: state.screen === "finishing" ? "failed" : state.finalization,
        screen: action.recovery ? "recovery" : startFailed ? "ready" : state.screen,
        sessionId: startFailed ? null : state.sessionId,
        currentTaskId: startFailed ? null : state.currentTaskId,
        pendingNative: null,
        ...(breakFailed
          ? { pendingBreakDurationMinutes: null, breakIdentity: null, breakStartedAtMs: null, breakDeadlineMs: null }
          : {}),
        breakCountdownPausedSeconds: null,
        error: action.message ?? DEFAULT_FAILURE_MESSAGE,
        failedStep: state.pendingNative,
      };
    }
    case "show_permission_removed":
      return { ...state, screen: "permission_removed", pendingNative: null };
    case "show_recovery":
      return {
        ...state,
        screen: "recovery",
        overlay: null,
        pendingNative: null,
        error: action.message ?? state.error,
        recorderDiagnostic: action.recorderDiagnostic ?? null,
      };
  }
}
