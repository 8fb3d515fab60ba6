// The schedule editor's state: one draft per team, the checks within and across teams, and
// one Save that stores every changed team in parallel. A save whose reply never came is
// settled by reading the team's schedules back before anything else is sent for it.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { getErrorMessage } from "../lib/errors";
import { appGateway } from "../lib/gateway";
import type { WorkspaceSchedule, WorkspaceScheduleDraft, WorkspaceTeam } from "../lib/records";
import { captureError } from "../lib/sentry";
import { isWorkspaceTimeout, workspaceSchedulesMatch } from "../shift/workspaceFormat";
import {
  draftToSchedules,
  emptyDraft,
  findCrossClientConflicts,
  MONDAY_FIRST_WEEKDAYS,
  nextKey,
  schedulesToDraft,
  serializeDraft,
  validateDraft,
  type CrossClientConflict,
  type DraftByDay,
  type DraftInterval,
} from "./scheduleDraft";
import type { SchedulesByTeam } from "./useScheduleLoader";

export interface TeamEditorState {
  draft: DraftByDay;
  savedDraft: string;
  startTime: string;
  endTime: string;
  expandedDay: number | null;
}

export type ScheduleErrorType = "validation" | "save" | null;

export interface ValidationError {
  teamId: string;
  message: string;
}

const textForm = (draft: DraftByDay) => JSON.stringify(serializeDraft(draft));

function initialTeamState(schedules: readonly WorkspaceSchedule[] | undefined): TeamEditorState {
  const draft = schedules ? schedulesToDraft(schedules) : emptyDraft();
  const firstDay = MONDAY_FIRST_WEEKDAYS.find((weekday) => draft[weekday].length > 0);
  const first = firstDay === undefined ? undefined : draft[firstDay][0];
  return {
    draft,
    savedDraft: textForm(draft),
    startTime: first?.start ?? "09:00",
    endTime: first?.end ?? "17:00",
    expandedDay: firstDay ?? null,
  };
}

const oneRange = (start: string, end: string): DraftInterval[] => [{ key: nextKey(), start, end }];

type SaveOutcome =
  | { teamId: string; ok: true; schedules: WorkspaceSchedule[] }
  | { teamId: string; ok: false; failure: unknown };

export function useScheduleEditor({
  teams,
  initialTeamId,
  onSaved,
  schedulesByTeam,
  timezone,
}: {
  teams: readonly WorkspaceTeam[];
  initialTeamId?: string;
  onSaved: () => Promise<void> | void;
  schedulesByTeam: SchedulesByTeam;
  timezone: string;
}) {
  const [teamId, setActiveTeamId] = useState<string | null>(
    () => teams.find((team) => team.id === initialTeamId)?.id ?? teams[0]?.id ?? null,
  );
  const [states, setStates] = useState<Record<string, TeamEditorState>>(() =>
    Object.fromEntries(teams.map((team) => [team.id, initialTeamState(schedulesByTeam.get(team.id))])),
  );
  const [saving, setSaving] = useState(false);
  const [error, setErrorText] = useState<string | null>(null);
  const [errorType, setErrorType] = useState<ScheduleErrorType>(null);
  const uncertain = useRef(new Set<string>());
  const savingNow = useRef(false);
  const mounted = useRef(true);
  const teamsRef = useRef(teams);
  teamsRef.current = teams;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const setError = (text: string | null, type: ScheduleErrorType) => {
    setErrorText(text);
    setErrorType(type);
  };

  const stateOf = (id: string): TeamEditorState => states[id] ?? initialTeamState(undefined);
  const active = teamId === null ? null : stateOf(teamId);

  const validationErrors = useMemo<ValidationError[]>(
    () =>
      teams.flatMap((team) => {
        const message = validateDraft((states[team.id] ?? initialTeamState(undefined)).draft);
        return message ? [{ teamId: team.id, message }] : [];
      }),
    [teams, states],
  );
  const crossClientConflicts = useMemo<CrossClientConflict[]>(
    () => findCrossClientConflicts(new Map(teams.flatMap((team) => (states[team.id] ? [[team.id, states[team.id].draft]] : [])))),
    [teams, states],
  );
  const changedTeams = teams.filter((team) => states[team.id] && textForm(states[team.id].draft) !== states[team.id].savedDraft);
  const isDirty = changedTeams.length > 0;

  /** Applies an edit to the active team; every edit clears the shown error. */
  const edit = useCallback(
    (change: (state: TeamEditorState) => TeamEditorState) => {
      setErrorText(null);
      setErrorType(null);
      if (teamId === null) return;
      setStates((current) => ({ ...current, [teamId]: change(current[teamId] ?? initialTeamState(undefined)) }));
    },
    [teamId],
  );

  const updateDay = useCallback(
    (weekday: number, ranges: DraftInterval[]) =>
      edit((state) => ({
        ...state,
        draft: { ...state.draft, [weekday]: ranges },
        expandedDay: ranges.length === 0 && state.expandedDay === weekday ? null : state.expandedDay,
      })),
    [edit],
  );

  const toggleSelectedDay = useCallback(
    (weekday: number) =>
      edit((state) =>
        state.draft[weekday].length > 0
          ? {
              ...state,
              draft: { ...state.draft, [weekday]: [] },
              expandedDay: state.expandedDay === weekday ? null : state.expandedDay,
            }
          : { ...state, draft: { ...state.draft, [weekday]: oneRange(state.startTime, state.endTime) }, expandedDay: weekday },
      ),
    [edit],
  );

  const setStartTime = useCallback((startTime: string) => edit((state) => ({ ...state, startTime })), [edit]);
  const setEndTime = useCallback((endTime: string) => edit((state) => ({ ...state, endTime })), [edit]);

  const applyToSelectedDays = useCallback(
    () =>
      edit((state) => {
        const draft = { ...state.draft };
        const days = MONDAY_FIRST_WEEKDAYS.filter((weekday) => state.draft[weekday].length > 0);
        for (const weekday of days) draft[weekday] = oneRange(state.startTime, state.endTime);
        return { ...state, draft, expandedDay: days[0] ?? state.expandedDay };
      }),
    [edit],
  );

  const applyToAllDays = useCallback(
    () =>
      edit((state) => {
        const draft = emptyDraft();
        for (const weekday of MONDAY_FIRST_WEEKDAYS) draft[weekday] = oneRange(state.startTime, state.endTime);
        return { ...state, draft, expandedDay: 1 };
      }),
    [edit],
  );

  const clearActive = useCallback(() => edit((state) => ({ ...state, draft: emptyDraft(), expandedDay: null })), [edit]);

  const setExpandedDay = useCallback(
    (weekday: number) => edit((state) => ({ ...state, expandedDay: state.expandedDay === weekday ? null : weekday })),
    [edit],
  );

  const setTeamId = useCallback((id: string) => {
    setErrorText(null);
    setErrorType(null);
    setActiveTeamId(id);
  }, []);

  const saveTeam = async (id: string, list: WorkspaceScheduleDraft[]): Promise<WorkspaceSchedule[]> => {
    const readBack = () => appGateway.workspaceSchedules({ action: "get", team_id: id, timezone });
    if (uncertain.current.has(id)) {
      const current = await readBack();
      uncertain.current.delete(id);
      if (workspaceSchedulesMatch(current.schedules, list)) return current.schedules;
    }
    try {
      return (await appGateway.workspaceSchedules({ action: "save", team_id: id, timezone, schedules: list })).schedules;
    } catch (failure) {
      if (!isWorkspaceTimeout(failure)) throw failure;
      // The save may still take effect: the server's list decides now, and again before the
      // next save of this team unless it shows the save already.
      uncertain.current.add(id);
      let current: WorkspaceSchedule[];
      try {
        current = (await readBack()).schedules;
      } catch {
        throw failure;
      }
      if (!workspaceSchedulesMatch(current, list)) throw failure;
      uncertain.current.delete(id);
      return current;
    }
  };

  const save = useCallback(async () => {
    if (savingNow.current) return;
    if (validationErrors.length > 0 || crossClientConflicts.length > 0) {
      setError(validationErrors[0]?.message ?? "Resolve schedule conflicts before saving.", "validation");
      return;
    }
    if (changedTeams.length === 0) return;
    savingNow.current = true;
    setSaving(true);
    setError(null, null);
    try {
      const outcomes = await Promise.all(
        changedTeams.map(async (team): Promise<SaveOutcome> => {
          try {
            const list = draftToSchedules(states[team.id].draft);
            return { teamId: team.id, ok: true, schedules: await saveTeam(team.id, list) };
          } catch (failure) {
            return { teamId: team.id, ok: false, failure };
          }
        }),
      );
      if (!mounted.current) return;
      setStates((current) => {
        const next = { ...current };
        for (const outcome of outcomes) {
          if (!outcome.ok || !next[outcome.teamId]) continue;
          const draft = schedulesToDraft(outcome.schedules);
          next[outcome.teamId] = { ...next[outcome.teamId], draft, savedDraft: textForm(draft) };
        }
        return next;
      });
      const failures = outcomes.filter((outcome) => !outcome.ok);
      if (failures.length > 0) {
        const names: string[] = [];
        const reasons: string[] = [];
        for (const outcome of failures) {
          captureError(`Failed to save Workspace schedule for ${outcome.teamId}:`, outcome.failure);
          names.push(teamsRef.current.find((team) => team.id === outcome.teamId)?.name ?? "Unknown client");
          const reason = getErrorMessage(outcome.failure, "Could not save the schedule.");
          if (!reasons.includes(reason)) reasons.push(reason);
        }
        setError(`Could not save ${names.join(", ")}. ${reasons.join(" ")} Their changes are still here; try again.`, "save");
        return;
      }
      try {
        await onSaved();
      } catch (failure) {
        captureError("Schedules were saved but the page could not refresh:", failure);
        if (mounted.current) {
          setError(`Schedules were saved, but the page could not refresh. ${getErrorMessage(failure, "Try again.")}`, "save");
        }
      }
    } finally {
      savingNow.current = false;
      if (mounted.current) setSaving(false);
    }
  }, [validationErrors, crossClientConflicts, changedTeams, states, onSaved, timezone]);

  return {
    teamId,
    setTeamId,
    draft: active?.draft ?? emptyDraft(),
    expandedDay: active?.expandedDay ?? null,
    setExpandedDay,
    selectedDays: MONDAY_FIRST_WEEKDAYS.filter((weekday) => (active?.draft[weekday].length ?? 0) > 0),
    startTime: active?.startTime ?? "09:00",
    endTime: active?.endTime ?? "17:00",
    saving,
    error,
    errorType,
    isDirty,
    validationErrors,
    crossClientConflicts,
    updateDay,
    toggleSelectedDay,
    setStartTime,
    setEndTime,
    applyToSelectedDays,
    applyToAllDays,
    clearActive,
    save,
  };
}

export type ScheduleEditor = ReturnType<typeof useScheduleEditor>;
