// The sync engine's settings-side commands as the native side answers them: the statistics
// a test sets, pause and resume, manual sync and retry, the cleanup settings and a manual
// cleanup that frees what the test queued, and the diagnostics upload.
import { syncStats } from "./fake-engine.mjs";

export class FakeSync {
  constructor() {
    this.stats = syncStats();
    this.cleanupResult = { files_deleted: 0, ui_events_deleted: 0, bytes_freed: 0 };
    this.diagnosticsFailure = null;
    this.bundles = 0;
  }

  /** Replaces parts of the next `get_sync_status` reply. */
  set(overrides) {
    this.stats = { ...this.stats, ...overrides };
  }

  /** Answers a sync or settings command, or returns undefined when `name` is none. */
  handle(name, args) {
    switch (name) {
      case "get_sync_status":
        return { value: structuredClone(this.stats) };
      case "pause_sync":
        this.set({ status: "Paused" });
        return { value: null };
      case "resume_sync":
        if (this.stats.status === "Paused" || typeof this.stats.status === "object") this.set({ status: "Idle" });
        return { value: null };
      case "trigger_sync_now":
      case "retry_failed_sync_data":
        return { value: null };
      case "set_cleanup_config":
        if (!Number.isInteger(args.retentionDays) || args.retentionDays < 0) {
          throw `invalid args \`retentionDays\` for command \`set_cleanup_config\``;
        }
        this.set({ cleanup_enabled: args.enabled, cleanup_retention_days: args.retentionDays });
        return { value: null };
      case "trigger_cleanup_now": {
        const run = { ...this.cleanupResult, last_cleanup_at: new Date().toISOString() };
        this.set({
          cleanup_stats: run,
          recording_bytes_used: Math.max(0, this.stats.recording_bytes_used - run.bytes_freed),
        });
        return { value: run };
      }
      case "upload_diagnostics_bundle":
        if (this.diagnosticsFailure) throw this.diagnosticsFailure;
        this.bundles += 1;
        return { value: `bundle-${this.bundles}` };
      case "open_system_preferences":
        return { value: null };
      default:
        return undefined;
    }
  }
}
