import { appVersion } from "./settings";

export const APP_VERSION = appVersion();
export const APP_VERSION_LABEL = versionLabel(APP_VERSION);

export function versionLabel(version: string): string {
  return version.startsWith("v") ? version : `v${version}`;
}
