// The weekly schedule's arithmetic: time texts, the editable draft and its checks. Weekdays
// are numbered 0 (Sunday) to 6 (Saturday); a range whose end is at or before its start runs
// into the next day, and equal times mean a whole 24 hours.
import type { WorkspaceSchedule, WorkspaceScheduleDraft } from "../lib/records";

export const DAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"] as const;
export const MONDAY_FIRST_WEEKDAYS = [1, 2, 3, 4, 5, 6, 0] as const;
export const MINUTES_PER_DAY = 1440;
export const MINUTES_PER_WEEK = 7 * MINUTES_PER_DAY;

export interface DraftInterval {
  key: string;
  id?: number;
  /** HH:MM, or empty while incomplete. */
  start: string;
  end: string;
}

/** Every weekday, 0 to 6, with its ranges; an empty list is a day off. */
export type DraftByDay = Record<number, DraftInterval[]>;

export interface SerializedInterval {
  id?: number;
  weekday: number;
  start: string;
  end: string;
}

export interface CrossClientConflict {
  weekday: number;
  firstTeamId: string;
  secondTeamId: string;
}

let keyCounter = 0;

export function nextKey(): string {
  keyCounter += 1;
  return `schedule-${keyCounter}`;
}

const two = (value: number) => String(value).padStart(2, "0");

export function minutesToTime(minutes: number): string {
  return `${two(Math.floor(minutes / 60))}:${two(minutes % 60)}`;
}

export function timeToMinutes(text: string): number | null {
  const match = /^(\d{2}):(\d{2})$/.exec(text);
  if (!match) return null;
  const hours = Number(match[1]);
  const minutes = Number(match[2]);
  if (hours > 23 || minutes > 59) return null;
  return hours * 60 + minutes;
}

export function formatTime(text: string): string {
  const total = timeToMinutes(text);
  if (total === null) return "Add hours";
  const hours = Math.floor(total / 60);
  return `${hours % 12 === 0 ? 12 : hours % 12}:${two(total % 60)}${hours < 12 ? "am" : "pm"}`;
}

export function emptyDraft(): DraftByDay {
  return { 0: [], 1: [], 2: [], 3: [], 4: [], 5: [], 6: [] };
}

export function schedulesToDraft(schedules: readonly WorkspaceSchedule[]): DraftByDay {
  const draft = emptyDraft();
  for (const schedule of schedules) {
    draft[schedule.start_weekday]?.push({
      key: nextKey(),
      id: schedule.id,
      start: minutesToTime(schedule.start_minutes),
      end: minutesToTime(schedule.end_minutes),
    });
  }
  return draft;
}

export function serializeDraft(draft: DraftByDay): SerializedInterval[] {
  return MONDAY_FIRST_WEEKDAYS.flatMap((weekday) =>
    draft[weekday].map(({ id, start, end }) => (id === undefined ? { weekday, start, end } : { id, weekday, start, end })),
  );
}

export function isOvernight(range: Pick<DraftInterval, "start" | "end">): boolean {
  const start = timeToMinutes(range.start);
  const end = timeToMinutes(range.end);
  return start !== null && end !== null && end <= start;
}

export function summarizeDay(ranges: readonly DraftInterval[]): string {
  if (ranges.length === 0) return "Day off";
  return ranges
    .map((range) => `${formatTime(range.start)}\u2013${formatTime(range.end)}${isOvernight(range) ? " next day" : ""}`)
    .join(", ");
}

/** The range's place on the week, in minutes from Sunday 00:00; its end may pass the week. */
function weekSpan(weekday: number, start: number, end: number): [number, number] {
  const from = weekday * MINUTES_PER_DAY + start;
  return [from, weekday * MINUTES_PER_DAY + end + (end <= start ? MINUTES_PER_DAY : 0)];
}

function spansOverlap([aStart, aEnd]: [number, number], [bStart, bEnd]: [number, number]): boolean {
  // The week wraps: a Saturday range that runs past midnight meets Sunday's ranges.
  return [-MINUTES_PER_WEEK, 0, MINUTES_PER_WEEK].some(
    (shift) => Math.max(aStart, bStart + shift) < Math.min(aEnd, bEnd + shift),
  );
}

export function validateDraft(draft: DraftByDay): string | null {
  const spans: Array<[number, number]> = [];
  for (let weekday = 0; weekday < 7; weekday += 1) {
    for (const range of draft[weekday]) {
      const start = timeToMinutes(range.start);
      const end = timeToMinutes(range.end);
      if (start === null || end === null) return `Complete every time range for ${DAYS[weekday]}.`;
      spans.push(weekSpan(weekday, start, end));
    }
  }
  for (let a = 0; a < spans.length; a += 1) {
    for (let b = a + 1; b < spans.length; b += 1) {
      if (spansOverlap(spans[a], spans[b])) return "Schedule times cannot overlap.";
    }
  }
  return null;
}

interface DayPiece {
  weekday: number;
  start: number;
  end: number;
}

/** Cuts a range at every midnight; pieces past Saturday continue on Sunday. */
function dayPieces(weekday: number, start: number, end: number): DayPiece[] {
  const length = end > start ? end - start : end + MINUTES_PER_DAY - start;
  const pieces: DayPiece[] = [];
  let at = weekday * MINUTES_PER_DAY + start;
  let left = length;
  while (left > 0) {
    const dayStart = Math.floor(at / MINUTES_PER_DAY) * MINUTES_PER_DAY;
    const take = Math.min(left, dayStart + MINUTES_PER_DAY - at);
    const day = Math.floor(at / MINUTES_PER_DAY) % 7;
    pieces.push({ weekday: day, start: at - dayStart, end: at - dayStart + take });
    at = (at + take) % MINUTES_PER_WEEK;
    left -= take;
  }
  return pieces;
}

export function findCrossClientConflicts(draftsByTeam: ReadonlyMap<string, DraftByDay>): CrossClientConflict[] {
  const pieces: Array<DayPiece & { teamId: string }> = [];
  for (const [teamId, draft] of draftsByTeam) {
    for (let weekday = 0; weekday < 7; weekday += 1) {
      for (const range of draft[weekday]) {
        const start = timeToMinutes(range.start);
        const end = timeToMinutes(range.end);
        if (start === null || end === null) continue;
        for (const piece of dayPieces(weekday, start, end)) pieces.push({ ...piece, teamId });
      }
    }
  }
  const found: CrossClientConflict[] = [];
  const seen = new Set<string>();
  for (let a = 0; a < pieces.length; a += 1) {
    for (let b = a + 1; b < pieces.length; b += 1) {
      const first = pieces[a];
      const second = pieces[b];
      if (first.teamId === second.teamId || first.weekday !== second.weekday) continue;
      if (Math.max(first.start, second.start) >= Math.min(first.end, second.end)) continue;
      const [low, high] = [first.teamId, second.teamId].sort();
      const identity = JSON.stringify([first.weekday, low, high]);
      if (seen.has(identity)) continue;
      seen.add(identity);
      found.push({ weekday: first.weekday, firstTeamId: low, secondTeamId: high });
    }
  }
  const order = (weekday: number) => MONDAY_FIRST_WEEKDAYS.indexOf(weekday as (typeof MONDAY_FIRST_WEEKDAYS)[number]);
  // A stable sort keeps the first-found clash first within a weekday.
  return found.sort((a, b) => order(a.weekday) - order(b.weekday));
}

/** The save list: Monday first, each day in order; refuses a range that is not complete. */
export function draftToSchedules(draft: DraftByDay): WorkspaceScheduleDraft[] {
  return MONDAY_FIRST_WEEKDAYS.flatMap((weekday) =>
    draft[weekday].map((range) => {
      const start = timeToMinutes(range.start);
      const end = timeToMinutes(range.end);
      if (start === null || end === null) throw new Error(`Cannot serialize an incomplete ${DAYS[weekday]} schedule`);
      const entry: WorkspaceScheduleDraft = { start_weekday: weekday, start_minutes: start, end_minutes: end };
      return range.id === undefined ? entry : { id: range.id, ...entry };
    }),
  );
}
