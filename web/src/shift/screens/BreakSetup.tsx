// Choosing a break's length: presets or a whole number of minutes from 1 to 60.
import { ArrowLeft } from "lucide-react";
import { useState } from "react";
import { getWorkspaceErrorMessage } from "../../lib/errors";
import { WorkspaceButton, WorkspaceCard, WorkspaceCopy, WorkspaceHeading } from "../../components/WorkspaceUi";
import { breakPresets } from "./display";
import type { WorkspaceFlowProps } from "./types";

/** The minutes of a custom entry, or null: decimal digits only, a whole number from 1 to 60. */
export function parseBreakMinutes(text: string): number | null {
  const trimmed = text.trim();
  if (!/^[0-9]+$/.test(trimmed)) return null;
  const minutes = Number(trimmed);
  return minutes >= 1 && minutes <= 60 ? minutes : null;
}

export function BreakSetupScreen({ state, recorder, onDispatch, onTakeBreak }: WorkspaceFlowProps) {
  const [custom, setCustom] = useState("");
  const busy = state.pendingNative !== null || recorder.isBusy;
  const minutes = parseBreakMinutes(custom);
  const invalid = custom.trim() !== "" && minutes === null;
  return (
    <WorkspaceCard className="relative">
      <button type="button" aria-label="Back to shift" disabled={busy} onClick={() => void onDispatch({ type: "cancel_break_setup" })} className="grid h-9 w-9 place-items-center rounded-full border border-border-subtle">
        <ArrowLeft aria-hidden="true" className="h-4 w-4" />
      </button>
      <div className="mt-3">
        <WorkspaceHeading>How long is your break?</WorkspaceHeading>
      </div>
      <WorkspaceCopy className="mt-2">Your shift stays active until you choose a duration.</WorkspaceCopy>
      {/* A break that could not begin (capture would not stop) comes back here: say why. */}
      {state.error && (
        <p role="alert" className="mt-3 rounded-lg bg-warning-bg p-3 text-sm">
          {getWorkspaceErrorMessage(state.error, state.recorderDiagnostic)}
        </p>
      )}
      <div className="mt-4 grid grid-cols-2 gap-2">
        {breakPresets.map((preset) => (
          <WorkspaceButton key={preset} variant="secondary" disabled={busy} onClick={() => onTakeBreak(preset)}>
            {preset === 60 ? "1 hour" : `${preset} minutes`}
          </WorkspaceButton>
        ))}
      </div>
      <form
        className="mt-5"
        onSubmit={(event) => {
          event.preventDefault();
          if (minutes !== null && !busy) onTakeBreak(minutes);
        }}
      >
        <label htmlFor="custom-break" className="text-sm font-semibold">
          Custom duration
        </label>
        <div className="mt-1 flex gap-2">
          {/* A text field with the numeric keypad: a number field hands the page "7" for
              "7.", so a decimal entry could pass for whole minutes. No pattern either: the
              browser would refuse to submit what parseBreakMinutes accepts (" 7"), and the
              enabled button would do nothing. The page's one rule decides. */}
          <input
            id="custom-break"
            type="text"
            inputMode="numeric"
            placeholder="Minutes"
            aria-invalid={invalid || undefined}
            aria-describedby="custom-break-hint"
            value={custom}
            onChange={(event) => setCustom(event.target.value)}
            className="min-h-11 flex-1 rounded-lg border border-border-strong px-3"
          />
          <WorkspaceButton type="submit" disabled={busy || minutes === null}>
            Start break
          </WorkspaceButton>
        </div>
        <p id="custom-break-hint" className="mt-1 text-xs text-secondary">
          Enter a whole number from 1 to 60 minutes.
        </p>
      </form>
    </WorkspaceCard>
  );
}
