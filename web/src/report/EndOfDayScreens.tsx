// The last screens of a shift: the time summary, the End of Day report editor, the finishing
// progress and the clocked-out screen. They render the flow state and send flow actions; the
// report's loading, saving and publishing, the capture stop and the clock-out are the flow's.
import { AlertTriangle, ArrowLeft } from "lucide-react";
import { useRef } from "react";
import { AccountGreeting, CircleControl, GearButton, ProgressIndicator, StatusPanel } from "../shift/screens/controls";
import type { WorkspaceFlowProps } from "../shift/screens/types";
import { LoadingSpinner, WorkspaceButton, WorkspaceCard, WorkspaceCopy, WorkspaceHeading } from "../components/WorkspaceUi";
import { getWorkspaceErrorMessage } from "../lib/errors";
import type { WorkspaceReportData } from "../lib/records";
import { APP_VERSION_LABEL } from "../lib/version";
import { summaryTasks, type WorkspaceFlowAction } from "../shift/workspaceFlow";
import { formatWorkspaceDuration } from "../shift/workspaceFormat";
import { buildChartSegments, buildReportRows, formatReportStatus, hasReportContent } from "./reportDisplay";
import { ClientRating, MetricsEditor, ReportDisclosure, ReportListEditor, ReportSaveStatus } from "./ReportEditors";

/** Sends a request action at most once per press, even when pressed twice in one turn. */
function useGuardedSend(onDispatch: WorkspaceFlowProps["onDispatch"]) {
  const busy = useRef(false);
  return async (action: WorkspaceFlowAction) => {
    if (busy.current) return;
    busy.current = true;
    try {
      await onDispatch(action);
    } catch {
      // The flow reports its own failures.
    } finally {
      busy.current = false;
    }
  };
}

export function SummaryScreen({ state, onDispatch }: WorkspaceFlowProps) {
  const send = useGuardedSend(onDispatch);
  const rows = buildReportRows(summaryTasks(state), state.unassignedSeconds);
  const segments = buildChartSegments(rows);
  const loading = state.saveStatus === "loading";
  const shiftState = state.sessionEnded
    ? "This shift has already ended."
    : state.isOnBreak
      ? "You are still on break."
      : "You are still clocked in.";
  return (
    <WorkspaceCard aria-label="Shift summary">
      <WorkspaceHeading>That is {formatWorkspaceDuration(state.shiftSeconds)}. Here is where it went.</WorkspaceHeading>
      {rows.length > 0 ? (
        <>
          <svg role="img" aria-label="Time by task" viewBox="0 0 100 12" preserveAspectRatio="none" className="mt-4 h-3 w-full overflow-hidden rounded-full">
            {segments.map((segment) => (
              <rect key={segment.id} x={segment.x} y={0} width={segment.width} height={12} fill={segment.color} />
            ))}
          </svg>
          <ul className="mt-3 grid gap-1.5">
            {rows.map((row) => (
              <li key={row.id} className="flex items-center gap-2 text-[15px]">
                <svg aria-hidden="true" viewBox="0 0 10 10" className="h-2.5 w-2.5">
                  <circle cx={5} cy={5} r={5} fill={row.color} />
                </svg>
                <span className="flex-1">{row.label}</span>
                <span className="tabular-nums text-secondary">{formatWorkspaceDuration(row.seconds)}</span>
              </li>
            ))}
          </ul>
        </>
      ) : (
        <WorkspaceCopy className="mt-4">No task time was logged for this shift.</WorkspaceCopy>
      )}
      <WorkspaceCopy className="mt-4">Total shift time includes breaks. {shiftState}</WorkspaceCopy>
      {state.reportSent && <WorkspaceCopy className="mt-2">This session’s report is already published.</WorkspaceCopy>}
      <div className="mt-5 flex gap-3">
        <WorkspaceButton
          className="flex-1"
          aria-busy={loading || undefined}
          disabled={loading || state.reportSent}
          onClick={() => void send({ type: "show_report" })}
        >
          {loading ? (
            <>
              <LoadingSpinner />
              Loading report…
            </>
          ) : (
            "Review End of Day report"
          )}
        </WorkspaceButton>
        {(!state.reportRequired || state.reportSent) && (
          <WorkspaceButton variant="secondary" className="flex-1" onClick={() => void send({ type: "send_report" })}>
            Just clock out
          </WorkspaceButton>
        )}
      </div>
      {!state.sessionEnded && (
        <WorkspaceButton variant="secondary" className="mt-3 w-full" onClick={() => void onDispatch({ type: "back_to_shift" })}>
          Back to {state.isOnBreak ? "break" : "shift"}
        </WorkspaceButton>
      )}
      <p className="mt-4 text-sm text-secondary">Break time: {formatWorkspaceDuration(state.breakSeconds)}</p>
    </WorkspaceCard>
  );
}

function preparedLine(preparedAt: string | null): string {
  const at = preparedAt ? new Date(preparedAt) : null;
  const when =
    at && !Number.isNaN(at.getTime()) ? at.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" }) : "from this shift";
  return `Prepared ${when}. Review the essentials, then publish to finish your shift.`;
}

export function ReportScreen({ state, onDispatch }: WorkspaceFlowProps) {
  const send = useGuardedSend(onDispatch);
  const report = state.report;
  const edit = (change: Partial<WorkspaceReportData>) => {
    if (report) void onDispatch({ type: "set_report", report: { ...report, ...change } });
  };
  const taskCount = report?.tasks.length ?? 0;
  return (
    <WorkspaceCard aria-label="End of Day report" className="flex h-full min-h-[500px] flex-col p-0">
      <header className="border-b border-border-subtle p-5">
        <div className="flex items-center justify-between">
          <button
            type="button"
            aria-label="Back to summary"
            className="grid h-9 w-9 place-items-center rounded-full border border-border-subtle"
            onClick={() => void onDispatch({ type: "show_summary" })}
          >
            <ArrowLeft aria-hidden="true" className="h-4 w-4" />
          </button>
          <span role="status" aria-live="polite">
            <ReportSaveStatus status={state.saveStatus} />
          </span>
        </div>
        <div className="mt-3">
          <WorkspaceHeading>{state.reportTitle || "Your End of Day report"}</WorkspaceHeading>
        </div>
        <WorkspaceCopy className="mt-1">{preparedLine(state.preparedAt)}</WorkspaceCopy>
      </header>
      <div className="flex-1 overflow-y-auto p-5">
        {report === null ? (
          <div role="alert" className="rounded-lg border border-danger/40 bg-danger-bg p-4 text-danger">
            <strong className="block">Report unavailable</strong>
            The report could not be loaded. Go back and try opening it again.
          </div>
        ) : (
          <div className="grid gap-5">
            <section className="grid gap-3">
              <div className="flex items-center justify-between">
                <div>
                  <h2 className="text-lg font-bold">Today's work</h2>
                  <p className="text-sm text-secondary">Add an outcome or blocker where it helps explain the work.</p>
                </div>
                <span className="rounded-full bg-brand/10 px-2 text-xs font-semibold text-brand">
                  {taskCount} {taskCount === 1 ? "task" : "tasks"}
                </span>
              </div>
              {report.tasks.length === 0 && <WorkspaceCopy>No tasks were logged for this shift.</WorkspaceCopy>}
              {report.tasks.map((task, index) => (
                <div key={task.id} className="rounded-lg border border-border-subtle p-3">
                  <div className="flex items-center justify-between gap-2">
                    <span className="font-semibold">{task.title}</span>
                    <span className="rounded-full bg-neutral px-2 text-xs">
                      {formatReportStatus(task.status)}
                      {task.duration ? ` · ${task.duration}` : ""}
                    </span>
                  </div>
                  <textarea
                    aria-label={`Notes for ${task.title}`}
                    placeholder="Outcome, notes, or blockers"
                    className="mt-2 min-h-20 w-full rounded-lg border border-border-subtle p-2 text-[15px] select-text"
                    value={task.notes}
                    onChange={(event) =>
                      edit({ tasks: report.tasks.map((old, at) => (at === index ? { ...old, notes: event.target.value } : old)) })
                    }
                  />
                </div>
              ))}
            </section>
            <hr className="border-border-subtle" />
            <ReportListEditor
              label="Daily summary"
              description="Keep the main accomplishments clear and client-ready."
              placeholder="Add a summary point"
              items={report.summary}
              onChange={(summary) => edit({ summary })}
            />
            <ReportListEditor
              label="Important action items"
              description="Anything the client should know or act on next."
              placeholder="Add an action item"
              items={report.urgent_action_items}
              onChange={(urgent_action_items) => edit({ urgent_action_items })}
            />
            <ReportDisclosure
              title="Additional information"
              description="Meetings and measurable results"
              count={report.meeting_logs.length + report.metrics.length}
            >
              <ReportListEditor label="Meetings" placeholder="Add a meeting update" items={report.meeting_logs} onChange={(meeting_logs) => edit({ meeting_logs })} />
              <MetricsEditor metrics={report.metrics} onChange={(metrics) => edit({ metrics })} />
            </ReportDisclosure>
            <ReportDisclosure
              title="Support & issues"
              description="Requests for help and client tool access"
              count={report.help_needed.length + report.external_support.length}
            >
              <ReportListEditor label="Help needed" placeholder="Add a request for help" items={report.help_needed} onChange={(help_needed) => edit({ help_needed })} />
              <ReportListEditor
                label="Client tool issues"
                placeholder="Add a tool or access issue"
                items={report.external_support}
                onChange={(external_support) => edit({ external_support })}
              />
            </ReportDisclosure>
            <ReportDisclosure
              title="Internal only"
              description="Visible to your Account Lead, not your client"
              count={report.internal_support.length + report.client_notes.length + (report.client_rating !== null ? 1 : 0)}
            >
              <WorkspaceCopy>Use this space for candid client context or internal support needs.</WorkspaceCopy>
              <ClientRating value={report.client_rating} onChange={(client_rating) => edit({ client_rating })} />
              <ReportListEditor
                label="Client feedback & directives"
                placeholder="Add client feedback"
                items={report.client_notes}
                onChange={(client_notes) => edit({ client_notes })}
              />
              <ReportListEditor
                label="Internal support"
                placeholder="Add an internal support need"
                items={report.internal_support}
                onChange={(internal_support) => edit({ internal_support })}
              />
            </ReportDisclosure>
          </div>
        )}
      </div>
      <footer className="border-t border-border-subtle p-5">
        <label className="flex items-start gap-3">
          <input
            type="checkbox"
            aria-label="Send email notification to client"
            className="mt-1 h-4 w-4"
            checked={state.sendEmail}
            onChange={(event) => void onDispatch({ type: "set_email", value: event.target.checked })}
          />
          <span>
            <span className="block font-semibold">Email the client</span>
            <span className="text-sm text-secondary">Send a notification when this report is published.</span>
          </span>
        </label>
        <WorkspaceButton className="mt-4 w-full" disabled={!hasReportContent(report)} onClick={() => void send({ type: "send_report" })}>
          Publish and clock out
        </WorkspaceButton>
      </footer>
    </WorkspaceCard>
  );
}

export function FinalizationScreen({ state, onDispatch }: WorkspaceFlowProps) {
  const send = useGuardedSend(onDispatch);
  const failed = state.finalization === "failed";
  return (
    <WorkspaceCard aria-label="Finishing your shift">
      <div className="grid justify-items-center gap-3 text-center">
        {!failed && <LoadingSpinner className="h-10 w-10 border-4 text-brand" />}
        <WorkspaceHeading>{failed ? "Let’s finish your shift" : "Finishing your shift…"}</WorkspaceHeading>
      </div>
      <ul className="mt-5 grid gap-2">
        <li className="flex items-center gap-3">
          <ProgressIndicator
            done={state.reportSent}
            active={state.finishWithReport && state.finalization === "publishing" && !state.reportSent}
          />
          Publishing report
        </li>
        <li className="flex items-center gap-3">
          <ProgressIndicator done={state.sessionEnded} active={state.finalization === "clocking_out"} />
          Clocking out
        </li>
      </ul>
      {state.error !== null && (
        <p role="alert" className="mt-4 rounded-lg bg-warning-bg p-3 text-sm whitespace-pre-line">
          <AlertTriangle aria-hidden="true" className="mr-1 inline h-4 w-4" />
          {getWorkspaceErrorMessage(state.error, state.recorderDiagnostic)}
        </p>
      )}
      {failed && (
        <div className="mt-5 grid gap-3">
          <WorkspaceButton onClick={() => void send({ type: "send_report" })}>Retry remaining steps</WorkspaceButton>
          {!state.reportSent && state.reportId !== null && (
            <WorkspaceButton variant="secondary" onClick={() => void send({ type: "show_report" })}>
              Back to report
            </WorkspaceButton>
          )}
        </div>
      )}
    </WorkspaceCard>
  );
}

export function DoneScreen(props: WorkspaceFlowProps) {
  const { state, userEmail, onDispatch, onOpenSettings } = props;
  return (
    <>
      <WorkspaceCard className="relative">
        <GearButton onClick={onOpenSettings} />
        <AccountGreeting firstName={state.userFirstName} email={userEmail} />
        <div className="mt-8 grid justify-items-center gap-2 text-center">
          <CircleControl label="Start shift" tone="idle" onClick={() => void onDispatch({ type: "start_setup" })} />
          <WorkspaceHeading>Clocked out</WorkspaceHeading>
          <WorkspaceCopy>
            {formatWorkspaceDuration(state.shiftSeconds)} logged{state.reportSent ? ", End of Day report published." : "."}
          </WorkspaceCopy>
          {state.reportSent && state.sendEmail && state.notificationStatus === null && (
            <WorkspaceCopy>Email notification status could not be confirmed.</WorkspaceCopy>
          )}
          {state.notificationStatus === "failed" && (
            <WorkspaceCopy>Your report is published, but the email notification could not be queued.</WorkspaceCopy>
          )}
        </div>
        <StatusPanel {...props} onSync={() => void onDispatch({ type: "show_overlay", overlay: "sync" })} />
      </WorkspaceCard>
      <div className="mt-4 text-center">
        <p className="text-[13px] text-text-muted">See you tomorrow.</p>
        <p className="text-xs text-text-faint">{APP_VERSION_LABEL}</p>
      </div>
    </>
  );
}
