import { useCallback, useEffect, useRef, useState } from "react";
import { getErrorMessage } from "../lib/errors";
import { appGateway } from "../lib/gateway";
import type { DiagnosticsUploadProgress } from "../lib/native-records";
import { captureError } from "../lib/sentry";

export interface DiagnosticsState {
  sending: boolean;
  progress: DiagnosticsUploadProgress | null;
  sent: boolean;
  error: string | null;
  send: () => Promise<void>;
}

/** Builds and uploads the support diagnostics bundle, following its upload progress. */
export function useDiagnostics(): DiagnosticsState {
  const [sending, setSending] = useState(false);
  const [progress, setProgress] = useState<DiagnosticsUploadProgress | null>(null);
  const [sent, setSent] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    let active = true;
    let unsubscribe: (() => Promise<void>) | null = null;
    appGateway
      .onDiagnosticsUploadProgress((payload) => {
        if (active) setProgress(payload);
      })
      .then(
        (end) => {
          if (active) unsubscribe = end;
          else void end().catch(() => undefined);
        },
        () => undefined,
      );
    return () => {
      active = false;
      mounted.current = false;
      void unsubscribe?.().catch(() => undefined);
    };
  }, []);

  const send = useCallback(async () => {
    setSending(true);
    setError(null);
    setSent(false);
    setProgress(null);
    try {
      await appGateway.uploadDiagnosticsBundle();
      if (mounted.current) setSent(true);
    } catch (failure) {
      captureError("Failed to upload diagnostics bundle", failure);
      if (mounted.current) {
        setError(getErrorMessage(failure, "Could not send diagnostics. Check your connection and try again."));
      }
    } finally {
      if (mounted.current) {
        setSending(false);
        setProgress(null);
      }
    }
  }, []);

  return { sending, progress, sent, error, send };
}
