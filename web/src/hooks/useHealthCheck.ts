// Follows the capture engine's health detail while it starts or runs. A failing detail that
// carries no recording origin is held back for the first seconds: the engine reports itself
// unreachable or degraded while it is still coming up.
import { useEffect, useState } from "react";
import { getErrorMessage } from "../lib/errors";
import { appGateway } from "../lib/gateway";
import type { ScreenpipeHealthDetail } from "../lib/native-records";
import { captureError } from "../lib/sentry";
import { subscribeWhileMounted } from "../lib/subscription";
import { useNotification } from "../notifications/NotificationProvider";

export const HEALTH_START_GRACE_MS = 10_000;

function showsFailure(detail: ScreenpipeHealthDetail): boolean {
  return detail.status === "unreachable" || detail.hd_capture?.degraded === true;
}

export function useHealthCheck(enabled: boolean): { healthDetail: ScreenpipeHealthDetail | null } {
  const [healthDetail, setHealthDetail] = useState<ScreenpipeHealthDetail | null>(null);
  const [monitorError, setMonitorError] = useState<string | null>(null);

  useEffect(() => {
    setMonitorError(null);
    if (!enabled) {
      setHealthDetail(null);
      return;
    }
    let active = true;
    const enabledAt = Date.now();
    const apply = (detail: ScreenpipeHealthDetail | null) => {
      if (!active || !detail) return;
      const inGrace = Date.now() - enabledAt < HEALTH_START_GRACE_MS;
      if (showsFailure(detail) && detail.recording_started_at_ms == null && inGrace) return;
      setHealthDetail(detail);
    };
    appGateway.getScreenpipeHealthDetail().then(apply, () => undefined);
    const end = subscribeWhileMounted(
      () => appGateway.onScreenpipeHealthDetail(apply),
      (failure) => {
        captureError("Failed to monitor recording health:", failure);
        setMonitorError(getErrorMessage(failure, "Could not monitor recording health. Restart Velto Workspace."));
      },
    );
    return () => {
      active = false;
      end();
    };
  }, [enabled]);

  useNotification(
    monitorError
      ? { id: "health-monitor", revision: monitorError, tone: "error", title: "Recording monitor needs attention", message: monitorError }
      : null,
  );
  return { healthDetail };
}
