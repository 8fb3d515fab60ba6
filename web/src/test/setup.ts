import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach, vi } from "vitest";

// findBy and waitFor poll for their condition; on a loaded machine the first render of a
// whole shell can take longer than the library's 1 s, so they wait up to 4 s (still inside a
// test's 5 s).
configure({ asyncUtilTimeout: 4_000 });

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__VELTO__;
  // The page keeps its unfinished end-of-day review here; each test starts without one.
  window.localStorage.clear();
});
