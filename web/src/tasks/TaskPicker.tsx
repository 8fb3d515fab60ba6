// The list of the selected team's tasks: the plan screen before clock-in (tick the tasks you
// expect to work on) and the task-switch overlay during a shift (pick the task you are on now,
// undo a completion or deletion). The picker changes nothing itself: every change is a flow
// action, and it keeps only the open form's text, pending flags and local error lines. Actions
// that send a request carry a synchronous guard, because the drawn pending state arrives too
// late to stop a second click in the same turn.
import { ExternalLink, Pencil, Plus, RotateCcw, Trash2 } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent, type RefObject } from "react";
import { ConfirmationDialog } from "../components/ConfirmationDialog";
import { GearButton, MonitoringNotice, OptionRow } from "../shift/screens/controls";
import type { WorkspaceFlowProps } from "../shift/screens/types";
import { WorkspaceButton, WorkspaceCard, WorkspaceCopy, WorkspaceHeading } from "../components/WorkspaceUi";
import { getErrorMessage, getWorkspaceErrorMessage } from "../lib/errors";
import { appGateway } from "../lib/gateway";
import type { WorkspaceFlowAction, WorkspaceFlowState } from "../shift/workspaceFlow";
import {
  formatWorkspaceClientLabel,
  formatWorkspaceDuration,
  formatWorkspaceTaskContext,
  type WorkspaceFlowTask,
} from "../shift/workspaceFormat";

export const MAX_TASK_TITLE = 255;
const CONFIG_ERROR = "Workspace is not configured correctly. Contact support.";

export type PlanTaskInteraction =
  | { kind: "edit"; taskId: string; draft: string; pending: boolean; error: string | null }
  | { kind: "complete" | "delete"; taskId: string; pending: boolean; error: string | null };

type View = "Active" | "Completed/Deleted";
type Dispatch = WorkspaceFlowProps["onDispatch"];

/** Counts as done only when the flow yields exactly true. */
async function succeeded(result: ReturnType<Dispatch>): Promise<boolean> {
  try {
    return (await result) === true;
  } catch {
    return false;
  }
}

export function titleProblem(title: string): string | null {
  const trimmed = title.trim();
  if (trimmed === "") return "Enter a task title.";
  if (trimmed.length > MAX_TASK_TITLE) return "Task titles must be 255 characters or fewer.";
  return null;
}

/** The selected team's page in the workspace web app, or null when the setting is unusable. */
export function workspaceTeamUrl(base: string | undefined, teamId: string): string | null {
  try {
    const url = new URL(base ?? "");
    if (url.protocol !== "https:" && url.protocol !== "http:") return null;
    url.pathname = `/team/${encodeURIComponent(teamId)}`;
    url.search = "";
    url.hash = "";
    return url.toString();
  } catch {
    return null;
  }
}

/** The rows of a view, in the flow's order. */
export function visibleTasks(state: WorkspaceFlowState, view: View): WorkspaceFlowTask[] {
  const archived = new Set(state.archivedTasks.map((task) => task.id));
  const normal = state.tasks.filter((task) => !archived.has(task.id));
  const ofTeam = (task: WorkspaceFlowTask) => task.teamId === state.selectedTeamId;
  if (view === "Active") return normal.filter((task) => ofTeam(task) && task.status !== "COMPLETED");
  const start = Date.parse(state.shiftStartedAt ?? "");
  if (Number.isNaN(start)) return [];
  const duringShift = (task: WorkspaceFlowTask) =>
    [task.createdAt, task.updatedAt].some((text) => {
      const at = Date.parse(text ?? "");
      return !Number.isNaN(at) && at >= start;
    });
  return [...normal.filter((task) => task.status === "COMPLETED"), ...state.archivedTasks].filter(
    (task) => ofTeam(task) && duringShift(task),
  );
}

export function TaskActionIcon({ name }: { name: "done" | "save" | "cancel" | "delete" }) {
  const common = { width: 16, height: 16, viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", strokeWidth: 1.8, "aria-hidden": true } as const;
  switch (name) {
    case "done":
      return (
        <svg {...common}>
          <circle cx="12" cy="12" r="9" />
          <path d="m8 12 3 3 5-6" />
        </svg>
      );
    case "save":
      return (
        <svg {...common}>
          <path d="m5 12 5 5 9-10" />
        </svg>
      );
    case "cancel":
      return (
        <svg {...common}>
          <path d="M6 6l12 12M18 6 6 18" />
        </svg>
      );
    case "delete":
      return (
        <svg {...common}>
          <path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13" />
        </svg>
      );
  }
}

export function TaskMutationStatus({ label, visible = false }: { label: string; visible?: boolean }) {
  return (
    <span role="status" aria-label={visible ? undefined : label} className="inline-flex items-center gap-1.5 text-xs text-secondary">
      <span aria-hidden="true" className="inline-block h-3.5 w-3.5 animate-spin rounded-full border-2 border-brand border-t-transparent motion-reduce:animate-none" />
      {visible && label}
    </span>
  );
}

const iconButton = "grid h-8 w-8 shrink-0 place-items-center rounded-full border border-border-subtle disabled:opacity-40";

interface TaskRowProps {
  task: WorkspaceFlowTask;
  interaction: PlanTaskInteraction | null;
  selected: boolean;
  switching: boolean;
  isActivating: boolean;
  mutationPending: boolean;
  controlsLocked: boolean;
  setInteraction: (interaction: PlanTaskInteraction | null) => void;
  saveTask: () => void;
  completeTask: (taskId: string) => void;
  deleteTask: (taskId: string) => void;
  onDispatch: Dispatch;
}

export function TaskRow(props: TaskRowProps) {
  const { task, interaction, selected, switching, isActivating, mutationPending, controlsLocked } = props;
  const mine = interaction?.taskId === task.id ? interaction : null;
  const inputRef = useRef<HTMLInputElement>(null);
  const editing = mine?.kind === "edit" ? mine : null;
  useEffect(() => {
    if (editing) inputRef.current?.focus();
  }, [editing?.taskId]);

  if (editing) {
    const problem = titleProblem(editing.draft);
    const submit = (event: FormEvent) => {
      event.preventDefault();
      if (editing.pending || problem) return;
      props.saveTask();
    };
    return (
      <form className="grid gap-2 rounded-lg border border-brand p-3" onSubmit={submit}>
        <label className="text-sm font-semibold" htmlFor={`edit-${task.id}`}>
          Edit task title
        </label>
        <input
          id={`edit-${task.id}`}
          ref={inputRef}
          className="min-h-10 rounded-lg border border-border-subtle px-3 select-text"
          value={editing.draft}
          maxLength={MAX_TASK_TITLE}
          disabled={editing.pending}
          aria-invalid={problem !== null || undefined}
          onChange={(event) => props.setInteraction({ ...editing, draft: event.target.value, error: null })}
        />
        {editing.pending && <TaskMutationStatus label="Saving task" />}
        {problem && <p className="text-sm text-danger">{problem}</p>}
        {editing.error && (
          <p role="alert" className="text-sm text-danger">
            {editing.error}
          </p>
        )}
        <div className="flex gap-2">
          <WorkspaceButton type="submit" aria-label="Save" title="Save task" disabled={editing.pending || problem !== null}>
            Save
          </WorkspaceButton>
          <WorkspaceButton variant="secondary" disabled={editing.pending} onClick={() => props.setInteraction(null)}>
            Cancel
          </WorkspaceButton>
        </div>
      </form>
    );
  }

  const context = formatWorkspaceTaskContext(task);
  const description = [switching ? `${formatWorkspaceDuration(task.seconds)} today` : "", context].filter((part) => part).join(" · ");
  const status = isActivating ? (
    <TaskMutationStatus label="Changing task" />
  ) : mine?.pending && mine.kind === "complete" ? (
    <TaskMutationStatus label="Marking task done" />
  ) : mine?.pending && mine.kind === "delete" ? (
    <TaskMutationStatus label="Deleting task" />
  ) : null;
  const otherInteraction = (kind: "complete" | "delete") => interaction !== null && !(interaction.taskId === task.id && interaction.kind === kind);
  return (
    <div className="grid gap-1">
      <div className="flex items-center gap-2">
        <OptionRow
          checkbox={!switching}
          selected={selected}
          label={task.label}
          description={description}
          meta={task.usual || undefined}
          status={status}
          disabled={mutationPending || mine?.kind === "delete"}
          onClick={() => void props.onDispatch(switching ? { type: "set_current_task", taskId: task.id } : { type: "toggle_task", taskId: task.id })}
        />
        {task.canEdit && (
          <>
            <button
              type="button"
              aria-label="Mark done"
              title="Mark task done"
              className={iconButton}
              disabled={mutationPending || otherInteraction("complete")}
              onClick={() => props.completeTask(task.id)}
            >
              <TaskActionIcon name="done" />
            </button>
            <button
              type="button"
              aria-label="Edit"
              title="Edit task"
              className={iconButton}
              disabled={controlsLocked}
              onClick={() => props.setInteraction({ kind: "edit", taskId: task.id, draft: task.label, pending: false, error: null })}
            >
              <Pencil aria-hidden="true" className="h-4 w-4" />
            </button>
            <button
              type="button"
              aria-label="Delete"
              title="Delete task"
              className={`${iconButton} text-danger`}
              disabled={mutationPending || otherInteraction("delete")}
              onClick={() => props.deleteTask(task.id)}
            >
              <Trash2 aria-hidden="true" className="h-4 w-4" />
            </button>
          </>
        )}
      </div>
      {mine && mine.kind !== "edit" && mine.error && (
        <p role="alert" className="text-sm text-danger">
          {mine.error}
        </p>
      )}
    </div>
  );
}

export function TaskCreationForm(props: {
  inputRef: RefObject<HTMLInputElement | null>;
  switching: boolean;
  newPlan: string;
  controlsLocked: boolean;
  createError: string | null;
  isCreating: boolean;
  setNewPlan: (text: string) => void;
  setCreateError: (text: string | null) => void;
  submitNewTask: () => void;
}) {
  const { inputRef, switching, newPlan, controlsLocked, createError, isCreating } = props;
  return (
    <div className="grid gap-1">
      <form
        className="flex items-center gap-2"
        onSubmit={(event) => {
          event.preventDefault();
          props.submitNewTask();
        }}
      >
        <span className="relative flex-1">
          <input
            ref={inputRef}
            aria-label={switching ? "Add another task" : "Add another planned task"}
            placeholder="Add another task"
            maxLength={MAX_TASK_TITLE}
            aria-invalid={createError !== null || undefined}
            disabled={controlsLocked}
            className="min-h-11 w-full rounded-lg border border-border-subtle px-3 pr-10 select-text"
            value={newPlan}
            onChange={(event) => {
              props.setNewPlan(event.target.value);
              props.setCreateError(null);
            }}
          />
          {isCreating && (
            <span className="absolute top-1/2 right-3 -translate-y-1/2">
              <TaskMutationStatus label="Adding task" />
            </span>
          )}
        </span>
        <button
          type="submit"
          aria-label="Add task"
          title="Add task"
          disabled={newPlan.trim() === "" || controlsLocked || isCreating}
          className="grid h-11 w-11 place-items-center rounded-full bg-brand text-white disabled:opacity-45"
        >
          <Plus aria-hidden="true" className="h-5 w-5" />
        </button>
      </form>
      {createError && (
        <p role="alert" className="text-sm text-danger">
          {createError}
        </p>
      )}
    </div>
  );
}

export interface TaskPickerProps {
  state: WorkspaceFlowState;
  onDispatch: Dispatch;
  onStartShift: (taskIds: string[]) => Promise<boolean>;
  onOpenSettings: () => void;
  switching?: boolean;
  onMutationPendingChange?: (pending: boolean) => void;
}

export function TaskPicker({ state, onDispatch, onStartShift, onOpenSettings, switching = false, onMutationPendingChange }: TaskPickerProps) {
  const [newPlan, setNewPlan] = useState("");
  const [view, setView] = useState<View>("Active");
  const [interaction, setInteraction] = useState<PlanTaskInteraction | null>(null);
  const [recovery, setRecovery] = useState<{ taskId: string; pending: boolean; error: string | null } | null>(null);
  const [pendingConfirmation, setPendingConfirmation] = useState<"back" | "start" | null>(null);
  const [activatingTaskId, setActivatingTaskId] = useState<string | null>(null);
  const [activationError, setActivationError] = useState<string | null>(null);
  const [isCreating, setIsCreating] = useState(false);
  const [createError, setCreateError] = useState<string | null>(null);
  const [isOpeningWorkspace, setIsOpeningWorkspace] = useState(false);
  const [workspaceError, setWorkspaceError] = useState<string | null>(null);
  const creating = useRef(false);
  const activating = useRef(false);
  const recovering = useRef(false);
  const opening = useRef(false);
  const refocusAfterCreate = useRef(false);
  const inputRef = useRef<HTMLInputElement>(null);
  const backRef = useRef<HTMLButtonElement>(null);
  const startRef = useRef<HTMLButtonElement>(null);

  const isActivating = activatingTaskId !== null;
  const mutationPending = isActivating || isCreating || !!interaction?.pending || !!recovery?.pending;
  const controlsLocked = isActivating || isCreating || interaction !== null || !!recovery?.pending;
  const globalPending = state.pendingNative !== null || state.taskActivationPending || isOpeningWorkspace;
  const startDisabled = mutationPending || globalPending;
  const backDisabled = controlsLocked || globalPending;
  const team = state.teams.find((t) => t.id === state.selectedTeamId);
  const flowError = state.error;

  useEffect(() => {
    onMutationPendingChange?.(mutationPending);
  }, [mutationPending, onMutationPendingChange]);

  useEffect(() => {
    if (!isCreating && refocusAfterCreate.current) {
      refocusAfterCreate.current = false;
      inputRef.current?.focus();
    }
  }, [isCreating]);

  const guardedDispatch: Dispatch = (action: WorkspaceFlowAction) => {
    if (action.type !== "set_current_task") return onDispatch(action);
    if (activating.current || mutationPending || globalPending) return Promise.resolve(false);
    activating.current = true;
    setActivationError(null);
    setActivatingTaskId(action.taskId);
    return (async () => {
      try {
        const done = (await onDispatch(action)) === true;
        if (!done) setActivationError("Could not change tasks. Try again.");
        return done;
      } catch (failure) {
        setActivationError(getErrorMessage(failure, "Could not change tasks. Try again."));
        return false;
      } finally {
        activating.current = false;
        setActivatingTaskId(null);
      }
    })();
  };

  const saveTask = () => {
    if (interaction?.kind !== "edit") return;
    const title = interaction.draft.trim();
    if (title === "" || title.length > MAX_TASK_TITLE) return;
    const editing = interaction;
    setInteraction({ ...editing, pending: true });
    void succeeded(onDispatch({ type: "update_task", taskId: editing.taskId, title })).then((done) =>
      setInteraction(done ? null : { ...editing, pending: false, error: "Could not save the task. Try again." }),
    );
  };

  const runRowAction = (kind: "complete" | "delete", taskId: string) => {
    setInteraction({ kind, taskId, pending: true, error: null });
    const action: WorkspaceFlowAction = kind === "complete" ? { type: "complete_task", taskId } : { type: "archive_task", taskId };
    const failure = kind === "complete" ? "Could not mark the task done. Try again." : "Could not delete the task. Try again.";
    void succeeded(onDispatch(action)).then((done) => setInteraction(done ? null : { kind, taskId, pending: false, error: failure }));
  };

  const submitNewTask = () => {
    if (creating.current || controlsLocked || globalPending) return;
    const title = newPlan.trim();
    if (title === "") return;
    creating.current = true;
    setIsCreating(true);
    setCreateError(null);
    const task: WorkspaceFlowTask = {
      id: `local-${Date.now()}`,
      teamId: state.selectedTeamId,
      label: title,
      usual: "",
      seconds: 0,
      status: "PENDING",
      canEdit: true,
    };
    void succeeded(onDispatch({ type: "add_task", task })).then((done) => {
      if (done) {
        setNewPlan("");
        setPendingConfirmation(null);
        refocusAfterCreate.current = true;
      } else setCreateError("Could not add the task. Try again.");
      creating.current = false;
      setIsCreating(false);
    });
  };

  const recoverTask = (task: WorkspaceFlowTask) => {
    if (recovering.current || mutationPending || globalPending) return;
    recovering.current = true;
    setRecovery({ taskId: task.id, pending: true, error: null });
    const archived = state.archivedTasks.some((t) => t.id === task.id);
    void succeeded(onDispatch({ type: archived ? "restore_task" : "reopen_task", taskId: task.id })).then((done) => {
      if (done) {
        setRecovery(null);
        setView("Active");
      } else setRecovery({ taskId: task.id, pending: false, error: "Could not recover the task. Try again." });
      recovering.current = false;
    });
  };

  const openWorkspace = () => {
    if (!team || controlsLocked || globalPending || opening.current) return;
    setWorkspaceError(null);
    const url = workspaceTeamUrl(import.meta.env.VITE_WORKSPACE_URL, team.id);
    if (url === null) {
      setWorkspaceError(CONFIG_ERROR);
      return;
    }
    opening.current = true;
    setIsOpeningWorkspace(true);
    appGateway
      .openExternalUrl(url)
      .catch((failure) => setWorkspaceError(getErrorMessage(failure, "Could not open Workspace. Try again.")))
      .finally(() => {
        opening.current = false;
        setIsOpeningWorkspace(false);
      });
  };

  const back = () => {
    if (backDisabled || creating.current) return;
    if (newPlan !== "") setPendingConfirmation("back");
    else void onDispatch({ type: "back_from_plan" });
  };
  const start = () => {
    if (startDisabled || creating.current) return;
    if (newPlan !== "") setPendingConfirmation("start");
    else void onStartShift(state.selectedTaskIds);
  };
  const confirm = () => {
    if (creating.current) return;
    if (pendingConfirmation === "back") {
      if (backDisabled) return;
      setNewPlan("");
      setCreateError(null);
      setPendingConfirmation(null);
      void onDispatch({ type: "back_from_plan" });
    } else if (pendingConfirmation === "start") {
      if (startDisabled) return;
      setPendingConfirmation(null);
      void onStartShift(state.selectedTaskIds);
    }
  };

  const tasks = visibleTasks(state, view);
  const flowText = (local: string | null) => (local !== null && flowError !== null ? getWorkspaceErrorMessage(flowError, null) : local);
  const shownInteraction =
    interaction && interaction.error !== null ? { ...interaction, error: flowText(interaction.error) } : interaction;
  const activationLine =
    activationError !== null || (switching && !isActivating && flowError !== null)
      ? getWorkspaceErrorMessage(flowError ?? activationError!, state.recorderDiagnostic)
      : null;

  const body = (
    <div inert={pendingConfirmation !== null || undefined} className="grid gap-3">
      {!switching && <GearButton onClick={onOpenSettings} />}
      {!switching && (
        <div className="flex items-center justify-between pr-24">
          <button
            ref={backRef}
            type="button"
            aria-label="Back"
            disabled={backDisabled}
            onClick={back}
            className="grid h-9 w-9 place-items-center rounded-full border border-border-subtle disabled:opacity-45"
          >
            ←
          </button>
        </div>
      )}
      <div className="flex items-center justify-between gap-3">
        <WorkspaceHeading>{switching ? "What are you on now?" : "What is on for today?"}</WorkspaceHeading>
        <button
          type="button"
          aria-label="Open Workspace"
          title="Open Workspace"
          aria-busy={isOpeningWorkspace || undefined}
          disabled={!team || controlsLocked || globalPending}
          onClick={openWorkspace}
          className="grid h-9 w-9 shrink-0 place-items-center rounded-full border border-border-subtle disabled:opacity-45"
        >
          <ExternalLink aria-hidden="true" className="h-4 w-4" />
        </button>
      </div>
      {team && <WorkspaceCopy>{formatWorkspaceClientLabel(team, state.teams)}</WorkspaceCopy>}
      {workspaceError && (
        <p role="alert" className="text-sm text-danger">
          {workspaceError}
        </p>
      )}
      {!switching && <WorkspaceCopy>Optional. Pick what you expect to work on.</WorkspaceCopy>}
      {activationLine && (
        <p role="alert" className="text-sm text-danger">
          {activationLine}
        </p>
      )}
      {switching && (
        <div role="group" aria-label="Task views" className="flex gap-2">
          {(["Active", "Completed/Deleted"] as const).map((name) => (
            <button
              key={name}
              type="button"
              aria-pressed={view === name}
              disabled={controlsLocked || globalPending}
              onClick={() => {
                setView(name);
                setRecovery(null);
              }}
              className={`rounded-full px-3 py-1 text-sm font-semibold disabled:opacity-45 ${view === name ? "bg-brand text-white" : "border border-border-subtle"}`}
            >
              {name}
            </button>
          ))}
        </div>
      )}
      {tasks.length === 0 ? (
        <WorkspaceCopy>{view === "Active" ? "No tasks left to select. Add another task below." : "No completed or deleted tasks from this shift."}</WorkspaceCopy>
      ) : view === "Active" ? (
        <div className="grid gap-2">
          {tasks.map((task) => (
            <TaskRow
              key={task.id}
              task={task}
              interaction={shownInteraction}
              selected={switching ? task.id === state.currentTaskId : state.selectedTaskIds.includes(task.id)}
              switching={switching}
              isActivating={activatingTaskId === task.id}
              mutationPending={mutationPending || globalPending}
              controlsLocked={controlsLocked || globalPending}
              setInteraction={setInteraction}
              saveTask={saveTask}
              completeTask={(id) => runRowAction("complete", id)}
              deleteTask={(id) => runRowAction("delete", id)}
              onDispatch={guardedDispatch}
            />
          ))}
        </div>
      ) : (
        <ul className="grid gap-2">
          {tasks.map((task) => {
            const deleted = state.archivedTasks.some((t) => t.id === task.id);
            const context = formatWorkspaceTaskContext(task);
            const mine = recovery?.taskId === task.id ? recovery : null;
            const label = deleted ? "Undo deletion" : "Undo completion";
            return (
              <li key={task.id} className="grid gap-1 rounded-lg border border-border-subtle p-3">
                <div className="flex items-center gap-2">
                  <span className="min-w-0 flex-1">
                    <span className="block font-semibold">{task.label}</span>
                    <span className="text-sm text-secondary">
                      {deleted ? "Deleted" : "Completed"} · {formatWorkspaceDuration(task.seconds)} this shift
                      {context ? ` · ${context}` : ""}
                    </span>
                  </span>
                  {task.canEdit && (
                    <button
                      type="button"
                      aria-label={label}
                      title={label}
                      aria-busy={mine?.pending || undefined}
                      disabled={mutationPending || globalPending}
                      onClick={() => recoverTask(task)}
                      className={iconButton}
                    >
                      <RotateCcw aria-hidden="true" className="h-4 w-4" />
                    </button>
                  )}
                </div>
                {mine?.error && (
                  <p role="alert" className="text-sm text-danger">
                    {getWorkspaceErrorMessage(flowError ?? mine.error, null)}
                  </p>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {view === "Active" && (
        <TaskCreationForm
          inputRef={inputRef}
          switching={switching}
          newPlan={newPlan}
          controlsLocked={controlsLocked || globalPending}
          createError={flowText(createError)}
          isCreating={isCreating}
          setNewPlan={(text) => {
            setNewPlan(text);
            setPendingConfirmation(null);
          }}
          setCreateError={setCreateError}
          submitNewTask={submitNewTask}
        />
      )}
      {!switching && (
        <>
          {state.monitoringNoticeRequired && <MonitoringNotice />}
          <WorkspaceButton ref={startRef} className="w-full" disabled={startDisabled} onClick={start}>
            Start shift
          </WorkspaceButton>
        </>
      )}
    </div>
  );

  return (
    <>
      {switching ? (
        body
      ) : (
        <WorkspaceCard className="relative">
          {body}
        </WorkspaceCard>
      )}
      {pendingConfirmation !== null && (
        <ConfirmationDialog
          title="Unsaved changes"
          message="You have an unsaved task. If you continue, your unsaved changes will be lost."
          confirmLabel={pendingConfirmation === "back" ? "Go back anyway" : "Start shift anyway"}
          confirmDisabled={pendingConfirmation === "back" ? backDisabled : startDisabled}
          triggerRef={pendingConfirmation === "back" ? backRef : startRef}
          onCancel={() => setPendingConfirmation(null)}
          onConfirm={confirm}
        />
      )}
    </>
  );
}
