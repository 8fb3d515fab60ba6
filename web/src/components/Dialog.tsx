import type { KeyboardEventHandler, ReactNode, RefObject } from "react";

export interface DialogProps {
  children: ReactNode;
  role?: "dialog" | "alertdialog";
  layer?: 50 | 60;
  panelRef?: RefObject<HTMLDivElement | null>;
  labelledBy?: string;
  describedBy?: string;
  onKeyDown?: KeyboardEventHandler<HTMLDivElement>;
}

export function Dialog({
  children,
  role = "dialog",
  layer = 50,
  panelRef,
  labelledBy,
  describedBy,
  onKeyDown,
}: DialogProps) {
  return (
    <div
      className={`fixed inset-0 flex items-end bg-primary/35 p-3.5 ${layer === 60 ? "z-60" : "z-50"}`}
    >
      <div
        ref={panelRef}
        role={role}
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
        onKeyDown={onKeyDown}
        className="max-h-[88%] w-full overflow-y-auto rounded-xl bg-white p-[22px] shadow-hero-indigo"
      >
        {children}
      </div>
    </div>
  );
}
