// The settings page's building blocks: a titled section, an overview row, and the number
// and switch controls.
import { Children, useEffect, useId, useState, type ReactNode } from "react";

export function SettingsSection({ title, children }: { title: string; children: ReactNode }) {
  const headingId = useId();
  return (
    <section aria-labelledby={headingId} className="mt-5">
      <h2 id={headingId} className="mb-2 px-1 text-[11px] font-semibold tracking-[0.08em] text-text-muted uppercase">
        {title}
      </h2>
      <div className="divide-y divide-border-subtle rounded-xl bg-surface-panel shadow-card-violet">
        {Children.toArray(children).map((child, index) => (
          <div key={index} className="px-4 py-3">
            {child}
          </div>
        ))}
      </div>
    </section>
  );
}

export function SettingsOverviewRow({
  label,
  value,
  description,
  children,
}: {
  label: string;
  value: string;
  description?: string;
  children?: ReactNode;
}) {
  return (
    <div className="flex items-center gap-3 border-t border-border-subtle py-3 first:border-t-0">
      <div className="min-w-0 flex-1">
        <p className="text-[11px] font-semibold tracking-[0.08em] text-text-muted uppercase">{label}</p>
        <p className="truncate text-[15px] font-semibold text-primary">{value}</p>
        {description && <p className="text-xs text-secondary">{description}</p>}
      </div>
      {children && <div className="shrink-0">{children}</div>}
    </div>
  );
}

export function NumberSetting({
  label,
  description,
  value,
  minimum,
  maximum,
  step,
  onChange,
}: {
  label: string;
  description: string;
  value: number;
  minimum: number;
  maximum: number;
  step: number;
  onChange: (value: number) => void;
}) {
  const id = useId();
  const [text, setText] = useState(String(value));
  // A new value from outside replaces whatever the worker left in the field.
  useEffect(() => setText(String(value)), [value]);
  return (
    <div className="flex items-center gap-3">
      <div className="min-w-0 flex-1">
        <label htmlFor={id} className="text-sm font-semibold text-primary">
          {label}
        </label>
        <p className="text-xs text-secondary">{description}</p>
      </div>
      <input
        id={id}
        type="number"
        inputMode="numeric"
        min={minimum}
        max={maximum}
        step={step}
        value={text}
        onChange={(event) => {
          const next = event.target.value;
          setText(next);
          if (next.trim() === "") return;
          const number = Number(next);
          if (Number.isFinite(number)) onChange(number);
        }}
        className="w-20 rounded-lg border border-border-subtle bg-white px-2 py-1.5 text-right text-sm"
      />
    </div>
  );
}

export function ToggleSetting({
  label,
  description,
  value,
  onChange,
}: {
  label: string;
  description: string;
  value: boolean;
  onChange: (value: boolean) => void;
}) {
  return (
    <div className="flex items-center gap-3">
      <div className="min-w-0 flex-1">
        <p className="text-sm font-semibold text-primary">{label}</p>
        <p className="text-xs text-secondary">{description}</p>
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={value}
        aria-label={label}
        onClick={() => onChange(!value)}
        className={`relative h-6 w-11 shrink-0 rounded-full transition ${value ? "bg-brand" : "bg-border-strong"}`}
      >
        <span
          aria-hidden="true"
          className={`absolute top-0.5 h-5 w-5 rounded-full bg-white transition-all ${value ? "left-[22px]" : "left-0.5"}`}
        />
      </button>
    </div>
  );
}
