import type { Unsubscribe } from "./gateway";

/**
 * Starts a native event subscription for the lifetime of an effect. The returned function
 * ends it; a subscription that completes after the effect was torn down is ended at once.
 */
export function subscribeWhileMounted(
  start: () => Promise<Unsubscribe>,
  onError?: (failure: unknown) => void,
): () => void {
  let active = true;
  let end: Unsubscribe | null = null;
  start().then(
    (unsubscribe) => {
      if (active) end = unsubscribe;
      else void unsubscribe().catch(() => undefined);
    },
    (failure) => {
      if (active) onError?.(failure);
    },
  );
  return () => {
    active = false;
    void end?.().catch(() => undefined);
  };
}
