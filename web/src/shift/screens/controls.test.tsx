import { act, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CircleControl, LIVE_RING_PULSES } from "./controls";

function ring(container: HTMLElement): HTMLElement | null {
  return container.querySelector("span[aria-hidden='true']");
}

function setAttended(focused: boolean) {
  vi.spyOn(document, "hasFocus").mockReturnValue(focused);
}

describe("CircleControl's live ring", () => {
  afterEach(() => vi.restoreAllMocks());

  it("pulses a few times while the window is attended, then rests until the worker comes back", () => {
    setAttended(true);
    const { container } = render(<CircleControl label="End shift" tone="live" onClick={() => {}} />);
    const first = ring(container)!;
    expect(first.dataset.pulsing).toBe("true");
    expect(first.style.animationIterationCount).toBe(String(LIVE_RING_PULSES));

    // The pulses have run: the ring keeps its place and draws nothing more.
    act(() => void fireEvent.animationEnd(first));
    expect(ring(container)!.dataset.pulsing).toBeUndefined();
    expect(ring(container)!.className).not.toContain("animate-");

    // Back to the window: a new burst.
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(ring(container)!.dataset.pulsing).toBe("true");

    // Leaving the window stops it at once.
    setAttended(false);
    act(() => void window.dispatchEvent(new Event("blur")));
    expect(ring(container)!.dataset.pulsing).toBeUndefined();
  });

  it("does not pulse in a window the worker is not looking at", () => {
    setAttended(false);
    const { container } = render(<CircleControl label="End shift" tone="live" onClick={() => {}} />);
    expect(ring(container)!.dataset.pulsing).toBeUndefined();
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    expect(ring(container)!.dataset.pulsing).toBeUndefined();
  });

  it("has no ring unless the shift is live", () => {
    setAttended(true);
    const { container } = render(<CircleControl label="Resume" tone="paused" onClick={() => {}} />);
    expect(ring(container)).toBeNull();
  });
});
