// A scripted workspace server behind the fake shell's workspace commands: one team, a few
// tasks, and a shift that clock-in, breaks and clock-out move as the real server would.
import type { WorkspaceActiveShift, WorkspaceBootstrap, WorkspaceShiftInput, WorkspaceTeam } from "../lib/records";
import type { FakeShell } from "./fakeShell";

export const DEVICE_ID = "device-1";

export interface FakeWorkspace {
  shift: WorkspaceActiveShift | null;
  /** Commands of `workspace_shift` in arrival order, as "clock_in", "start_break", ... */
  shiftActions: string[];
  bootstrap(): WorkspaceBootstrap;
  /** Clocks the shift out on the server, as another device or the web app would. */
  endShiftRemotely(): void;
}

export function workspaceTeam(id = "team-1", extra: Partial<WorkspaceTeam> = {}): WorkspaceTeam {
  return {
    id,
    name: "Acme Support",
    organization_name: "Acme",
    eod_report_required: true,
    schedule_status: "open",
    next_schedule_transition_at: null,
    can_clock_in: true,
    disallowed_reason: null,
    ...extra,
  };
}

export function scriptWorkspace(shell: FakeShell): FakeWorkspace {
  shell.seed("settings.json", "recorderDeviceId", DEVICE_ID);
  let endedAt: string | null = null;
  let lastShift: WorkspaceActiveShift | null = null;
  const workspace: FakeWorkspace = {
    shift: null,
    endShiftRemotely() {
      endedAt = new Date().toISOString();
      lastShift = workspace.shift;
      workspace.shift = null;
    },
    shiftActions: [],
    bootstrap: () => ({
      server_now: new Date().toISOString(),
      user_first_name: "Ada",
      teams: [workspaceTeam()],
      tasks: [
        { id: "task-1", team_id: "team-1", title: "Inbox", status: "PENDING", can_edit: true },
        { id: "task-2", team_id: "team-1", title: "Calls", status: "PENDING", can_edit: true },
      ],
      active_shift: workspace.shift ? structuredClone(workspace.shift) : null,
      week: { starts_at: "", ends_at: "", total_seconds: 0 },
      realtime: null,
    }),
  };
  const summary = () => {
    const shift = workspace.shift ?? lastShift;
    return {
      total_seconds: shift?.elapsed_seconds ?? 0,
      break_seconds: shift?.break_seconds ?? 0,
      unassigned_seconds: 0,
      tasks: shift?.task_durations ?? [],
    };
  };
  shell
    .on("workspace_bootstrap", () => workspace.bootstrap())
    .on("workspace_tasks", (args) => {
      const body = args.body as { task_id: string };
      if (workspace.shift) workspace.shift.current_task_id = body.task_id;
      return {};
    })
    .on("workspace_shift", (args) => {
      const body = args.body as WorkspaceShiftInput;
      workspace.shiftActions.push(body.action);
      switch (body.action) {
        case "clock_in":
          workspace.shift = {
            session_id: 41,
            team_id: body.team_id,
            started_at: new Date().toISOString(),
            elapsed_seconds: 0,
            break_seconds: 0,
            is_on_break: false,
            break_started_at: null,
            break_deadline_at: null,
            current_task_id: null,
            task_durations: [],
            recorder_device_id: body.recorder_device_id,
          };
          return { active_shift: structuredClone(workspace.shift) };
        case "start_break": {
          const shift = workspace.shift!;
          const started = new Date();
          shift.is_on_break = true;
          shift.break_started_at = started.toISOString();
          shift.break_deadline_at = new Date(started.getTime() + body.duration_minutes * 60_000).toISOString();
          return { is_on_break: true, current_task_id: shift.current_task_id, break_started_at: shift.break_started_at, break_deadline_at: shift.break_deadline_at };
        }
        case "end_break": {
          const shift = workspace.shift!;
          shift.is_on_break = false;
          shift.break_started_at = null;
          shift.break_deadline_at = null;
          return { is_on_break: false, current_task_id: shift.current_task_id };
        }
        case "review":
          return {
            summary: summary(),
            is_on_break: workspace.shift?.is_on_break ?? false,
            ended_at: workspace.shift ? null : endedAt,
            report_required: true,
            report: null,
          };
        case "clock_out": {
          const result = { ended_at: new Date().toISOString(), summary: summary(), report_required: true, report: null };
          endedAt = result.ended_at;
          lastShift = workspace.shift;
          workspace.shift = null;
          return result;
        }
      }
    });
  return workspace;
}
