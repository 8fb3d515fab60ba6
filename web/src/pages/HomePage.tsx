// The signed-in home page: the shift flow in the page frame.
import type { AuthRefreshStatus } from "../auth/authController";
import { WorkspaceFlow } from "../shift/screens/WorkspaceFlow";
import { WorkspaceShell } from "../components/WorkspaceUi";
import type { WorkspaceFlowHandle } from "../shift/useWorkspaceFlow";
import type { RecorderControllerState } from "../hooks/useRecorderController";
import { appGateway } from "../lib/gateway";
import type { SyncStats } from "../lib/native-records";

export interface HomePageProps {
  sync: { stats: SyncStats | null };
  onOpenSettings: () => void;
  onSignOut: () => void;
  onOpenSchedule: (teamId: string) => void;
  userEmail: string | null;
  authRefreshStatus: AuthRefreshStatus;
  recorder: RecorderControllerState;
  flow: WorkspaceFlowHandle;
}

export function HomePage(props: HomePageProps) {
  const { flow, sync, onOpenSchedule } = props;
  return (
    <WorkspaceShell>
      <WorkspaceFlow
        state={flow.state}
        shiftDisplaySeconds={flow.shiftDisplaySeconds}
        userEmail={props.userEmail}
        recorder={props.recorder}
        stats={sync.stats}
        authRefreshStatus={props.authRefreshStatus}
        onDispatch={(action) => {
          if (action.type === "open_schedule") {
            onOpenSchedule(action.teamId);
            return;
          }
          return flow.dispatch(action);
        }}
        onStartShift={flow.startShift}
        onTakeBreak={flow.takeBreak}
        onResumeShift={flow.resumeShift}
        onEndShift={flow.endShift}
        onOpenSettings={props.onOpenSettings}
        onSignOut={props.onSignOut}
        onOpenPermissionSettings={(pane) => appGateway.openSystemPreferences(pane)}
        onRelaunch={() => appGateway.relaunchApp()}
      />
    </WorkspaceShell>
  );
}
