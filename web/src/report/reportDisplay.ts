// What the end-of-day screens derive from the flow: the time summary's rows and bar, and the
// words for a report task's status.
import { taskColors, unsortedColor } from "../shift/screens/display";
import type { WorkspaceReportData } from "../lib/records";
import type { WorkspaceFlowTask } from "../shift/workspaceFormat";
import { hasStructuredReportContent } from "./reviewStorage";

export interface ReportRow {
  id: string;
  label: string;
  seconds: number;
  color: string;
}

export interface ChartSegment extends ReportRow {
  x: number;
  width: number;
}

export function buildReportRows(tasks: readonly WorkspaceFlowTask[], unassignedSeconds: number): ReportRow[] {
  const rows: ReportRow[] = tasks
    .filter((task) => task.seconds > 0)
    .map((task, index) => ({ id: task.id, label: task.label, seconds: task.seconds, color: taskColors[index % taskColors.length] }));
  if (unassignedSeconds > 0) rows.push({ id: "unsorted", label: "Unsorted", seconds: unassignedSeconds, color: unsortedColor });
  return rows;
}

export function buildChartSegments(rows: readonly ReportRow[]): ChartSegment[] {
  const total = rows.reduce((sum, row) => sum + row.seconds, 0);
  let x = 0;
  return rows.map((row) => {
    const width = total === 0 ? 0 : (row.seconds / total) * 100;
    const segment = { ...row, x, width };
    x += width;
    return segment;
  });
}

/** The same test the finishing sequence applies before it publishes. */
export const hasReportContent = (report: WorkspaceReportData | null): boolean => hasStructuredReportContent(report);

export function formatReportStatus(status: string): string {
  if (status === "") return "No status";
  const words = status.replaceAll("_", " ").toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}
