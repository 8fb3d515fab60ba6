import { useEffect, useId, useRef, type KeyboardEvent, type RefObject } from "react";
import { Dialog } from "./Dialog";
import { WorkspaceButton } from "./WorkspaceUi";

export interface ConfirmationDialogProps {
  title: string;
  message: string;
  confirmLabel: string;
  confirmDisabled?: boolean;
  triggerRef?: RefObject<HTMLElement | null>;
  onCancel: () => void;
  onConfirm: () => void;
}

export function ConfirmationDialog({
  title,
  message,
  confirmLabel,
  confirmDisabled = false,
  triggerRef,
  onCancel,
  onConfirm,
}: ConfirmationDialogProps) {
  const titleId = useId();
  const messageId = useId();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    cancelRef.current?.focus();
    const trigger = triggerRef?.current;
    return () => {
      // Focus goes back to the opener only if it is still part of the page.
      if (trigger && trigger.isConnected) trigger.focus();
    };
  }, [triggerRef]);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      onCancel();
      return;
    }
    if (event.key !== "Tab") return;
    // Focus stays inside: from "Keep editing" to an enabled confirm button, else back.
    event.preventDefault();
    const onCancelButton = document.activeElement === cancelRef.current;
    if (onCancelButton && !confirmDisabled) confirmRef.current?.focus();
    else cancelRef.current?.focus();
  };

  return (
    <Dialog role="alertdialog" layer={60} labelledBy={titleId} describedBy={messageId} onKeyDown={onKeyDown}>
      <h2 id={titleId} className="text-[22px] font-bold">
        {title}
      </h2>
      <p id={messageId} className="mt-2 text-[15px] text-secondary">
        {message}
      </p>
      <div className="mt-5 flex gap-3">
        <WorkspaceButton ref={cancelRef} variant="secondary" className="flex-1" onClick={onCancel}>
          Keep editing
        </WorkspaceButton>
        <WorkspaceButton
          ref={confirmRef}
          className="flex-1"
          disabled={confirmDisabled}
          onClick={() => {
            if (!confirmDisabled) onConfirm();
          }}
        >
          {confirmLabel}
        </WorkspaceButton>
      </div>
    </Dialog>
  );
}
