// The schedule editor's views: bulk controls, the client choice, the issues box, one editor
// per working day and the footer.
import { LoadingSpinner, WorkspaceButton } from "../components/WorkspaceUi";
import type { WorkspaceTeam } from "../lib/records";
import { formatWorkspaceClientLabel } from "../shift/workspaceFormat";
import {
  DAYS,
  isOvernight,
  MONDAY_FIRST_WEEKDAYS,
  nextKey,
  summarizeDay,
  type CrossClientConflict,
  type DraftInterval,
} from "./scheduleDraft";
import type { ValidationError } from "./useScheduleEditor";

/** A time field: HH:MM, or an empty text while the worker has not completed it. */
function TimeField({
  label,
  name,
  value,
  onChange,
}: {
  label: string;
  name: string;
  value: string;
  onChange: (time: string) => void;
}) {
  return (
    <label className="flex-1 text-xs text-text-muted">
      {label}
      <input
        type="time"
        aria-label={name}
        value={value}
        onChange={(event) => onChange(event.target.value)}
        className="w-full rounded-lg border border-border-subtle bg-white px-2 py-1.5 text-sm text-primary"
      />
    </label>
  );
}

export function ScheduleBulkControls({
  selectedDays,
  startTime,
  endTime,
  onToggleDay,
  onStartTime,
  onEndTime,
  onApplyToSelected,
  onApplyToAll,
}: {
  selectedDays: readonly number[];
  startTime: string;
  endTime: string;
  onToggleDay: (weekday: number) => void;
  onStartTime: (time: string) => void;
  onEndTime: (time: string) => void;
  onApplyToSelected: () => void;
  onApplyToAll: () => void;
}) {
  const count = selectedDays.length;
  return (
    <div className="rounded-xl border border-border-subtle bg-white p-3">
      <div role="group" aria-label="Working days" className="flex gap-1">
        {MONDAY_FIRST_WEEKDAYS.map((weekday) => {
          const on = selectedDays.includes(weekday);
          return (
            <button
              key={weekday}
              type="button"
              role="switch"
              aria-checked={on}
              aria-label={`${DAYS[weekday]} schedule`}
              onClick={() => onToggleDay(weekday)}
              className={`flex-1 rounded-full py-1.5 text-xs font-semibold ${on ? "bg-brand text-white" : "bg-surface-raised text-secondary"}`}
            >
              {DAYS[weekday].slice(0, 3)}
            </button>
          );
        })}
      </div>
      <div className="mt-3 flex gap-2">
        <TimeField label="Start" name="Bulk start time" value={startTime} onChange={onStartTime} />
        <TimeField label="End" name="Bulk end time" value={endTime} onChange={onEndTime} />
      </div>
      <div className="mt-3 flex gap-2">
        <WorkspaceButton className="flex-1 text-sm" disabled={count === 0} onClick={onApplyToSelected}>
          Apply to {count} {count === 1 ? "day" : "days"}
        </WorkspaceButton>
        <WorkspaceButton variant="secondary" className="flex-1 text-sm" onClick={onApplyToAll}>
          Apply to all
        </WorkspaceButton>
      </div>
    </div>
  );
}

export function ScheduleClientSelect({
  teams,
  teamId,
  attention,
  disabled,
  onChange,
}: {
  teams: readonly WorkspaceTeam[];
  teamId: string | null;
  attention: ReadonlySet<string>;
  disabled?: boolean;
  onChange: (teamId: string) => void;
}) {
  return (
    <label className="mt-3 flex items-center gap-2 text-sm font-semibold text-primary">
      Client
      <select
        value={teamId ?? ""}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value)}
        className="min-w-0 flex-1 rounded-lg border border-border-subtle bg-white px-2 py-1.5 text-sm font-normal"
      >
        {teams.map((team) => (
          <option key={team.id} value={team.id}>
            {formatWorkspaceClientLabel(team, teams)}
            {attention.has(team.id) ? " · Needs attention" : ""}
          </option>
        ))}
      </select>
    </label>
  );
}

export function ScheduleIssues({
  teams,
  validationErrors,
  conflicts,
}: {
  teams: readonly WorkspaceTeam[];
  validationErrors: readonly ValidationError[];
  conflicts: readonly CrossClientConflict[];
}) {
  const name = (id: string) => teams.find((team) => team.id === id)?.name ?? "Unknown client";
  return (
    <>
      {validationErrors.length > 0 && (
        <div role="alert" className="mt-3 rounded-lg border border-danger/40 bg-danger-bg p-3 text-sm text-danger">
          {validationErrors.map((problem) => (
            <p key={problem.teamId}>
              <strong>{name(problem.teamId)}:</strong> {problem.message}
            </p>
          ))}
        </div>
      )}
      {conflicts.length > 0 && (
        <div role="alert" className="mt-3 rounded-lg border border-danger/40 bg-danger-bg p-3 text-sm text-danger">
          <p className="font-semibold">Client hours overlap</p>
          {MONDAY_FIRST_WEEKDAYS.filter((weekday) => conflicts.some((conflict) => conflict.weekday === weekday)).map((weekday) => (
            <div key={weekday} className="mt-1">
              <p className="font-semibold">{DAYS[weekday]}</p>
              {conflicts
                .filter((conflict) => conflict.weekday === weekday)
                .map((conflict) => (
                  <p key={`${conflict.firstTeamId}|${conflict.secondTeamId}`}>
                    {name(conflict.firstTeamId)} overlaps {name(conflict.secondTeamId)}.
                  </p>
                ))}
            </div>
          ))}
        </div>
      )}
    </>
  );
}

export function ScheduleDayEditor({
  weekday,
  ranges,
  expanded,
  onToggle,
  onChange,
}: {
  weekday: number;
  ranges: DraftInterval[];
  expanded: boolean;
  onToggle: () => void;
  onChange: (ranges: DraftInterval[]) => void;
}) {
  const day = DAYS[weekday];
  const replace = (index: number, change: Partial<DraftInterval>) =>
    onChange(ranges.map((range, at) => (at === index ? { ...range, ...change } : range)));
  return (
    <div className="rounded-xl border border-border-subtle bg-white">
      <button
        type="button"
        aria-label={`Edit ${day} hours`}
        aria-expanded={expanded}
        onClick={onToggle}
        className="flex w-full items-center gap-3 px-3 py-2.5 text-left"
      >
        <span className="w-24 shrink-0 text-sm font-semibold text-primary">{day}</span>
        <span className="min-w-0 flex-1 truncate text-sm text-secondary">{summarizeDay(ranges)}</span>
      </button>
      {expanded && (
        <div className="space-y-2 border-t border-border-subtle px-3 py-2.5">
          {ranges.map((range, index) => {
            const position = index + 1;
            return (
              <div key={range.key} className="flex items-end gap-2">
                <TimeField
                  label="Start"
                  name={`${day} interval ${position} start`}
                  value={range.start}
                  onChange={(start) => replace(index, { start })}
                />
                <TimeField
                  label={`End${isOvernight(range) ? " · next day" : ""}`}
                  name={`${day} interval ${position} end`}
                  value={range.end}
                  onChange={(end) => replace(index, { end })}
                />
                <button
                  type="button"
                  aria-label={`Remove ${day} interval ${position}`}
                  onClick={() => onChange(ranges.filter((_, at) => at !== index))}
                  className="grid h-9 w-9 shrink-0 place-items-center rounded-full border border-border-subtle text-secondary"
                >
                  <span aria-hidden="true">×</span>
                </button>
              </div>
            );
          })}
          <button
            type="button"
            onClick={() => onChange([...ranges, { key: nextKey(), start: "", end: "" }])}
            className="text-sm font-semibold text-brand"
          >
            + Add interval
          </button>
        </div>
      )}
    </div>
  );
}

export function ScheduleFooterActions({
  clearDisabled,
  saveDisabled,
  saving,
  onClear,
  onSave,
}: {
  clearDisabled: boolean;
  saveDisabled: boolean;
  saving: boolean;
  onClear: () => void;
  onSave: () => void;
}) {
  return (
    <div className="flex gap-3 border-t border-border-subtle bg-neutral px-5 py-3">
      <WorkspaceButton variant="secondary" className="flex-1 text-danger" disabled={clearDisabled} onClick={onClear}>
        Clear all
      </WorkspaceButton>
      <WorkspaceButton className="flex-1" disabled={saveDisabled} aria-busy={saving ? true : undefined} onClick={onSave}>
        {saving && <LoadingSpinner />}
        {saving ? "Saving..." : "Save"}
      </WorkspaceButton>
    </div>
  );
}
