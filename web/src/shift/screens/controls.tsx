// Controls the shift screens share.
import { Check, CircleHelp, Monitor, Settings } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import type { AuthRefreshStatus } from "../../auth/authController";
import type { RecorderControllerState } from "../../hooks/useRecorderController";
import type { SyncStats } from "../../lib/native-records";
import type { WorkspaceFlowState } from "../workspaceFlow";
import { StatusDot } from "../../components/WorkspaceUi";
import {
  getBreakRemainingSeconds,
  getBreakStatus,
  getRecorderStatus,
  getSyncDisplay,
  isSessionRestart,
  RESTARTING_SESSION_LABEL,
  STARTING_SESSION_LABEL,
} from "./display";

const TONES = {
  idle: "bg-linear-to-br from-brand to-periwinkle text-white",
  live: "bg-brand text-white",
  paused: "border border-border-strong bg-white text-brand",
} as const;

// The live ring pulses this many times when the shift goes live and each time the worker
// comes back to the window, then rests in the pulse's first frame. A ring that pulsed for
// ever had the page drawn again at every display frame all day long, hidden or not.
export const LIVE_RING_PULSES = 3;

function windowAttended(): boolean {
  return document.visibilityState === "visible" && document.hasFocus();
}

/** A number that changes whenever a burst of pulses should start, or null while the ring rests. */
export function usePulseBursts(live: boolean): { burst: number | null; rest: () => void } {
  const [burst, setBurst] = useState(0);
  const [pulsing, setPulsing] = useState(false);
  useEffect(() => {
    if (!live) {
      setPulsing(false);
      return;
    }
    const attend = () => {
      if (!windowAttended()) {
        setPulsing(false);
        return;
      }
      setBurst((count) => count + 1);
      setPulsing(true);
    };
    const leave = () => setPulsing(false);
    attend();
    window.addEventListener("focus", attend);
    window.addEventListener("blur", leave);
    document.addEventListener("visibilitychange", attend);
    return () => {
      window.removeEventListener("focus", attend);
      window.removeEventListener("blur", leave);
      document.removeEventListener("visibilitychange", attend);
    };
  }, [live]);
  return { burst: live && pulsing ? burst : null, rest: () => setPulsing(false) };
}

export function CircleControl(props: {
  label: string;
  tone: keyof typeof TONES;
  busy?: boolean;
  disabled?: boolean;
  onClick: () => void;
}) {
  const { label, tone, busy = false, disabled = false, onClick } = props;
  const { burst, rest } = usePulseBursts(tone === "live");
  return (
    <div className="relative mx-auto grid h-24 w-24 place-items-center">
      {tone === "live" && (
        <span
          key={burst ?? "resting"}
          aria-hidden="true"
          data-pulsing={burst !== null || undefined}
          onAnimationEnd={rest}
          style={burst !== null ? { animationIterationCount: LIVE_RING_PULSES } : undefined}
          className={`absolute -inset-[9px] scale-[0.94] rounded-full border-2 border-brand opacity-80 ${burst !== null ? "animate-[circle-pulse_2.4s_ease-out] motion-reduce:animate-none" : ""}`}
        />
      )}
      <button
        type="button"
        aria-busy={busy || undefined}
        disabled={busy || disabled}
        onClick={onClick}
        className={`relative h-24 w-24 rounded-full text-[15px] font-semibold transition disabled:cursor-not-allowed disabled:opacity-60 ${TONES[tone]}`}
      >
        {busy ? "Wait" : label}
      </button>
    </div>
  );
}

const HELP_TEXT =
  "While you are clocked in, Velto Workspace follows your main screen to help draft your End of Day report for you. Monitoring pauses when you clock out or take a break. The app never uses your microphone. Your Account Lead sees the report you send, not your screen.";

export function GearButton({ onClick }: { onClick: () => void }) {
  const [open, setOpen] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onPointer = (event: PointerEvent) => {
      if (!area.current?.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("pointerdown", onPointer);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onPointer);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  return (
    <div ref={area} className="absolute top-4 right-4 flex gap-2">
      <button type="button" aria-label="What this app does" aria-expanded={open} onClick={() => setOpen((v) => !v)} className="grid h-9 w-9 place-items-center rounded-full border border-border-subtle">
        <CircleHelp aria-hidden="true" className="h-4 w-4" />
      </button>
      <button type="button" aria-label="Settings" onClick={onClick} className="grid h-9 w-9 place-items-center rounded-full border border-border-subtle">
        <Settings aria-hidden="true" className="h-4 w-4" />
      </button>
      {open && (
        <div role="dialog" aria-label="What this app does" className="absolute top-11 right-0 z-10 w-72 rounded-xl bg-white p-4 text-sm shadow-lg">
          <strong>What this app does.</strong> {HELP_TEXT}
        </div>
      )}
    </div>
  );
}

export function OptionRow(props: {
  selected: boolean;
  label: string;
  description: string;
  meta?: string;
  status?: ReactNode;
  checkbox?: boolean;
  disabled?: boolean;
  onClick: () => void;
}) {
  const { selected, label, description, meta, status, checkbox = false, disabled = false, onClick } = props;
  return (
    <button
      type="button"
      role={checkbox ? "checkbox" : "radio"}
      aria-checked={selected}
      disabled={disabled}
      onClick={onClick}
      className={`flex w-full items-center gap-3 rounded-lg border p-3 text-left disabled:opacity-50 ${selected ? "border-brand" : "border-border-subtle"}`}
    >
      <span aria-hidden="true" className={`grid h-5 w-5 shrink-0 place-items-center border ${checkbox ? "rounded" : "rounded-full"} ${selected ? "border-brand bg-brand text-white" : "border-border-strong"}`}>
        {selected && (checkbox ? <Check className="h-3 w-3" /> : <span className="h-2 w-2 rounded-full bg-white" />)}
      </span>
      <span className="min-w-0 flex-1">
        <span className="flex items-center gap-2 font-semibold">
          {label}
          {status}
        </span>
        {description && <span className="block text-sm text-secondary">{description}</span>}
      </span>
      {meta && <span className="text-sm text-secondary">{meta}</span>}
    </button>
  );
}

export function ProgressIndicator({ done, active }: { done: boolean; active: boolean }) {
  if (done) return <span aria-hidden="true">✓</span>;
  return <span aria-hidden="true" className={`inline-block h-3 w-3 rounded-full border-2 border-brand border-t-transparent ${active ? "animate-spin motion-reduce:animate-none" : ""}`} />;
}

export function AccountGreeting({ firstName, email }: { firstName: string | null; email: string | null }) {
  const name = firstName?.trim() || "there";
  return (
    <div className="pr-24">
      <h1 className="text-[22px] font-bold">Hi, {name}</h1>
      {email && <p className="text-sm text-secondary">{email}</p>}
    </div>
  );
}

export function MonitoringNotice() {
  return (
    <div className="flex items-start gap-3 rounded-lg border border-border-subtle p-3">
      <Monitor aria-hidden="true" className="mt-0.5 h-5 w-5 shrink-0" />
      <div>
        <p className="font-semibold">Activity monitoring starts at clock-in.</p>
        <p className="text-sm text-secondary">Covered under Section 8.3.1 of your Contractor Agreement.</p>
      </div>
    </div>
  );
}

function Row({ label, value, tone }: { label: string; value: string; tone: "success" | "warning" | "muted" }) {
  return (
    <div className="flex items-center justify-between py-1.5 text-sm">
      <span className="text-secondary">{label}</span>
      <span className="flex items-center gap-2">
        <StatusDot tone={tone} />
        {value}
      </span>
    </div>
  );
}

export function StatusPanel(props: {
  state: WorkspaceFlowState;
  recorder: RecorderControllerState;
  stats: SyncStats | null;
  authRefreshStatus: AuthRefreshStatus;
  onSync: () => void;
}) {
  const { state, recorder, stats, authRefreshStatus, onSync } = props;
  const clockingIn = state.pendingNative === "start" && state.sessionId === null;
  const starting =
    !clockingIn &&
    (state.pendingNative === "start" ||
      state.pendingNative === "resume" ||
      recorder.isStarting ||
      recorder.isPreparing ||
      (recorder.isRunning && !recorder.isMediaReady));
  const onBreakScreen = state.screen === "break";
  const shift = clockingIn
    ? "Checking recording and clocking in"
    : starting
      ? isSessionRestart(state, recorder)
        ? RESTARTING_SESSION_LABEL
        : STARTING_SESSION_LABEL
      : getRecorderStatus(recorder.isMediaReady, onBreakScreen, state.shiftSeconds);
  const shiftTone = recorder.isMediaReady && !starting && !clockingIn ? "success" : onBreakScreen ? "warning" : "muted";
  const remaining = getBreakRemainingSeconds(state.breakDeadlineMs, state.breakCountdownPausedSeconds);
  const selected = state.tasks.filter((task) => state.selectedTaskIds.includes(task.id));
  const counted = selected.length > 0 ? selected : state.tasks;
  const worked = counted.filter((task) => task.seconds > 0).length;
  const tracked = selected.length > 0 ? selected.length : worked;
  const sync = getSyncDisplay(stats, authRefreshStatus);
  return (
    <section aria-label="Today" className="mt-5 rounded-lg border border-border-subtle p-3">
      <h2 className="text-xs font-semibold uppercase text-secondary">Today</h2>
      <Row label="Shift" value={shift} tone={shiftTone} />
      {onBreakScreen && <Row label="Break" value={getBreakStatus(remaining)} tone={remaining !== null && remaining <= 0 ? "warning" : "muted"} />}
      <Row label="Tasks" value={tracked > 0 ? `${worked} of ${tracked} worked on` : "None set yet"} tone={tracked > 0 ? "success" : "muted"} />
      <button type="button" onClick={onSync} className="flex w-full items-center justify-between py-1.5 text-sm">
        <span className="text-secondary">Saved</span>
        <span className="flex items-center gap-2">
          <StatusDot tone={sync.tone} />
          {sync.value}
        </span>
      </button>
    </section>
  );
}
