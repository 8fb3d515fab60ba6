// The unfinished end-of-day review kept in the page's local storage, so a reload or a crash
// between End shift and the clock-out comes back to the same screen with the same edits.
// Two older record forms may still be on disk: they are read for the review's identity only.
import type { WorkspaceReportData } from "../lib/records";
import { captureError } from "../lib/sentry";
import type { WorkspaceScreen } from "../shift/workspaceFlow";

const KEY_PREFIX = "velto-workspace-review:v";
const VERSIONS = [3, 2, 1] as const;

export type ReviewScreen = Extract<WorkspaceScreen, "summary" | "report" | "finishing">;

export interface SavedReview {
  userKey: string;
  sessionId: number;
  screen: ReviewScreen;
  reportId: string | null;
  finishWithReport: boolean;
  sendEmail: boolean;
  preparedAt: string | null;
  report: WorkspaceReportData | null;
}

export function reviewStorageKey(userId: string, version: number = 3): string {
  return `${KEY_PREFIX}${version}:${userId}`;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const isText = (value: unknown): value is string => typeof value === "string";
const isTextList = (value: unknown) => Array.isArray(value) && value.every(isText);

export function isWorkspaceReportData(value: unknown): value is WorkspaceReportData {
  if (!isObject(value)) return false;
  if (!["title", "prompt", "result", "start_date", "end_date"].every((key) => isText(value[key]))) return false;
  const lists = ["urgent_action_items", "meeting_logs", "help_needed", "internal_support", "external_support", "client_notes", "summary"];
  if (!lists.every((key) => isTextList(value[key]))) return false;
  if (!("client_rating" in value) || (value.client_rating !== null && typeof value.client_rating !== "number")) return false;
  const tasksValid =
    Array.isArray(value.tasks) &&
    value.tasks.every(
      (task) =>
        isObject(task) &&
        isText(task.id) &&
        isText(task.title) &&
        isText(task.status) &&
        isText(task.notes) &&
        (task.duration === undefined || isText(task.duration)),
    );
  const metricsValid =
    Array.isArray(value.metrics) &&
    value.metrics.every((metric) => isObject(metric) && isText(metric.name) && (isText(metric.value) || typeof metric.value === "number"));
  return tasksValid && metricsValid;
}

/** A report with something worth publishing: any entry in its lists, or a client rating. */
export function hasStructuredReportContent(report: WorkspaceReportData | null | undefined): boolean {
  if (!report) return false;
  const lists = [
    report.tasks,
    report.metrics,
    report.summary,
    report.urgent_action_items,
    report.meeting_logs,
    report.help_needed,
    report.internal_support,
    report.external_support,
    report.client_notes,
  ];
  return lists.some((list) => list.length > 0) || report.client_rating != null;
}

const SCREENS: Record<string, ReviewScreen> = { summary: "summary", report: "report", confirm: "report", finishing: "finishing" };

export function readReview(userId: string): SavedReview | null {
  try {
    for (const version of VERSIONS) {
      const text = window.localStorage.getItem(reviewStorageKey(userId, version));
      if (text === null) continue;
      const record: unknown = JSON.parse(text);
      if (!isObject(record)) return null;
      const { sessionId, reportId } = record;
      const screen = Object.hasOwn(SCREENS, record.ruvuze as string) ? SCREENS[record.ruvuze as string] : undefined;
      if (typeof sessionId !== "number" || !Number.isInteger(sessionId) || screen === undefined) return null;
      if (reportId !== null && !isText(reportId)) return null;
      if (version === 3 && !isText(record.userKey)) return null;
      const storedUser = isText(record.userKey) ? record.userKey : userId;
      if (storedUser !== userId) return null;
      return {
        userKey: storedUser,
        sessionId,
        screen,
        reportId: reportId ?? null,
        finishWithReport: record.finishWithReport !== false,
        sendEmail: record.sendEmail !== false,
        preparedAt: isText(record.preparedAt) ? record.preparedAt : null,
        report: version === 3 && isWorkspaceReportData(record.report) ? record.report : null,
      };
    }
    return null;
  } catch (failure) {
    captureError("Could not read saved report review:", failure);
    return null;
  }
}

/** Writes the current record; throws when storage refuses it (full or unavailable). */
export function writeReview(review: SavedReview): void {
  const record = {
    version: 3,
    userKey: review.userKey,
    sessionId: review.sessionId,
    // Saved reviews carry the screen under the key "ruvuze", which reviews already on disk have.
    ruvuze: review.screen,
    reportId: review.reportId,
    finishWithReport: review.finishWithReport,
    sendEmail: review.sendEmail,
    preparedAt: review.preparedAt,
    report: isWorkspaceReportData(review.report) ? review.report : null,
  };
  window.localStorage.setItem(reviewStorageKey(review.userKey), JSON.stringify(record));
}

export function clearReview(userId: string): void {
  for (const version of VERSIONS) window.localStorage.removeItem(reviewStorageKey(userId, version));
}
