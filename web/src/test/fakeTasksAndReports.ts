// Adds the task and report endpoints to the scripted workspace server: tasks that are created
// (once per request id), activated, renamed, completed, archived and recovered, and one report
// per session that is drafted, saved and published. Answers can be lost after the server
// applied the change, as a time-out would lose them.
import type {
  WorkspaceReport,
  WorkspaceReportData,
  WorkspaceReportInput,
  WorkspaceShiftInput,
  WorkspaceTask,
  WorkspaceTasksInput,
} from "../lib/records";
import type { FakeShell } from "./fakeShell";
import type { FakeWorkspace } from "./fakeWorkspace";

export const TIMEOUT = "WORKSPACE_TIMEOUT: the workspace server did not answer in time";

export interface FakeTasksAndReports {
  tasks: WorkspaceTask[];
  archived: WorkspaceTask[];
  report: WorkspaceReport | null;
  taskCalls: WorkspaceTasksInput[];
  reportCalls: WorkspaceReportInput[];
  /** The next request of this action is applied, then its answer is lost. */
  loseAnswer(action: string): void;
  /** The next request of this action fails before the server applies it. */
  failNext(action: string, error?: string): void;
}

export function emptyReport(sessionId: number): WorkspaceReport {
  return {
    id: "report-1",
    session_id: sessionId,
    is_draft: true,
    submitted_at: null,
    title: "End of Day report",
    prompt: "",
    result: "",
    start_date: "2026-03-02",
    end_date: "2026-03-02",
    tasks: [],
    metrics: [],
    urgent_action_items: [],
    meeting_logs: [],
    help_needed: [],
    internal_support: [],
    external_support: [],
    client_notes: [],
    client_rating: null,
    summary: [],
  };
}

export function scriptTasksAndReports(shell: FakeShell, workspace: FakeWorkspace): FakeTasksAndReports {
  const created = new Map<string, WorkspaceTask>();
  const lost = new Set<string>();
  const failing = new Map<string, string>();
  let nextId = 10;
  const fake: FakeTasksAndReports = {
    tasks: [
      { id: "task-1", team_id: "team-1", title: "Inbox", status: "PENDING", can_edit: true, created_at: "2026-03-01T08:00:00Z", updated_at: "2026-03-01T08:00:00Z" },
      { id: "task-2", team_id: "team-1", title: "Calls", status: "PENDING", can_edit: true, created_at: "2026-03-01T08:00:00Z", updated_at: "2026-03-01T08:00:00Z" },
      { id: "task-3", team_id: "team-1", title: "Billing", status: "PENDING", can_edit: true, created_at: "2026-03-01T08:00:00Z", updated_at: "2026-03-01T08:00:00Z" },
    ],
    archived: [],
    report: null,
    taskCalls: [],
    reportCalls: [],
    loseAnswer: (action) => void lost.add(action),
    failNext: (action, error = "500: server error") => void failing.set(action, error),
  };
  const answer = <T>(action: string, apply: () => T): T => {
    const failure = failing.get(action);
    if (failure !== undefined) {
      failing.delete(action);
      throw failure;
    }
    const value = apply();
    if (lost.delete(action)) throw TIMEOUT;
    return value;
  };
  const base = workspace.bootstrap;
  workspace.bootstrap = () => ({ ...base(), tasks: structuredClone(fake.tasks), archived_tasks: structuredClone(fake.archived) });
  const find = (id: string) => fake.tasks.find((task) => task.id === id);
  const stamp = (task: WorkspaceTask) => {
    task.updated_at = new Date().toISOString();
    return structuredClone(task);
  };

  shell.on("workspace_tasks", (args) => {
    const body = args.body as WorkspaceTasksInput;
    fake.taskCalls.push(structuredClone(body));
    return answer(body.action, () => {
      switch (body.action) {
        case "create": {
          let task = created.get(body.request_id);
          if (!task) {
            const now = new Date().toISOString();
            task = { id: `task-${nextId++}`, team_id: body.team_id, title: body.title, status: "PENDING", can_edit: true, created_at: now, updated_at: now };
            created.set(body.request_id, task);
            fake.tasks.push(task);
          }
          return { task: structuredClone(task) };
        }
        case "activate": {
          for (const task of fake.tasks) {
            if (task.status === "ONGOING") task.status = "PAUSED";
          }
          find(body.task_id)!.status = "ONGOING";
          if (workspace.shift) workspace.shift.current_task_id = body.task_id;
          return { task: stamp(find(body.task_id)!) };
        }
        case "rename": {
          find(body.task_id)!.title = body.title;
          return { task: stamp(find(body.task_id)!) };
        }
        case "complete": {
          find(body.task_id)!.status = "COMPLETED";
          if (workspace.shift?.current_task_id === body.task_id) workspace.shift.current_task_id = null;
          return { task: stamp(find(body.task_id)!) };
        }
        case "reopen": {
          find(body.task_id)!.status = "PAUSED";
          return { task: stamp(find(body.task_id)!) };
        }
        case "archive": {
          const task = find(body.task_id)!;
          fake.tasks = fake.tasks.filter((t) => t !== task);
          fake.archived.push(task);
          return { task: stamp(task), archived: true };
        }
        case "restore": {
          const task = fake.archived.find((t) => t.id === body.task_id)!;
          fake.archived = fake.archived.filter((t) => t !== task);
          fake.tasks.push(task);
          return { task: stamp(task) };
        }
      }
    });
  });

  shell.on("workspace_report", (args) => {
    const body = args.body as WorkspaceReportInput;
    fake.reportCalls.push(structuredClone(body));
    const action = body.action === "save_draft" && !("report_id" in body) ? "create_draft" : body.action;
    return answer(action, () => {
      if (!("report_id" in body)) {
        fake.report ??= emptyReport(body.session_id);
        return { report: structuredClone(fake.report) };
      }
      const content: WorkspaceReportData = body.report;
      fake.report = { ...fake.report!, ...structuredClone(content) };
      if (body.action === "publish") {
        fake.report.is_draft = false;
        fake.report.submitted_at = new Date().toISOString();
        return { report: structuredClone(fake.report), notification_status: body.send_email ? ("queued" as const) : ("not_requested" as const) };
      }
      return { report: structuredClone(fake.report) };
    });
  });

  // The shift replies carry the session's report.
  const shiftHandler = shell.scripted("workspace_shift");
  shell.on("workspace_shift", (args) => {
    const body = args.body as WorkspaceShiftInput;
    return answer(body.action, () => {
      const reply = shiftHandler(args) as Record<string, unknown>;
      if (body.action === "review" || body.action === "clock_out") reply.report = fake.report ? structuredClone(fake.report) : null;
      return reply;
    });
  });
  return fake;
}
