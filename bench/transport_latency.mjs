// What users see, side by side: Quavel's slot (the runtime coordinator, the WebRTC
// transport) and x11vnc + noVNC, each showing an Xvfb display with the same painter
// on it, viewed by Debian's headless Chromium in the same run.
//
// The painter paints the wall clock as a time code at 60.13 Hz (off the browser's
// 60 Hz, so that painter, capture and display do not lock phase) over a flat or a
// detailed scene. The page reads the code back:
//  - Quavel: from a VideoFrame in requestVideoFrameCallback; glass-to-glass is the
//    frame's expectedDisplayTime minus the painted time, on the one wall clock of
//    this machine; the frame's receiveTime splits it into paint-to-arrival and
//    arrival-to-display;
//  - noVNC draws into a canvas, which has no frame callback: in requestAnimationFrame
//    the page reads the code's pixels from the canvas, and a new code counts as
//    shown one display interval after that frame's start (when the compositor frame
//    it goes into is displayed). The "readers" part reads Quavel's video both ways
//    at once, to show what the canvas reading adds or takes away.
// Several sessions per setting (each locks to a phase of its own): the table gives
// the median over sessions and the range. Everything runs in the private network
// namespace scripts/in-netns makes; the constrained-link part adds a second one.
//
//   scripts/in-netns node bench/transport_latency.mjs --host RUNTIME_E2E_HOST --painter BENCH_PAINTER
//       --web SHARE_DIR [--out DIR] [--seconds 20] [--warmup 5] [--sessions 3]
//       [--sizes 1280x720,1920x1080] [--codecs H264,VP8] [--scenes detailed,flat]
//       [--parts quavel,peer,readers,slots,link] [--link-sizes 1280x720] [--link-scenes detailed,jumping]
//       [--link-rates 20,8] [--link-loss 1] [--link-min-bitrates 1000000]
// Prints a markdown table on standard output (Quavel's ratio to the peer last),
// progress on standard error, and writes results.json and latency.png under --out.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { execFile, execFileSync, spawn } from "node:child_process";
import { promisify } from "node:util";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const e2e = path.join(here, "..", "tests", "e2e");
const { launchChromium, pinVideoCodec, startHost, webrtcLoopbackFlags } = await import(path.join(e2e, "lib", "browser.mjs"));
const { setUpNamespaceLink } = await import(path.join(e2e, "lib", "netns.mjs"));
const { renderReport } = await import(path.join(here, "transport_report.mjs"));
const require = createRequire(path.join(e2e, "package.json"));
const playwright = require("playwright-core");

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const list = (name, fallback) => option(name, fallback).split(",").filter(Boolean);
const hostPath = option("host");
const painterPath = option("painter");
const webDir = option("web");
const outDir = option("out", path.join(os.tmpdir(), "quavel-bench"));
const seconds = Number(option("seconds", "20"));
const warmup = Number(option("warmup", "5"));
const sessions = Number(option("sessions", "3"));
const sizes = list("sizes", "1280x720,1920x1080").map((s) => s.split("x").map(Number));
const linkSizes = list("link-sizes", "1280x720").map((s) => s.split("x").map(Number));
const codecs = list("codecs", "H264,VP8");
const scenes = list("scenes", "detailed,flat");
// Over the constrained link also a scene whose frames are never alike: the only one
// that asks for more than the link carries, where the minimum bitrate matters.
const linkScenes = list("link-scenes", "detailed,jumping");
const linkLoss = Number(option("link-loss", "1"));
// The link's rate in Mbit/s: one below the application's 30 Mbit/s minimum bitrate
// and one far below it.
const linkRates = list("link-rates", "20,8").map(Number);
// Extra runs with the host's minimum bitrate replaced (bit/s), to compare with.
const linkMinBitrates = list("link-min-bitrates", "").map(Number);
const parts = new Set(list("parts", "quavel,peer,readers,slots,link"));
const code = "482913";
const novncDir = "/usr/share/novnc";
if (!hostPath || !webDir || (parts.has("peer") && !painterPath)) {
  console.error("usage: transport_latency.mjs --host PATH --painter PATH --web DIR [options]");
  process.exit(2);
}
fs.mkdirSync(outDir, { recursive: true });
const workDir = fs.mkdtempSync(path.join(os.tmpdir(), "quavel-bench-"));

const { hostAddress } = setUpNamespaceLink();
const clockTick = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim()) || 100;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- processes, CPU and memory from /proc ------------------------------------

function readStat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const close = text.lastIndexOf(")");
    const comm = text.slice(text.indexOf("(") + 1, close);
    const f = text.slice(close + 2).split(" ");
    return { pid, comm, ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) };
  } catch {
    return null;
  }
}
function allProcesses() {
  return fs.readdirSync("/proc").filter((n) => /^\d+$/.test(n)).map(Number).map(readStat).filter(Boolean);
}
function treeOf(rootPids) {
  const procs = allProcesses();
  const found = new Map();
  let frontier = new Set(rootPids);
  for (const p of procs) if (frontier.has(p.pid)) found.set(p.pid, p);
  while (frontier.size) {
    const next = new Set();
    for (const p of procs) if (frontier.has(p.ppid) && !found.has(p.pid)) found.set(p.pid, p), next.add(p.pid);
    frontier = next;
  }
  return found;
}
function childrenOf(pid) {
  return allProcesses().filter((p) => p.ppid === pid).map((p) => p.pid);
}
// A reading taken at start() and at stop(); stop() gives what `report` makes of the
// two readings and the seconds between them.
function windowMeter(read, report) {
  let before, at;
  return {
    start() {
      before = read();
      at = performance.now();
    },
    stop() {
      return report(before, read(), (performance.now() - at) / 1000);
    },
  };
}
// CPU of a process tree over a window, in cores.
function cpuMeter(rootPids) {
  return windowMeter(() => treeOf(rootPids()), (before, after, seconds) => {
    let ticks = 0;
    for (const [pid, p] of after) ticks += p.ticks - (before.get(pid)?.ticks || 0);
    return ticks / clockTick / seconds;
  });
}
// CPU of one process's threads over a window, by thread name: { name: cores }
// (threads of one name added up).
function threadMeter(pid) {
  const read = () => {
    const tasks = new Map();
    let names = [];
    try {
      names = fs.readdirSync(`/proc/${pid}/task`);
    } catch {}
    for (const tid of names) {
      const t = readStat(`${pid}/task/${tid}`);
      if (t) tasks.set(tid, t);
    }
    return tasks;
  };
  return windowMeter(read, (before, after, seconds) => {
    const byName = {};
    for (const [tid, t] of after) {
      const used = (t.ticks - (before.get(tid)?.ticks || 0)) / clockTick / seconds;
      byName[t.comm] = (byName[t.comm] || 0) + used;
    }
    return byName;
  });
}
function residentBytes(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
      if (m) total += Number(m[1]) * 1024;
    } catch {}
  }
  return total;
}
// The whole machine's busy cores over a window, and its load average.
function machineMeter() {
  const read = () => {
    const f = fs.readFileSync("/proc/stat", "utf8").split("\n")[0].trim().split(/\s+/).slice(1).map(Number);
    const idle = f[3] + f[4];
    return { busy: f.reduce((a, b) => a + b, 0) - idle };
  };
  return windowMeter(read, (before, after, seconds) => ({
    busyCores: (after.busy - before.busy) / clockTick / seconds,
    loadAverage: Number(fs.readFileSync("/proc/loadavg", "utf8").split(" ")[0]),
  }));
}
function xvfbChildOf(pid) {
  return allProcesses().filter((p) => p.ppid === pid && p.comm === "Xvfb").map((p) => p.pid);
}

// Launches Chromium and finds its process: the child of this process that was not there before.
async function launchTracked(executablePath, extraArgs) {
  const before = new Set(childrenOf(process.pid));
  const chromium = await launchChromium(playwright, executablePath, [...webrtcLoopbackFlags, ...extraArgs]);
  const pids = childrenOf(process.pid).filter((p) => !before.has(p));
  return { ...chromium, pids };
}

// ---- statistics --------------------------------------------------------------

function quantile(values, q) {
  const s = values.filter((v) => v !== null && v !== undefined && Number.isFinite(v)).sort((a, b) => a - b);
  if (!s.length) return null;
  const at = (s.length - 1) * q, lo = Math.floor(at), hi = Math.ceil(at);
  return s[lo] + (s[hi] - s[lo]) * (at - lo);
}
const median = (values) => quantile(values, 0.5);
const mean = (values) => {
  const v = values.filter((x) => x !== null && x !== undefined && Number.isFinite(x));
  return v.length ? v.reduce((a, b) => a + b, 0) / v.length : null;
};

// ---- in the page -------------------------------------------------------------

// Installed before the web client runs: keeps the peer connections within reach,
// notes when the viewport message went out, and when the first frame was shown.
function pageInstruments() {
  const Native = window.RTCPeerConnection;
  window.__benchConnections = [];
  window.RTCPeerConnection = function (...args) {
    const pc = new Native(...args);
    window.__benchConnections.push(pc);
    return pc;
  };
  window.RTCPeerConnection.prototype = Native.prototype;
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === "string" && window.__viewportAt === undefined && data.includes('"viewport"')) {
      try {
        if (JSON.parse(data).type === "viewport") window.__viewportAt = performance.now();
      } catch {}
    }
    return send.call(this, data);
  };
  // Counts what a WebSocket brings in (noVNC's framebuffer updates).
  const NativeSocket = window.WebSocket;
  window.__socketBytes = 0;
  window.WebSocket = function (...args) {
    const ws = new NativeSocket(...args);
    ws.addEventListener("message", (e) => {
      window.__socketBytes += typeof e.data === "string" ? e.data.length : e.data.byteLength || e.data.size || 0;
    });
    return ws;
  };
  window.WebSocket.prototype = NativeSocket.prototype;
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  document.addEventListener("DOMContentLoaded", () => {
    const v = document.querySelector("#screen");
    if (v && v.requestVideoFrameCallback) {
      v.requestVideoFrameCallback((now, md) => {
        window.__firstFrameAt = md.expectedDisplayTime;
      });
    }
  });
}

// Reads the time code for `seconds`: from the video's frames (rVFC) and/or from a
// canvas in rAF (noVNC's own canvas, or the video drawn into one). Returns samples
// and the receiver's statistics over the window.
async function pageWindow({ seconds, block, bits, video, canvasSelector, canvasFromVideo }) {
  const decode = (bitAt) => {
    let value = 0;
    for (let b = 0; b < bits; b++) if (bitAt(b)) value |= 1 << b;
    value >>>= 0;
    const ms = value & 0xffffff, sum = value >>> 24;
    // An all-black row (a canvas nothing was drawn into yet) would pass the checksum as 0.
    if (value === 0) return null;
    return (((ms & 0xff) + ((ms >> 8) & 0xff) + ((ms >> 16) & 0xff)) & 0xff) === sum ? ms : null;
  };
  const wrap = (d) => ((d % 0x1000000) + 0x1000000 + 0x800000) % 0x1000000 - 0x800000;
  // performance timeline to wall clock (the painter's clock), from a few readings.
  const offsets = [];
  for (let i = 0; i < 9; i++) offsets.push(Date.now() - performance.now());
  offsets.sort((a, b) => a - b);
  const toWall = offsets[4];

  // The newest connection's video statistics: the client makes a new connection
  // when it recovers, whose counters start again from zero.
  const inbound = async () => {
    const connections = window.__benchConnections || [];
    for (let i = connections.length - 1; i >= 0; i--) {
      const report = await connections[i].getStats();
      for (const r of report.values()) if (r.type === "inbound-rtp" && r.kind === "video") return { pc: connections[i], r };
    }
    return null;
  };
  const connectionsBefore = (window.__benchConnections || []).length;
  const before = video ? await inbound() : null;
  const socketBytesBefore = window.__socketBytes || 0;
  const v = video ? document.querySelector("#screen") : null;
  const out = { rvfc: [], canvas: [], rejected: 0, rafIntervals: [], canvasDistinct: 0 };
  const start = performance.now(), end = start + seconds * 1000;
  let presented = 0, lastPresented = null;
  const pending = [];

  if (v) {
    const buffer = new Uint8Array(bits * block * block * 2);
    const onFrame = (now, md) => {
      if (performance.now() > end) return;
      v.requestVideoFrameCallback(onFrame);
      // presentedFrames starts again with a new stream.
      if (lastPresented !== null) presented += md.presentedFrames >= lastPresented ? md.presentedFrames - lastPresented : md.presentedFrames;
      lastPresented = md.presentedFrames;
      let frame;
      try {
        frame = new VideoFrame(v);
      } catch {
        out.rejected += 1;
        return;
      }
      const copy = frame.copyTo(buffer, { rect: { x: 0, y: 0, width: bits * block, height: block } }).then((layout) => {
        const y = layout[0];
        const ms = decode((b) => buffer[y.offset + (block / 2) * y.stride + b * block + block / 2] > 128);
        if (ms === null) return void (out.rejected += 1);
        const display = md.expectedDisplayTime + toWall;
        const s = { g2g: wrap(Math.round(display) - ms) };
        if (md.receiveTime) {
          s.paintToArrival = wrap(Math.round(md.receiveTime + toWall) - ms);
          s.arrivalToDisplay = md.expectedDisplayTime - md.receiveTime;
        }
        if (md.processingDuration !== undefined) s.decodeMs = md.processingDuration * 1000;
        out.rvfc.push(s);
      }).catch(() => { out.rejected += 1; }).finally(() => frame.close());
      pending.push(copy);
    };
    v.requestVideoFrameCallback(onFrame);
  }

  let source = null, ctx = null;
  if (canvasSelector) {
    source = document.querySelector(canvasSelector);
    ctx = source.getContext("2d");
  } else if (canvasFromVideo) {
    source = document.createElement("canvas");
    source.width = bits * block;
    source.height = block;
    ctx = source.getContext("2d", { willReadFrequently: true });
  }
  await new Promise((resolve) => {
    if (!ctx) return void setTimeout(resolve, seconds * 1000);
    let lastCode = null, lastTs = null;
    const onAnimation = (ts) => {
      if (performance.now() > end) return resolve();
      requestAnimationFrame(onAnimation);
      if (lastTs !== null) out.rafIntervals.push(ts - lastTs);
      lastTs = ts;
      if (canvasFromVideo) ctx.drawImage(v, 0, 0, bits * block, block, 0, 0, bits * block, block);
      const row = ctx.getImageData(0, block / 2, bits * block, 1).data;
      const ms = decode((b) => row[(b * block + block / 2) * 4] > 128);
      if (ms === null) return void (out.rejected += 1);
      if (ms === lastCode) return;
      lastCode = ms;
      out.canvasDistinct += 1;
      out.canvas.push({ ts, ms, toWall });
    };
    requestAnimationFrame(onAnimation);
  });
  await Promise.all(pending);
  const elapsed = (performance.now() - start) / 1000;
  // A canvas update is shown with the compositor frame after the one it was read in.
  const sortedIntervals = out.rafIntervals.slice().sort((a, b) => a - b);
  const interval = sortedIntervals.length ? sortedIntervals[Math.floor(sortedIntervals.length / 2)] : 1000 / 60;
  const canvas = out.canvas.map((c) => wrap(Math.round(c.ts + interval + c.toWall) - c.ms));
  const after = video ? await inbound() : null;
  // Across a new connection the window counts the new one's totals.
  const sameStream = after && before && after.pc === before.pc && after.r.id === before.r.id;
  const delta = (key) => (!after ? null : (after.r[key] || 0) - (sameStream ? before.r[key] || 0 : 0));
  const emitted = delta("jitterBufferEmittedCount");
  const perFrame = (key) => (emitted ? (1000 * delta(key)) / emitted : null);
  return {
    elapsed,
    rvfc: out.rvfc,
    canvas,
    displayIntervalMs: interval,
    rejected: out.rejected,
    presentedPerSecond: v ? presented / elapsed : out.canvasDistinct / elapsed,
    newConnections: (window.__benchConnections || []).length - connectionsBefore,
    jitterBufferDelayMs: perFrame("jitterBufferDelay"),
    jitterBufferTargetMs: perFrame("jitterBufferTargetDelay"),
    jitterBufferMinimumMs: perFrame("jitterBufferMinimumDelay"),
    receivedBitsPerSecond: video ? (8 * delta("bytesReceived")) / elapsed : (8 * ((window.__socketBytes || 0) - socketBytesBefore)) / elapsed,
    framesDecoded: delta("framesDecoded"),
    keyFramesDecoded: delta("keyFramesDecoded"),
    pliCount: delta("pliCount"),
    firCount: delta("firCount"),
    nackCount: delta("nackCount"),
    packetsLost: delta("packetsLost"),
    packetsReceived: delta("packetsReceived"),
    framesDropped: delta("framesDropped"),
    freezeCount: delta("freezeCount"),
    freezeSeconds: delta("totalFreezesDuration"),
    decoderImplementation: after ? after.r.decoderImplementation : null,
  };
}

// Summary of one window's samples.
function summarise(win) {
  const g2g = win.rvfc.map((s) => s.g2g);
  const r = {
    samples: g2g.length,
    rejectedReads: win.rejected,
    latencyMedianMs: median(g2g),
    latencyP95Ms: quantile(g2g, 0.95),
    paintToArrivalMs: median(win.rvfc.map((s) => s.paintToArrival)),
    arrivalToDisplayMs: median(win.rvfc.map((s) => s.arrivalToDisplay)),
    decodeMs: median(win.rvfc.map((s) => s.decodeMs)),
    presentedFps: win.presentedPerSecond,
    jitterBufferDelayMs: win.jitterBufferDelayMs,
    jitterBufferTargetMs: win.jitterBufferTargetMs,
    jitterBufferMinimumMs: win.jitterBufferMinimumMs,
    receivedMbps: win.receivedBitsPerSecond / 1e6,
    recovery: {
      keyFramesDecoded: win.keyFramesDecoded, pliCount: win.pliCount, firCount: win.firCount, nackCount: win.nackCount,
      packetsLost: win.packetsLost, packetsReceived: win.packetsReceived, framesDropped: win.framesDropped,
      freezeCount: win.freezeCount, freezeSeconds: win.freezeSeconds, newConnections: win.newConnections,
    },
    decoderImplementation: win.decoderImplementation,
  };
  if (win.canvas.length) {
    r.canvasLatencyMedianMs = median(win.canvas);
    r.canvasLatencyP95Ms = quantile(win.canvas, 0.95);
    r.canvasSamples = win.canvas.length;
  }
  return r;
}

// ---- one Quavel slot ---------------------------------------------------------

// Starts a slot and a browser paired with it, streaming at the given size.
async function openSlot({ width, height, codec, scene, address = hostAddress, executablePath = "/usr/bin/chromium",
                          hostArgs = [], screenshot }) {
  const earlier = new Set(childrenOf(process.pid));
  // The library's log goes to a file of the run, not over the progress lines.
  const host = startHost("sh", ["-c", `exec "$0" "$@" 2>>"${path.join(workDir, "host.log")}"`, hostPath, "--web", webDir,
    "--code", code, "--timecode", "--stats-every", "1", "--host-address", address, "--scene", scene, ...hostArgs],
    { stdin: true });
  const hostPid = childrenOf(process.pid).find((p) => !earlier.has(p));
  let chromium = null;
  try {
    const listening = await host.waitFor((l) => l.event === "listening" || l.event === "start-failed", 20000, "listening");
    if (listening.event !== "listening") throw new Error(`host did not start: ${JSON.stringify(listening)}`);
    chromium = await launchTracked(executablePath, []);
    const context = await chromium.browser.newContext({ viewport: { width, height }, deviceScaleFactor: 1 });
    await pinVideoCodec(context, codec);
    await context.addInitScript(pageInstruments);
    const page = await context.newPage();
    await page.goto(listening.origin + "/");
    await page.waitForSelector("#pairing:not([hidden])", { timeout: 15000 });
    await page.fill("#pair-code", code);
    await page.click("#pair-submit");
    await page.waitForFunction(({ w, h }) => {
      const v = document.querySelector("#screen");
      return v && v.videoWidth === w && v.videoHeight === h && v.getVideoPlaybackQuality().totalVideoFrames > 30;
    }, { w: width, h: height }, { timeout: 45000 });
    const firstFrameMs = await page.evaluate(() =>
      window.__viewportAt !== undefined && window.__firstFrameAt !== undefined ? window.__firstFrameAt - window.__viewportAt : null);
    if (screenshot) await page.screenshot({ path: screenshot }).catch(() => {});
    return {
      host, chromium, page, firstFrameMs,
      hostCpu: cpuMeter(() => [hostPid]),
      hostThreads: threadMeter(hostPid),
      xCpu: cpuMeter(() => xvfbChildOf(hostPid)),
      browserCpu: cpuMeter(() => chromium.pids),
      async close() {
        await chromium.close();
        await host.stop();
      },
    };
  } catch (e) {
    if (chromium) await chromium.close();
    await host.stop();
    throw e;
  }
}

async function measureSlot(slot, { readers = "rvfc" } = {}) {
  const statsFrom = slot.host.lines.length;
  slot.hostCpu.start();
  slot.hostThreads.start();
  slot.xCpu.start();
  slot.browserCpu.start();
  const win = await slot.page.evaluate(pageWindow, {
    seconds, block: 32, bits: 32, video: true, canvasFromVideo: readers === "both",
  });
  const hostThreads = slot.hostThreads.stop();
  delete hostThreads.painter;  // the scene, not the slot's work
  const hostCores = slot.hostCpu.stop(), xCores = slot.xCpu.stop(), browserCores = slot.browserCpu.stop();
  const stats = slot.host.lines.slice(statsFrom).filter((l) => l.event === "stats" && l.cpuCores !== undefined);
  const codecLine = slot.host.lines.find((l) => l.event === "codec");
  const painter = mean(stats.map((s) => s.painterCpuCores));
  return {
    ...summarise(win),
    codec: codecLine ? codecLine.mimeType : null,
    firstFrameMs: slot.firstFrameMs,
    encodedFps: mean(stats.map((s) => s.encodedPerSecond)),
    encodeMsPerFrame: mean(stats.map((s) => s.encodeMsPerFrame)),
    sentMbps: (mean(stats.map((s) => s.bitsPerSecond)) || 0) / 1e6,
    // The painter runs in the host's process but is the scene, not the slot's work.
    hostCpuCores: painter === null ? hostCores : Math.max(0, hostCores - painter),
    painterCpuCores: painter,
    hostThreadCores: hostThreads,
    // The sender's side of recovery over the window: NACKs and key-frame requests it
    // received, packets it resent.
    sender: senderCounts(stats),
    xServerCpuCores: xCores,
    browserCpuCores: browserCores,
    residentMB: Math.max(0, ...stats.map((s) => s.residentBytes || 0)) / 1048576,
  };
}

function senderCounts(stats) {
  if (stats.length < 2) return null;
  // Totals start again from zero with a new connection: a drop counts the new total.
  const delta = (k) => {
    if (stats.some((s) => s[k] === undefined)) return null;
    let sum = 0;
    for (let i = 1; i < stats.length; i++) sum += stats[i][k] >= stats[i - 1][k] ? stats[i][k] - stats[i - 1][k] : stats[i][k];
    return sum;
  };
  return {
    packetsSent: delta("packetsSent"), nackCount: delta("nackCount"), pliCount: delta("pliCount"),
    firCount: delta("firCount"), retransmittedPacketsSent: delta("retransmittedPacketsSent"),
  };
}

async function quavelSession(setting, extra = {}) {
  const slot = await openSlot({ ...setting, ...extra });
  try {
    await sleep(warmup * 1000);
    const machine = machineMeter();
    machine.start();
    const r = await measureSlot(slot, extra);
    return { ...r, machine: machine.stop() };
  } finally {
    await slot.close();
  }
}

// ---- x11vnc + noVNC ----------------------------------------------------------

// An authority file with one cookie for any display, so the peer's display is no
// more open than Quavel's own.
function writeAuthority(file) {
  const cookie = Buffer.from(Array.from({ length: 16 }, () => Math.floor(Math.random() * 256)));
  const field = (b) => Buffer.concat([Buffer.from([b.length >> 8, b.length & 0xff]), b]);
  fs.writeFileSync(file, Buffer.concat([Buffer.from([0xff, 0xff]), field(Buffer.alloc(0)), field(Buffer.alloc(0)),
    field(Buffer.from("MIT-MAGIC-COOKIE-1")), field(cookie)]), { mode: 0o600 });
}

function spawnLogged(name, command, args, env = {}) {
  const log = fs.openSync(path.join(workDir, `${name}.log`), "a");
  const child = spawn(command, args, { stdio: ["pipe", log, log], env: { ...process.env, ...env } });
  child.stdin.on("error", () => {});
  let exited = false;
  const done = new Promise((r) => child.on("exit", () => { exited = true; r(); }));
  return {
    child, pid: child.pid, get exited() { return exited; },
    async stop() {
      if (exited) return;
      child.kill("SIGTERM");
      const timer = setTimeout(() => { if (!exited) child.kill("SIGKILL"); }, 3000);
      await done;
      clearTimeout(timer);
    },
  };
}

async function startXvfb(width, height, authority) {
  const child = spawn("Xvfb", ["-displayfd", "3", "-auth", authority, "-screen", "0", `${width}x${height}x24`,
    "-nolisten", "tcp", "-noreset"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  const number = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("Xvfb did not report its display")), 10000);
    child.stdio[3].on("data", (d) => {
      text += d.toString();
      if (text.includes("\n")) clearTimeout(timer), resolve(Number(text.trim()));
    });
    child.on("exit", () => reject(new Error("Xvfb ended")));
  });
  return {
    number, pid: child.pid,
    async stop() {
      const done = new Promise((r) => child.on("exit", r));
      child.kill("SIGTERM");
      await done;
    },
  };
}

async function waitForPort(port, address, timeoutMs = 10000) {
  const net = await import("node:net");
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    const ok = await new Promise((r) => {
      const s = net.connect(port, address, () => { s.destroy(); r(true); });
      s.on("error", () => r(false));
    });
    if (ok) return;
    await sleep(100);
  }
  throw new Error(`nothing listens on ${address}:${port}`);
}

async function peerSession({ width, height, scene }) {
  const authority = path.join(workDir, "peer.Xauthority");
  writeAuthority(authority);
  const xvfb = await startXvfb(width, height, authority);
  const stops = [() => xvfb.stop()];
  let chromium = null;
  try {
    const env = { XAUTHORITY: authority };
    const painter = spawnLogged("painter", painterPath, ["--display", `:${xvfb.number}`, "--width", String(width),
      "--height", String(height), "--hz", "60.13", "--scene", scene], env);
    stops.unshift(() => painter.stop());
    const vncPort = 5900 + (xvfb.number % 1000), webPort = 6900 + (xvfb.number % 1000);
    const vnc = spawnLogged("x11vnc", "x11vnc", ["-display", `:${xvfb.number}`, "-rfbport", String(vncPort),
      "-localhost", "-nopw", "-forever", "-shared", "-wait", "5", "-defer", "5", "-quiet"], env);
    stops.unshift(() => vnc.stop());
    await waitForPort(vncPort, "127.0.0.1");
    const proxy = spawnLogged("websockify", "websockify", ["--web", novncDir, `${hostAddress}:${webPort}`,
      `127.0.0.1:${vncPort}`]);
    stops.unshift(() => proxy.stop());
    await waitForPort(webPort, hostAddress);
    chromium = await launchTracked("/usr/bin/chromium", []);
    // noVNC's page has a bar above the canvas: the viewport leaves room for it.
    const context = await chromium.browser.newContext({ viewport: { width, height: height + 64 }, deviceScaleFactor: 1 });
    await context.addInitScript(pageInstruments);
    const page = await context.newPage();
    await page.goto(`http://${hostAddress}:${webPort}/vnc_lite.html`);
    await page.waitForFunction(({ w, h }) => {
      const c = document.querySelector("#screen canvas");
      return c && c.width === w && c.height === h;
    }, { w: width, h: height }, { timeout: 20000 });
    // The warm-up starts once the canvas shows the painted code, not a blank frame buffer.
    await page.waitForFunction(() => {
      const c = document.querySelector("#screen canvas");
      const row = c.getContext("2d").getImageData(0, 16, 1024, 1).data;
      let white = 0;
      for (let b = 0; b < 32; b++) if (row[(b * 32 + 16) * 4] > 128) white += 1;
      return white > 0;
    }, null, { timeout: 20000, polling: 100 });
    await sleep(warmup * 1000);
    const server = cpuMeter(() => [vnc.pid, proxy.pid]);
    const xCpu = cpuMeter(() => [xvfb.pid]);
    const browserCpu = cpuMeter(() => chromium.pids);
    const machine = machineMeter();
    server.start(), xCpu.start(), browserCpu.start(), machine.start();
    const win = await page.evaluate(pageWindow, { seconds, block: 32, bits: 32, video: false, canvasSelector: "#screen canvas" });
    const hostCpuCores = server.stop(), xServerCpuCores = xCpu.stop(), browserCpuCores = browserCpu.stop();
    return {
      samples: win.canvas.length,
      rejectedReads: win.rejected,
      latencyMedianMs: median(win.canvas),
      latencyP95Ms: quantile(win.canvas, 0.95),
      presentedFps: win.presentedPerSecond,
      receivedMbps: win.receivedBitsPerSecond / 1e6,
      displayIntervalMs: win.displayIntervalMs,
      hostCpuCores, xServerCpuCores, browserCpuCores,
      residentMB: residentBytes([vnc.pid, proxy.pid]) / 1048576,
      machine: machine.stop(),
    };
  } finally {
    if (chromium) await chromium.close();
    for (const stop of stops) await stop().catch(() => {});
  }
}

// ---- three slots at once -----------------------------------------------------

async function threeSlots(setting) {
  const slots = [];
  try {
    for (let i = 0; i < 3; i++) slots.push(await openSlot(setting));
    await sleep(warmup * 1000);
    const machine = machineMeter();
    machine.start();
    const each = await Promise.all(slots.map((s) => measureSlot(s)));
    const load = machine.stop();
    return each.map((r, i) => ({ ...r, slot: i + 1, machine: load }));
  } finally {
    for (const s of slots) await s.close();
  }
}

// ---- a constrained link between two namespaces -------------------------------

// The host stays in this namespace; the browser gets a namespace of its own. Each
// has a tap device on a VDE switch of its own, and wirefilter joins the switches
// with the link's bandwidth, loss and delay (both ways).
async function constrainedLink({ bandwidthBytes = 2500000, lossPercent = 1, delay = "5+2", bufferBytes = 250000 } = {}) {
  const dir = fs.mkdtempSync(path.join(workDir, "link-"));
  const stops = [];
  const close = async () => {
    for (const stop of stops) await stop().catch(() => {});
  };
  try {
    return await buildLink(dir, stops, { bandwidthBytes, lossPercent, delay, bufferBytes }, close);
  } catch (e) {
    await close();
    throw e;
  }
}

async function buildLink(dir, stops, { bandwidthBytes, lossPercent, delay, bufferBytes }, close) {
  const holder = spawn("unshare", ["-n", "sleep", "infinity"], { stdio: "ignore" });
  stops.push(async () => holder.kill("SIGKILL"));
  await sleep(200);
  const inB = (...args) => execFileSync("nsenter", ["-t", String(holder.pid), "-n", ...args]);
  const a = spawnLogged("vde-a", "vde_switch", ["-s", path.join(dir, "a"), "-t", "qvta"]);
  stops.unshift(() => a.stop());
  const b = spawnLogged("vde-b", "nsenter", ["-t", String(holder.pid), "-n", "vde_switch", "-s", path.join(dir, "b"), "-t", "qvtb"]);
  stops.unshift(() => b.stop());
  for (let i = 0; i < 50 && !(fs.existsSync(path.join(dir, "a", "ctl")) && fs.existsSync(path.join(dir, "b", "ctl"))); i++) await sleep(100);
  const filter = spawnLogged("wirefilter", "wirefilter", ["-v", `${path.join(dir, "a")}:${path.join(dir, "b")}`,
    "-b", String(bandwidthBytes), "-l", String(lossPercent), "-d", delay, "-c", String(bufferBytes)]);
  stops.unshift(() => filter.stop());
  for (let i = 0; i < 50; i++) {
    try {
      execFileSync("ip", ["link", "show", "qvta"], { stdio: "ignore" });
      inB("ip", "link", "show", "qvtb");
      break;
    } catch {
      await sleep(100);
    }
  }
  execFileSync("ip", ["addr", "add", "10.78.0.1/24", "dev", "qvta"]);
  execFileSync("ip", ["link", "set", "qvta", "up"]);
  inB("ip", "link", "set", "lo", "up");
  inB("ip", "addr", "add", "10.78.0.2/24", "dev", "qvtb");
  inB("ip", "link", "set", "qvtb", "up");
  inB("ip", "route", "add", "default", "dev", "qvtb", "src", "10.78.0.2");
  const wrapper = path.join(dir, "chromium-in-link");
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec nsenter -t ${holder.pid} -n /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  // The link carries a connection before anything is measured over it.
  const net = await import("node:net");
  const server = net.createServer((s) => s.end("ok"));
  await new Promise((r) => server.listen(0, "10.78.0.1", r));
  try {
    const probe = `require("net").connect(${server.address().port}, "10.78.0.1").on("data", () => process.exit(0))` +
      `.on("error", () => process.exit(1)); setTimeout(() => process.exit(1), 5000);`;
    // Asynchronously: the server answering it runs in this process.
    await promisify(execFile)("nsenter", ["-t", String(holder.pid), "-n", process.execPath, "-e", probe]);
  } catch {
    throw new Error("the constrained link carries no connection");
  } finally {
    server.close();
  }
  return { address: "10.78.0.1", executablePath: wrapper, close };
}

// ---- running it all ----------------------------------------------------------

const plan = [];
if (parts.has("quavel"))
  for (const [width, height] of sizes) for (const scene of scenes) for (const codec of codecs)
    for (let i = 0; i < sessions; i++) plan.push({ part: "quavel", width, height, codec, scene, session: i + 1 });
if (parts.has("peer"))
  for (const [width, height] of sizes) for (const scene of scenes)
    for (let i = 0; i < sessions; i++) plan.push({ part: "peer", width, height, scene, session: i + 1 });
if (parts.has("readers"))
  for (let i = 0; i < Math.min(2, sessions); i++)
    plan.push({ part: "readers", width: 1280, height: 720, codec: codecs[0], scene: "detailed", session: i + 1 });
if (parts.has("slots"))
  for (let i = 0; i < Math.min(2, sessions); i++)
    plan.push({ part: "slots", width: 1280, height: 720, codec: codecs[0], scene: "detailed", session: i + 1 });
// One link at a time (its tap devices have fixed names): the runs over each rate together.
if (parts.has("link"))
  for (const linkMbps of linkRates) for (const [width, height] of linkSizes) for (const scene of linkScenes)
    for (const codec of codecs) for (const minBitrate of [null, ...linkMinBitrates])
      for (let i = 0; i < Math.min(2, sessions); i++)
        plan.push({ part: "link", width, height, codec, scene, linkMbps, minBitrate, session: i + 1 });

const commit = (() => {
  try {
    return execFileSync("git", ["-C", path.join(here, ".."), "rev-parse", "--short", "HEAD"]).toString().trim();
  } catch {
    return null;
  }
})();
const results = { startedAt: new Date().toISOString(), commit, seconds, warmup, sessions, linkLossPercent: linkLoss,
  machine: { cpus: os.cpus().length, model: os.cpus()[0]?.model }, runs: [] };
const began = Date.now();
const label = (p) => [p.part, p.linkMbps ? `${p.linkMbps}Mbit/s` : null, `${p.width}x${p.height}`, p.codec, p.scene,
  p.minBitrate ? `min ${p.minBitrate / 1e6} Mbit/s` : null]
  .filter(Boolean).join(" ");
let link = null;
for (const [index, p] of plan.entries()) {
  const spent = (Date.now() - began) / 1000;
  const eta = index ? Math.round((spent / index) * (plan.length - index)) : null;
  process.stderr.write(`[${index + 1}/${plan.length}] ${label(p)} session ${p.session}` +
    (eta !== null ? ` (about ${Math.ceil(eta / 60)} min left)` : "") + " ...");
  const at = Date.now();
  try {
    let outcome;
    const setting = { width: p.width, height: p.height, codec: p.codec, scene: p.scene };
    const shot = p.session === 1 ? path.join(outDir, `${label(p).replaceAll(" ", "-")}.png`) : undefined;
    if (p.part === "quavel") outcome = await quavelSession({ ...setting, screenshot: shot });
    else if (p.part === "readers") outcome = await quavelSession(setting, { readers: "both" });
    else if (p.part === "peer") outcome = await peerSession(setting);
    else if (p.part === "slots") outcome = await threeSlots(setting);
    else if (p.part === "link") {
      if (link && link.mbps !== p.linkMbps) {
        await link.close();
        link = null;
      }
      if (!link) link = { ...(await constrainedLink({ bandwidthBytes: p.linkMbps * 125000, lossPercent: linkLoss })), mbps: p.linkMbps };
      outcome = await quavelSession(setting, {
        address: link.address, executablePath: link.executablePath,
        hostArgs: p.minBitrate ? ["--min-bitrate", String(p.minBitrate)] : [],
      });
    }
    results.runs.push({ ...p, result: outcome });
    const first = Array.isArray(outcome) ? outcome[0] : outcome;
    process.stderr.write(` ${first.latencyMedianMs?.toFixed(1)} ms median, ${first.presentedFps?.toFixed(1)} fps` +
      ` (${Math.round((Date.now() - at) / 1000)} s)\n`);
  } catch (e) {
    results.runs.push({ ...p, error: String(e && e.stack || e) });
    process.stderr.write(` failed: ${e && e.message}\n`);
  }
}
if (link) await link.close();
results.finishedAt = new Date().toISOString();
fs.writeFileSync(path.join(outDir, "results.json"), JSON.stringify(results, null, 2));
const { markdown } = renderReport(results, { outDir });
console.log(markdown);
fs.writeFileSync(path.join(outDir, "table.md"), markdown + "\n");
process.stderr.write(`results: ${path.join(outDir, "results.json")}, plot: ${path.join(outDir, "latency.png")}\n`);
if (!process.env.QUAVEL_BENCH_KEEP) fs.rmSync(workDir, { recursive: true, force: true });
