// The report editor's pieces. Each reports the whole new value to its caller; only the text
// typed into an add line is kept here, and it is not part of the report until added.
import { AlertCircle, Check, ChevronDown, Clock, Star, X } from "lucide-react";
import { useState, type FormEvent, type ReactNode } from "react";
import type { WorkspaceReportMetric } from "../lib/records";
import type { SaveStatus } from "../shift/workspaceFlow";
import { LoadingSpinner } from "../components/WorkspaceUi";

const inputClass = "min-h-10 w-full rounded-lg border border-border-subtle bg-white px-3 text-[15px] select-text";

function CountBadge({ count }: { count: number }) {
  if (count <= 0) return null;
  return <span className="rounded-full bg-brand/10 px-2 text-xs font-semibold text-brand">{count}</span>;
}

export function ReportListEditor(props: {
  label: string;
  description?: string;
  items: string[];
  placeholder: string;
  onChange: (items: string[]) => void;
}) {
  const { label, description, items, placeholder, onChange } = props;
  const [draft, setDraft] = useState("");
  const lower = label.toLowerCase();
  const add = (event?: FormEvent) => {
    event?.preventDefault();
    const text = draft.trim();
    if (text === "") return;
    onChange([...items, text]);
    setDraft("");
  };
  return (
    <section className="grid gap-2">
      <div>
        <h3 className="flex items-center gap-2 font-semibold">
          {label}
          <CountBadge count={items.length} />
        </h3>
        {description && <p className="text-sm text-secondary">{description}</p>}
      </div>
      {items.map((item, index) => (
        <div key={index} className="flex gap-2">
          <input
            aria-label={`${label} item ${index + 1}`}
            className={inputClass}
            value={item}
            onChange={(event) => onChange(items.map((old, at) => (at === index ? event.target.value : old)))}
          />
          <button
            type="button"
            aria-label={`Remove ${lower} item ${index + 1}`}
            className="grid h-10 w-10 shrink-0 place-items-center rounded-full border border-border-subtle"
            onClick={() => onChange(items.filter((_, at) => at !== index))}
          >
            <X aria-hidden="true" className="h-4 w-4" />
          </button>
        </div>
      ))}
      <form className="flex gap-2" onSubmit={add}>
        <input aria-label={`Add ${lower}`} className={inputClass} placeholder={placeholder} value={draft} onChange={(event) => setDraft(event.target.value)} />
        <button type="submit" disabled={draft.trim() === ""} className="rounded-full border border-border-subtle px-4 font-semibold disabled:opacity-45">
          Add
        </button>
      </form>
    </section>
  );
}

export function MetricsEditor({ metrics, onChange }: { metrics: WorkspaceReportMetric[]; onChange: (metrics: WorkspaceReportMetric[]) => void }) {
  const [name, setName] = useState("");
  const [value, setValue] = useState("");
  const replace = (index: number, change: Partial<WorkspaceReportMetric>) =>
    onChange(metrics.map((metric, at) => (at === index ? { ...metric, ...change } : metric)));
  const add = (event: FormEvent) => {
    event.preventDefault();
    if (name.trim() === "") return;
    onChange([...metrics, { name: name.trim(), value: value.trim() }]);
    setName("");
    setValue("");
  };
  return (
    <section className="grid gap-2">
      <h3 className="flex items-center gap-2 font-semibold">
        Metrics
        <CountBadge count={metrics.length} />
      </h3>
      {metrics.map((metric, index) => (
        <div key={index} className="flex gap-2">
          <input aria-label={`Metric ${index + 1} name`} className={inputClass} value={metric.name} onChange={(event) => replace(index, { name: event.target.value })} />
          <input
            aria-label={`${metric.name || `Metric ${index + 1}`} value`}
            className={`${inputClass} max-w-24`}
            value={String(metric.value)}
            onChange={(event) => replace(index, { value: event.target.value })}
          />
          <button
            type="button"
            aria-label={`Remove metric ${index + 1}`}
            className="grid h-10 w-10 shrink-0 place-items-center rounded-full border border-border-subtle"
            onClick={() => onChange(metrics.filter((_, at) => at !== index))}
          >
            <X aria-hidden="true" className="h-4 w-4" />
          </button>
        </div>
      ))}
      <form className="flex gap-2" onSubmit={add}>
        <input aria-label="Add metric name" placeholder="Metric name" className={inputClass} value={name} onChange={(event) => setName(event.target.value)} />
        <input aria-label="Add metric value" placeholder="Value" className={`${inputClass} max-w-24`} value={value} onChange={(event) => setValue(event.target.value)} />
        <button type="submit" disabled={name.trim() === ""} className="rounded-full border border-border-subtle px-4 font-semibold disabled:opacity-45">
          Add
        </button>
      </form>
    </section>
  );
}

export function ClientRating({ value, onChange }: { value: number | null; onChange: (value: number | null) => void }) {
  return (
    <fieldset className="grid gap-2">
      <legend className="font-semibold">Client relationship rating</legend>
      <p className="text-sm text-secondary">How was working with your client today?</p>
      <div className="flex items-center gap-1">
        {[1, 2, 3, 4, 5].map((star) => (
          <button
            key={star}
            type="button"
            aria-label={`Rate client ${star} out of 5`}
            aria-pressed={value === star}
            className={value !== null && star <= value ? "text-warning" : "text-border-strong"}
            onClick={() => onChange(star)}
          >
            <Star aria-hidden="true" className="h-6 w-6" fill={value !== null && star <= value ? "currentColor" : "none"} />
          </button>
        ))}
        {value !== null && (
          <button type="button" className="ml-3 text-sm font-semibold text-brand" onClick={() => onChange(null)}>
            Clear
          </button>
        )}
      </div>
    </fieldset>
  );
}

export function ReportDisclosure(props: { title: string; description: string; count: number; children: ReactNode }) {
  return (
    <details className="group rounded-lg border border-border-subtle p-3">
      <summary className="flex cursor-pointer list-none items-center gap-2">
        <span className="flex-1">
          <span className="flex items-center gap-2 font-semibold">
            {props.title}
            <CountBadge count={props.count} />
          </span>
          <span className="block text-sm text-secondary">{props.description}</span>
        </span>
        <ChevronDown aria-hidden="true" className="h-4 w-4 transition group-open:rotate-180" />
      </summary>
      <div className="mt-3 grid gap-4">{props.children}</div>
    </details>
  );
}

export function ReportSaveStatus({ status }: { status: SaveStatus | null }) {
  const box = "grid h-6 w-6 place-items-center";
  if (status === null) return <span aria-hidden="true" className={box} />;
  const [mark, text] =
    status === "saving" || status === "loading"
      ? [<LoadingSpinner key="mark" className="h-4 w-4 border-2 text-brand" />, "Saving changes"]
      : status === "save failed"
        ? [<AlertCircle key="mark" aria-hidden="true" className="h-5 w-5 text-danger" />, "Changes not saved"]
        : status === "locally saved"
          ? [<Clock key="mark" aria-hidden="true" className="h-5 w-5 text-secondary" />, "Changes pending"]
          : [<Check key="mark" aria-hidden="true" className="h-5 w-5 text-cyan" />, "All changes saved"];
  return (
    <span className={box} title={text}>
      {mark}
      <span className="sr-only">{text}</span>
    </span>
  );
}
