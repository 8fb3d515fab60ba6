// Pure helpers the shift flow shares: task records, text formats and the comparisons that
// settle an uncertain server outcome against what the page meant to send.
import {
  WORKSPACE_TIMEOUT_PREFIX,
  type WorkspaceReport,
  type WorkspaceReportData,
  type WorkspaceReportTask,
  type WorkspaceSchedule,
  type WorkspaceScheduleDraft,
  type WorkspaceTask,
  type WorkspaceTaskStatus,
  type WorkspaceTeam,
} from "../lib/records";

export interface WorkspaceFlowTask {
  id: string;
  teamId: string;
  label: string;
  usual: string;
  seconds: number;
  status: WorkspaceTaskStatus;
  canEdit: boolean;
  dueDate?: string;
  recurrencePattern?: string;
  createdAt?: string;
  updatedAt?: string;
}

export function mapTask(task: WorkspaceTask, durations?: ReadonlyMap<string, number>): WorkspaceFlowTask {
  const mapped: WorkspaceFlowTask = {
    id: task.id,
    teamId: task.team_id,
    label: task.title,
    usual: "",
    seconds: durations?.get(task.id) ?? 0,
    status: task.status,
    canEdit: task.can_edit,
  };
  if (task.due_date != null) mapped.dueDate = task.due_date;
  if (task.recurrence_pattern != null) mapped.recurrencePattern = task.recurrence_pattern;
  if (task.created_at != null) mapped.createdAt = task.created_at;
  if (task.updated_at != null) mapped.updatedAt = task.updated_at;
  return mapped;
}

export function formatWorkspaceDuration(seconds: number): string {
  if (seconds > 0 && seconds < 60) return "<1m";
  const whole = Math.max(0, Math.floor(seconds));
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  if (hours > 0 && minutes > 0) return `${hours}h ${minutes}m`;
  if (hours > 0) return `${hours}h`;
  return `${minutes}m`;
}
export const formatDuration = formatWorkspaceDuration;

export function formatWorkspaceClock(seconds: number): string {
  const whole = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(Math.floor(whole / 3600))}:${two(Math.floor((whole % 3600) / 60))}:${two(whole % 60)}`;
}

const SEPARATOR = " \u00b7 ";

function baseClientLabel(team: WorkspaceTeam): string {
  return [team.name, (team.organization_name ?? "").trim()].filter((part) => part).join(SEPARATOR);
}

export function formatWorkspaceClientLabel(team: WorkspaceTeam, teams: readonly WorkspaceTeam[]): string {
  const label = baseClientLabel(team);
  const twins = teams.filter((other) => other.id !== team.id && baseClientLabel(other) === label);
  if (twins.length === 0) return label;
  const tail = team.id.slice(-8);
  const tailClash = twins.some((other) => other.id.slice(-8) === tail);
  return `${label}${SEPARATOR}${tailClash ? team.id : tail}`;
}

export function formatWorkspaceTaskContext(
  task: Pick<WorkspaceFlowTask, "recurrencePattern" | "dueDate">,
): string {
  const parts: string[] = [];
  if (task.recurrencePattern) parts.push("Recurring");
  if (task.dueDate) {
    const due = new Date(task.dueDate);
    if (!Number.isNaN(due.getTime())) {
      parts.push(due.toLocaleDateString("en-US", { month: "2-digit", day: "2-digit", year: "numeric" }));
    }
  }
  return parts.join(SEPARATOR);
}

export function isWorkspaceTimeout(error: unknown): boolean {
  const message = error instanceof Error ? error.message : String(error);
  return message.startsWith(WORKSPACE_TIMEOUT_PREFIX);
}

/** Cuts a title to 255 UTF-16 units without splitting a surrogate pair. */
export function cutReportTitle(title: string): string {
  if (title.length <= 255) return title;
  const cut = title.slice(0, 255);
  const last = cut.charCodeAt(254);
  return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, 254) : cut;
}

type ReportSource = WorkspaceReportData | WorkspaceReport;

/** The report the page edits, made from a server report or a local one plus the flow's timed tasks. */
export function editableReport(
  report: ReportSource,
  flowTasks: readonly WorkspaceFlowTask[] = [],
): WorkspaceReportData {
  const timed = new Map(flowTasks.filter((task) => task.seconds > 0).map((task) => [task.id, task]));
  const tasks: WorkspaceReportTask[] = (report.tasks ?? []).map((task) => {
    const flowTask = timed.get(task.id);
    return flowTask ? { ...task, duration: formatWorkspaceDuration(flowTask.seconds) } : { ...task };
  });
  const listed = new Set(tasks.map((task) => task.id));
  for (const task of flowTasks) {
    if (task.seconds > 0 && !listed.has(task.id)) {
      tasks.push({
        id: task.id,
        title: task.label,
        status: task.status ?? "",
        notes: "",
        duration: formatWorkspaceDuration(task.seconds),
      });
    }
  }
  const published = (report as WorkspaceReport).is_draft === false;
  return {
    title: report.title,
    prompt: report.prompt ?? "",
    result: report.result ?? "",
    start_date: report.start_date ?? "",
    end_date: report.end_date ?? "",
    tasks: published ? tasks : tasks.map((task) => ({ ...task, title: cutReportTitle(task.title) })),
    metrics: report.metrics ?? [],
    urgent_action_items: report.urgent_action_items ?? [],
    meeting_logs: report.meeting_logs ?? [],
    help_needed: report.help_needed ?? [],
    internal_support: report.internal_support ?? [],
    external_support: report.external_support ?? [],
    client_notes: report.client_notes ?? [],
    client_rating: report.client_rating ?? null,
    summary: report.summary ?? [],
  };
}

function reportContent(report: ReportSource): string {
  return JSON.stringify([
    report.title,
    report.prompt ?? "",
    report.result ?? "",
    report.start_date ?? "",
    report.end_date ?? "",
    (report.tasks ?? []).map(({ status: _status, ...rest }) => rest),
    (report.metrics ?? []).map((metric) => ({ name: metric.name.trim(), value: String(metric.value) })),
    report.urgent_action_items ?? [],
    report.meeting_logs ?? [],
    report.help_needed ?? [],
    report.internal_support ?? [],
    report.external_support ?? [],
    report.client_notes ?? [],
    report.client_rating ?? null,
    report.summary ?? [],
  ]);
}

export function workspaceReportMatches(authoritative: WorkspaceReport, expected: WorkspaceReportData): boolean {
  return reportContent(authoritative) === reportContent(expected);
}

/** The local report with the canonical task statuses; the same object when nothing differs. */
export function mergeWorkspaceReportStatus(
  local: WorkspaceReportData,
  canonical: ReportSource,
): WorkspaceReportData {
  const statuses = new Map((canonical.tasks ?? []).map((task) => [task.id, task.status]));
  let changed = false;
  const tasks = local.tasks.map((task) => {
    const status = statuses.get(task.id);
    if (status === undefined || status === task.status) return task;
    changed = true;
    return { ...task, status };
  });
  return changed ? { ...local, tasks } : local;
}

function scheduleKeys(entries: readonly (WorkspaceSchedule | WorkspaceScheduleDraft)[]): string {
  return JSON.stringify(
    entries.map((entry) => `${entry.start_weekday}:${entry.start_minutes}:${entry.end_minutes}`).sort(),
  );
}

export function workspaceSchedulesMatch(
  authoritative: readonly WorkspaceSchedule[],
  expected: readonly WorkspaceScheduleDraft[],
): boolean {
  return scheduleKeys(authoritative) === scheduleKeys(expected);
}
