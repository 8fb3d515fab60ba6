// A realtime service for the page's end-to-end tests: a minimal websocket endpoint (RFC 6455
// text frames, ping and close) at /realtime/v1/websocket on the page's own loopback server, so
// the page reaches it under its own origin. It speaks the channel protocol the page's realtime
// client uses: JSON frames [join_ref, ref, topic, event, payload], joins and heartbeats are
// answered "ok", and a broadcast is pushed to every joined socket on demand.
import { createHash } from "node:crypto";

const GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

function encodeFrame(opcode, payload) {
  const length = payload.length;
  const header =
    length < 126
      ? Buffer.from([0x80 | opcode, length])
      : length < 65536
        ? Buffer.from([0x80 | opcode, 126, length >> 8, length & 0xff])
        : Buffer.concat([Buffer.from([0x80 | opcode, 127]), (() => {
            const size = Buffer.alloc(8);
            size.writeBigUInt64BE(BigInt(length));
            return size;
          })()]);
  return Buffer.concat([header, payload]);
}

class Connection {
  constructor(socket, url, service) {
    this.socket = socket;
    this.url = url;
    this.service = service;
    this.buffer = Buffer.alloc(0);
    this.topics = new Set();
    socket.on("data", (chunk) => this.read(chunk));
    socket.on("close", () => service.connections.delete(this));
    socket.on("error", () => service.connections.delete(this));
  }

  read(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      if (this.buffer.length < 2) return;
      const opcode = this.buffer[0] & 0x0f;
      const masked = (this.buffer[1] & 0x80) !== 0;
      let length = this.buffer[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return;
        length = this.buffer.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (this.buffer.length < 10) return;
        length = Number(this.buffer.readBigUInt64BE(2));
        offset = 10;
      }
      const maskAt = offset;
      if (masked) offset += 4;
      if (this.buffer.length < offset + length) return;
      const payload = Buffer.from(this.buffer.subarray(offset, offset + length));
      if (masked) for (let i = 0; i < payload.length; i++) payload[i] ^= this.buffer[maskAt + (i % 4)];
      this.buffer = this.buffer.subarray(offset + length);
      if (opcode === 0x8) {
        this.socket.end(encodeFrame(0x8, Buffer.alloc(0)));
        return;
      }
      if (opcode === 0x9) this.socket.write(encodeFrame(0xa, payload));
      if (opcode === 0x1) this.message(payload.toString("utf8"));
    }
  }

  message(text) {
    const frame = JSON.parse(text);
    this.service.frames.push(frame);
    const [joinRef, ref, topic, event] = frame;
    if (event === "phx_join") this.topics.add(topic);
    if (event === "phx_leave") this.topics.delete(topic);
    if (["phx_join", "phx_leave", "heartbeat", "access_token"].includes(event)) {
      const reply = () => this.send([joinRef, ref, topic, "phx_reply", { status: "ok", response: {} }]);
      if (event === "phx_join" && this.service.heldJoinReplies) this.service.heldJoinReplies.push(reply);
      else reply();
    }
  }

  send(frame) {
    if (!this.socket.destroyed) this.socket.write(encodeFrame(0x1, Buffer.from(JSON.stringify(frame))));
  }
}

export class FakeRealtimeService {
  constructor() {
    this.connections = new Set();
    this.frames = [];
  }

  /** Takes the websocket upgrades for /realtime/v1/websocket on the given HTTP server. */
  attach(httpServer) {
    httpServer.on("upgrade", (request, socket) => {
      const url = new URL(request.url, "http://realtime");
      const key = request.headers["sec-websocket-key"];
      if (url.pathname !== "/realtime/v1/websocket" || !key) {
        socket.end("HTTP/1.1 404 Not Found\r\n\r\n");
        return;
      }
      const accept = createHash("sha1").update(`${key}${GUID}`).digest("base64");
      socket.write(
        ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade", `Sec-WebSocket-Accept: ${accept}`, "", ""].join("\r\n"),
      );
      this.connections.add(new Connection(socket, url, this));
    });
  }

  /** Keeps the answers to channel joins back until the returned function is called. */
  holdJoinReplies() {
    this.heldJoinReplies = [];
    return () => {
      const held = this.heldJoinReplies ?? [];
      this.heldJoinReplies = null;
      for (const reply of held) reply();
    };
  }

  joins() {
    return this.frames.filter((frame) => frame[3] === "phx_join");
  }

  connectionUrls() {
    return [...this.connections].map((connection) => connection.url);
  }

  broadcast(topic, event, payload = {}) {
    const channel = `realtime:${topic}`;
    for (const connection of this.connections) {
      if (connection.topics.has(channel)) connection.send([null, null, channel, "broadcast", { type: "broadcast", event, payload }]);
    }
  }

  close() {
    for (const connection of this.connections) connection.socket.destroy();
    this.connections.clear();
  }
}
