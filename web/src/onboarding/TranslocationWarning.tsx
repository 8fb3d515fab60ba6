import { VeltoLogo } from "../components/VeltoLogo";
import { WorkspaceCard, WorkspaceCopy, WorkspaceHeading } from "../components/WorkspaceUi";

export function TranslocationWarning() {
  return (
    <WorkspaceCard>
      <div className="flex items-center gap-3">
        <VeltoLogo className="h-10 w-10" />
        <WorkspaceHeading>Move Velto to Applications</WorkspaceHeading>
      </div>
      <WorkspaceCopy className="mt-3">
        macOS is running this copy from a temporary location. Move Velto Workspace to Applications
        and reopen it so permission choices can be saved.
      </WorkspaceCopy>
    </WorkspaceCard>
  );
}
