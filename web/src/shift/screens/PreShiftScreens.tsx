// The screens before a shift: loading, ready (or no teams), team and plan.
import { CircleAlert } from "lucide-react";
import { APP_VERSION_LABEL } from "../../lib/version";
import type { WorkspaceTeam } from "../../lib/records";
import { formatWorkspaceClientLabel, formatWorkspaceDuration } from "../workspaceFormat";
import { LoadingSpinner, WorkspaceButton, WorkspaceCard, WorkspaceCopy, WorkspaceHeading, WorkspaceHint } from "../../components/WorkspaceUi";
import { TaskPicker } from "../../tasks/TaskPicker";
import { AccountGreeting, CircleControl, GearButton, OptionRow, StatusPanel } from "./controls";
import type { WorkspaceFlowProps } from "./types";

const blockedStatus = (team: WorkspaceTeam) =>
  team.schedule_status === "NO_SCHEDULES" ? "Schedule required" : "Outside clock-in window";

export function LoadingScreen({ state, onDispatch, onOpenSettings, onSignOut }: WorkspaceFlowProps) {
  return (
    <WorkspaceCard className="relative" role={state.error ? "alert" : undefined}>
      <GearButton onClick={onOpenSettings} />
      {state.error === null ? (
        <div className="grid justify-items-center gap-3 py-10 text-center">
          <LoadingSpinner className="h-8 w-8 border-4 text-brand" />
          <WorkspaceHeading>Loading your Workspace</WorkspaceHeading>
          <WorkspaceCopy>Checking teams and active shift state.</WorkspaceCopy>
        </div>
      ) : (
        <div className="grid justify-items-center gap-3 py-10 text-center">
          <CircleAlert aria-hidden="true" className="h-8 w-8 text-danger" />
          <WorkspaceHeading>Could not load your Workspace</WorkspaceHeading>
          <WorkspaceCopy>Workspace could not be reached. Your shift state has not been changed.</WorkspaceCopy>
          <div className="flex gap-3">
            <WorkspaceButton onClick={() => void onDispatch({ type: "retry" })}>Retry</WorkspaceButton>
            <WorkspaceButton variant="secondary" onClick={onSignOut}>
              Sign out
            </WorkspaceButton>
          </div>
        </div>
      )}
    </WorkspaceCard>
  );
}

export function NoTeamsScreen({ onDispatch, onOpenSettings }: WorkspaceFlowProps) {
  return (
    <WorkspaceCard className="relative">
      <GearButton onClick={onOpenSettings} />
      <WorkspaceHeading>No teams available</WorkspaceHeading>
      <WorkspaceCopy className="mt-2">Workspace does not currently have an eligible team you can clock into.</WorkspaceCopy>
      <WorkspaceButton className="mt-5" onClick={() => void onDispatch({ type: "retry" })}>
        Retry
      </WorkspaceButton>
    </WorkspaceCard>
  );
}

export function ReadyScreen(props: WorkspaceFlowProps) {
  const { state, recorder, userEmail, onDispatch, onOpenSettings } = props;
  const canClockIn = state.teams.some((team) => team.can_clock_in);
  const blocked = canClockIn ? [] : state.teams.filter((team) => !team.disallowed_reason);
  return (
    <>
      <WorkspaceCard className="relative">
        <GearButton onClick={onOpenSettings} />
        <AccountGreeting firstName={state.userFirstName} email={userEmail} />
        <div className="mt-8 grid justify-items-center gap-2 text-center">
          <CircleControl label="Start shift" tone="idle" busy={recorder.isBusy} disabled={!canClockIn} onClick={() => void onDispatch({ type: "start_setup" })} />
          <WorkspaceHeading>Ready when you are</WorkspaceHeading>
          <WorkspaceCopy>Click to start your shift.</WorkspaceCopy>
        </div>
        {blocked.map((team) => (
          <div key={team.id} className="mt-3 flex items-center justify-between rounded-lg border border-border-subtle p-3 text-sm">
            <span>
              <span className="block font-semibold">{formatWorkspaceClientLabel(team, state.teams)}</span>
              <span className="text-secondary">{blockedStatus(team)}</span>
            </span>
            <button type="button" className="font-semibold text-brand" onClick={() => void onDispatch({ type: "open_schedule", teamId: team.id })}>
              Update schedule
            </button>
          </div>
        ))}
        <StatusPanel {...props} onSync={() => void onDispatch({ type: "show_overlay", overlay: "sync" })} />
      </WorkspaceCard>
      <div className="mt-4 text-center">
        <WorkspaceHint>This week, {formatWorkspaceDuration(state.weekSeconds)}</WorkspaceHint>
        <p className="text-xs text-text-faint">{APP_VERSION_LABEL}</p>
      </div>
    </>
  );
}

export function TeamScreen({ state, onDispatch, onOpenSettings }: WorkspaceFlowProps) {
  const teams = state.teams.filter((team) => !team.disallowed_reason);
  return (
    <WorkspaceCard className="relative">
      <GearButton onClick={onOpenSettings} />
      <WorkspaceHeading>Who are you working for today?</WorkspaceHeading>
      <WorkspaceCopy className="mt-2">Choose the team this shift belongs to.</WorkspaceCopy>
      <div role="radiogroup" className="mt-4 grid gap-2">
        {teams.map((team) => (
          <div key={team.id} className="flex items-center gap-2">
            <OptionRow
              selected={team.id === state.selectedTeamId}
              label={formatWorkspaceClientLabel(team, state.teams)}
              description={team.can_clock_in ? "" : blockedStatus(team)}
              disabled={!team.can_clock_in}
              onClick={() => void onDispatch({ type: "select_team", teamId: team.id })}
            />
            {!team.can_clock_in && (
              <button type="button" className="shrink-0 text-sm font-semibold text-brand" onClick={() => void onDispatch({ type: "open_schedule", teamId: team.id })}>
                Update schedule
              </button>
            )}
          </div>
        ))}
      </div>
      <WorkspaceButton className="mt-5 w-full" disabled={!state.selectedTeamId} onClick={() => void onDispatch({ type: "show_plan" })}>
        Next
      </WorkspaceButton>
    </WorkspaceCard>
  );
}

/** Choosing the shift's tasks before clocking in: the task picker in its plan form. */
export function PlanScreen({ state, onDispatch, onStartShift, onOpenSettings }: WorkspaceFlowProps) {
  return <TaskPicker state={state} onDispatch={onDispatch} onStartShift={onStartShift} onOpenSettings={onOpenSettings} />;
}
