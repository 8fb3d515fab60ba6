// The worker's task edits and task switches, carried out on the workspace server one at a
// time. A change is applied locally only from the server's answer; when the answer is lost
// ("WORKSPACE_TIMEOUT:") the hook re-reads the server to learn whether the change took effect,
// and a retry of a change still in doubt checks first instead of sending it twice. Creations
// keep their request id until confirmed, so the server can recognise a repeated attempt.
import { useCallback, useRef } from "react";
import { secondsSince, type WorkspaceCoordination } from "../shift/coordination";
import { getErrorMessage } from "../lib/errors";
import { appGateway } from "../lib/gateway";
import { deviceTimeZone, type WorkspaceBootstrap, type WorkspaceTasksResult } from "../lib/records";
import { captureError } from "../lib/sentry";
import type { WorkspaceFlowAction, WorkspaceFlowState } from "../shift/workspaceFlow";
import { isWorkspaceTimeout, mapTask, type WorkspaceFlowTask } from "../shift/workspaceFormat";

export type TaskAction = Extract<
  WorkspaceFlowAction,
  { type: "set_current_task" | "add_task" | "complete_task" | "update_task" | "reopen_task" | "restore_task" | "archive_task" }
>;

const TASK_ACTIONS = new Set<WorkspaceFlowAction["type"]>([
  "set_current_task",
  "add_task",
  "complete_task",
  "update_task",
  "reopen_task",
  "restore_task",
  "archive_task",
]);

export function isTaskAction(action: WorkspaceFlowAction): action is TaskAction {
  return TASK_ACTIONS.has(action.type);
}

type TaskCells = Pick<
  WorkspaceCoordination,
  "stateRef" | "recorderRef" | "clockBaseRef" | "rawDispatch" | "updateClockBase" | "taskMutationInFlight" | "transitionGeneration"
>;

/** true: applied; false: not applied; null: unknown (the read failed or became stale). */
type Reconciled = boolean | null;
type Test = (data: WorkspaceBootstrap) => boolean;

interface Failure {
  report: string;
  fallback: string;
}

const FAILURES = {
  create: { report: "Failed to create Workspace task:", fallback: "Could not create the task." },
  rename: { report: "Failed to update Workspace task:", fallback: "Could not update the task." },
  complete: { report: "Failed to complete Workspace task:", fallback: "Could not mark the task done." },
  archive: { report: "Failed to archive Workspace task:", fallback: "Could not delete the task." },
  recover: { report: "Failed to recover Workspace task:", fallback: "Could not recover the task." },
  activate: { report: "Failed to activate Workspace task:", fallback: "Could not change tasks. Try again." },
} satisfies Record<string, Failure>;
const CREATION_UNCERTAIN = "Task creation may have succeeded. Review the refreshed list before retrying.";

/** The tasks of the picker's active list, in its order. */
function pickerOrder(flow: WorkspaceFlowState): WorkspaceFlowTask[] {
  const archived = new Set(flow.archivedTasks.map((task) => task.id));
  return flow.tasks.filter((task) => !archived.has(task.id));
}

export function useWorkspaceTasks(cells: TaskCells) {
  const { stateRef, recorderRef, clockBaseRef, rawDispatch, updateClockBase, taskMutationInFlight, transitionGeneration } = cells;
  const creationAttempts = useRef(new Map<string, string>());
  const uncertain = useRef(new Set<string>());

  const reconcileTask = useCallback(
    async (key: string, test: Test): Promise<Reconciled> => {
      const sessionId = stateRef.current.sessionId;
      const generation = transitionGeneration.current;
      const stale = () => stateRef.current.sessionId !== sessionId || transitionGeneration.current !== generation;
      try {
        const data = await appGateway.workspaceBootstrap(deviceTimeZone());
        if (stale()) return null;
        if (data.active_shift) updateClockBase(data.active_shift);
        else clockBaseRef.current = null;
        rawDispatch({ type: "bootstrap", data, captureRunning: recorderRef.current.isRunning });
        uncertain.current.delete(key);
        return test(data);
      } catch (failure) {
        if (stale()) return null;
        captureError("Failed to reconcile timed-out Workspace task mutation:", failure);
        rawDispatch({ type: "native_failed", message: getErrorMessage(failure, "Could not verify the task change. Refresh before retrying.") });
        return null;
      }
    },
    [stateRef, recorderRef, clockBaseRef, rawDispatch, updateClockBase, transitionGeneration],
  );

  /** After a failure: true only when the outcome was uncertain and the change is found applied. */
  const reconcileTimedOutTask = useCallback(
    async (key: string, failure: unknown, test: Test): Promise<boolean> => {
      if (!isWorkspaceTimeout(failure)) return false;
      uncertain.current.add(key);
      return (await reconcileTask(key, test)) === true;
    },
    [reconcileTask],
  );

  /** A retry of a change in doubt checks first: "send" means it was found not applied. */
  const checkBeforeRetry = useCallback(
    async (key: string, test: Test): Promise<"send" | boolean> => {
      if (!uncertain.current.has(key)) return "send";
      const found = await reconcileTask(key, test);
      if (found === null) return false;
      return found ? true : "send";
    },
    [reconcileTask],
  );

  const fail = useCallback(
    (kind: Failure, failure: unknown) => {
      captureError(kind.report, failure);
      rawDispatch({ type: "native_failed", message: getErrorMessage(failure, kind.fallback) });
    },
    [rawDispatch],
  );

  /** One mutation at a time; the generation moves at its start and end, so overlapping refresh answers are dropped. */
  const runTaskMutation = useCallback(
    async (body: (stale: () => boolean) => Promise<boolean>): Promise<boolean> => {
      if (taskMutationInFlight.current) return false;
      taskMutationInFlight.current = true;
      const generation = ++transitionGeneration.current;
      const stale = () => transitionGeneration.current !== generation;
      try {
        return await body(stale);
      } finally {
        transitionGeneration.current += 1;
        taskMutationInFlight.current = false;
      }
    },
    [taskMutationInFlight, transitionGeneration],
  );

  const confirmTaskActivation = useCallback(
    async (taskId: string, sessionId: number, stale: () => boolean): Promise<boolean> => {
      if (stale() || stateRef.current.sessionId !== sessionId) return true;
      const key = `activate:${sessionId}:${taskId}`;
      const test: Test = (data) => data.active_shift?.session_id === sessionId && data.active_shift.current_task_id === taskId;
      const applied = () => {
        rawDispatch({ type: "close_overlay" });
        return true;
      };
      const before = await checkBeforeRetry(key, test);
      if (before === true) return applied();
      if (before === false) return false;
      try {
        await appGateway.workspaceTasks({ action: "activate", task_id: taskId, session_id: sessionId });
        if (stale() || stateRef.current.sessionId !== sessionId) return true;
        const flow = stateRef.current;
        clockBaseRef.current = {
          shiftSeconds: flow.shiftSeconds,
          breakSeconds: flow.breakSeconds,
          taskSeconds: flow.tasks.find((task) => task.id === taskId)?.seconds ?? 0,
          isOnBreak: flow.isOnBreak,
          receivedAt: performance.now(),
        };
        rawDispatch({ type: "task_activated", taskId });
        return true;
      } catch (failure) {
        if (await reconcileTimedOutTask(key, failure, test)) return applied();
        if (stale()) return true;
        fail(FAILURES.activate, failure);
        return false;
      }
    },
    [stateRef, clockBaseRef, rawDispatch, checkBeforeRetry, reconcileTimedOutTask, fail],
  );

  /** Adds the time since the clock sample to a task that is about to stop being timed. */
  const settleTaskClock = useCallback(
    (taskId: string) => {
      const base = clockBaseRef.current;
      if (!base || stateRef.current.currentTaskId !== taskId) return;
      const now = performance.now();
      const passed = secondsSince(base.receivedAt, now);
      const shiftSeconds = base.shiftSeconds + passed;
      const breakSeconds = base.breakSeconds + (base.isOnBreak ? passed : 0);
      rawDispatch({ type: "sync_clock", shiftSeconds, breakSeconds, taskSeconds: base.taskSeconds + (base.isOnBreak ? 0 : passed) });
      clockBaseRef.current = { shiftSeconds, breakSeconds, taskSeconds: 0, isOnBreak: base.isOnBreak, receivedAt: now };
    },
    [stateRef, clockBaseRef, rawDispatch],
  );

  const advanceCompletedTask = useCallback(
    async (taskId: string, sessionId: number, stale: () => boolean) => {
      const flow = stateRef.current;
      if (flow.sessionId !== sessionId || flow.sessionEnded || flow.isOnBreak || flow.screen !== "working") return;
      if (flow.currentTaskId !== null && flow.currentTaskId !== taskId) return;
      const order = pickerOrder(flow);
      const at = order.findIndex((task) => task.id === taskId);
      const candidates = at < 0 ? order : [...order.slice(at + 1), ...order.slice(0, at)];
      const next = candidates.find(
        (task) =>
          task.id !== taskId &&
          task.teamId === flow.selectedTeamId &&
          task.status !== "COMPLETED" &&
          task.status !== "ONGOING",
      );
      if (!next || !(await confirmTaskActivation(next.id, sessionId, stale))) {
        if (!stale()) rawDispatch({ type: "show_overlay", overlay: "task_switch" });
      }
    },
    [stateRef, rawDispatch, confirmTaskActivation],
  );

  /**
   * One task action with its doubt handling: a retry in doubt checks first, a lost answer is
   * reconciled, a confirmed answer is applied by `onReply`.
   */
  const mutate = useCallback(
    async (
      stale: () => boolean,
      key: string,
      test: Test,
      send: () => Promise<WorkspaceTasksResult>,
      onReply: (reply: WorkspaceTasksResult) => Promise<boolean> | boolean,
      onApplied: () => Promise<boolean> | boolean,
      kind: Failure,
      stillEligible: () => boolean = () => true,
    ): Promise<boolean> => {
      const before = await checkBeforeRetry(key, test);
      if (before === true) return onApplied();
      if (before === false) return false;
      if (!stillEligible()) return false;
      try {
        const reply = await send();
        if (stale()) return true;
        return await onReply(reply);
      } catch (failure) {
        if (await reconcileTimedOutTask(key, failure, test)) return onApplied();
        if (stale()) return true;
        fail(kind, failure);
        return false;
      }
    },
    [checkBeforeRetry, reconcileTimedOutTask, fail],
  );

  const dispatchTask = useCallback(
    (action: WorkspaceFlowAction): void | Promise<boolean> => {
      if (!isTaskAction(action)) {
        rawDispatch(action);
        return;
      }
      const flow = stateRef.current;
      if (flow.pendingNative !== null || flow.finalization !== null || flow.taskActivationPending) return;
      const find = (id: string) => flow.tasks.find((task) => task.id === id);
      const isArchived = (id: string) => flow.archivedTasks.some((task) => task.id === id);
      const listed = (data: WorkspaceBootstrap, id: string) => data.tasks.find((task) => task.id === id);

      switch (action.type) {
        case "set_current_task": {
          const taskId = action.taskId;
          if (taskId === null) {
            rawDispatch(action);
            return Promise.resolve(true);
          }
          if (isArchived(taskId)) return Promise.resolve(false);
          if (taskMutationInFlight.current || find(taskId)?.status === "COMPLETED") return;
          if (flow.sessionId === null) {
            rawDispatch(action);
            return Promise.resolve(true);
          }
          const sessionId = flow.sessionId;
          const hadNoTask = flow.currentTaskId === null && flow.selectedTaskIds.includes(taskId);
          return runTaskMutation(async (stale) => {
            const done = await confirmTaskActivation(taskId, sessionId, stale);
            if (!done && hadNoTask && !stale()) rawDispatch({ type: "task_activation_failed" });
            return done;
          });
        }
        case "add_task": {
          const title = action.task.label;
          const attemptKey = `${flow.selectedTeamId}\n${title}`;
          const teamId = flow.selectedTeamId;
          return runTaskMutation(async (stale) => {
            let requestId = creationAttempts.current.get(attemptKey);
            if (requestId === undefined) {
              requestId = crypto.randomUUID();
              creationAttempts.current.set(attemptKey, requestId);
            }
            const key = `create:${requestId}`;
            if (uncertain.current.has(key) && (await reconcileTask(key, () => false)) === null) return false;
            try {
              const reply = await appGateway.workspaceTasks({ action: "create", request_id: requestId, team_id: teamId, title });
              if (!reply.task) return false;
              creationAttempts.current.delete(attemptKey);
              uncertain.current.delete(key);
              if (stale()) return true;
              const task = mapTask(reply.task);
              const now = stateRef.current;
              const switching = now.overlay === "task_switch";
              rawDispatch({ type: "add_task", task });
              if (now.sessionId !== null && switching) await confirmTaskActivation(task.id, now.sessionId, stale);
              return true;
            } catch (failure) {
              if (isWorkspaceTimeout(failure)) {
                uncertain.current.add(key);
                await reconcileTask(key, () => false);
                captureError("Workspace task creation timed out:", failure);
                if (!stale()) rawDispatch({ type: "native_failed", message: CREATION_UNCERTAIN });
                return false;
              }
              if (stale()) return true;
              fail(FAILURES.create, failure);
              return false;
            }
          });
        }
        case "update_task": {
          const { taskId, title } = action;
          return runTaskMutation((stale) =>
            mutate(
              stale,
              `rename:${taskId}`,
              (data) => listed(data, taskId)?.title === title,
              () => appGateway.workspaceTasks({ action: "rename", task_id: taskId, title }),
              (reply) => {
                if (!reply.task) return false;
                rawDispatch({ type: "replace_task", task: mapTask(reply.task) });
                return true;
              },
              () => true,
              FAILURES.rename,
            ),
          );
        }
        case "complete_task": {
          const { taskId } = action;
          const task = find(taskId);
          if (!task || !task.canEdit || task.status === "COMPLETED") return Promise.resolve(false);
          const sessionId = flow.sessionId;
          const wasCurrent = flow.currentTaskId === taskId;
          return runTaskMutation(async (stale) => {
            const advance = async () => {
              if (wasCurrent && sessionId !== null && !stale()) await advanceCompletedTask(taskId, sessionId, stale);
              return true;
            };
            return mutate(
              stale,
              `complete:${taskId}`,
              (data) => listed(data, taskId)?.status === "COMPLETED",
              () => appGateway.workspaceTasks({ action: "complete", task_id: taskId }),
              async (reply) => {
                if (reply.task?.status !== "COMPLETED") return false;
                settleTaskClock(taskId);
                rawDispatch({ type: "replace_task", task: mapTask(reply.task) });
                return advance();
              },
              advance,
              FAILURES.complete,
            );
          });
        }
        case "archive_task": {
          const { taskId } = action;
          return runTaskMutation((stale) =>
            mutate(
              stale,
              `archive:${taskId}`,
              (data) => !listed(data, taskId),
              () => appGateway.workspaceTasks({ action: "archive", task_id: taskId }),
              (reply) => {
                settleTaskClock(taskId);
                rawDispatch({ type: "remove_task", taskId, ...(reply.task ? { task: mapTask(reply.task) } : {}) });
                return true;
              },
              () => true,
              FAILURES.archive,
            ),
          );
        }
        case "reopen_task":
        case "restore_task": {
          const { taskId } = action;
          const reopen = action.type === "reopen_task";
          const eligible = (now: WorkspaceFlowState) => {
            if (reopen) {
              const task = now.tasks.find((t) => t.id === taskId);
              return !!task && task.canEdit && task.status === "COMPLETED";
            }
            const task = now.archivedTasks.find((t) => t.id === taskId);
            return !!task && task.canEdit;
          };
          if (!eligible(flow)) return Promise.resolve(false);
          return runTaskMutation((stale) =>
            mutate(
              stale,
              `${reopen ? "reopen" : "restore"}:${taskId}`,
              (data) => {
                const task = listed(data, taskId);
                return !!task && (!reopen || task.status !== "COMPLETED");
              },
              () => appGateway.workspaceTasks({ action: reopen ? "reopen" : "restore", task_id: taskId }),
              (reply) => {
                if (!reply.task) return false;
                rawDispatch({ type: "task_recovered", task: mapTask(reply.task) });
                return true;
              },
              () => true,
              FAILURES.recover,
              () => eligible(stateRef.current),
            ),
          );
        }
      }
    },
    [stateRef, rawDispatch, taskMutationInFlight, runTaskMutation, confirmTaskActivation, reconcileTask, mutate, settleTaskClock, advanceCompletedTask, fail],
  );

  return { dispatchTask };
}
