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
import type { ScreenpipeStatus } from "../lib/native-records";
import { createWorld, settle, type FlowWorld } from "../test/flowHarness";
import { RESUME_FAILURE, RESUME_START_LIMIT_MS, RESUME_TIMED_OUT, RESUME_WITHOUT_CAPTURE } from "./useWorkspaceNative";
import { useWorkspaceFlow, type WorkspaceFlowHandle } from "./useWorkspaceFlow";

const ALREADY_RUNNING = "Screenpipe is already running or starting";
const LAUNCH_BUSY = "Another start or stop of Screenpipe is still under way; try again in a moment";
/** The native start's own bound: its launch-lock wait (5 s) and its port wait (3 s). */
const NATIVE_START_BOUND_MS = 8_000;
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

/** Working with capture, its replies coming as in a window. */
async function atWork(world: FlowWorld) {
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
  return seen;
}

/** Working with capture, then on a break or interrupted: the screen the worker resumes from. */
async function beforeResume(world: FlowWorld, from: From) {
  const seen = await atWork(world);
  const flow = () => seen.current!.flow;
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
        throw LAUNCH_BUSY;
      }),
    ends: LAUNCH_BUSY,
  },
  {
    name: "answers the start at the end of its own bound, then starts",
    script: (world) => {
      scriptNormalStart(world);
      world.shell.slow("screenpipe_start", NATIVE_START_BOUND_MS);
    },
    ends: "working",
  },
  {
    name: "fails at once, its Starting and Stopped overtaking the status answer read while it was Starting",
    script: ({ shell, engine }) => {
      shell
        .on("screenpipe_start", () => {
          // Stored and numbered, but its event is still on the way when the start answers.
          engine.status = "Starting";
          engine.sequence += 1;
          return null;
        })
        .on("screenpipe_status", () => {
          const read = { status: engine.status, sequence: engine.sequence };
          const starting = engine.sequence;
          setTimeout(() => {
            engine.sendLate("Starting", starting);
            engine.setStatus("Stopped");
          }, 2);
          return new Promise((answer) => setTimeout(() => answer(read), 5));
        });
    },
    ends: RESUME_WITHOUT_CAPTURE,
  },
  {
    name: "is already running, unseen by the page, and the start answers that it is",
    script: ({ shell, engine }) => {
      engine.status = "Running";
      engine.sequence += 1;
      shell.on("screenpipe_start", () => {
        throw ALREADY_RUNNING;
      });
    },
    ends: "working",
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
    const answerStatus = world.shell.scripted("screenpipe_status");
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
    // The page holds the engine's own status, whatever order its news came in.
    expect(seen.current!.recorder.status).toEqual(world.engine.status);

    // Resume works again from where it ended, and this time capture comes back.
    if (row.ends !== "working") {
      world.shell.on("screenpipe_status", answerStatus);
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

describe("a resume from a break that fails", () => {
  it("is not followed by an automatic resume of its own break's end, when its replies fold into one render", async () => {
    const world = createWorld();
    const seen = await beforeResume(world, "break");
    const before = counts(world);
    world.shell.on("screenpipe_start", () => null);
    act(() => seen.current!.flow.resumeShift());
    // One act over every reply: the shift read, the break's end, the start and the status
    // answer reach the page as a single render.
    await settle(5_000);
    await live(RESUME_START_LIMIT_MS + 5_000);
    expectRecoveryUsable(seen, RESUME_WITHOUT_CAPTURE);
    expect(counts(world).starts - before.starts).toBe(1);
  });
});

describe("a late copy of an older engine status", () => {
  it.each<ScreenpipeStatus>(["Starting", "Stopped"])("leaves the working screen and its capture as they are: %s", async (late) => {
    const world = createWorld();
    const seen = await atWork(world);
    const before = counts(world);
    expect(world.engine.status).toBe("Running");
    // The engine went Starting, then Running; a copy of an older change arrives after both.
    act(() => world.engine.sendLate(late, world.engine.sequence - 1));
    await live(3_000);
    expect(seen.current!.flow.state).toMatchObject({ screen: "working", pendingNative: null, error: null });
    expect(seen.current!.recorder).toMatchObject({ status: "Running", isMediaReady: true });
    expect(screen.getByRole("button", { name: "Take a break" })).toBeEnabled();
    expect(counts(world)).toEqual(before);
  });
});

describe("a resume that ends while its shift is read", () => {
  it("leaves the break on the server as it is, for a shift no recorder owns yet", async () => {
    const world = createWorld();
    const seen = await beforeResume(world, "break");
    world.workspace.shift!.recorder_device_id = null;
    const before = counts(world);
    const releaseRead = world.shell.holdNext("workspace_bootstrap");
    act(() => seen.current!.flow.resumeShift());
    await live(500);
    expect(seen.current!.flow.state.pendingNative).toBe("resume_reconcile");
    // The engine reports an error: the resume ends there, before the shift has been read.
    act(() => world.engine.setStatus({ Error: "Capture host exited" }));
    await live(500);
    expect(seen.current!.flow.state).toMatchObject({ pendingNative: null, error: "Capture host exited" });
    releaseRead();
    await live(3_000);
    expect(counts(world)).toEqual(before);
    expect(world.workspace.shift!.is_on_break).toBe(true);
    expect(seen.current!.flow.state).toMatchObject({ pendingNative: null, isOnBreak: true });
  });
});
