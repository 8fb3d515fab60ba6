import { useCallback, useEffect, useRef, useState } from "react";
import { getErrorMessage } from "../lib/errors";
import { appGateway } from "../lib/gateway";
import { captureError } from "../lib/sentry";
import { shouldForceOnboardingInDev } from "../lib/settings";

export interface OnboardingCompleteState {
  complete: boolean | null;
  markComplete: () => Promise<void>;
  error: string | null;
}

/**
 * Whether first-run setup counts as done: stored as complete and, once the permission check
 * may run, both permissions still granted.
 */
export function useOnboardingComplete(permissionsCheckReady = false): OnboardingCompleteState {
  // Each answer names the setting it was decided for. An answer made without the permission
  // check must not show for the rendering in which the check becomes ready (before the
  // effect below clears it): the signed-in frame would be built and torn down at once.
  const [answer, setAnswer] = useState<{ ready: boolean; complete: boolean | null }>({
    ready: permissionsCheckReady,
    complete: null,
  });
  const [error, setError] = useState<string | null>(null);
  const decision = useRef(0);
  const readyNow = useRef(permissionsCheckReady);
  readyNow.current = permissionsCheckReady;
  const setComplete = useCallback(
    (complete: boolean | null) => setAnswer({ ready: readyNow.current, complete }),
    [],
  );

  useEffect(() => {
    const id = ++decision.current;
    setComplete(null);
    setError(null);
    if (shouldForceOnboardingInDev()) {
      setComplete(false);
      return;
    }
    void (async () => {
      try {
        const stored = await appGateway.getOnboardingComplete();
        if (!permissionsCheckReady) {
          if (decision.current === id) setComplete(stored ? true : null);
          return;
        }
        const permissions = await appGateway.checkPermissions();
        if (decision.current !== id) return;
        setComplete(stored && Object.values(permissions).every((status) => status === "granted"));
      } catch (failure) {
        if (decision.current !== id) return;
        setComplete(false);
        setError(getErrorMessage(failure, "Could not check setup. Try again."));
      }
    })();
  }, [permissionsCheckReady, setComplete]);

  const markComplete = useCallback(async () => {
    setError(null);
    try {
      await appGateway.setOnboardingComplete(true);
      setComplete(true);
    } catch (failure) {
      captureError("Failed to save onboarding state:", failure);
      setError(getErrorMessage(failure, "Could not save setup. Try again."));
    }
  }, [setComplete]);

  const complete = answer.ready === permissionsCheckReady ? answer.complete : null;
  return { complete, markComplete, error };
}
