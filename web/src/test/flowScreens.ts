// The props a shift screen gets from the home page, with every operation a mock, for tests
// that render the screens alone.
import { vi } from "vitest";
import type { WorkspaceFlowProps } from "../shift/screens/types";
import type { RecorderControllerState } from "../hooks/useRecorderController";
import type { WorkspaceFlowState } from "../shift/workspaceFlow";

export function screenProps(state: WorkspaceFlowState, recorder: RecorderControllerState): WorkspaceFlowProps {
  return {
    state,
    shiftDisplaySeconds: 0,
    userEmail: "worker@example.com",
    recorder,
    stats: null,
    authRefreshStatus: "idle",
    onDispatch: vi.fn(async () => true),
    onStartShift: vi.fn(async () => true),
    onTakeBreak: vi.fn(),
    onResumeShift: vi.fn(),
    onEndShift: vi.fn(async () => undefined),
    onOpenSettings: vi.fn(),
    onSignOut: vi.fn(),
    onOpenPermissionSettings: vi.fn(async () => undefined),
    onRelaunch: vi.fn(async () => undefined),
  };
}
