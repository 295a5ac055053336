// Raw HTTP/1.1 and WebSocket speech for the bad-input test: connections that say
// exactly the bytes a test asks for (also broken ones), and readers of what the
// server answered. Nothing here tolerates a malformed answer from the server.
import net from "node:net";
import crypto from "node:crypto";

// A stranger's source address: 127.0.0.(2 + n % 100), so strangers look like a
// hundred hosts, none of them the browser's.
export const strangerAddress = (n) => `127.0.0.${2 + (n % 100)}`;

// Opens a connection, writes `send` (string, Buffer or a list of them, written in
// order; with `trickleMs`, one byte every that many milliseconds), and collects
// what comes back until the server closes or `timeoutMs` passes. Resolves
// { bytes, closed, reset, ms }. With `closeWithinMs`, a complete response ends the
// wait that much later if the server has not closed by then.
export function exchange({ host, port, localAddress, send = [], timeoutMs = 15000, endAfterSend = false, trickleMs = 0,
  closeWithinMs = 0 }) {
  return new Promise((resolve) => {
    const started = Date.now();
    const chunks = [];
    let reset = false;
    let settled = false;
    const socket = net.connect({ host, port, localAddress });
    const finish = (closed) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.destroy();
      resolve({ bytes: Buffer.concat(chunks), closed, reset, ms: Date.now() - started });
    };
    const timer = setTimeout(() => finish(false), timeoutMs);
    let trickle = null;
    socket.on("connect", () => {
      if (trickleMs > 0) {
        const bytes = Buffer.concat([].concat(send).map((p) => Buffer.from(p)));
        let i = 0;
        trickle = setInterval(() => {
          if (i < bytes.length && !socket.destroyed) socket.write(bytes.subarray(i, ++i));
          else clearInterval(trickle);
        }, trickleMs);
        return;
      }
      for (const part of [].concat(send)) socket.write(part);
      if (endAfterSend) socket.end();
    });
    socket.on("close", () => clearInterval(trickle));
    let answered = false;
    socket.on("data", (d) => {
      chunks.push(d);
      if (closeWithinMs > 0 && !answered && parseResponse(Buffer.concat(chunks))) {
        answered = true;
        setTimeout(() => finish(false), closeWithinMs);
      }
    });
    socket.on("error", (e) => {
      if (e.code === "ECONNRESET" || e.code === "EPIPE") reset = true;
    });
    socket.on("close", () => finish(true));
  });
}

// Opens a connection that writes `send` and then never reads a byte: what the
// server writes piles up until the socket buffers are full. Resolves the socket
// once connected (the caller destroys it).
export function neverReading({ host, port, localAddress, send }) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port, localAddress });
    socket.on("connect", () => {
      socket.pause();
      socket.write(send);
      resolve(socket);
    });
    socket.on("error", () => {});
    socket.on("close", () => resolve(socket));
  });
}

// Parses the first HTTP response in `bytes`: { status, reason, headers (lower-case
// names, every value), body (Buffer, by Content-Length), rest (bytes after it) }.
// Null when no complete head is there.
export function parseResponse(bytes) {
  const end = bytes.indexOf("\r\n\r\n");
  if (end < 0) return null;
  const lines = bytes.subarray(0, end).toString("latin1").split("\r\n");
  const m = lines[0].match(/^HTTP\/1\.1 (\d{3}) (.*)$/);
  if (!m) return { status: 0, reason: lines[0], headers: {}, body: Buffer.alloc(0), rest: Buffer.alloc(0) };
  const headers = {};
  for (const l of lines.slice(1)) {
    const i = l.indexOf(":");
    const name = l.slice(0, i).trim().toLowerCase();
    (headers[name] ||= []).push(l.slice(i + 1).trim());
  }
  const length = headers["content-length"] ? Number(headers["content-length"][0]) : 0;
  const bodyStart = end + 4;
  if (bytes.length < bodyStart + length) return null;
  return {
    status: Number(m[1]),
    reason: m[2],
    headers,
    body: bytes.subarray(bodyStart, bodyStart + length),
    rest: bytes.subarray(bodyStart + length),
  };
}

export function pairRequest(authority, code, { close = false } = {}) {
  const body = JSON.stringify({ code });
  return `POST /pair HTTP/1.1\r\nHost: ${authority}\r\nOrigin: http://${authority}\r\n` +
    `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n` +
    (close ? "Connection: close\r\n" : "") + `\r\n${body}`;
}

// Sends `codes` to POST /pair over keep-alive connections, `parallel` at a time,
// `perConnection` requests each, one after the other. Every answer is recorded in
// order of arrival: { code, status, reason, contentType, body, at } (at: ms from
// `epoch`, performance.now()). A connection the server ends early is replaced and
// its unanswered requests are sent again.
export async function pairFlood({ host, port, authority, codes, parallel = 32, perConnection = 25, epoch }) {
  const answers = [];
  let next = 0;
  let connections = 0;
  let n = 0;
  const take = () => (next < codes.length ? codes[next++] : null);
  const retry = [];

  async function oneConnection() {
    const batch = [];
    while (batch.length < perConnection) {
      const c = retry.length ? retry.pop() : take();
      if (c === null) break;
      batch.push(c);
    }
    if (!batch.length) return false;
    connections++;
    const localAddress = strangerAddress(n++);
    await new Promise((resolve) => {
      const socket = net.connect({ host, port, localAddress });
      let buffer = Buffer.alloc(0);
      let i = 0;
      const sendNext = () => socket.write(pairRequest(authority, batch[i], { close: i === batch.length - 1 }));
      socket.on("connect", sendNext);
      socket.on("data", (d) => {
        buffer = Buffer.concat([buffer, d]);
        for (;;) {
          const r = parseResponse(buffer);
          if (!r) break;
          buffer = r.rest;
          answers.push({
            code: batch[i],
            status: r.status,
            reason: r.reason,
            contentType: (r.headers["content-type"] || []).join(","),
            headers: r.headers,
            body: r.body.toString("utf8"),
            at: performance.now() - epoch,
          });
          i++;
          if (i < batch.length) sendNext();
        }
      });
      socket.on("error", () => {});
      socket.on("close", () => {
        for (let k = i; k < batch.length; k++) retry.push(batch[k]);
        resolve();
      });
    });
    return true;
  }

  async function worker() {
    while (await oneConnection()) {}
  }
  await Promise.all(Array.from({ length: parallel }, worker));
  return { answers, connections };
}

// ---- WebSocket -----------------------------------------------------------------

export function upgradeRequest(authority, { cookie, origin = `http://${authority}`, key, extra = "" } = {}) {
  key ||= crypto.randomBytes(16).toString("base64");
  return `GET /signal HTTP/1.1\r\nHost: ${authority}\r\n` + (origin ? `Origin: ${origin}\r\n` : "") +
    "Upgrade: websocket\r\nConnection: Upgrade\r\n" + `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n` +
    (cookie ? `Cookie: ${cookie}\r\n` : "") + extra + "\r\n";
}

// One client frame. Options break the rules on purpose: unmasked, rsv bits, a
// length field that lies, a non-minimal length form.
export function clientFrame(opcode, payload = Buffer.alloc(0), { fin = true, mask = true, rsv = 0, length, longForm } = {}) {
  payload = Buffer.isBuffer(payload) ? payload : Buffer.from(payload, "utf8");
  const len = length ?? payload.length;
  const head = [(fin ? 0x80 : 0) | (rsv << 4) | opcode];
  const m = mask ? 0x80 : 0;
  let ext = Buffer.alloc(0);
  if (longForm === 64 || (longForm === undefined && len > 0xffff)) {
    head.push(m | 127);
    ext = Buffer.alloc(8);
    ext.writeBigUInt64BE(BigInt(len));
  } else if (longForm === 16 || (longForm === undefined && len >= 126)) {
    head.push(m | 126);
    ext = Buffer.alloc(2);
    ext.writeUInt16BE(len);
  } else {
    head.push(m | len);
  }
  if (!mask) return Buffer.concat([Buffer.from(head), ext, payload]);
  const key = crypto.randomBytes(4);
  const body = Buffer.from(payload);
  for (let i = 0; i < body.length; i++) body[i] ^= key[i & 3];
  return Buffer.concat([Buffer.from(head), ext, key, body]);
}

// A WebSocket spoken by hand. open() sends the upgrade and resolves with the
// server's HTTP answer; afterwards frames are read into `frames` ({ opcode,
// payload, text, code, reason }) and `messages` (text frames parsed as JSON).
export class RawSocket {
  constructor({ host, port, localAddress }) {
    this.options = { host, port, localAddress };
    this.frames = [];
    this.messages = [];
    this.closed = false;
    this.buffer = Buffer.alloc(0);
    this.head = null;
    this.waiters = [];
  }

  open(request) {
    return new Promise((resolve) => {
      this.socket = net.connect(this.options);
      this.socket.on("connect", () => this.socket.write(request));
      this.socket.on("error", () => {});
      this.socket.on("close", () => {
        this.closed = true;
        if (!this.head) resolve(parseResponse(this.buffer) || { status: 0, closedEarly: true });
        this.poke();
      });
      this.socket.on("data", (d) => {
        this.buffer = Buffer.concat([this.buffer, d]);
        if (!this.head) {
          const r = parseResponse(this.buffer);
          if (!r) return;
          this.head = r;
          this.buffer = Buffer.from(r.rest);
          resolve(r);
        }
        this.readFrames();
        this.poke();
      });
    });
  }

  readFrames() {
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) return;
      let len = b[1] & 0x7f;
      let pos = 2;
      if (len === 126) {
        if (b.length < 4) return;
        len = b.readUInt16BE(2);
        pos = 4;
      } else if (len === 127) {
        if (b.length < 10) return;
        len = Number(b.readBigUInt64BE(2));
        pos = 10;
      }
      if (b[1] & 0x80) throw new Error("the server sent a masked frame");
      if (b.length < pos + len) return;
      const payload = Buffer.from(b.subarray(pos, pos + len));
      this.buffer = b.subarray(pos + len);
      const frame = { opcode: b[0] & 0x0f, fin: (b[0] & 0x80) !== 0, payload };
      if (frame.opcode === 1) {
        frame.text = payload.toString("utf8");
        try {
          this.messages.push(JSON.parse(frame.text));
        } catch {
          this.messages.push({ unparsable: frame.text });
        }
      }
      if (frame.opcode === 8) {
        frame.code = payload.length >= 2 ? payload.readUInt16BE(0) : 1005;
        frame.reason = payload.subarray(2).toString("utf8");
      }
      this.frames.push(frame);
    }
  }

  poke() {
    for (const w of [...this.waiters]) {
      const found = w.match(this);
      if (found) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(found);
      } else if (this.closed) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(null);
      }
    }
  }

  // Resolves with match(this)'s first truthy value, or null on close or timeout.
  until(match, timeoutMs = 5000) {
    const found = match(this);
    if (found || this.closed) return Promise.resolve(found || null);
    return new Promise((resolve) => {
      const w = { match, resolve };
      w.timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        resolve(match(this) || null);
      }, timeoutMs);
      this.waiters.push(w);
    });
  }

  message(pred, timeoutMs) {
    return this.until((s) => s.messages.find(pred), timeoutMs);
  }

  closeFrame(timeoutMs = 5000) {
    return this.until((s) => s.frames.find((f) => f.opcode === 8), timeoutMs);
  }

  // Resolves true once the server has ended the TCP connection.
  ended(timeoutMs = 20000) {
    return this.until((s) => s.closed, timeoutMs).then(() => this.closed);
  }

  write(bytes) {
    if (!this.closed) this.socket.write(bytes);
  }

  text(object) {
    this.write(clientFrame(1, typeof object === "string" ? object : JSON.stringify(object)));
  }

  destroy() {
    if (this.socket) this.socket.destroy();
  }
}
