// The sheet over the shift screens: the monitoring notice, the task switch and sync status.
import { useState } from "react";
import { TaskPicker } from "../../tasks/TaskPicker";
import { Dialog } from "../../components/Dialog";
import { WorkspaceButton, WorkspaceCopy } from "../../components/WorkspaceUi";
import { MonitoringNotice } from "./controls";
import { getSyncDisplay } from "./display";
import type { WorkspaceFlowProps } from "./types";

const nothing = () => undefined;
const noStart = () => Promise.resolve(false);

export function FlowOverlay({ state, stats, authRefreshStatus, onDispatch }: WorkspaceFlowProps) {
  const [pickerPending, setPickerPending] = useState(false);
  const [noticePending, setNoticePending] = useState(false);
  const [noticeError, setNoticeError] = useState<string | null>(null);
  const overlay = state.overlay;
  if (overlay === null) return null;
  const sync = getSyncDisplay(stats, authRefreshStatus);
  const confirm = async () => {
    if (noticePending) return;
    setNoticeError(null);
    setNoticePending(true);
    try {
      await onDispatch({ type: "confirm_monitoring_notice" });
    } catch {
      setNoticeError("Could not save your confirmation. Try again.");
    } finally {
      setNoticePending(false);
    }
  };
  const closeDisabled = overlay === "task_switch" && (pickerPending || state.pendingNative !== null || state.taskActivationPending);
  return (
    <Dialog labelledBy="flow-overlay-title">
      {overlay === "monitoring_notice" && (
        <>
          <h2 id="flow-overlay-title" className="sr-only">
            Monitoring notice
          </h2>
          <MonitoringNotice />
          {noticeError && (
            <p role="alert" className="mt-3 text-sm text-danger">
              {noticeError}
            </p>
          )}
          <WorkspaceButton className="mt-4 w-full" disabled={noticePending} onClick={() => void confirm()}>
            Confirm and continue
          </WorkspaceButton>
        </>
      )}
      {overlay === "task_switch" && (
        <>
          <h2 id="flow-overlay-title" className="sr-only">
            Change task
          </h2>
          <TaskPicker
            switching
            state={state}
            onDispatch={onDispatch}
            onStartShift={noStart}
            onOpenSettings={nothing}
            onMutationPendingChange={setPickerPending}
          />
        </>
      )}
      {overlay === "sync" && (
        <>
          <h2 id="flow-overlay-title" className="text-lg font-bold">
            {sync.heading}
          </h2>
          <WorkspaceCopy className="mt-2">{sync.description}</WorkspaceCopy>
        </>
      )}
      <div className="mt-5 flex justify-end">
        <WorkspaceButton
          variant={overlay === "sync" ? "primary" : "secondary"}
          disabled={closeDisabled}
          onClick={() => void onDispatch({ type: "close_overlay" })}
        >
          {overlay === "sync" ? "Got it" : "Close"}
        </WorkspaceButton>
      </div>
    </Dialog>
  );
}
