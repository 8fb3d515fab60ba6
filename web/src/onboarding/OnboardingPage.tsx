import { Accessibility, CircleCheck, Monitor, type LucideIcon } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { VeltoLogo } from "../components/VeltoLogo";
import {
  WorkspaceButton,
  WorkspaceCard,
  WorkspaceCopy,
  WorkspaceHeading,
  WorkspaceShell,
} from "../components/WorkspaceUi";
import { getErrorMessage } from "../lib/errors";
import { appGateway } from "../lib/gateway";
import type { AppInstallStatus, PermissionPane, PermissionState } from "../lib/native-records";
import { captureError } from "../lib/sentry";
import { useNotification } from "../notifications/NotificationProvider";
import { TranslocationWarning } from "./TranslocationWarning";

export const PERMISSION_POLL_MS = 2_000;

const PERMISSION_ROWS: ReadonlyArray<{
  pane: PermissionPane;
  label: string;
  description: string;
  Icon: LucideIcon;
}> = [
  {
    pane: "screen_capture",
    Icon: Monitor,
    label: "Screen",
    description: "Lets Velto Workspace capture your work activity while you're clocked in.",
  },
  {
    pane: "accessibility",
    Icon: Accessibility,
    label: "Accessibility",
    description: "Helps Velto Workspace understand the apps you use and how you work in them.",
  },
];

type Requested = Record<PermissionPane, boolean>;

export function OnboardingPage({ onComplete }: { onComplete: () => void }) {
  const [isMac] = useState(() => appGateway.getPlatform() === "macos");
  const [permissions, setPermissions] = useState<PermissionState | null>(null);
  const [installStatus, setInstallStatus] = useState<AppInstallStatus | null>(null);
  const [requested, setRequested] = useState<Requested>({ screen_capture: false, accessibility: false });
  const [requesting, setRequesting] = useState<PermissionPane | null>(null);
  const requestingRef = useRef<PermissionPane | null>(null);
  const [checkError, setCheckError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const shown = useRef(true);

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const keepAnswer = (state: PermissionState) => {
    setPermissions(state);
    setRequested((current) => ({
      screen_capture: state.screen_capture === "granted" ? false : current.screen_capture,
      accessibility: state.accessibility === "granted" ? false : current.accessibility,
    }));
  };

  // The next check is scheduled only after the previous one finished, so checks never overlap.
  useEffect(() => {
    if (!isMac) return;
    let active = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const check = async () => {
      try {
        const state = await appGateway.checkPermissions();
        if (!active) return;
        keepAnswer(state);
        setCheckError(null);
      } catch (failure) {
        if (!active) return;
        captureError("Failed to check permissions:", failure);
        setCheckError(getErrorMessage(failure, "Could not check permissions. Retrying automatically."));
      }
      if (active) timer = setTimeout(() => void check(), PERMISSION_POLL_MS);
    };
    void check();
    return () => {
      active = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, [isMac]);

  useEffect(() => {
    if (!isMac) return;
    let active = true;
    appGateway.appInstallStatus().then(
      (status) => {
        if (active) setInstallStatus(status);
      },
      (failure: unknown) => {
        captureError("Failed to check app install status:", failure);
        if (active) {
          setActionError(
            getErrorMessage(failure, "Could not check the installation. Restart Velto Workspace."),
          );
        }
      },
    );
    return () => {
      active = false;
    };
  }, [isMac]);

  const request = async (pane: PermissionPane) => {
    if (requestingRef.current !== null) return;
    requestingRef.current = pane;
    setRequesting(pane);
    setActionError(null);
    setRequested((current) => ({ ...current, [pane]: true }));
    try {
      const state = await appGateway.requestPermission(pane);
      if (shown.current) {
        setPermissions(state);
        if (state[pane] === "granted") setRequested((current) => ({ ...current, [pane]: false }));
      }
    } catch (failure) {
      if (shown.current) {
        captureError(`Failed to request ${pane} permission:`, failure);
        setActionError(
          getErrorMessage(failure, "Could not request permission. Open System Settings and try again."),
        );
      }
    } finally {
      requestingRef.current = null;
      if (shown.current) setRequesting(null);
    }
  };

  const openSettings = async (pane: PermissionPane) => {
    setActionError(null);
    try {
      await appGateway.openSystemPreferences(pane);
    } catch (failure) {
      captureError("Failed to open preferences:", failure);
      if (shown.current) {
        setActionError(
          getErrorMessage(failure, "Could not open System Settings. Open it manually and try again."),
        );
      }
    }
  };

  const relaunch = () => {
    appGateway.relaunchApp().catch((failure: unknown) => {
      captureError("Failed to relaunch:", failure);
    });
  };

  const error = actionError ?? checkError;
  useNotification(
    error
      ? {
          id: "setup-permissions",
          revision: error,
          tone: "error",
          title: "Setup needs attention",
          message: error,
        }
      : null,
  );

  const granted = (pane: PermissionPane) => permissions?.[pane] === "granted";
  const allGranted = !isMac || (granted("screen_capture") && granted("accessibility"));

  if (isMac && installStatus?.translocated) {
    return (
      <WorkspaceShell>
        <TranslocationWarning />
      </WorkspaceShell>
    );
  }

  let footer;
  if (allGranted) {
    footer = (
      <div className="mt-5">
        <p className="font-semibold">You're all set!</p>
        <p className="text-sm text-secondary">Nothing starts until you clock in for your shift.</p>
        <WorkspaceButton className="mt-4 w-full" onClick={onComplete}>
          Take me in
        </WorkspaceButton>
      </div>
    );
  } else if (requested.screen_capture && !granted("screen_capture")) {
    footer = (
      <div className="mt-5 flex items-center justify-between gap-3">
        <p className="text-sm text-secondary">Screen settings will be updated after the app restarts.</p>
        <WorkspaceButton variant="secondary" className="min-h-9 shrink-0 px-4 text-sm" onClick={relaunch}>
          Relaunch to check
        </WorkspaceButton>
      </div>
    );
  } else if (requested.accessibility && !granted("accessibility")) {
    footer = (
      <p className="mt-5 text-sm text-secondary">
        Velto checks again automatically when macOS confirms access.
      </p>
    );
  } else {
    footer = (
      <p className="mt-5 text-sm text-secondary">The next permission box comes from macOS, not from us.</p>
    );
  }

  return (
    <WorkspaceShell>
      <WorkspaceCard className="animate-permission-step-enter">
        <div className="flex justify-center">
          <VeltoLogo className="h-11 w-11" />
        </div>
        <p className="mt-4 text-xs font-semibold tracking-wider text-brand uppercase">First-run setup</p>
        <WorkspaceHeading>Let's get you set up.</WorkspaceHeading>
        <WorkspaceCopy className="mt-2">
          While you're clocked in, the Velto Workspace App collects your work activity so it can draft
          your End of Day report for you.
        </WorkspaceCopy>
        <WorkspaceCopy className="mt-2">
          {isMac ? "Just allow the permissions below to get started." : "You're ready to get started."}
        </WorkspaceCopy>
        {isMac && (
          <ul className="mt-4 flex flex-col gap-2">
            {PERMISSION_ROWS.map(({ pane, label, description, Icon }) => (
              <li
                key={pane}
                className={`flex items-center gap-3 rounded-xl border p-3 ${
                  granted(pane) ? "border-success/40 bg-success-bg" : "border-border-subtle bg-white"
                }`}
              >
                <Icon aria-hidden="true" className="h-5 w-5 shrink-0 text-brand" />
                <div className="min-w-0 flex-1">
                  <p className="font-semibold">{label}</p>
                  <p className="text-sm text-secondary">{description}</p>
                </div>
                {granted(pane) ? (
                  <span className="inline-flex items-center gap-1 text-sm font-semibold text-success">
                    <CircleCheck aria-hidden="true" className="h-4 w-4" />
                    Granted
                  </span>
                ) : (
                  <WorkspaceButton
                    className="min-h-9 shrink-0 px-4 text-sm"
                    disabled={requesting !== null}
                    onClick={() => void (requested[pane] ? openSettings(pane) : request(pane))}
                  >
                    {requesting === pane ? "Waiting..." : requested[pane] ? "Settings" : "Allow"}
                  </WorkspaceButton>
                )}
              </li>
            ))}
          </ul>
        )}
        <p className="mt-4 rounded-xl bg-neutral p-3 text-sm text-secondary">
          {isMac
            ? "macOS may mention audio when asking for screen access, but the Velto Workspace App always runs with audio turned off."
            : "The Velto Workspace App always runs with audio turned off."}
        </p>
        {footer}
      </WorkspaceCard>
    </WorkspaceShell>
  );
}
