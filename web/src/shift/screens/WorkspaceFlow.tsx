// Shows exactly one screen of the shift flow, chosen by its state, with its overlay above.
import { ActiveShiftScreen } from "./ActiveShiftScreen";
import { BreakSetupScreen } from "./BreakSetup";
import { LoadingScreen, NoTeamsScreen, PlanScreen, ReadyScreen, TeamScreen } from "./PreShiftScreens";
import { PermissionScreen, RecoveryScreen } from "./RecoveryScreens";
import { FlowOverlay } from "./StatusOverlays";
import type { WorkspaceFlowProps } from "./types";
import { DoneScreen, FinalizationScreen, ReportScreen, SummaryScreen } from "../../report/EndOfDayScreens";

function Screen(props: WorkspaceFlowProps) {
  const { state } = props;
  const someTeam = state.teams.some((team) => !team.disallowed_reason);
  switch (state.screen) {
    case "loading":
      return <LoadingScreen {...props} />;
    case "ready":
      return someTeam ? <ReadyScreen {...props} /> : <NoTeamsScreen {...props} />;
    case "team":
      return someTeam ? <TeamScreen {...props} /> : <NoTeamsScreen {...props} />;
    case "plan":
      return <PlanScreen {...props} />;
    case "break_setup":
      return <BreakSetupScreen {...props} />;
    case "working":
    case "break":
      return <ActiveShiftScreen {...props} />;
    case "recovery":
      return <RecoveryScreen {...props} />;
    case "permission_removed":
      return <PermissionScreen {...props} />;
    case "summary":
      return <SummaryScreen {...props} />;
    case "report":
      return <ReportScreen {...props} />;
    case "finishing":
      return <FinalizationScreen {...props} />;
    case "done":
      return <DoneScreen {...props} />;
  }
}

export function WorkspaceFlow(props: WorkspaceFlowProps) {
  return (
    <>
      <Screen key={props.state.screen} {...props} />
      <FlowOverlay {...props} />
    </>
  );
}
