import { describe, expect, it, vi } from "vitest";
import { deviceTimeZone, isConfirmedClockOut, shiftRequiresReport, teamRequiresReport } from "./records";

const summary = { total_seconds: 60, break_seconds: 0, unassigned_seconds: 0, tasks: [] };

describe("workspace record rules", () => {
  it("counts a report as required unless the server says it is not", () => {
    expect(shiftRequiresReport({})).toBe(true);
    expect(shiftRequiresReport({ report_required: false })).toBe(false);
    expect(teamRequiresReport({} as { eod_report_required: boolean })).toBe(true);
    expect(teamRequiresReport({ eod_report_required: false })).toBe(false);
  });

  it.each([
    { reply: { ended_at: "2026-03-02T17:00:00Z", summary }, confirmed: true },
    { reply: { ended_at: null, summary }, confirmed: false },
    { reply: { ended_at: "", summary }, confirmed: false },
    { reply: { ended_at: "2026-03-02T17:00:00Z" }, confirmed: false },
    { reply: { ended_at: "2026-03-02T17:00:00Z", summary: null }, confirmed: false },
  ])("confirms a clock-out only with its end and its summary: $reply", ({ reply, confirmed }) => {
    expect(isConfirmedClockOut(reply)).toBe(confirmed);
  });

  it("sends UTC when the system names no time zone", () => {
    const resolved = Intl.DateTimeFormat.prototype.resolvedOptions;
    vi.spyOn(Intl.DateTimeFormat.prototype, "resolvedOptions").mockImplementation(function (this: Intl.DateTimeFormat) {
      return { ...resolved.call(this), timeZone: "" };
    });
    expect(deviceTimeZone()).toBe("UTC");
  });
});
