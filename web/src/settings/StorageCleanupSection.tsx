// The "Storage Cleanup" section: automatic cleanup, how long local data is kept, the last
// cleanup, what local recordings take, and Clean Up Now.
import { LoadingSpinner } from "../components/WorkspaceUi";
import type { SyncHandle } from "../hooks/useSync";
import { SectionPlaceholder } from "./CloudSyncSection";
import { NumberSetting, SettingsSection, ToggleSetting } from "./SettingsControls";
import { formatBytes, formatRelativeTime } from "./settingsDisplay";

export function StorageCleanupSection({ sync, onCleanUp }: { sync: SyncHandle; onCleanUp: () => void }) {
  const { stats } = sync;
  if (sync.loading || !stats) {
    return (
      <SettingsSection title="Storage Cleanup">
        <SectionPlaceholder label="Loading storage cleanup" />
      </SettingsSection>
    );
  }
  const last = stats.cleanup_stats;
  const storageError = stats.recording_storage_error;
  let storageLine = `Local recordings on disk: ${formatBytes(stats.recording_bytes_used)}`;
  if (storageError) {
    storageLine =
      stats.recording_bytes_used > 0
        ? `Last measured local recordings: ${formatBytes(stats.recording_bytes_used)}`
        : "Local recordings on disk: unavailable";
  }
  return (
    <SettingsSection title="Storage Cleanup">
      <ToggleSetting
        label="Automatic cleanup"
        description="Delete uploaded files and queued UI events from this device"
        value={stats.cleanup_enabled}
        onChange={(enabled) => void sync.setCleanupConfig(enabled, stats.cleanup_retention_days)}
      />
      <NumberSetting
        label="Keep local data for (days)"
        description="0 = delete after upload · max 30 days. Confirmed videos may be removed earlier to keep recording, even with automatic cleanup off."
        value={stats.cleanup_retention_days}
        minimum={0}
        maximum={30}
        step={1}
        onChange={(days) => {
          // The native command takes whole days; anything else would only be refused there.
          if (Number.isInteger(days) && days >= 0 && days <= 30) void sync.setCleanupConfig(stats.cleanup_enabled, days);
        }}
      />
      <div className="space-y-1 text-xs text-secondary">
        {last && (
          <p>
            Last cleanup: {formatBytes(last.bytes_freed)} freed ({last.files_deleted} files · {last.ui_events_deleted} UI
            events) · {formatRelativeTime(last.last_cleanup_at)}
          </p>
        )}
        <p>{storageLine}</p>
        {storageError && (
          <p role="status" className="text-warning">
            Storage measurement unavailable. {storageError}
          </p>
        )}
      </div>
      <button
        type="button"
        disabled={sync.cleanupLoading}
        aria-busy={sync.cleanupLoading ? true : undefined}
        onClick={onCleanUp}
        className="inline-flex min-h-10 w-full items-center justify-center gap-2 rounded-full border border-border-subtle bg-white text-sm font-semibold text-primary disabled:cursor-not-allowed disabled:opacity-45"
      >
        {sync.cleanupLoading && <LoadingSpinner />}
        {sync.cleanupLoading ? "Cleaning up..." : "Clean Up Now"}
      </button>
    </SettingsSection>
  );
}
