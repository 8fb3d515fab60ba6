// The working and break screen: the shift or break timer, the main control, the current task
// and the status panel.
import { getWorkspaceErrorMessage } from "../../lib/errors";
import { formatWorkspaceDuration } from "../workspaceFormat";
import { WorkspaceButton, WorkspaceCard, WorkspaceCopy, WorkspaceHeading } from "../../components/WorkspaceUi";
import { AccountGreeting, CircleControl, GearButton, StatusPanel } from "./controls";
import { getBreakFailureHeading, getBreakRemainingSeconds, getShiftDisplay, isSessionRestart, STARTING_SESSION_LABEL } from "./display";
import type { WorkspaceFlowProps } from "./types";

export function ActiveShiftScreen(props: WorkspaceFlowProps) {
  const { state, recorder, userEmail, shiftDisplaySeconds, onDispatch, onResumeShift, onEndShift, onOpenSettings } = props;
  const onBreak = state.screen === "break";
  const clockingIn = state.pendingNative === "start" && state.sessionId === null;
  const startingRecording =
    !clockingIn &&
    (state.pendingNative === "start" || recorder.isStarting || recorder.isPreparing || (recorder.isRunning && !recorder.isMediaReady));
  const restarting = startingRecording && isSessionRestart(state, recorder);
  const sessionStarting = clockingIn || startingRecording;
  const progress = clockingIn
    ? "Clocking in to Workspace..."
    : restarting
      ? "Session interrupted. Restarting automatically…"
      : STARTING_SESSION_LABEL;
  const activationPending = state.pendingNative === "start" || state.taskActivationPending;
  const taskPending = state.currentTaskId === null && state.selectedTaskIds.length > 0 && state.taskWarning === null && activationPending;
  const remaining = onBreak ? getBreakRemainingSeconds(state.breakDeadlineMs, state.breakCountdownPausedSeconds) : null;
  const lowTime = remaining !== null && remaining > 0 && remaining <= 600;
  const timeUp = onBreak && remaining !== null && remaining <= 0;
  const team = state.teams.find((t) => t.id === state.selectedTeamId);
  const display = getShiftDisplay({ onBreak, breakRemaining: remaining, shiftSeconds: shiftDisplaySeconds, teamName: team?.name ?? null });
  const busy = state.pendingNative !== null || recorder.isBusy;
  const current = state.tasks.find((task) => task.id === state.currentTaskId);
  const taskLabel = taskPending ? (clockingIn ? "Task queued" : "Assigning selected task...") : (current?.label ?? "Unsorted");
  const taskSeconds = current ? current.seconds : state.unassignedSeconds;
  return (
    <WorkspaceCard className="relative">
      <GearButton onClick={onOpenSettings} />
      <AccountGreeting firstName={state.userFirstName} email={userEmail} />
      <div className="mt-6 grid justify-items-center gap-2 text-center">
        {!timeUp && (
          <CircleControl
            label={onBreak ? "Resume" : "End shift"}
            tone={onBreak ? "paused" : sessionStarting ? "idle" : "live"}
            busy={busy}
            onClick={() => (onBreak ? onResumeShift() : void onEndShift())}
          />
        )}
        <p aria-label={onBreak ? "Break timer" : "Shift timer"} className={`text-4xl font-bold tabular-nums ${onBreak && (lowTime || timeUp) ? "text-warning" : ""}`}>
          {display.timerLabel}
        </p>
        {display.heading && <WorkspaceHeading>{display.heading}</WorkspaceHeading>}
        {sessionStarting ? <p role="status">{progress}</p> : <WorkspaceCopy>{display.description}</WorkspaceCopy>}
      </div>
      {!onBreak && (
        <>
          <WorkspaceButton variant="secondary" className="mt-5 w-full" disabled={busy} onClick={() => void onDispatch({ type: "open_break_setup" })}>
            Take a break
          </WorkspaceButton>
          <div className="mt-4 flex items-center justify-between rounded-lg border border-border-subtle p-3">
            <button type="button" disabled={activationPending} className="text-left" onClick={() => void onDispatch({ type: "show_overlay", overlay: "task_switch" })}>
              <span className="block text-xs text-secondary">Working on</span>
              <span className="font-semibold">{taskLabel}</span>
            </button>
            <span className="text-sm text-secondary">{formatWorkspaceDuration(taskSeconds)}</span>
            <button type="button" disabled={activationPending} className="text-sm font-semibold text-brand" onClick={() => void onDispatch({ type: "show_overlay", overlay: "task_switch" })}>
              Change
            </button>
          </div>
          {state.taskWarning && (
            <div role="alert" className="mt-3 rounded-lg bg-warning-bg p-3 text-sm">
              {state.taskWarning}
              {state.selectedTaskIds.length > 0 && (
                <WorkspaceButton
                  variant="secondary"
                  className="mt-2"
                  disabled={activationPending}
                  onClick={() => void onDispatch({ type: "set_current_task", taskId: state.selectedTaskIds[0] })}
                >
                  Retry task
                </WorkspaceButton>
              )}
            </div>
          )}
        </>
      )}
      {onBreak && state.error && (
        <div role="alert" className="mt-4 rounded-lg bg-warning-bg p-3 text-sm">
          <strong className="block">{getBreakFailureHeading(state.error, state.failedStep)}</strong>
          {getWorkspaceErrorMessage(state.error, state.recorderDiagnostic)}
        </div>
      )}
      <StatusPanel {...props} onSync={() => void onDispatch({ type: "show_overlay", overlay: "sync" })} />
      {onBreak &&
        (timeUp ? (
          <div className="mt-4 flex gap-3">
            <WorkspaceButton className="flex-1" disabled={busy} onClick={onResumeShift}>
              I am back
            </WorkspaceButton>
            <WorkspaceButton variant="secondary" className="flex-1" disabled={busy} onClick={() => void onEndShift()}>
              I am done for today
            </WorkspaceButton>
          </div>
        ) : (
          <WorkspaceButton variant="secondary" className="mt-4 w-full" disabled={busy} onClick={() => void onEndShift()}>
            End shift instead
          </WorkspaceButton>
        ))}
    </WorkspaceCard>
  );
}
