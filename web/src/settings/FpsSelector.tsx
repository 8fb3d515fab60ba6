import { DEFAULT_RECORDER_FPS, RECORDER_FPS_OPTIONS, type RecorderFps } from "../lib/native-records";

export function FpsSelector({ value, onChange }: { value: RecorderFps | null; onChange: (fps: RecorderFps) => void }) {
  return (
    <select
      aria-label="Update frequency"
      value={value ?? DEFAULT_RECORDER_FPS}
      onChange={(event) => onChange(Number(event.target.value) as RecorderFps)}
      className="rounded-lg border border-border-subtle bg-white px-2 py-1.5 text-sm font-semibold"
    >
      {RECORDER_FPS_OPTIONS.map((fps) => (
        <option key={fps} value={fps}>
          {fps} FPS
        </option>
      ))}
    </select>
  );
}
