// End shift: loads the shift's summary from the server. Capture keeps running through the
// summary and the report; the shift stays open until the finishing sequence clocks out.
import { useCallback, useRef } from "react";
import { getErrorMessage } from "../../lib/errors";
import { appGateway } from "../../lib/gateway";
import { captureError } from "../../lib/sentry";
import type { WorkspaceCoordination } from "./coordination";
import { summaryAction } from "./useWorkspaceBootstrap";

export function useWorkspaceEndShift(
  cells: Pick<WorkspaceCoordination, "stateRef" | "rawDispatch" | "finalizationInFlight">,
): () => Promise<void> {
  const { stateRef, rawDispatch, finalizationInFlight } = cells;
  const loading = useRef(false);
  return useCallback(async () => {
    const flow = stateRef.current;
    const sessionId = flow.sessionId;
    if (sessionId === null || flow.pendingNative !== null || finalizationInFlight.current || loading.current) return;
    loading.current = true;
    rawDispatch({ type: "request_summary" });
    try {
      const reply = await appGateway.workspaceShift({ action: "review", session_id: sessionId });
      rawDispatch(summaryAction(reply, sessionId));
    } catch (failure) {
      captureError("Failed to review shift:", failure);
      rawDispatch({ type: "native_failed", message: getErrorMessage(failure, "Could not load shift summary. Retry End shift.") });
    } finally {
      loading.current = false;
    }
  }, [stateRef, rawDispatch, finalizationInFlight]);
}
