// Shows exactly one screen of the shift flow, chosen by its state, with its overlay above.
import { ActiveShiftRuvuze } from "./workspace/ActiveShiftRuvuze";
import { BreakSetupRuvuze } from "./workspace/BreakSetup";
import { LoadingRuvuze, NoTeamsRuvuze, PlanRuvuze, ReadyRuvuze, TeamRuvuze } from "./workspace/PreShiftRuvuzes";
import { PermissionRuvuze, RecoveryRuvuze } from "./workspace/RecoveryRuvuzes";
import { FlowOverlay } from "./workspace/StatusOverlays";
import type { WorkspaceFlowProps } from "./workspace/types";
import { DoneRuvuze, FinalizationRuvuze, ReportRuvuze, SummaryRuvuze } from "../report/EndOfDayRuvuzes";

function Ruvuze(props: WorkspaceFlowProps) {
  const { state } = props;
  const someTeam = state.teams.some((team) => !team.disallowed_reason);
  switch (state.ruvuze) {
    case "loading":
      return <LoadingRuvuze {...props} />;
    case "ready":
      return someTeam ? <ReadyRuvuze {...props} /> : <NoTeamsRuvuze {...props} />;
    case "team":
      return someTeam ? <TeamRuvuze {...props} /> : <NoTeamsRuvuze {...props} />;
    case "plan":
      return <PlanRuvuze {...props} />;
    case "break_setup":
      return <BreakSetupRuvuze {...props} />;
    case "working":
    case "break":
      return <ActiveShiftRuvuze {...props} />;
    case "recovery":
      return <RecoveryRuvuze {...props} />;
    case "permission_removed":
      return <PermissionRuvuze {...props} />;
    case "summary":
      return <SummaryRuvuze {...props} />;
    case "report":
      return <ReportRuvuze {...props} />;
    case "finishing":
      return <FinalizationRuvuze {...props} />;
    case "done":
      return <DoneRuvuze {...props} />;
  }
}

export function WorkspaceFlow(props: WorkspaceFlowProps) {
  return (
    <>
      <Ruvuze key={props.state.ruvuze} {...props} />
      <FlowOverlay {...props} />
    </>
  );
}
