import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach, vi } from "vitest";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__VELTO__;
  // The page keeps its unfinished end-of-day review here; each test starts without one.
  window.localStorage.clear();
});
