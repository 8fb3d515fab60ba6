// The page's one way to the native side. Components and hooks never touch the shell's
// bridge, its store files or its components directly: everything goes through appGateway.
import { requireBridge, shellBridge, type VeltoBridge } from "./bridge";
import { captureError } from "./sentry";
import { createRecorderSystemApi } from "./recorder-system-api";
import { recordingSystemUrl } from "./settings";
import type {
  VeltoLoginCallback,
  WorkspaceBootstrap,
  WorkspaceClockInRequest,
  WorkspaceReportInput,
  WorkspaceReportResult,
  WorkspaceSchedulesInput,
  WorkspaceSchedulesResult,
  WorkspaceSession,
  WorkspaceShiftInput,
  WorkspaceShiftResult,
  WorkspaceTasksInput,
  WorkspaceTasksResult,
} from "./records";
import type {
  AppInstallStatus,
  CleanupStats,
  DependencyStatus,
  DiagnosticsUploadProgress,
  PermissionPane,
  PermissionState,
  RecorderFps,
  ScreenpipeConfig,
  ScreenpipeHdState,
  ScreenpipeHealthDetail,
  ScreenpipeStatus,
  SequencedScreenpipeStatus,
  SyncStats,
  SystemCapabilities,
} from "./native-records";

export interface AppUpdate {
  version: string;
  currentVersion: string;
  date?: string;
  body?: string;
}

export interface AppUpdateProgress {
  status: "started" | "downloading" | "finished";
  downloadedBytes: number;
  totalBytes?: number;
  percent?: number;
}

export type BreakNotificationKind = "ending_soon" | "ended";

export type Unsubscribe = () => Promise<void>;

/**
 * An address that `openExternalUrl` answered as opened, whose opener failed afterwards: a
 * browser that gave up only after the opener's two-second answer. `error` is the native text.
 */
export interface OpenerFailure {
  url: string;
  error: string;
}

export interface AppGateway {
  authLoadSession(): Promise<WorkspaceSession | null>;
  authSaveSession(session: WorkspaceSession): Promise<void>;
  authClearSession(): Promise<void>;
  authSignIn(email: string, password: string): Promise<WorkspaceSession>;
  authRefreshToken(refreshToken: string): Promise<WorkspaceSession>;
  setSyncAuth(accessToken: string, userId: string): Promise<void>;
  clearSyncAuth(): Promise<void>;
  suppressSyncAuth(): Promise<void>;
  onSyncAuthExpired(handler: () => void): Promise<Unsubscribe>;
  onVeltoLoginCallback(handler: (callback: VeltoLoginCallback) => void): Promise<Unsubscribe>;

  workspaceBootstrap(timezone: string): Promise<WorkspaceBootstrap>;
  workspaceShift(input: WorkspaceShiftInput): Promise<WorkspaceShiftResult>;
  workspaceTasks(input: WorkspaceTasksInput): Promise<WorkspaceTasksResult>;
  workspaceReport(input: WorkspaceReportInput): Promise<WorkspaceReportResult>;
  workspaceSchedules(input: WorkspaceSchedulesInput): Promise<WorkspaceSchedulesResult>;
  takeWorkspaceClockIn(): Promise<WorkspaceClockInRequest | null>;
  onWorkspaceClockIn(handler: () => void): Promise<Unsubscribe>;
  getRecorderDeviceId(): Promise<string>;
  openExternalUrl(url: string): Promise<void>;
  /** Opener failures that came after `openExternalUrl` had answered; see OpenerFailure. */
  onOpenerFailed(handler: (failure: OpenerFailure) => void): Promise<Unsubscribe>;

  isScreenpipeInstalled(): Promise<boolean>;
  getDependencyStatus(): Promise<DependencyStatus>;
  onDependencyStatus(handler: (status: DependencyStatus) => void): Promise<Unsubscribe>;
  getScreenpipeStatus(): Promise<SequencedScreenpipeStatus>;
  startScreenpipe(): Promise<void>;
  stopScreenpipe(): Promise<void>;
  /** Each status change, plain (sequence null) and numbered: the receiver keeps the newest. */
  onScreenpipeStatus(handler: (status: ScreenpipeStatus, sequence: number | null) => void): Promise<Unsubscribe>;
  getScreenpipeHealthDetail(): Promise<ScreenpipeHealthDetail | null>;
  onScreenpipeHealthDetail(handler: (detail: ScreenpipeHealthDetail) => void): Promise<Unsubscribe>;
  getScreenpipeHdState(): Promise<ScreenpipeHdState | null>;
  getScreenpipeConfig(): Promise<ScreenpipeConfig>;
  setScreenpipeFps(fps: RecorderFps): Promise<void>;

  checkPermissions(): Promise<PermissionState>;
  requestRequiredPermissions(): Promise<PermissionState>;
  requestPermission(pane: PermissionPane): Promise<PermissionState>;
  openSystemPreferences(pane: PermissionPane): Promise<void>;
  appInstallStatus(): Promise<AppInstallStatus>;
  detectSystemCapabilities(): Promise<SystemCapabilities>;
  notifyBreak(kind: BreakNotificationKind): Promise<void>;
  getPlatform(): string;

  getOnboardingComplete(): Promise<boolean>;
  setOnboardingComplete(value: boolean): Promise<void>;
  getMonitoringNoticeSeen(userKey: string): Promise<boolean>;
  setMonitoringNoticeSeen(userKey: string): Promise<void>;

  /**
   * The workspace server's API key. It is a setting of the native side, read there at start
   * (never part of the page's build), and asked for once per page load.
   */
  getRecordingSystemApiKey(): Promise<string>;
  initSync(workspaceUrl: string, apiKey: string): Promise<void>;
  getSyncStatus(): Promise<SyncStats>;
  pauseSync(): Promise<void>;
  resumeSync(): Promise<void>;
  triggerSyncNow(): Promise<void>;
  retryFailedSyncData(): Promise<void>;
  setCleanupConfig(enabled: boolean, retentionDays: number): Promise<void>;
  triggerCleanupNow(): Promise<CleanupStats>;
  uploadDiagnosticsBundle(): Promise<string>;
  onDiagnosticsUploadProgress(
    callback: (progress: DiagnosticsUploadProgress) => void,
  ): Promise<Unsubscribe>;

  supportsAppUpdates(): boolean;
  /** Whether the build can verify updates; without that the page looks for none at start. */
  appUpdatesConfigured(): boolean;
  checkForAppUpdate(): Promise<AppUpdate | null>;
  notifyAppUpdateAvailable(update: AppUpdate): Promise<void>;
  installAppUpdate(onProgress: (progress: AppUpdateProgress) => void): Promise<void>;
  recoverInstallation(onProgress: (progress: AppUpdateProgress) => void): Promise<void>;
  relaunchApp(): Promise<void>;
}

// Shell components, by the names the command permission table allows for the window.
const STORE_LOAD = "plugin:store|load";
const STORE_GET = "plugin:store|get";
const STORE_SET = "plugin:store|set";
const STORE_DELETE = "plugin:store|delete";
const STORE_SAVE = "plugin:store|save";
const OPENER_OPEN_URL = "plugin:opener|open_url";
const PROCESS_RESTART = "plugin:process|restart";
const API_KEY_COMMAND = "get_recording_system_api_key";
const UPDATER_DOWNLOAD = "plugin:updater|download";
const UPDATER_INSTALL = "plugin:updater|install";
const UPDATER_DOWNLOAD_AND_INSTALL = "plugin:updater|download_and_install";
// A pending update is released through the resource table, like every other handle.
const UPDATER_CLOSE = "plugin:resources|close";
/** The download events of the update component: Started, Progress and Finished. */
export const UPDATE_DOWNLOAD_EVENT = "app-update-download";

const SETTINGS_FILE = "settings.json";
const AUTH_FILE = "auth.json";
const SESSION_KEY = "workspace_session";
const DEVICE_ID_KEY = "recorderDeviceId";
const FPS_KEY = "hdCaptureFps";
const ONBOARDING_KEY = "onboardingComplete";
const MONITORING_NOTICE_PREFIX = "monitoringNoticeSeen:";

interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson: unknown;
}

type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

function updateFrom(metadata: UpdateMetadata): AppUpdate {
  const update: AppUpdate = { version: metadata.version, currentVersion: metadata.currentVersion };
  if (metadata.date != null) update.date = metadata.date;
  if (metadata.body != null) update.body = metadata.body;
  return update;
}

/** One version can be published again with other artifacts or signatures: compare all of it. */
function updateIdentity(metadata: UpdateMetadata): string {
  return JSON.stringify([updateFrom(metadata), metadata.rawJson]);
}

function makeUuid(): string {
  return crypto.randomUUID();
}

/**
 * One shared run of `start` for every caller while it runs and after it succeeded; a failed
 * run is forgotten, so the next call starts a new one.
 */
function singleFlight<T>(start: () => Promise<T>): () => Promise<T> {
  let running: Promise<T> | null = null;
  return () => {
    if (!running) {
      const attempt = start();
      running = attempt;
      attempt.catch(() => {
        if (running === attempt) running = null;
      });
    }
    return running;
  };
}

/**
 * A status answer or event as {status, sequence}: the native side numbers its statuses when
 * asked ({"status": ..., "sequence": n}); a plain status has no number.
 */
export function sequencedStatus(payload: unknown): SequencedScreenpipeStatus {
  if (typeof payload === "object" && payload !== null && "status" in payload && "sequence" in payload) {
    const { status, sequence } = payload as { status: ScreenpipeStatus; sequence: unknown };
    return { status, sequence: typeof sequence === "number" && Number.isSafeInteger(sequence) && sequence >= 0 ? sequence : null };
  }
  return { status: payload as ScreenpipeStatus, sequence: null };
}

/** The gateway over the shell's injected bridge; one per page load. */
export function createRealGateway(bridgeOf: () => VeltoBridge = requireBridge): AppGateway {
  const invoke = (name: string, args: Record<string, unknown> = {}) => bridgeOf().invoke(name, args);
  const invokeVoid = async (name: string, args: Record<string, unknown> = {}) => {
    await invoke(name, args);
  };
  const listen = <T>(event: string, handler: (payload: T) => void): Promise<Unsubscribe> =>
    bridgeOf().listen(event, (payload) => handler(payload as T));
  const recordingSystemApiKey = singleFlight(async () => {
    const key = await invoke(API_KEY_COMMAND);
    return typeof key === "string" ? key : "";
  });
  const recorderSystemApi = createRecorderSystemApi(invoke, recordingSystemApiKey);

  let pendingUpdateIdentity: string | null = null;
  let updatePrepared = false;

  const openStore = async (path: string) => (await invoke(STORE_LOAD, { path })) as number;
  // auth.json is opened once and its handle kept for the page's lifetime.
  const authRid = singleFlight(() => openStore(AUTH_FILE));
  const storeGet = async <T>(rid: number, key: string): Promise<T | undefined> => {
    const [value, exists] = (await invoke(STORE_GET, { rid, key })) as [unknown, boolean];
    return exists && value !== null && value !== undefined ? (value as T) : undefined;
  };
  const storeSet = async (rid: number, key: string, value: unknown) => {
    await invoke(STORE_SET, { rid, key, value });
    await invoke(STORE_SAVE, { rid });
  };
  const settingsGet = async <T>(key: string) => storeGet<T>(await openStore(SETTINGS_FILE), key);
  const settingsSet = async (key: string, value: unknown) =>
    storeSet(await openStore(SETTINGS_FILE), key, value);

  const releaseUpdate = async (rid: number) => {
    try {
      await invoke(UPDATER_CLOSE, { rid });
    } catch (error) {
      console.error("Failed to release app update resources:", error);
    }
  };

  const cancelPreparedUpdate = async () => {
    updatePrepared = false;
    try {
      await invoke("cancel_app_update");
    } catch (error) {
      captureError("Failed to cancel app update preparation", error);
    }
  };

  const downloadAndInstall = async (
    rid: number,
    onProgress: (progress: AppUpdateProgress) => void,
  ) => {
    let downloadedBytes = 0;
    let totalBytes: number | undefined;
    const report = (status: AppUpdateProgress["status"], percent: number | undefined) => {
      const progress: AppUpdateProgress = { status, downloadedBytes };
      if (totalBytes !== undefined) progress.totalBytes = totalBytes;
      if (percent !== undefined) progress.percent = percent;
      onProgress(progress);
    };
    const unlisten = await listen<DownloadEvent>(UPDATE_DOWNLOAD_EVENT, (event) => {
      if (event.event === "Started") {
        downloadedBytes = 0;
        const length = event.data?.contentLength;
        totalBytes = typeof length === "number" ? length : undefined;
        report("started", totalBytes ? 0 : undefined);
      } else if (event.event === "Progress") {
        downloadedBytes += event.data.chunkLength;
        report(
          "downloading",
          totalBytes ? Math.min(100, Math.round((downloadedBytes * 100) / totalBytes)) : undefined,
        );
      } else if (event.event === "Finished") {
        report("finished", 100);
      }
    });
    try {
      const platform = bridgeOf().platform;
      if (platform === "windows" || platform === "macos") {
        await invoke(UPDATER_DOWNLOAD, { rid, event: UPDATE_DOWNLOAD_EVENT });
        await invoke("prepare_app_update");
        updatePrepared = true;
        try {
          await invoke(UPDATER_INSTALL, { rid });
        } catch (error) {
          await cancelPreparedUpdate();
          throw error;
        }
      } else {
        await invoke(UPDATER_DOWNLOAD_AND_INSTALL, { rid, event: UPDATE_DOWNLOAD_EVENT });
      }
    } finally {
      await unlisten().catch(() => undefined);
    }
  };

  return {
    async authLoadSession() {
      return (await storeGet<WorkspaceSession>(await authRid(), SESSION_KEY)) ?? null;
    },
    async authSaveSession(session) {
      await storeSet(await authRid(), SESSION_KEY, session);
    },
    async authClearSession() {
      const rid = await authRid();
      await invoke(STORE_DELETE, { rid, key: SESSION_KEY });
      await invoke(STORE_SAVE, { rid });
    },
    authSignIn: (email, password) => recorderSystemApi.signIn(email, password),
    authRefreshToken: (refreshToken) => recorderSystemApi.refreshToken(refreshToken),
    setSyncAuth: (accessToken, userId) => invokeVoid("set_sync_auth", { accessToken, userId }),
    clearSyncAuth: () => invokeVoid("clear_sync_auth"),
    suppressSyncAuth: () => invokeVoid("suppress_sync_auth"),
    onSyncAuthExpired: (handler) => listen("sync-auth-expired", () => handler()),
    onVeltoLoginCallback: (handler) => listen<VeltoLoginCallback>("velto-login-callback", handler),

    workspaceBootstrap: async (timezone) =>
      (await invoke("workspace_bootstrap", { body: { timezone } })) as WorkspaceBootstrap,
    workspaceShift: async (input) =>
      (await invoke("workspace_shift", { body: input })) as WorkspaceShiftResult,
    workspaceTasks: async (input) =>
      (await invoke("workspace_tasks", { body: input })) as WorkspaceTasksResult,
    workspaceReport: async (input) =>
      (await invoke("workspace_report", { body: input })) as WorkspaceReportResult,
    workspaceSchedules: async (input) =>
      (await invoke("workspace_schedules", { body: input })) as WorkspaceSchedulesResult,
    takeWorkspaceClockIn: async () =>
      ((await invoke("take_workspace_clock_in")) as WorkspaceClockInRequest | null) ?? null,
    onWorkspaceClockIn: (handler) => listen("workspace-clock-in", () => handler()),
    getRecorderDeviceId: singleFlight(async () => {
      const rid = await openStore(SETTINGS_FILE);
      const stored = await storeGet<unknown>(rid, DEVICE_ID_KEY);
      if (typeof stored === "string" && stored !== "") return stored;
      const id = makeUuid();
      await storeSet(rid, DEVICE_ID_KEY, id);
      return id;
    }),
    openExternalUrl: (url) => invokeVoid(OPENER_OPEN_URL, { url }),
    onOpenerFailed: (handler) =>
      listen<unknown>("opener-failed", (payload) => {
        // Only a failure that names its address can be matched to an attempt.
        if (typeof payload !== "object" || payload === null) return;
        const { url, error } = payload as Record<string, unknown>;
        if (typeof url !== "string") return;
        handler({ url, error: typeof error === "string" ? error : "" });
      }),

    isScreenpipeInstalled: async () => (await invoke("check_screenpipe_installed")) === true,
    getDependencyStatus: async () => (await invoke("dependency_status")) as DependencyStatus,
    onDependencyStatus: (handler) => listen("screenpipe-dependency-status", handler),
    getScreenpipeStatus: async () => sequencedStatus(await invoke("screenpipe_status", { sequenced: true })),
    startScreenpipe: () => invokeVoid("screenpipe_start"),
    stopScreenpipe: () => invokeVoid("screenpipe_stop"),
    onScreenpipeStatus: async (handler) => {
      const plain = await listen<ScreenpipeStatus>("screenpipe-status", (status) => handler(status, null));
      try {
        const numbered = await listen<unknown>("screenpipe-status-sequenced", (payload) => {
          const { status, sequence } = sequencedStatus(payload);
          handler(status, sequence);
        });
        return async () => {
          await Promise.all([plain(), numbered()]);
        };
      } catch (failure) {
        await plain().catch(() => undefined);
        throw failure;
      }
    },
    getScreenpipeHealthDetail: async () => {
      try {
        return ((await invoke("screenpipe_health_detail")) as ScreenpipeHealthDetail | null) ?? null;
      } catch {
        return null;
      }
    },
    onScreenpipeHealthDetail: (handler) => listen("screenpipe-health-detail", handler),
    getScreenpipeHdState: async () => {
      try {
        return ((await invoke("screenpipe_hd_state")) as ScreenpipeHdState | null) ?? null;
      } catch {
        return null;
      }
    },
    getScreenpipeConfig: async () => (await invoke("get_screenpipe_config")) as ScreenpipeConfig,
    setScreenpipeFps: (fps) => settingsSet(FPS_KEY, fps),

    checkPermissions: async () => (await invoke("check_permissions")) as PermissionState,
    requestRequiredPermissions: async () =>
      (await invoke("request_required_permissions")) as PermissionState,
    requestPermission: async (pane) =>
      (await invoke("request_permission", { pane })) as PermissionState,
    openSystemPreferences: (pane) => invokeVoid("open_system_preferences", { pane }),
    appInstallStatus: async () => (await invoke("app_install_status")) as AppInstallStatus,
    detectSystemCapabilities: async () =>
      (await invoke("detect_system_capabilities")) as SystemCapabilities,
    notifyBreak: (kind) => invokeVoid("notify_break", { kind }),
    getPlatform: () => shellBridge()?.platform ?? "",

    getOnboardingComplete: async () => (await settingsGet<unknown>(ONBOARDING_KEY)) === true,
    setOnboardingComplete: (value) => settingsSet(ONBOARDING_KEY, value),
    getMonitoringNoticeSeen: async (userKey) =>
      (await settingsGet<unknown>(MONITORING_NOTICE_PREFIX + userKey)) === true,
    setMonitoringNoticeSeen: (userKey) => settingsSet(MONITORING_NOTICE_PREFIX + userKey, true),

    getRecordingSystemApiKey: recordingSystemApiKey,
    initSync: (workspaceUrl, apiKey) => invokeVoid("init_sync", { workspaceUrl, apiKey }),
    getSyncStatus: async () => (await invoke("get_sync_status")) as SyncStats,
    pauseSync: () => invokeVoid("pause_sync"),
    resumeSync: () => invokeVoid("resume_sync"),
    triggerSyncNow: () => invokeVoid("trigger_sync_now"),
    retryFailedSyncData: () => invokeVoid("retry_failed_sync_data"),
    setCleanupConfig: (enabled, retentionDays) =>
      invokeVoid("set_cleanup_config", { enabled, retentionDays }),
    triggerCleanupNow: async () => (await invoke("trigger_cleanup_now")) as CleanupStats,
    uploadDiagnosticsBundle: async () =>
      (await invoke("upload_diagnostics_bundle", {
        recordingSystemUrl: recordingSystemUrl(),
        apiKey: await recordingSystemApiKey(),
      })) as string,
    onDiagnosticsUploadProgress: (callback) => listen("diagnostics-upload-progress", callback),

    supportsAppUpdates: () => shellBridge() !== undefined,
    appUpdatesConfigured: () => shellBridge()?.updates !== false,
    async checkForAppUpdate() {
      pendingUpdateIdentity = null;
      const metadata = (await invoke("check_app_update", { reinstall: false })) as UpdateMetadata | null;
      if (!metadata) return null;
      const update = updateFrom(metadata);
      pendingUpdateIdentity = updateIdentity(metadata);
      await releaseUpdate(metadata.rid);
      return update;
    },
    notifyAppUpdateAvailable: (update) =>
      invokeVoid("notify_app_update_available", { version: update.version }),
    async installAppUpdate(onProgress) {
      const expected = pendingUpdateIdentity;
      pendingUpdateIdentity = null;
      if (expected === null) throw new Error("Check for updates again before installing.");
      const metadata = (await invoke("check_app_update", { reinstall: false })) as UpdateMetadata | null;
      if (!metadata) throw new Error("This update is no longer available. Check for updates again.");
      try {
        if (updateIdentity(metadata) !== expected) {
          throw new Error("The available update changed. Check for updates again before installing.");
        }
        await downloadAndInstall(metadata.rid, onProgress);
      } finally {
        await releaseUpdate(metadata.rid);
      }
    },
    async recoverInstallation(onProgress) {
      const platform = bridgeOf().platform;
      if (platform !== "windows" && platform !== "macos") {
        throw new Error("Automatic recovery is not available on this platform.");
      }
      const metadata = (await invoke("check_app_update", { reinstall: true })) as UpdateMetadata | null;
      if (!metadata) {
        throw new Error("No compatible recovery package is available. Please try again later.");
      }
      try {
        await downloadAndInstall(metadata.rid, onProgress);
      } finally {
        await releaseUpdate(metadata.rid);
      }
    },
    async relaunchApp() {
      try {
        await invoke(PROCESS_RESTART);
      } catch (error) {
        if (updatePrepared) await cancelPreparedUpdate();
        throw error;
      }
    },
  };
}

export const realGateway: AppGateway = createRealGateway();
export const appGateway: AppGateway = realGateway;
