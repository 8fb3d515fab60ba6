import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import {
  NOTICE_VISIBLE_MS,
  NotificationProvider,
  useNotification,
  type AppNotification,
} from "./NotificationProvider";

function Publisher({ notification }: { notification: AppNotification | null }) {
  useNotification(notification);
  return null;
}

type Setter = (notification: AppNotification | null) => void;

/** Publishers whose notifications a test changes from outside. */
function renderPublishers(ids: string[]) {
  const setters: Record<string, Setter> = {};
  function Controlled({ id }: { id: string }) {
    const [notification, setNotification] = useState<AppNotification | null>(null);
    setters[id] = setNotification;
    return <Publisher notification={notification} />;
  }
  render(
    <NotificationProvider>
      {ids.map((id) => (
        <Controlled key={id} id={id} />
      ))}
    </NotificationProvider>,
  );
  return (id: string, notification: Partial<AppNotification> | null) =>
    act(() =>
      setters[id](
        notification && {
          id,
          revision: 1,
          tone: "info",
          title: id,
          message: `${id} message`,
          ...notification,
        },
      ),
    );
}

function titles(): string[] {
  return [...document.querySelectorAll('[role="alert"], [role="status"]')].map(
    (card) => card.querySelector("p")?.textContent ?? "",
  );
}

describe("notification centre", () => {
  it("orders by tone, then by first registration; new text keeps the place", () => {
    const publish = renderPublishers(["a", "b", "c", "d"]);
    publish("a", { tone: "info" });
    publish("b", { tone: "success" });
    publish("c", { tone: "info" });
    publish("d", { tone: "warning" });
    expect(titles()).toEqual(["d", "a", "c", "b"]);
    publish("a", { tone: "info", message: "new text", revision: 2 });
    expect(titles()).toEqual(["d", "a", "c", "b"]);
    publish("b", { tone: "error" });
    expect(titles()).toEqual(["b", "d", "a", "c"]);
    expect(screen.getAllByRole("alert")).toHaveLength(1);
  });

  it("keeps a dismissal for its revision only, and forgets it when withdrawn", async () => {
    const user = userEvent.setup();
    const publish = renderPublishers(["sync"]);
    publish("sync", { title: "Cloud sync is paused", revision: "retrying_later" });
    await user.click(screen.getByRole("button", { name: "Dismiss Cloud sync is paused notification" }));
    expect(titles()).toEqual([]);
    publish("sync", { title: "Cloud sync is paused", revision: "retrying_later", message: "same revision" });
    expect(titles()).toEqual([]);
    publish("sync", { title: "Reconnecting", revision: "refreshing" });
    expect(titles()).toEqual(["Reconnecting"]);
    await user.click(screen.getByRole("button", { name: "Dismiss Reconnecting notification" }));
    publish("sync", null);
    publish("sync", { title: "Reconnecting", revision: "refreshing" });
    expect(titles()).toEqual(["Reconnecting"]);
  });

  it("lets success and info notices go after a few seconds; errors, warnings and notices that ask for something stay", () => {
    vi.useFakeTimers();
    try {
      const cases: Array<{ id: string; notice: Partial<AppNotification>; stays: boolean }> = [
        { id: "saved", notice: { tone: "success" }, stays: false },
        { id: "reconnecting", notice: { tone: "info" }, stays: false },
        { id: "failed", notice: { tone: "error" }, stays: true },
        { id: "paused", notice: { tone: "warning" }, stays: true },
        { id: "offer", notice: { tone: "info", action: { label: "Update", onClick: () => undefined } }, stays: true },
        { id: "download", notice: { tone: "info", progress: { label: "Download", value: 10 } }, stays: true },
      ];
      const publish = renderPublishers(cases.map(({ id }) => id));
      for (const { id, notice } of cases) publish(id, notice);
      act(() => vi.advanceTimersByTime(NOTICE_VISIBLE_MS - 100));
      expect(titles().sort()).toEqual(cases.map(({ id }) => id).sort());
      act(() => vi.advanceTimersByTime(200));
      expect(titles().sort()).toEqual(cases.filter(({ stays }) => stays).map(({ id }) => id).sort());
      // Gone for its revision only: news under the same id is shown again.
      publish("saved", { tone: "success", revision: 2, message: "Saved again" });
      expect(titles()).toContain("saved");
    } finally {
      vi.useRealTimers();
    }
  });

  it("runs the latest action handler and draws progress", async () => {
    const user = userEvent.setup();
    const first = vi.fn();
    const second = vi.fn();
    const publish = renderPublishers(["update"]);
    publish("update", { action: { label: "Update", onClick: first } });
    publish("update", { action: { label: "Update", onClick: second }, progress: { label: "Update download progress", value: 40 } });
    const card = screen.getByRole("status");
    await user.click(within(card).getByRole("button", { name: "Update" }));
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
    expect(within(card).getByLabelText("Update download progress")).toHaveAttribute("value", "40");
  });
});
