import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { WorkspaceSchedule, WorkspaceScheduleDraft } from "../lib/records";
import { NotificationProvider } from "../notifications/NotificationProvider";
import { FakeShell } from "../test/fakeShell";
import { workspaceTeam } from "../test/fakeWorkspace";
import { SchedulePage } from "./SchedulePage";

const TIMEOUT = "WORKSPACE_TIMEOUT: Workspace request timed out: operation timed out";

interface SchedulesBody {
  action: "get" | "save";
  team_id: string;
  schedules?: WorkspaceScheduleDraft[];
}

/** A server that keeps each team's list; `fail` may refuse a request before it is applied. */
class ScheduleServer {
  lists = new Map<string, WorkspaceSchedule[]>();
  bodies: SchedulesBody[] = [];
  nextId = 100;
  fail: (body: SchedulesBody) => string | "applied-then-timeout" | null = () => null;

  handle(body: SchedulesBody) {
    this.bodies.push(body);
    const failure = this.fail(body);
    if (failure && failure !== "applied-then-timeout") throw failure;
    if (body.action === "save") {
      this.lists.set(
        body.team_id,
        (body.schedules ?? []).map((entry) => ({ id: entry.id ?? this.nextId++, end_weekday: entry.start_weekday, ...entry })),
      );
    }
    if (failure === "applied-then-timeout") throw TIMEOUT;
    return { schedules: this.lists.get(body.team_id) ?? [] };
  }

  actions() {
    return this.bodies.map((body) => `${body.action}:${body.team_id}`);
  }
}

const support = workspaceTeam("team-a", { name: "Support" });
const billing = workspaceTeam("team-b", { name: "Billing" });
const sales = workspaceTeam("team-c", { name: "Sales" });

let shell: FakeShell;
let server: ScheduleServer;

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  shell = new FakeShell({ platform: "linux" });
  server = new ScheduleServer();
  shell.on("workspace_schedules", (args) => server.handle(args.body as SchedulesBody));
  shell.install();
});

function renderPage(teams = [support], extra: { onSaved?: () => Promise<void>; onCancel?: () => void; initialTeamId?: string } = {}) {
  const onSaved = extra.onSaved ?? vi.fn(async () => undefined);
  const onCancel = extra.onCancel ?? vi.fn();
  render(
    <NotificationProvider>
      <SchedulePage teams={teams} initialTeamId={extra.initialTeamId} onCancel={onCancel} onSaved={onSaved} />
    </NotificationProvider>,
  );
  return { onSaved, onCancel };
}

async function addMonday(user: ReturnType<typeof userEvent.setup>) {
  await user.click(await screen.findByRole("switch", { name: "Monday schedule" }));
}

describe("schedule page", () => {
  it("fails the whole load when one team cannot be read, and retries", async () => {
    const user = userEvent.setup();
    server.fail = (body) => (body.team_id === "team-b" && server.bodies.length <= 2 ? "503: unavailable" : null);
    renderPage([support, billing]);
    expect(await screen.findByRole("alert")).toHaveTextContent("Could not load client schedules. Check your connection and retry.");
    expect(screen.getByRole("button", { name: "Save" })).toBeDisabled();
    expect(screen.getByRole("combobox")).toBeDisabled();
    await user.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByRole("group", { name: "Working days" })).toBeInTheDocument();
  });

  it("starts a team without hours at 09:00-17:00 and opens the day its chip turns on", async () => {
    const user = userEvent.setup();
    renderPage();
    expect(await screen.findByLabelText("Bulk start time")).toHaveValue("09:00");
    expect(screen.queryByRole("button", { name: /^Edit .* hours$/ })).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Apply to 0 days" })).toBeDisabled();
    await addMonday(user);
    expect(screen.getByRole("button", { name: "Edit Monday hours", expanded: true })).toHaveTextContent("9:00am–5:00pm");
    expect(screen.getByLabelText("Monday interval 1 end")).toHaveValue("17:00");
    expect(screen.getByRole("button", { name: "Apply to 1 day" })).toBeEnabled();
  });

  it("blocks Save while a range is incomplete, naming the team and the day", async () => {
    const user = userEvent.setup();
    renderPage();
    await addMonday(user);
    await user.click(screen.getByRole("button", { name: "+ Add interval" }));
    expect(screen.getByRole("alert")).toHaveTextContent("Support: Complete every time range for Monday.");
    expect(screen.getByRole("button", { name: "Save" })).toBeDisabled();
    await user.click(screen.getByRole("button", { name: "Remove Monday interval 2" }));
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Save" })).toBeEnabled();
  });

  it("keeps a day turned off and on again as a change, but not a time typed back", async () => {
    const user = userEvent.setup();
    server.lists.set("team-a", [{ id: 7, start_weekday: 1, end_weekday: 1, start_minutes: 540, end_minutes: 1020 }]);
    renderPage();
    const end = await screen.findByLabelText("Monday interval 1 end");
    const save = screen.getByRole("button", { name: "Save" });
    // A time field hands over a whole HH:MM text at a time.
    fireEvent.change(end, { target: { value: "18:00" } });
    expect(save).toBeEnabled();
    fireEvent.change(end, { target: { value: "17:00" } });
    expect(save).toBeDisabled();
    await user.click(screen.getByRole("switch", { name: "Monday schedule" }));
    await user.click(screen.getByRole("switch", { name: "Monday schedule" }));
    expect(save).toBeEnabled();
  });

  it("treats a timed-out save as done when the read-back matches", async () => {
    const user = userEvent.setup();
    server.fail = (body) => (body.action === "save" ? "applied-then-timeout" : null);
    const { onSaved } = renderPage();
    await addMonday(user);
    await user.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(onSaved).toHaveBeenCalledTimes(1));
    expect(server.actions()).toEqual(["get:team-a", "save:team-a", "get:team-a"]);
    expect(screen.queryByText("Schedule was not saved")).not.toBeInTheDocument();
  });

  it("fails a timed-out save that the read-back does not show, and reads back again before the next save", async () => {
    const user = userEvent.setup();
    let saves = 0;
    server.fail = (body) => (body.action === "save" && ++saves === 1 ? TIMEOUT : null);
    const { onSaved } = renderPage();
    await addMonday(user);
    await user.click(screen.getByRole("button", { name: "Save" }));
    expect(await screen.findByText("Schedule was not saved")).toBeInTheDocument();
    expect(
      screen.getByText(
        "Could not save Support. Workspace did not respond in time. Check your connection and retry. Their changes are still here; try again.",
      ),
    ).toBeInTheDocument();
    expect(onSaved).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Save" })).toBeEnabled();

    await user.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(onSaved).toHaveBeenCalledTimes(1));
    // The load, the save, its read-back; then the read-back that must come first again.
    expect(server.actions()).toEqual(["get:team-a", "save:team-a", "get:team-a", "get:team-a", "save:team-a"]);
  });

  it("names only the team that failed, keeps the others saved and sends only it again", async () => {
    const user = userEvent.setup();
    let refuse = true;
    server.fail = (body) => (body.action === "save" && body.team_id === "team-b" && refuse ? '422: {"error":"Outside business hours"}' : null);
    const { onSaved } = renderPage([support, billing, sales]);
    for (const teamId of ["team-a", "team-b", "team-c"]) {
      await user.selectOptions(await screen.findByRole("combobox"), teamId);
      await user.click(screen.getByRole("switch", { name: teamId === "team-b" ? "Tuesday schedule" : teamId === "team-a" ? "Monday schedule" : "Wednesday schedule" }));
    }
    await user.click(screen.getByRole("button", { name: "Save" }));
    expect(
      await screen.findByText("Could not save Billing. Outside business hours Their changes are still here; try again."),
    ).toBeInTheDocument();
    expect(server.lists.get("team-a")).toHaveLength(1);
    expect(server.lists.get("team-c")).toHaveLength(1);
    expect(server.lists.has("team-b")).toBe(false);
    expect(onSaved).not.toHaveBeenCalled();

    refuse = false;
    const sent = server.bodies.length;
    await user.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(onSaved).toHaveBeenCalledTimes(1));
    expect(server.actions().slice(sent)).toEqual(["save:team-b"]);
  });

  it("says the schedules were saved when only the refresh after saving fails", async () => {
    const user = userEvent.setup();
    renderPage([support], { onSaved: async () => Promise.reject(new Error("Workspace refresh failed")) });
    await addMonday(user);
    await user.click(screen.getByRole("button", { name: "Save" }));
    expect(
      await screen.findByText("Schedules were saved, but the page could not refresh. Workspace refresh failed"),
    ).toBeInTheDocument();
    expect(server.lists.get("team-a")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Save" })).toBeDisabled();
  });

  it("asks before going back with unsaved changes", async () => {
    const user = userEvent.setup();
    const { onCancel } = renderPage();
    await addMonday(user);
    await user.click(screen.getByRole("button", { name: "Back" }));
    const dialog = screen.getByRole("alertdialog", { name: "Unsaved changes" });
    await user.click(within(dialog).getByRole("button", { name: "Keep editing" }));
    expect(onCancel).not.toHaveBeenCalled();
    await user.click(screen.getByRole("button", { name: "Back" }));
    await user.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Go back anyway" }));
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it("shows the conflict between two teams in the issues box and marks both in the client choice", async () => {
    const user = userEvent.setup();
    server.lists.set("team-a", [{ id: 1, start_weekday: 6, end_weekday: 0, start_minutes: 1380, end_minutes: 60 }]);
    server.lists.set("team-b", [{ id: 2, start_weekday: 0, end_weekday: 0, start_minutes: 0, end_minutes: 30 }]);
    renderPage([support, billing]);
    const box = await screen.findByText("Client hours overlap");
    expect(box.parentElement).toHaveTextContent("SundaySupport overlaps Billing.");
    const options = within(screen.getByRole("combobox")).getAllByRole("option");
    expect(options.map((option) => option.textContent)).toEqual([
      "Support · Acme · Needs attention",
      "Billing · Acme · Needs attention",
    ]);
    expect(screen.getByRole("button", { name: "Save" })).toBeDisabled();
    await user.click(screen.getByRole("button", { name: "Clear all" }));
    expect(screen.queryByText("Client hours overlap")).not.toBeInTheDocument();
  });
});
