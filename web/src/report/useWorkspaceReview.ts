// The end of a shift: the summary, the report draft with its autosave, and the finishing
// sequence that publishes the report, stops capture and clocks out. Every step takes the
// server's answer as the truth; an answer lost on the way ("WORKSPACE_TIMEOUT:") is settled by
// re-reading the shift review before any failure is shown. The unfinished review is also kept
// in local storage so a reload comes back to it.
import { useCallback, useEffect, useRef } from "react";
import { captureActive, type WorkspaceCoordination } from "../shift/coordination";
import { summaryAction } from "../shift/useWorkspaceBootstrap";
import { getErrorMessage } from "../lib/errors";
import { appGateway } from "../lib/gateway";
import type { WorkspaceReport, WorkspaceReportData, WorkspaceShiftResult } from "../lib/records";
import { isConfirmedClockOut } from "../lib/records";
import { captureError } from "../lib/sentry";
import type { WorkspaceFlowAction } from "../shift/workspaceFlow";
import { isWorkspaceTimeout, workspaceReportMatches } from "../shift/workspaceFormat";
import { clearReview, hasStructuredReportContent, writeReview } from "./reviewStorage";

export const DRAFT_AUTOSAVE_MS = 700;
const SAVE_FAILURE = "Could not save the report draft. Try again.";
const PRESERVED = "Your report is preserved. Retry to continue.";

export interface WorkspaceReview {
  endShift: () => Promise<void>;
  showReport: (action: Extract<WorkspaceFlowAction, { type: "show_report" }>) => Promise<boolean>;
  finishShift: () => Promise<boolean>;
}

type ReviewCells = Pick<
  WorkspaceCoordination,
  | "state"
  | "stateRef"
  | "recorderRef"
  | "clockBaseRef"
  | "captureSession"
  | "rawDispatch"
  | "finalizationInFlight"
  | "reportLoadInFlight"
  | "userKey"
>;

export function useWorkspaceReview(cells: ReviewCells): WorkspaceReview {
  const { state, stateRef, recorderRef, clockBaseRef, captureSession, rawDispatch } = cells;
  const { finalizationInFlight, reportLoadInFlight, userKey } = cells;
  const summaryLoading = useRef(false);
  const saveChain = useRef<Promise<void>>(Promise.resolve());

  const review = (sessionId: number) => appGateway.workspaceShift({ action: "review", session_id: sessionId });

  const endShift = useCallback(async () => {
    const flow = stateRef.current;
    if (flow.sessionId === null || flow.pendingNative !== null || finalizationInFlight.current || summaryLoading.current) return;
    const sessionId = flow.sessionId;
    summaryLoading.current = true;
    rawDispatch({ type: "request_summary" });
    try {
      rawDispatch(summaryAction(await review(sessionId), sessionId));
    } catch (failure) {
      captureError("Failed to review shift:", failure);
      rawDispatch({ type: "native_failed", message: getErrorMessage(failure, "Could not load shift summary. Retry End shift.") });
    } finally {
      summaryLoading.current = false;
    }
  }, [stateRef, rawDispatch, finalizationInFlight]);

  const showReport = useCallback(
    async (action: Extract<WorkspaceFlowAction, { type: "show_report" }>): Promise<boolean> => {
      const flow = stateRef.current;
      if (flow.sessionId === null || flow.reportId !== null) {
        rawDispatch(action);
        return true;
      }
      const sessionId = flow.sessionId;
      reportLoadInFlight.current = true;
      rawDispatch({ type: "save_status", status: "loading" });
      try {
        let report: WorkspaceReport;
        try {
          report = (await appGateway.workspaceReport({ action: "save_draft", session_id: sessionId })).report;
        } catch (failure) {
          if (!isWorkspaceTimeout(failure)) throw failure;
          let found: WorkspaceReport | null | undefined;
          try {
            found = (await review(sessionId)).report;
          } catch (readFailure) {
            captureError("Failed to reconcile timed-out Workspace report creation:", readFailure);
          }
          if (!found || found.session_id !== sessionId) throw failure;
          report = found;
        }
        reportLoadInFlight.current = false;
        rawDispatch({ type: "show_report", report });
        return true;
      } catch (failure) {
        captureError("Failed to create Workspace report draft:", failure);
        rawDispatch({ type: "native_failed", message: getErrorMessage(failure, "Could not open the report draft.") });
        rawDispatch({ type: "save_status", status: "save failed" });
        return false;
      } finally {
        reportLoadInFlight.current = false;
      }
    },
    [stateRef, rawDispatch, reportLoadInFlight],
  );

  // Draft autosave: 700 ms after the last change, chained so saves never overlap.
  const { screen, report, reportId, reportSent, sessionId } = state;
  useEffect(() => {
    if (screen !== "report" || reportSent || sessionId === null || reportId === null || report === null) return;
    const timer = setTimeout(() => {
      if (finalizationInFlight.current) return;
      const sent = stateRef.current.report;
      if (!sent) return;
      rawDispatch({ type: "save_status", status: "saving" });
      const stillOurs = () => stateRef.current.sessionId === sessionId && stateRef.current.reportId === reportId;
      const apply = (saved: WorkspaceReport) => {
        if (!stillOurs() || saved.id !== reportId || saved.session_id !== sessionId) return;
        if (stateRef.current.report === sent) rawDispatch({ type: "save_status", status: "saved" });
        if (saved.is_draft) rawDispatch({ type: "report_saved", report: saved });
        else rawDispatch({ type: "published", report: saved, notificationStatus: null });
      };
      const save = async () => {
        try {
          const reply = await appGateway.workspaceReport({ action: "save_draft", session_id: sessionId, report_id: reportId, report: sent });
          apply(reply.report);
        } catch (failure) {
          if (!stillOurs()) return;
          if (isWorkspaceTimeout(failure)) {
            let found: WorkspaceReport | null | undefined;
            try {
              found = (await review(sessionId)).report;
            } catch (readFailure) {
              captureError("Failed to reconcile timed-out Workspace report draft:", readFailure);
            }
            if (stillOurs() && found && found.id === reportId && found.session_id === sessionId && workspaceReportMatches(found, sent)) {
              apply(found);
              return;
            }
          }
          captureError("Failed to save Workspace report draft:", failure);
          rawDispatch({ type: "save_status", status: "save failed", message: getErrorMessage(failure, SAVE_FAILURE) });
        }
      };
      saveChain.current = saveChain.current.then(save);
    }, DRAFT_AUTOSAVE_MS);
    return () => clearTimeout(timer);
  }, [screen, report, reportId, reportSent, sessionId, stateRef, rawDispatch, finalizationInFlight]);

  // The local copy of the unfinished review.
  const { sendEmail, preparedAt, finishWithReport } = state;
  useEffect(() => {
    if (!userKey || sessionId === null) return;
    try {
      if (screen === "done") clearReview(userKey);
      else if (screen === "summary" || screen === "report" || screen === "finishing") {
        writeReview({ userKey, sessionId, screen, reportId, finishWithReport, sendEmail, preparedAt, report });
      }
    } catch (failure) {
      captureError("Could not save report locally:", failure);
      rawDispatch({ type: "save_status", status: "save failed", message: getErrorMessage(failure, SAVE_FAILURE) });
    }
  }, [userKey, sessionId, screen, reportId, finishWithReport, sendEmail, preparedAt, report, rawDispatch]);

  const finishShift = useCallback(async (): Promise<boolean> => {
    const flow = stateRef.current;
    if (flow.sessionId === null || finalizationInFlight.current) return false;
    const sessionId = flow.sessionId;
    const publish = flow.screen === "finishing" ? flow.finishWithReport : !(flow.screen === "summary" && !flow.reportRequired);
    if (publish && !flow.reportSent && (flow.reportId === null || !hasStructuredReportContent(flow.report))) return false;
    finalizationInFlight.current = true;
    rawDispatch({ type: "finalizing", phase: "publishing", publish });
    try {
      await saveChain.current;
      const matchesLocal = (server: WorkspaceReport, local: WorkspaceReportData | null, localId: string | null) =>
        server.id === localId && server.session_id === sessionId && local !== null && workspaceReportMatches(server, local);

      const current = await review(sessionId);
      let now = stateRef.current;
      const server = current.report;
      if (server && !server.is_draft) {
        if (!now.reportSent && !matchesLocal(server, now.report, now.reportId)) {
          throw new Error("Published Workspace report does not match preserved local edits");
        }
        rawDispatch({ type: "published", report: server, notificationStatus: now.notificationStatus });
      } else if (publish) {
        now = stateRef.current;
        if (now.reportId === null || now.report === null) throw new Error("Report draft is missing");
        const reportId = now.reportId;
        const local = now.report;
        let reply: { report: WorkspaceReport; notification_status?: "queued" | "failed" | "not_requested" };
        try {
          reply = await appGateway.workspaceReport({
            action: "publish",
            session_id: sessionId,
            report_id: reportId,
            report: local,
            send_email: now.sendEmail,
          });
        } catch (failure) {
          if (!isWorkspaceTimeout(failure)) throw failure;
          let found: WorkspaceReport | null | undefined;
          try {
            found = (await review(sessionId)).report;
          } catch {
            throw failure;
          }
          if (!found || found.is_draft || !matchesLocal(found, local, reportId)) throw failure;
          reply = { report: found };
        }
        if (reply.report.is_draft) throw new Error("Workspace did not confirm publication");
        rawDispatch({ type: "published", report: reply.report, notificationStatus: reply.notification_status ?? null });
      }

      rawDispatch({ type: "finalizing", phase: "stopping" });
      now = stateRef.current;
      if (!now.captureStopped && (captureSession.current === null || captureSession.current === sessionId)) {
        const recorder = recorderRef.current;
        if (recorder.isRunning || recorder.isStopping || captureActive(recorder)) await appGateway.stopScreenpipe();
        rawDispatch({ type: "capture_stopped" });
      }

      rawDispatch({ type: "finalizing", phase: "clocking_out" });
      let result: WorkspaceShiftResult;
      try {
        result = await appGateway.workspaceShift({ action: "clock_out", session_id: sessionId });
      } catch (failure) {
        if (!isWorkspaceTimeout(failure)) throw failure;
        let reread: WorkspaceShiftResult;
        try {
          reread = await review(sessionId);
        } catch {
          throw failure;
        }
        if (!isConfirmedClockOut(reread)) throw failure;
        result = reread;
      }
      if (!isConfirmedClockOut(result)) throw new Error("Workspace did not confirm clock-out");
      clockBaseRef.current = null;
      rawDispatch({ type: "completed", result });
      return true;
    } catch (failure) {
      captureError("Could not finish Workspace shift:", failure);
      rawDispatch({ type: "native_failed", message: `${getErrorMessage(failure, "Could not finish this step.")} ${PRESERVED}` });
      return false;
    } finally {
      finalizationInFlight.current = false;
    }
  }, [stateRef, recorderRef, clockBaseRef, captureSession, rawDispatch, finalizationInFlight]);

  return { endShift, showReport, finishShift };
}
