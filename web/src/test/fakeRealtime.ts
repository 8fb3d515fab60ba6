// A realtime service at the websocket level, for the page's unit tests: it accepts channel
// joins and heartbeats as the realtime service does (JSON frames of
// [join_ref, ref, topic, event, payload]), records what the client sent, and pushes
// broadcasts on demand. The heartbeat worker is replaced by an inert stand-in.
import { vi } from "vitest";

type Frame = [string | null, string | null, string, string, Record<string, unknown>];

export class FakeRealtime {
  readonly sockets: FakeSocket[] = [];
  readonly workers: FakeWorker[] = [];
  readonly frames: Frame[] = [];

  install() {
    const realtime = this;
    class Socket extends FakeSocket {
      constructor(url: string) {
        super(url, realtime);
        realtime.sockets.push(this);
      }
    }
    class Worker extends FakeWorker {
      constructor() {
        super();
        realtime.workers.push(this);
      }
    }
    vi.stubGlobal("WebSocket", Socket);
    vi.stubGlobal("Worker", Worker);
    URL.createObjectURL = () => "blob:heartbeat";
    URL.revokeObjectURL = () => undefined;
  }

  get socket(): FakeSocket | undefined {
    return this.sockets.at(-1);
  }

  sent(event: string): Frame[] {
    return this.frames.filter((frame) => frame[3] === event);
  }

  broadcast(topic: string, event: string) {
    this.socket?.deliver([null, null, `realtime:${topic}`, "broadcast", { type: "broadcast", event, payload: {} }]);
  }
}

export class FakeSocket {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSING = 2;
  static readonly CLOSED = 3;
  readyState = 0;
  binaryType = "arraybuffer";
  protocol = "";
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: string }) => void) | null = null;
  onclose: ((event: { code: number; reason: string; wasClean: boolean }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;

  constructor(
    readonly url: string,
    private readonly realtime: FakeRealtime,
  ) {
    setTimeout(() => {
      if (this.readyState !== 0) return;
      this.readyState = 1;
      this.onopen?.({});
    }, 0);
  }

  send(data: string) {
    const frame = JSON.parse(data) as Frame;
    this.realtime.frames.push(frame);
    const [joinRef, ref, topic, event] = frame;
    if (event === "phx_join" || event === "heartbeat" || event === "phx_leave" || event === "access_token") {
      setTimeout(() => this.deliver([joinRef, ref, topic, "phx_reply", { status: "ok", response: {} }]), 0);
    }
  }

  deliver(frame: Frame) {
    if (this.readyState === 1) this.onmessage?.({ data: JSON.stringify(frame) });
  }

  close(code = 1000, reason = "") {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({ code, reason, wasClean: true });
  }
}

export class FakeWorker {
  terminated = false;
  onmessage: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  postMessage() {}
  terminate() {
    this.terminated = true;
  }
}
