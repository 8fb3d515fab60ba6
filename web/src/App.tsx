import { useEffect, useRef, useState } from "react";
import { SignInPage } from "./auth/SignInPage";
import { useAuth } from "./auth/useAuth";
import { getErrorMessage } from "./lib/errors";
import { appGateway } from "./lib/gateway";
import { captureError } from "./lib/sentry";
import { NotificationProvider, useNotification } from "./notifications/NotificationProvider";
import { OnboardingPage } from "./onboarding/OnboardingPage";
import { useOnboardingComplete } from "./onboarding/useOnboardingComplete";
import { InstallationRepair } from "./shell/InstallationRepair";
import { RecorderAppShell } from "./shell/RecorderAppShell";
import { AppUpdateNotification } from "./updates/AppUpdateNotification";
import { useAppUpdate } from "./updates/useAppUpdate";

export function OpeningSpinner() {
  return (
    <div className="flex h-full flex-col items-center justify-center bg-neutral">
      <span
        aria-hidden="true"
        className="h-10 w-10 animate-spin rounded-full border-2 border-border-subtle border-t-brand motion-reduce:animate-none"
      />
      <p className="mt-4 text-sm font-medium text-secondary">Opening Velto Workspace...</p>
    </div>
  );
}

/** Whether the capture engine's runtime files passed the start-up check, asked per sign-in. */
function useInstallationCheck(isAuthenticated: boolean | null) {
  const [installed, setInstalled] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const request = useRef(0);

  useEffect(() => {
    const id = ++request.current;
    setInstalled(null);
    setError(null);
    if (isAuthenticated !== true) return;
    appGateway.isScreenpipeInstalled().then(
      (answer) => {
        if (request.current === id) setInstalled(answer);
      },
      (failure: unknown) => {
        captureError("Failed to check screenpipe installation:", failure);
        if (request.current !== id) return;
        setError(
          getErrorMessage(
            failure,
            "Could not verify the installation. Restart Velto Workspace and try again.",
          ),
        );
        setInstalled(false);
      },
    );
  }, [isAuthenticated]);

  return { installed, error };
}

export function AppContent() {
  const auth = useAuth();
  const updateState = useAppUpdate();
  const installation = useInstallationCheck(auth.isAuthenticated);
  const onboarding = useOnboardingComplete(
    auth.isAuthenticated === true && installation.installed === true,
  );

  useNotification(
    auth.error
      ? {
          id: "authentication",
          revision: auth.error,
          tone: auth.authRefreshStatus === "retrying_later" ? "warning" : "error",
          title: auth.isAuthenticated ? "Cloud sync needs attention" : "Sign-in failed",
          message: getErrorMessage(
            auth.error,
            "Velto Workspace could not sign you in. Check your details and try again.",
          ),
        }
      : null,
  );
  useNotification(
    onboarding.error
      ? {
          id: "onboarding",
          revision: onboarding.error,
          tone: "error",
          title: "Setup needs attention",
          message: onboarding.error,
        }
      : null,
  );

  let screen;
  if (auth.isAuthenticated === null) {
    screen = <OpeningSpinner />;
  } else if (!auth.isAuthenticated) {
    screen = (
      <SignInPage
        onSignIn={auth.signIn}
        onSignInWithVelto={auth.signInWithVelto}
        signInLoading={auth.signInLoading}
        veltoSignInLoading={auth.veltoSignInLoading}
      />
    );
  } else if (installation.installed === null) {
    screen = <OpeningSpinner />;
  } else if (!installation.installed) {
    screen = <InstallationRepair installError={installation.error} />;
  } else if (onboarding.complete === null) {
    screen = <OpeningSpinner />;
  } else if (!onboarding.complete) {
    screen = <OnboardingPage onComplete={() => void onboarding.markComplete()} />;
  } else {
    screen = (
      <RecorderAppShell
        key={auth.userId ?? ""}
        updateState={updateState}
        isAuthenticated={auth.isAuthenticated}
        userEmail={auth.userEmail}
        userId={auth.userId}
        authRefreshStatus={auth.authRefreshStatus}
        onSignOut={auth.signOut}
      />
    );
  }

  const repairShown = auth.isAuthenticated === true && installation.installed === false;
  return (
    <>
      {screen}
      {!repairShown && <AppUpdateNotification state={updateState} />}
    </>
  );
}

export function App() {
  return (
    <NotificationProvider>
      <AppContent />
    </NotificationProvider>
  );
}
