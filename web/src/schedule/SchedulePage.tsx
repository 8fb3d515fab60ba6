// The weekly schedule page: loads every team's hours, then edits them all at once.
import { ArrowLeft } from "lucide-react";
import { useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { ConfirmationDialog } from "../components/ConfirmationDialog";
import { LoadingSpinner, WorkspaceButton, WorkspaceCard, WorkspaceShell } from "../components/WorkspaceUi";
import { deviceTimeZone, type WorkspaceTeam } from "../lib/records";
import { useNotification } from "../notifications/NotificationProvider";
import { MONDAY_FIRST_WEEKDAYS } from "./scheduleDraft";
import {
  ScheduleBulkControls,
  ScheduleClientSelect,
  ScheduleDayEditor,
  ScheduleFooterActions,
  ScheduleIssues,
} from "./ScheduleViews";
import { useScheduleEditor } from "./useScheduleEditor";
import { useScheduleLoader, type SchedulesByTeam } from "./useScheduleLoader";

export interface SchedulePageProps {
  teams: readonly WorkspaceTeam[];
  initialTeamId?: string;
  onCancel: () => void;
  onSaved: () => Promise<void> | void;
}

function ScheduleFrame({
  timezone,
  backRef,
  backDisabled,
  onBack,
  clientChoice,
  footer,
  inert,
  children,
}: {
  timezone: string;
  backRef?: RefObject<HTMLButtonElement | null>;
  backDisabled?: boolean;
  onBack: () => void;
  clientChoice: ReactNode;
  footer: ReactNode;
  inert?: boolean;
  children: ReactNode;
}) {
  return (
    <WorkspaceShell>
      <div inert={inert} className="flex min-h-full flex-col">
        <div>
          <button
            ref={backRef}
            type="button"
            aria-label="Back"
            disabled={backDisabled}
            onClick={onBack}
            className="grid h-9 w-9 place-items-center rounded-full border border-border-subtle bg-white disabled:opacity-45"
          >
            <ArrowLeft aria-hidden="true" className="h-4 w-4" />
          </button>
          <h1 className="mt-3 text-[22px] leading-7 font-bold tracking-[-0.04em]">Work schedule</h1>
          <p className="text-sm text-secondary">Times shown in {timezone}</p>
          {clientChoice}
        </div>
        <div className="mt-4 flex-1 space-y-3 pb-4">{children}</div>
        <div className="sticky bottom-[-16px] -mx-5 -mb-4">{footer}</div>
      </div>
    </WorkspaceShell>
  );
}

function Editor({
  teams,
  initialTeamId,
  onCancel,
  onSaved,
  schedulesByTeam,
  timezone,
}: SchedulePageProps & { schedulesByTeam: SchedulesByTeam; timezone: string }) {
  const editor = useScheduleEditor({ teams, initialTeamId, onSaved, schedulesByTeam, timezone });
  const [confirmingBack, setConfirmingBack] = useState(false);
  const backRef = useRef<HTMLButtonElement>(null);
  const { validationErrors, crossClientConflicts: conflicts } = editor;

  useNotification(
    editor.error
      ? {
          id: "schedule-error",
          revision: `${editor.errorType}:${editor.error}`,
          tone: "error",
          title: editor.errorType === "validation" ? "Check your schedule" : "Schedule was not saved",
          message: editor.error,
        }
      : null,
  );

  const attention = useMemo(
    () =>
      new Set([
        ...validationErrors.map((problem) => problem.teamId),
        ...conflicts.flatMap((conflict) => [conflict.firstTeamId, conflict.secondTeamId]),
      ]),
    [validationErrors, conflicts],
  );

  const back = () => {
    if (editor.saving) return;
    if (editor.isDirty) setConfirmingBack(true);
    else onCancel();
  };

  const blocked = validationErrors.length > 0 || conflicts.length > 0;
  return (
    <>
      <ScheduleFrame
        timezone={timezone}
        backRef={backRef}
        backDisabled={editor.saving}
        onBack={back}
        inert={confirmingBack}
        clientChoice={
          <ScheduleClientSelect teams={teams} teamId={editor.teamId} attention={attention} onChange={editor.setTeamId} />
        }
        footer={
          <ScheduleFooterActions
            clearDisabled={editor.saving || editor.teamId === null}
            saveDisabled={!editor.isDirty || editor.saving || blocked}
            saving={editor.saving}
            onClear={editor.clearActive}
            onSave={() => void editor.save()}
          />
        }
      >
        <ScheduleBulkControls
          selectedDays={editor.selectedDays}
          startTime={editor.startTime}
          endTime={editor.endTime}
          onToggleDay={editor.toggleSelectedDay}
          onStartTime={editor.setStartTime}
          onEndTime={editor.setEndTime}
          onApplyToSelected={editor.applyToSelectedDays}
          onApplyToAll={editor.applyToAllDays}
        />
        <ScheduleIssues teams={teams} validationErrors={validationErrors} conflicts={conflicts} />
        {MONDAY_FIRST_WEEKDAYS.filter((weekday) => editor.draft[weekday].length > 0).map((weekday) => (
          <ScheduleDayEditor
            key={weekday}
            weekday={weekday}
            ranges={editor.draft[weekday]}
            expanded={editor.expandedDay === weekday}
            onToggle={() => editor.setExpandedDay(weekday)}
            onChange={(ranges) => editor.updateDay(weekday, ranges)}
          />
        ))}
      </ScheduleFrame>
      {confirmingBack && (
        <ConfirmationDialog
          title="Unsaved changes"
          message="You have unsaved schedule changes. If you go back now, those changes will be lost."
          confirmLabel="Go back anyway"
          confirmDisabled={editor.saving}
          triggerRef={backRef}
          onCancel={() => setConfirmingBack(false)}
          onConfirm={onCancel}
        />
      )}
    </>
  );
}

export function SchedulePage(props: SchedulePageProps) {
  const [timezone] = useState(deviceTimeZone);
  const loader = useScheduleLoader({ teams: props.teams, timezone });

  if (!loader.loading && loader.error === null && loader.schedulesByTeam !== null && props.teams.length > 0) {
    return <Editor key={loader.loadKey} {...props} schedulesByTeam={loader.schedulesByTeam} timezone={timezone} />;
  }

  let body: ReactNode;
  if (loader.loading) {
    body = (
      <WorkspaceCard aria-label="Loading schedules" className="flex justify-center">
        <LoadingSpinner className="h-6 w-6 border-2 text-brand" />
      </WorkspaceCard>
    );
  } else if (loader.error !== null) {
    body = (
      <WorkspaceCard>
        <p role="alert" className="text-sm text-danger">
          {loader.error}
        </p>
        <WorkspaceButton className="mt-3" onClick={loader.retry}>
          Retry
        </WorkspaceButton>
      </WorkspaceCard>
    );
  } else {
    body = (
      <WorkspaceCard>
        <p className="text-sm text-secondary">No client schedules are available.</p>
      </WorkspaceCard>
    );
  }
  return (
    <ScheduleFrame
      timezone={timezone}
      onBack={props.onCancel}
      clientChoice={
        props.teams.length > 0 ? (
          <ScheduleClientSelect
            teams={props.teams}
            teamId={props.teams.find((team) => team.id === props.initialTeamId)?.id ?? props.teams[0].id}
            attention={new Set()}
            disabled
            onChange={() => undefined}
          />
        ) : null
      }
      footer={<ScheduleFooterActions clearDisabled saveDisabled saving={false} onClear={() => undefined} onSave={() => undefined} />}
    >
      {body}
    </ScheduleFrame>
  );
}
