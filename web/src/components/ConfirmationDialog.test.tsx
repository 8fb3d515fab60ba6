import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useRef, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { ConfirmationDialog } from "./ConfirmationDialog";

function Harness({ confirmDisabled = false, onConfirm = () => undefined }: { confirmDisabled?: boolean; onConfirm?: () => void }) {
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  return (
    <>
      <button ref={trigger} onClick={() => setOpen(true)}>
        Discard
      </button>
      <button>Outside</button>
      {open && (
        <ConfirmationDialog
          title="Discard changes?"
          message="Your edits will be lost."
          confirmLabel="Discard"
          confirmDisabled={confirmDisabled}
          triggerRef={trigger}
          onCancel={() => setOpen(false)}
          onConfirm={onConfirm}
        />
      )}
    </>
  );
}

describe("ConfirmationDialog", () => {
  it("keeps focus inside, cancels on Escape and returns focus to its opener", async () => {
    const user = userEvent.setup();
    render(<Harness />);
    await user.click(screen.getByRole("button", { name: "Discard" }));
    const dialog = screen.getByRole("alertdialog", { name: "Discard changes?" });
    expect(dialog).toHaveAccessibleDescription("Your edits will be lost.");
    const keep = screen.getByRole("button", { name: "Keep editing" });
    const confirm = screen.getAllByRole("button", { name: "Discard" })[1];
    expect(keep).toHaveFocus();
    await user.tab();
    expect(confirm).toHaveFocus();
    await user.tab();
    expect(keep).toHaveFocus();
    await user.tab({ shift: true });
    expect(confirm).toHaveFocus();
    await user.tab({ shift: true });
    expect(keep).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("alertdialog")).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Discard" })).toHaveFocus();
  });

  it("stays on Keep editing and ignores clicks while the confirm button is disabled", async () => {
    const user = userEvent.setup();
    const onConfirm = vi.fn();
    render(<Harness confirmDisabled onConfirm={onConfirm} />);
    await user.click(screen.getByRole("button", { name: "Discard" }));
    const keep = screen.getByRole("button", { name: "Keep editing" });
    await user.tab();
    expect(keep).toHaveFocus();
    await user.click(screen.getAllByRole("button", { name: "Discard" })[1]);
    expect(onConfirm).not.toHaveBeenCalled();
  });
});
