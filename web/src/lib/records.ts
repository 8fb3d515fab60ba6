// The workspace server's requests and replies as the page sends and reads them. The native
// side forwards each body unchanged and hands the server's JSON reply back, so these types
// are the contract with the server: keys are snake_case exactly as the server speaks them.

/** The saved session: reply of sign-in and token refresh, and the value kept in auth.json. */
export interface WorkspaceSession {
  access_token: string;
  refresh_token: string;
  /** Expiry of the access token, in Unix seconds. */
  expires_at: number;
  user_id: string;
  /** May be empty. */
  email: string;
}

/** Payload of `velto-login-callback`: the session keys plus the nonce of the attempt. */
export interface VeltoLoginCallback extends WorkspaceSession {
  state: string;
}

/** Reply of `take_workspace_clock_in`: a clock-in started from a link. */
export interface WorkspaceClockInRequest {
  /** 1 to 2,048 bytes; sent back as `clock_in_token` and the request's identity. */
  token: string;
  user_id: string;
  team_id: string;
}

export interface WorkspaceTeam {
  id: string;
  name: string;
  organization_name?: string | null;
  eod_report_required: boolean;
  schedule_status: string;
  next_schedule_transition_at: string | null;
  can_clock_in: boolean;
  disallowed_reason: string | null;
}

export type WorkspaceTaskStatus = "PENDING" | "ONGOING" | "PAUSED" | "COMPLETED";

export interface WorkspaceTask {
  id: string;
  team_id: string;
  title: string;
  description?: string;
  status: WorkspaceTaskStatus;
  can_edit: boolean;
  due_date?: string | null;
  recurrence_pattern?: string | null;
  created_at?: string;
  updated_at?: string;
}

export interface WorkspaceTaskDuration {
  task_id: string;
  title: string | null;
  seconds: number;
}

export interface WorkspaceActiveShift {
  session_id: number;
  team_id: string;
  started_at: string;
  elapsed_seconds: number;
  break_seconds: number;
  is_on_break: boolean;
  break_started_at: string | null;
  break_deadline_at: string | null;
  current_task_id: string | null;
  task_durations: WorkspaceTaskDuration[];
  recorder_device_id?: string | null;
}

export interface WorkspaceRealtime {
  url: string;
  anon_key: string;
  topic: string;
}

export interface WorkspaceBootstrap {
  server_now: string;
  user_first_name?: string | null;
  teams: WorkspaceTeam[];
  tasks: WorkspaceTask[];
  archived_tasks?: WorkspaceTask[];
  active_shift: WorkspaceActiveShift | null;
  week: { starts_at: string; ends_at: string; total_seconds: number };
  realtime?: WorkspaceRealtime | null;
}

export type WorkspaceShiftInput =
  | {
      action: "clock_in";
      team_id: string;
      recorder_device_id: string;
      clock_in_token?: string;
      timezone: string;
    }
  | { action: "start_break"; session_id: number; duration_minutes: number }
  | { action: "end_break"; session_id: number }
  | { action: "review"; session_id: number }
  | { action: "clock_out"; session_id: number };

export interface WorkspaceShiftSummary {
  total_seconds: number;
  break_seconds: number;
  task_seconds?: number;
  unassigned_seconds: number;
  tasks: WorkspaceTaskDuration[];
}

export interface WorkspaceShiftResult {
  active_shift?: WorkspaceActiveShift;
  is_on_break?: boolean;
  current_task_id?: string | null;
  break_started_at?: string | null;
  break_deadline_at?: string | null;
  session_id?: number;
  ended_at?: string | null;
  summary?: WorkspaceShiftSummary | null;
  report_required?: boolean;
  report?: WorkspaceReport | null;
}

export type WorkspaceTasksInput =
  | { action: "create"; request_id: string; team_id: string; title: string }
  | { action: "activate"; task_id: string; session_id: number }
  | { action: "complete"; task_id: string }
  | { action: "rename"; task_id: string; title: string }
  | { action: "archive"; task_id: string }
  | { action: "reopen"; task_id: string }
  | { action: "restore"; task_id: string };

export interface WorkspaceTasksResult {
  task?: WorkspaceTask;
  task_id?: string;
  archived?: boolean;
}

export interface WorkspaceReportTask {
  id: string;
  title: string;
  status: string;
  notes: string;
  duration?: string;
}

export interface WorkspaceReportMetric {
  name: string;
  value: string | number;
}

export interface WorkspaceReportData {
  title: string;
  prompt: string;
  result: string;
  start_date: string;
  end_date: string;
  tasks: WorkspaceReportTask[];
  metrics: WorkspaceReportMetric[];
  urgent_action_items: string[];
  meeting_logs: string[];
  help_needed: string[];
  internal_support: string[];
  external_support: string[];
  client_notes: string[];
  client_rating: number | null;
  summary: string[];
}

/** A report as the server returns it: any content key but `title` may be missing or null. */
export type WorkspaceReport = {
  [K in keyof WorkspaceReportData]?: WorkspaceReportData[K] | null;
} & {
  title: string;
  id: string;
  session_id: number;
  is_draft: boolean;
  submitted_at: string | null;
  prepared_at?: string | null;
};

export type WorkspaceReportInput =
  | { action: "save_draft"; session_id: number }
  | {
      action: "save_draft";
      session_id: number;
      report_id: string;
      report: WorkspaceReportData;
    }
  | {
      action: "publish";
      session_id: number;
      report_id: string;
      report: WorkspaceReportData;
      send_email: boolean;
    };

export interface WorkspaceReportResult {
  report: WorkspaceReport;
  notification_status?: "queued" | "failed" | "not_requested";
}

export interface WorkspaceSchedule {
  id: number;
  /** 0 is Sunday. */
  start_weekday: number;
  end_weekday: number;
  start_minutes: number;
  end_minutes: number;
}

/** One interval of a save; `id` only for an interval that came from the server. */
export interface WorkspaceScheduleDraft {
  id?: number;
  start_weekday: number;
  start_minutes: number;
  end_minutes: number;
}

export type WorkspaceSchedulesInput =
  | { action: "get"; team_id: string; timezone: string }
  | {
      action: "save";
      team_id: string;
      timezone: string;
      schedules: WorkspaceScheduleDraft[];
    };

export interface WorkspaceSchedulesResult {
  schedules: WorkspaceSchedule[];
}

/** Leading codes of work-management failures that callers act on. */
export const WORKSPACE_TIMEOUT_PREFIX = "WORKSPACE_TIMEOUT:";
export const AUTH_EXPIRED_PREFIX = "AUTH_EXPIRED:";

/** The device's IANA time-zone name, or "UTC" when it names none. */
export function deviceTimeZone(): string {
  try {
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    return zone && zone.trim() !== "" ? zone : "UTC";
  } catch {
    return "UTC";
  }
}

/** A team counts as needing a report unless the server says plainly it does not. */
export function teamRequiresReport(team: Pick<WorkspaceTeam, "eod_report_required">): boolean {
  return team.eod_report_required !== false;
}

/** A review reply without `report_required` counts as report required. */
export function shiftRequiresReport(result: WorkspaceShiftResult): boolean {
  return result.report_required !== false;
}

/** A clock-out is confirmed only by a reply that carries both its end and its summary. */
export function isConfirmedClockOut(result: WorkspaceShiftResult): boolean {
  return typeof result.ended_at === "string" && result.ended_at !== "" && result.summary != null;
}
