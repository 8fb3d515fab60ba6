// A resume always ends: through the page's real hooks and screens, with commands answered as a
// window answers them (late, side by side, out of call order), every engine behaviour leaves
// the worker either working or on the recovery screen with both buttons usable, and nothing
// is sent twice.
import { act, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { useRecorderController, type RecorderControllerState } from "../hooks/useRecorderController";
import { getRecorderErrorMessage, getWorkspaceErrorMessage, INTERRUPTED_SHIFT_DIAGNOSTIC } from "../lib/errors";
import { NotificationProvider } from "../notifications/NotificationProvider";
import { HomePage } from "../pages/HomePage";
import { createWorld, settle, type FlowWorld } from "../test/flowHarness";
import { RESUME_FAILURE, RESUME_START_LIMIT_MS, RESUME_TIMED_OUT, RESUME_WITHOUT_CAPTURE } from "./useWorkspaceNative";
import { useWorkspaceFlow, type WorkspaceFlowHandle } from "./useWorkspaceFlow";

const BUSY = "Screenpipe is already running or starting";
const SPAWN_FAILED = "Failed to spawn screenpipe from /runtime/screenpipe: No such file";

/**
 * Lets about `ms` of the page's time pass timer by timer, rendering after each, as a window
 * renders after each task: replies that come apart are rendered apart (one act() over the whole
 * span would fold them into one render).
 */
async function live(ms: number) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (vi.getTimerCount() === 0) {
      await settle(end - Date.now());
      break;
    }
    await act(async () => {
      await vi.advanceTimersToNextTimerAsync();
    });
  }
}

interface Seen {
  flow: WorkspaceFlowHandle;
  recorder: RecorderControllerState;
}

function Page({ seen }: { seen: { current: Seen | null } }) {
  const recorder = useRecorderController();
  const flow = useWorkspaceFlow(recorder, "idle", "user-1", true);
  seen.current = { flow, recorder };
  return (
    <HomePage
      sync={{ stats: null }}
      onOpenSettings={() => undefined}
      onSignOut={() => undefined}
      onOpenSchedule={() => undefined}
      userEmail="worker@example.com"
      authRefreshStatus="idle"
      recorder={recorder}
      flow={flow}
    />
  );
}

/** Replies as a window delivers them: the server takes its time, the engine's queries are quick. */
function windowTiming(world: FlowWorld) {
  world.shell.slow("workspace_bootstrap", 180).slow("workspace_shift", 240).slow("screenpipe_status", 15).slow("screenpipe_stop", 60);
}

type From = "break" | "interruption";

/** Working with capture, then on a break or interrupted: the screen the worker resumes from. */
async function beforeResume(world: FlowWorld, from: From) {
  const seen: { current: Seen | null } = { current: null };
  render(
    <NotificationProvider>
      <Page seen={seen} />
    </NotificationProvider>,
  );
  await settle();
  const flow = () => seen.current!.flow;
  act(() => void flow().dispatch({ type: "start_setup" }));
  await act(async () => {
    await flow().startShift(["task-1"]);
  });
  await live(1_000);
  expect(flow().state.screen).toBe("working");
  windowTiming(world);
  if (from === "break") {
    act(() => void flow().dispatch({ type: "open_break_setup" }));
    act(() => flow().takeBreak(15));
    await live(2_000);
    expect(flow().state.screen).toBe("break");
  } else {
    act(() => world.engine.setStatus("Stopped"));
    await live(1_000);
    expect(flow().state).toMatchObject({ screen: "recovery", error: INTERRUPTED_SHIFT_DIAGNOSTIC });
  }
  return seen;
}

function counts(world: FlowWorld) {
  return {
    starts: world.shell.callsTo("screenpipe_start").length,
    stops: world.shell.callsTo("screenpipe_stop").length,
    endBreaks: world.workspace.shiftActions.filter((action) => action === "end_break").length,
  };
}

/** On the recovery screen with its two buttons usable, `error` kept and `told` shown. */
function expectRecoveryUsable(seen: { current: Seen | null }, error: string, told = getWorkspaceErrorMessage(error, null)) {
  expect(seen.current!.flow.state).toMatchObject({ screen: "recovery", pendingNative: null, error });
  expect(screen.getByRole("button", { name: "Restarting Session" })).toBeEnabled();
  expect(screen.getByRole("button", { name: "End it there" })).toBeEnabled();
  expect(screen.getAllByRole("alert").map((alert) => alert.textContent)).toContainEqual(expect.stringContaining(told));
}

interface Row {
  name: string;
  /** Scripts the engine's answer to the resume's start (the start before it ran normally). */
  script: (world: FlowWorld) => void;
  /** Where the resume ends: working, or the recovery screen with this error. */
  ends: "working" | string;
  /** What the screen shows, when not the error's own text (the engine's error comes first). */
  told?: string;
  /** Stops the page asks for after the resume (capture it must not keep). */
  stops?: number;
}

const rows: Row[] = [
  {
    name: "starts after waiting its turn, its status asked only after it answered",
    script: ({ shell }) => shell.slow("screenpipe_start", 2_000),
    ends: "working",
  },
  {
    name: "goes Starting then Stopped in one task",
    script: ({ shell, engine }) =>
      shell.on("screenpipe_start", () => {
        engine.setStatus("Starting");
        engine.setStatus("Stopped");
        return null;
      }),
    ends: RESUME_WITHOUT_CAPTURE,
  },
  {
    name: "answers the start without any change of status",
    script: ({ shell }) => shell.on("screenpipe_start", () => null),
    ends: RESUME_WITHOUT_CAPTURE,
  },
  {
    name: "fails the start",
    script: ({ shell }) =>
      shell.on("screenpipe_start", () => {
        throw SPAWN_FAILED;
      }),
    ends: SPAWN_FAILED,
  },
  {
    name: "fails the status query",
    script: ({ shell }) =>
      shell.on("screenpipe_status", () => {
        throw "status unavailable";
      }),
    ends: "status unavailable",
    stops: 1,
  },
  {
    name: "reports an error, then runs",
    script: ({ shell, engine }) =>
      shell.on("screenpipe_start", () => {
        engine.setStatus("Starting");
        engine.setStatus({ Error: "Capture host exited" });
        setTimeout(() => {
          engine.setStatus("Running");
          engine.produceMedia();
        }, 1_500);
        return null;
      }),
    ends: "Capture host exited",
    stops: 1,
  },
  {
    name: "fails with an empty error whose event comes after the status answer",
    script: ({ shell, engine }) => {
      shell.on("screenpipe_start", () => {
        engine.status = { Error: "" };
        setTimeout(() => engine.setStatus({ Error: "" }), 500);
        return null;
      });
    },
    ends: RESUME_FAILURE,
    told: getRecorderErrorMessage(""),
  },
  {
    name: "never answers the start",
    script: ({ shell }) => void shell.holdNext("screenpipe_start"),
    ends: RESUME_TIMED_OUT,
  },
  {
    name: "answers the start only after the page's bound, and then starts",
    script: ({ shell }) => shell.slow("screenpipe_start", RESUME_START_LIMIT_MS + 2_000),
    ends: RESUME_TIMED_OUT,
    stops: 1,
  },
  {
    name: "refuses the start as busy after its launch-lock wait",
    script: ({ shell }) =>
      shell.slow("screenpipe_start", 5_000).on("screenpipe_start", () => {
        throw BUSY;
      }),
    ends: BUSY,
  },
  {
    name: "keeps failing, coming back as Starting again and again",
    script: ({ shell, engine }) =>
      shell.on("screenpipe_start", () => {
        engine.setStatus("Starting");
        const retry = setInterval(() => {
          if (engine.status === "Starting") engine.setStatus("Starting");
          else clearInterval(retry);
        }, 2_000);
        return null;
      }),
    ends: RESUME_TIMED_OUT,
    stops: 1,
  },
  {
    name: "is already running, unseen by the page, and the start changes nothing",
    script: ({ shell, engine }) => {
      engine.status = "Running";
      shell.on("screenpipe_start", () => null);
    },
    ends: "working",
  },
];

describe.each<From>(["break", "interruption"])("a resume from %s always ends", (from) => {
  it.each(rows)("when the engine $name", async (row) => {
    const world = createWorld();
    const seen = await beforeResume(world, from);
    const before = counts(world);
    row.script(world);
    act(() => seen.current!.flow.resumeShift());
    // Past the page's bound and any late answer, second by second as a window renders.
    await live(RESUME_START_LIMIT_MS + 5_000);

    if (row.ends === "working") {
      expect(seen.current!.flow.state).toMatchObject({ screen: "working", pendingNative: null, error: null });
      expect(seen.current!.recorder.isMediaReady).toBe(true);
    } else {
      expectRecoveryUsable(seen, row.ends, row.told);
    }
    const after = counts(world);
    expect(after.starts - before.starts).toBe(1);
    expect(after.stops - before.stops).toBe(row.stops ?? 0);
    expect(after.endBreaks - before.endBreaks).toBe(from === "break" ? 1 : 0);

    // Resume works again from where it ended, and this time capture comes back.
    if (row.ends !== "working") {
      world.shell.on("screenpipe_status", () => world.engine.status);
      scriptNormalStart(world);
      act(() => seen.current!.flow.resumeShift());
      await live(5_000);
      expect(seen.current!.flow.state).toMatchObject({ screen: "working", pendingNative: null });
      expect(counts(world).starts - before.starts).toBe(2);
    }
  });
});

/** The engine's usual start again: Starting, then Running with media a moment later. */
function scriptNormalStart({ shell, engine }: FlowWorld) {
  shell.slow("screenpipe_start", 300).on("screenpipe_start", () => {
    engine.setStatus("Starting");
    setTimeout(() => {
      engine.setStatus("Running");
      engine.produceMedia();
    }, 1_000);
    return null;
  });
}

describe("a late answer of a resume that already ended", () => {
  it("leaves a newer attempt alone", async () => {
    const world = createWorld();
    const seen = await beforeResume(world, "break");
    const releaseFirst = world.shell.holdNext("screenpipe_start");
    act(() => seen.current!.flow.resumeShift());
    await live(RESUME_START_LIMIT_MS + 1_000);
    expectRecoveryUsable(seen, RESUME_TIMED_OUT);

    // The worker resumes again; its shift is still being read when the first start answers,
    // having started nothing.
    world.shell.on("screenpipe_start", () => null);
    const releaseRead = world.shell.holdNext("workspace_bootstrap");
    act(() => seen.current!.flow.resumeShift());
    await live(500);
    releaseFirst();
    await live(500);
    expect(seen.current!.flow.state.pendingNative).toBe("resume_reconcile");
    scriptNormalStart(world);
    releaseRead();
    await live(5_000);
    expect(seen.current!.flow.state).toMatchObject({ screen: "working", pendingNative: null, error: null });
    expect(world.shell.callsTo("screenpipe_start")).toHaveLength(3);
  });

  it("does not report a second failure after the resumed capture stopped", async () => {
    const world = createWorld();
    const seen = await beforeResume(world, "break");
    // The start waits its turn while the engine comes back by itself and runs.
    const releaseStart = world.shell.holdNext("screenpipe_start");
    world.shell.on("screenpipe_start", () => null);
    act(() => seen.current!.flow.resumeShift());
    await live(1_000);
    act(() => {
      world.engine.setStatus("Running");
      world.engine.produceMedia();
    });
    await live(1_000);
    expect(seen.current!.flow.state).toMatchObject({ screen: "working", pendingNative: null });
    // Then capture stops, and only after that does the start answer.
    act(() => world.engine.setStatus("Stopped"));
    await live(1_000);
    expectRecoveryUsable(seen, INTERRUPTED_SHIFT_DIAGNOSTIC);
    releaseStart();
    await live(3_000);
    expectRecoveryUsable(seen, INTERRUPTED_SHIFT_DIAGNOSTIC);
  });
});
