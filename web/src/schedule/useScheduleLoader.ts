// Loads every team's weekly schedule at once. A new time zone or another list of team ids
// starts a new load; only the newest load may set the state.
import { useCallback, useEffect, useRef, useState } from "react";
import { appGateway } from "../lib/gateway";
import type { WorkspaceSchedule, WorkspaceTeam } from "../lib/records";
import { captureError } from "../lib/sentry";

export type SchedulesByTeam = ReadonlyMap<string, WorkspaceSchedule[]>;

interface LoaderState {
  key: string;
  schedulesByTeam: SchedulesByTeam | null;
  error: string | null;
}

export interface ScheduleLoader {
  loadKey: string;
  loading: boolean;
  schedulesByTeam: SchedulesByTeam | null;
  error: string | null;
  retry: () => void;
}

export function useScheduleLoader({ teams, timezone }: { teams: readonly WorkspaceTeam[]; timezone: string }): ScheduleLoader {
  const teamIds = teams.map((team) => team.id);
  const loadKey = `${timezone}:${JSON.stringify(teamIds)}`;
  const [state, setState] = useState<LoaderState>({ key: "", schedulesByTeam: null, error: null });
  const generation = useRef(0);

  const load = useCallback(async () => {
    const id = ++generation.current;
    const ids = JSON.parse(loadKey.slice(timezone.length + 1)) as string[];
    setState({ key: loadKey, schedulesByTeam: null, error: null });
    if (ids.length === 0) {
      setState({ key: loadKey, schedulesByTeam: new Map(), error: null });
      return;
    }
    const results = await Promise.allSettled(
      ids.map((teamId) => appGateway.workspaceSchedules({ action: "get", team_id: teamId, timezone })),
    );
    if (id !== generation.current) return;
    const failed = results.find((result) => result.status === "rejected");
    if (failed) {
      captureError("Failed to load Workspace schedules:", failed.reason);
      setState({ key: loadKey, schedulesByTeam: null, error: "Could not load client schedules. Check your connection and retry." });
      return;
    }
    const loaded = new Map<string, WorkspaceSchedule[]>();
    results.forEach((result, index) => {
      if (result.status === "fulfilled") loaded.set(ids[index], result.value.schedules);
    });
    setState({ key: loadKey, schedulesByTeam: loaded, error: null });
  }, [loadKey, timezone]);

  useEffect(() => {
    void load();
    return () => {
      // Results of this load arrive after the page closed or a newer load began: drop them.
      generation.current += 1;
    };
  }, [load]);

  const current = state.key === loadKey;
  return {
    loadKey,
    loading: teamIds.length > 0 && (!current || (state.schedulesByTeam === null && state.error === null)),
    schedulesByTeam: current ? state.schedulesByTeam : null,
    error: current ? state.error : null,
    retry: () => void load(),
  };
}
