import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach, vi } from "vitest";

// findBy and waitFor poll for their condition, so their limit only guards against a hang: on
// a machine busy with other builds the first render of a whole shell alone can take seconds.
// The limit stays well inside a test's own (vite.config.ts) so a missed condition is named.
configure({ asyncUtilTimeout: 30_000 });

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__VELTO__;
  // The page keeps its unfinished end-of-day review here; each test starts without one.
  window.localStorage.clear();
});
