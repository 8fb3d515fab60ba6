import type { AuthRefreshStatus } from "../../auth/authController";
import type { RecorderControllerState } from "../../hooks/useRecorderController";
import type { PermissionPane, SyncStats } from "../../lib/native-records";
import type { WorkspaceFlowAction, WorkspaceFlowState } from "../workspaceFlow";

export interface WorkspaceFlowProps {
  state: WorkspaceFlowState;
  shiftDisplaySeconds: number;
  userEmail: string | null;
  recorder: RecorderControllerState;
  stats: SyncStats | null;
  authRefreshStatus: AuthRefreshStatus;
  onDispatch: (action: WorkspaceFlowAction) => void | Promise<boolean>;
  onStartShift: (taskIds: string[]) => Promise<boolean>;
  onTakeBreak: (minutes: number) => void;
  onResumeShift: () => void;
  onEndShift: () => Promise<void>;
  onOpenSettings: () => void;
  onSignOut: () => void;
  onOpenPermissionSettings: (pane: PermissionPane) => Promise<void>;
  onRelaunch: () => Promise<void>;
}
