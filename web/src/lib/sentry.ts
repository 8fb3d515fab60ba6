import * as Sentry from "@sentry/browser";
import { APP_VERSION } from "./version";
import { SHELL_RUNTIME_NAME, shellBridge } from "./bridge";

let started = false;

function sampleRate(raw: string | undefined): number {
  const text = (raw ?? "").trim();
  if (text === "") return 1;
  const value = Number(text);
  return Number.isFinite(value) && value >= 0 && value <= 1 ? value : 1;
}

/** Crash reporting runs only in production builds with a DSN, unless turned off. */
export function sentryEnabled(): boolean {
  const env = import.meta.env;
  return env.PROD && (env.VITE_SENTRY_DSN ?? "").trim() !== "" && env.VITE_SENTRY_ENABLED !== "false";
}

export function initSentry(): void {
  if (started || Sentry.getClient()) return;
  if (!sentryEnabled()) return;
  const env = import.meta.env;
  const environment = (env.VITE_SENTRY_ENVIRONMENT ?? "").trim() || env.MODE;
  Sentry.init({
    dsn: (env.VITE_SENTRY_DSN ?? "").trim(),
    environment,
    release: `velto-framewell@${APP_VERSION}`,
    sampleRate: sampleRate(env.VITE_SENTRY_SAMPLE_RATE),
    initialScope: {
      tags: { runtime: shellBridge() ? SHELL_RUNTIME_NAME : "browser" },
      contexts: { app: { app_name: "velto-framewell" } },
    },
  });
  started = true;
}

function detailsOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error === undefined) return "";
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/** Reports a caught failure: always to the console, and to crash reporting when it runs. */
export function captureError(message: string, error: unknown): void {
  console.error(message, error);
  if (!Sentry.getClient()) return;
  const details = detailsOf(error);
  Sentry.withScope((scope) => {
    scope.setLevel("error");
    scope.setContext("app_error", { message, details });
    const exception =
      error instanceof Error ? error : new Error(details === "" ? message : `${message} ${details}`);
    Sentry.captureException(exception);
  });
}
