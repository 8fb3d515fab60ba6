import { describe, expect, it } from "vitest";
import {
  draftToSchedules,
  emptyDraft,
  findCrossClientConflicts,
  formatTime,
  isOvernight,
  schedulesToDraft,
  serializeDraft,
  summarizeDay,
  timeToMinutes,
  validateDraft,
  type DraftByDay,
} from "./scheduleDraft";

/** A draft from [weekday, start, end] triples. */
function draft(...ranges: Array<[number, string, string]>): DraftByDay {
  const result = emptyDraft();
  ranges.forEach(([weekday, start, end], index) => result[weekday].push({ key: `k${index}`, start, end }));
  return result;
}

const MON = 1;
const TUE = 2;
const SAT = 6;
const SUN = 0;

describe("time texts", () => {
  it.each([
    ["00:00", 0],
    ["09:05", 545],
    ["23:59", 1439],
    ["24:00", null],
    ["12:60", null],
    ["9:00", null],
    ["09:00:00", null],
    ["", null],
  ])("%j reads as %j minutes", (text, minutes) => expect(timeToMinutes(text)).toBe(minutes));

  it.each([
    ["00:00", "12:00am"],
    ["09:00", "9:00am"],
    ["12:30", "12:30pm"],
    ["23:05", "11:05pm"],
    ["", "Add hours"],
  ])("%j is shown as %s", (text, shown) => expect(formatTime(text)).toBe(shown));

  it("summarises a day, marking ranges that run into the next day", () => {
    expect(summarizeDay([])).toBe("Day off");
    const monday = draft([MON, "22:00", "06:00"], [MON, "09:00", "09:00"], [MON, "10:00", "12:30"])[MON];
    expect(summarizeDay(monday)).toBe("10:00pm\u20136:00am next day, 9:00am\u20139:00am next day, 10:00am\u201312:30pm");
    expect(isOvernight({ start: "10:00", end: "" })).toBe(false);
  });
});

describe("checks within one team", () => {
  it.each<[string, DraftByDay, string | null]>([
    ["an empty week", emptyDraft(), null],
    ["touching ranges on one day", draft([MON, "09:00", "17:00"], [MON, "17:00", "20:00"]), null],
    ["overlapping ranges on one day", draft([MON, "09:00", "17:00"], [MON, "16:59", "20:00"]), "Schedule times cannot overlap."],
    ["an overnight range into the next day's range", draft([MON, "22:00", "06:00"], [TUE, "05:00", "07:00"]), "Schedule times cannot overlap."],
    ["an overnight range that ends where the next day starts", draft([MON, "22:00", "06:00"], [TUE, "06:00", "07:00"]), null],
    ["Saturday past midnight into Sunday", draft([SAT, "23:00", "01:00"], [SUN, "00:30", "02:00"]), "Schedule times cannot overlap."],
    ["Saturday past midnight touching Sunday", draft([SAT, "23:00", "01:00"], [SUN, "01:00", "02:00"]), null],
    ["a 24 hour range against the next morning", draft([MON, "09:00", "09:00"], [TUE, "08:00", "08:30"]), "Schedule times cannot overlap."],
    ["a 24 hour range touching the next day", draft([MON, "09:00", "09:00"], [TUE, "09:00", "10:00"]), null],
    ["an incomplete Monday range", draft([MON, "09:00", ""]), "Complete every time range for Monday."],
    ["incomplete Monday and Sunday ranges name Sunday", draft([MON, "", "17:00"], [SUN, "9:00", "10:00"]), "Complete every time range for Sunday."],
    ["an incomplete range outranks an overlap", draft([MON, "09:00", "17:00"], [MON, "10:00", "11:00"], [TUE, "", ""]), "Complete every time range for Tuesday."],
  ])("%s", (_name, week, problem) => expect(validateDraft(week)).toBe(problem));
});

describe("checks across teams", () => {
  const conflicts = (...teams: Array<[string, DraftByDay]>) => findCrossClientConflicts(new Map(teams));

  it("finds Monday 22:00-06:00 against another team's Tuesday 05:00-07:00, on Tuesday", () => {
    expect(conflicts(["b", draft([MON, "22:00", "06:00"])], ["a", draft([TUE, "05:00", "07:00"])])).toEqual([
      { weekday: TUE, firstTeamId: "a", secondTeamId: "b" },
    ]);
  });

  it("moves the part of Saturday 23:00-01:00 after midnight to Sunday", () => {
    expect(conflicts(["a", draft([SAT, "23:00", "01:00"])], ["b", draft([SUN, "00:00", "00:30"])])).toEqual([
      { weekday: SUN, firstTeamId: "a", secondTeamId: "b" },
    ]);
  });

  it.each<[string, DraftByDay, DraftByDay]>([
    ["touching ends on one day", draft([MON, "09:00", "17:00"]), draft([MON, "17:00", "20:00"])],
    ["an overnight end touching the next morning", draft([MON, "22:00", "06:00"]), draft([TUE, "06:00", "07:00"])],
    ["a 24 hour range touching the next day", draft([MON, "09:00", "09:00"]), draft([TUE, "09:00", "12:00"])],
    ["incomplete ranges are skipped", draft([MON, "09:00", ""]), draft([MON, "08:00", "18:00"])],
    ["the same team never conflicts with itself here", draft(), draft()],
  ])("allows %s", (_name, first, second) => expect(conflicts(["a", first], ["b", second])).toEqual([]));

  it("lets a 24 hour range clash with the rest of its day and the next morning", () => {
    expect(conflicts(["a", draft([MON, "09:00", "09:00"])], ["b", draft([MON, "20:00", "21:00"], [TUE, "08:00", "08:30"])])).toEqual([
      { weekday: MON, firstTeamId: "a", secondTeamId: "b" },
      { weekday: TUE, firstTeamId: "a", secondTeamId: "b" },
    ]);
  });

  it("reports each weekday and pair once, Monday first, across three teams", () => {
    const found = conflicts(
      ["c", draft([SUN, "09:00", "12:00"], [MON, "09:00", "10:00"], [MON, "11:00", "12:00"])],
      ["a", draft([SUN, "10:00", "11:00"], [MON, "08:00", "18:00"])],
      ["b", draft([MON, "09:30", "09:45"])],
    );
    expect(found).toEqual([
      { weekday: MON, firstTeamId: "a", secondTeamId: "c" },
      { weekday: MON, firstTeamId: "b", secondTeamId: "c" },
      { weekday: MON, firstTeamId: "a", secondTeamId: "b" },
      { weekday: SUN, firstTeamId: "a", secondTeamId: "c" },
    ]);
  });
});

describe("draft from and to the server", () => {
  const loaded = [
    { id: 7, start_weekday: SUN, end_weekday: MON, start_minutes: 1380, end_minutes: 60 },
    { id: 3, start_weekday: MON, end_weekday: MON, start_minutes: 540, end_minutes: 1020 },
    { id: 4, start_weekday: MON, end_weekday: MON, start_minutes: 1080, end_minutes: 1200 },
  ];

  it("lists ranges Monday first with ids, and leaves local keys out of the text form", () => {
    const week = schedulesToDraft(loaded);
    expect(new Set(Object.values(week).flat().map((range) => range.key)).size).toBe(3);
    expect(serializeDraft(week)).toEqual([
      { id: 3, weekday: MON, start: "09:00", end: "17:00" },
      { id: 4, weekday: MON, start: "18:00", end: "20:00" },
      { id: 7, weekday: SUN, start: "23:00", end: "01:00" },
    ]);
    expect(draftToSchedules(week)).toEqual([
      { id: 3, start_weekday: MON, start_minutes: 540, end_minutes: 1020 },
      { id: 4, start_weekday: MON, start_minutes: 1080, end_minutes: 1200 },
      { id: 7, start_weekday: SUN, start_minutes: 1380, end_minutes: 60 },
    ]);
  });

  it("leaves the id out of a new range and refuses an incomplete one", () => {
    expect(draftToSchedules(draft([TUE, "08:00", "12:00"]))).toEqual([{ start_weekday: TUE, start_minutes: 480, end_minutes: 720 }]);
    expect(() => draftToSchedules(draft([SAT, "08:00", ""]))).toThrow("Cannot serialize an incomplete Saturday schedule");
  });
});
