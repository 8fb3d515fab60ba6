import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import { LoadingSpinner } from "../components/WorkspaceUi";

export type NotificationTone = "info" | "success" | "warning" | "error";

export interface AppNotification {
  id: string;
  revision: string | number;
  tone: NotificationTone;
  title: string;
  message: string;
  icon?: ReactNode;
  action?: { label: string; onClick: () => void; disabled?: boolean; loading?: boolean };
  progress?: { label: string; value?: number; max?: number };
}

interface Registered {
  notification: AppNotification;
  arrival: number;
}

interface NotificationRegistry {
  register(notification: AppNotification): void;
  withdraw(id: string): void;
}

const TONE_ORDER: Record<NotificationTone, number> = { error: 0, warning: 1, info: 2, success: 3 };

/** How long a success or info notice stays before it dismisses itself. */
export const NOTICE_VISIBLE_MS = 6000;

/**
 * Success and info notices go away by themselves; errors and warnings wait for the worker,
 * and so does a notice that offers an action or shows work in progress, which would
 * otherwise vanish before it was used.
 */
export function dismissesItself(notification: AppNotification): boolean {
  return (
    (notification.tone === "success" || notification.tone === "info") &&
    !notification.action &&
    !notification.progress
  );
}

const RegistryContext = createContext<NotificationRegistry | null>(null);

/** Registered notifications minus the dismissed ones, errors first, then by arrival. */
export function visibleNotifications(
  registered: ReadonlyMap<string, Registered>,
  dismissed: ReadonlyMap<string, string>,
): AppNotification[] {
  return [...registered.values()]
    .filter(({ notification }) => dismissed.get(notification.id) !== String(notification.revision))
    .sort(
      (a, b) =>
        TONE_ORDER[a.notification.tone] - TONE_ORDER[b.notification.tone] || a.arrival - b.arrival,
    )
    .map(({ notification }) => notification);
}

export function NotificationProvider({ children }: { children: ReactNode }) {
  const [registered, setRegistered] = useState<ReadonlyMap<string, Registered>>(new Map());
  const [dismissed, setDismissed] = useState<ReadonlyMap<string, string>>(new Map());
  const nextArrival = useRef(0);

  const registry = useMemo<NotificationRegistry>(
    () => ({
      register(notification) {
        setRegistered((current) => {
          const next = new Map(current);
          const existing = current.get(notification.id);
          const arrival = existing ? existing.arrival : nextArrival.current++;
          next.set(notification.id, { notification, arrival });
          return next;
        });
      },
      withdraw(id) {
        setRegistered((current) => {
          if (!current.has(id)) return current;
          const next = new Map(current);
          next.delete(id);
          return next;
        });
        setDismissed((current) => {
          if (!current.has(id)) return current;
          const next = new Map(current);
          next.delete(id);
          return next;
        });
      },
    }),
    [],
  );

  const dismiss = useCallback((notification: AppNotification) => {
    setDismissed((current) => new Map(current).set(notification.id, String(notification.revision)));
  }, []);

  const visible = visibleNotifications(registered, dismissed);

  return (
    <RegistryContext.Provider value={registry}>
      {/* The window is shared, never overlapped: the page above, the notices in a strip of
          their own below it. A notice laid over the page would hide whatever control lies
          under it (a sticky footer's Save, a bottom sheet's buttons). The page's area is the
          containing block of its fixed layers, so its dialogs end above the strip too. */}
      <div className="flex h-screen flex-col">
        <div className="relative min-h-0 flex-1 [contain:layout]">{children}</div>
        {visible.length > 0 && (
          <div
            aria-label="Notifications"
            role="region"
            className="flex max-h-[45vh] shrink-0 flex-col gap-2 overflow-y-auto px-3 pt-2 pb-3"
          >
            {visible.map((notification) => (
              <NotificationCard key={notification.id} notification={notification} onDismiss={dismiss} />
            ))}
          </div>
        )}
      </div>
    </RegistryContext.Provider>
  );
}

const CARD_TONES: Record<NotificationTone, string> = {
  error: "border-danger/40 bg-danger-bg",
  warning: "border-warning/40 bg-warning-bg",
  info: "border-periwinkle bg-white",
  success: "border-success/40 bg-success-bg",
};

const BADGES: Record<NotificationTone, { symbol: string; className: string }> = {
  error: { symbol: "!", className: "bg-danger text-white" },
  warning: { symbol: "!", className: "bg-warning text-white" },
  success: { symbol: "✓", className: "bg-success text-white" },
  info: { symbol: "i", className: "bg-periwinkle text-white" },
};

function NotificationCard({
  notification,
  onDismiss,
}: {
  notification: AppNotification;
  onDismiss: (notification: AppNotification) => void;
}) {
  const { tone, title, message, icon, action, progress } = notification;
  const isError = tone === "error";
  const temporary = dismissesItself(notification);
  const latest = useRef({ notification, onDismiss });
  latest.current = { notification, onDismiss };
  useEffect(() => {
    if (!temporary) return;
    const timer = window.setTimeout(
      () => latest.current.onDismiss(latest.current.notification),
      NOTICE_VISIBLE_MS,
    );
    return () => window.clearTimeout(timer);
  }, [temporary, notification.id, notification.revision]);
  const badge = BADGES[tone];
  return (
    <div
      role={isError ? "alert" : "status"}
      aria-live={isError ? "assertive" : "polite"}
      className={`relative flex shrink-0 gap-3 rounded-xl border p-3 pr-12 ${CARD_TONES[tone]}`}
    >
      <div className="shrink-0">
        {icon ?? (
          <span
            aria-hidden="true"
            className={`flex h-7 w-7 items-center justify-center rounded-full text-sm font-bold ${badge.className}`}
          >
            {badge.symbol}
          </span>
        )}
      </div>
      <div className="min-w-0 flex-1">
        <p className="text-[13px] font-semibold">{title}</p>
        <p className="text-xs break-words text-secondary">{message}</p>
        {progress && (
          <progress
            aria-label={progress.label}
            value={progress.value ?? 0}
            max={progress.max ?? 100}
            className="mt-2 block h-1.5 w-full overflow-hidden rounded-full accent-brand [&::-webkit-progress-bar]:bg-lavender [&::-webkit-progress-value]:bg-brand"
          />
        )}
        {action && (
          <button
            type="button"
            onClick={action.onClick}
            disabled={action.disabled}
            aria-busy={action.loading ? true : undefined}
            className="mt-2 inline-flex items-center gap-1.5 rounded-full bg-brand px-3 py-1.5 text-xs font-semibold text-white disabled:cursor-not-allowed disabled:opacity-45"
          >
            {action.loading && <LoadingSpinner className="h-3 w-3 border-2" />}
            {action.label}
          </button>
        )}
      </div>
      <button
        type="button"
        aria-label={`Dismiss ${title} notification`}
        onClick={() => onDismiss(notification)}
        className="absolute top-1 right-1 flex h-9 w-9 items-center justify-center rounded-full text-lg text-secondary hover:bg-lavender"
      >
        ×
      </button>
    </div>
  );
}

function signatureOf(notification: AppNotification): string {
  return JSON.stringify([
    notification.id,
    notification.revision,
    notification.tone,
    notification.title,
    notification.message,
    notification.action?.label,
    notification.action?.disabled,
    notification.action?.loading,
    notification.progress,
  ]);
}

/**
 * Publishes `notification` while the caller passes one, and withdraws it when the caller
 * passes null, another id, or goes away. The action always runs the latest handler.
 */
export function useNotification(notification: AppNotification | null): void {
  const registry = useContext(RegistryContext);
  if (!registry) throw new Error("useNotification needs a NotificationProvider");
  const latest = useRef(notification);
  latest.current = notification;

  const id = notification?.id ?? null;
  const signature = notification ? signatureOf(notification) : null;

  useEffect(() => {
    if (id === null) return;
    return () => registry.withdraw(id);
  }, [registry, id]);

  useEffect(() => {
    const current = latest.current;
    if (!current || signature === null) return;
    const action = current.action
      ? { ...current.action, onClick: () => latest.current?.action?.onClick() }
      : undefined;
    registry.register({ ...current, action });
  }, [registry, signature]);
}
