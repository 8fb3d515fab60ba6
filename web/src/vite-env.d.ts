/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_RECORDING_SYSTEM_URL?: string;
  readonly VITE_WORKSPACE_URL?: string;
  readonly VITE_SENTRY_DSN?: string;
  readonly VITE_SENTRY_ENABLED?: string;
  readonly VITE_SENTRY_ENVIRONMENT?: string;
  readonly VITE_SENTRY_SAMPLE_RATE?: string;
  readonly VITE_APP_VERSION?: string;
  readonly VITE_FORCE_ONBOARDING?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}

declare module "*.svg" {
  const url: string;
  export default url;
}
