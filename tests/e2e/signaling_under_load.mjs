// Strangers on the car's network cannot freeze the signaling server or lock a
// browser out. While a paired Chromium keeps its session, hundreds of raw
// connections from other loopback addresses (other hosts, as the server sees
// them) send half a request, send nothing, open an upgrade and stop reading, or
// ask for large answers and never read them. Throughout, every health challenge
// is answered within its 1 s window; a second browser still loads the page and
// pairs; afterwards the host holds no more descriptors than before, and stop()
// returns within its budget even with such connections still open.
//
//   node signaling_under_load.mjs --host PATH --web DIR [--artifacts DIR]
import net from "node:net";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { check, launchChromium, startHost } from "./lib/browser.mjs";

const require = createRequire(import.meta.url);

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const hostPath = option("host");
const webDir = option("web");
const artifacts = option("artifacts", path.resolve("artifacts"));
mkdirSync(artifacts, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The server's stop() waits at most 2 s for sockets to send their close frame.
const STOP_BUDGET_S = 2;

// A stranger's connection: from 127.0.0.(2 + n % 100), so the strangers look
// like a hundred hosts. It never reads.
const strangers = [];
function stranger(port, n, bytes) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port, localAddress: `127.0.0.${2 + (n % 100)}` });
    const s = { socket };
    strangers.push(s);
    socket.on("connect", () => {
      socket.pause(); // never read a byte
      if (bytes) socket.write(bytes);
      resolve(s);
    });
    socket.on("close", () => resolve(s));
    socket.on("error", () => {});
  });
}

async function flood(port, authority) {
  const jobs = [];
  let n = 0;
  for (let i = 0; i < 200; i++) jobs.push(stranger(port, n++, `GET / HTTP/1.1\r\nHost: ${authority}\r\nX-Half: `));
  for (let i = 0; i < 200; i++) jobs.push(stranger(port, n++, ""));
  for (let i = 0; i < 100; i++) {
    jobs.push(stranger(port, n++, `GET /signal HTTP/1.1\r\nHost: ${authority}\r\nOrigin: http://${authority}\r\n` +
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
      "Sec-WebSocket-Version: 13\r\n\r\n"));
  }
  for (let i = 0; i < 20; i++) {
    jobs.push(stranger(port, n++, `GET /wallpaper.png HTTP/1.1\r\nHost: ${authority}\r\n\r\n`.repeat(60)));
  }
  await Promise.all(jobs);
}

function endStrangers() {
  for (const s of strangers.splice(0)) s.socket.destroy();
}

// Every challenge sent between `from` and a second before the last one must have
// been answered visibly within 1 s (the gate's window).
function checkHealth(host, from, what) {
  const challenges = host.lines.filter((l) => l.event === "challenge" && l.at >= from);
  const answers = new Map(host.lines.filter((l) => l.event === "control" && l.message.type === "health")
    .map((h) => [h.message.nonce, h]));
  const last = challenges.length ? challenges[challenges.length - 1].at : 0;
  const settled = challenges.filter((c) => c.at <= last - 1);
  check(settled.length >= 8, `${what}: challenges were sent (${challenges.length})`);
  let worst = 0;
  for (const c of settled) {
    const h = answers.get(c.nonce);
    check(h, `${what}: challenge ${c.nonce} answered`);
    check(h.message.visible === true, `${what}: answered as visible`);
    worst = Math.max(worst, h.at - c.at);
  }
  check(worst < 1, `${what}: answered within 1 s (worst ${worst.toFixed(3)} s)`);
  return { count: settled.length, worst };
}

async function fds(host) {
  host.send({ cmd: "fds" });
  const line = await host.waitFor((l) => l.event === "done" && l.cmd === "fds" && !l.seen, 5000, "fds");
  line.seen = true;
  return line.fds;
}

async function pairPage(browser, origin, code, name) {
  const context = await browser.newContext({ viewport: { width: 1024, height: 600 } });
  const page = await context.newPage();
  const began = Date.now();
  await page.goto(origin + "/", { timeout: 15000 });
  await page.waitForSelector("#pairing:not([hidden])", { timeout: 15000 });
  const loadSeconds = (Date.now() - began) / 1000;
  await page.fill("#pair-code", code);
  await page.click("#pair-submit");
  console.log(`${name}: page and form in ${loadSeconds.toFixed(2)} s`);
  return { context, page };
}

const host = startHost(hostPath, ["--web", webDir, "--code", "482913"], { stdin: true });
let chromium;
try {
  const listening = await host.waitFor((l) => l.event === "listening" || l.event === "start-failed");
  check(listening.event === "listening", `host started: ${JSON.stringify(listening)}`);
  const origin = listening.origin;
  const authority = new URL(origin).host;
  const port = Number(new URL(origin).port);
  const idleFds = listening.fds;

  chromium = await launchChromium(require("playwright-core"), "/usr/bin/chromium");
  const first = await pairPage(chromium.browser, origin, listening.code, "first browser");
  const firstPeer = await host.waitFor((l) => l.event === "peerConnected", 15000, "first browser's peer");
  await sleep(2000);
  const beforeFlood = await fds(host);

  // The strangers arrive, all at once, and stay.
  const floodStart = host.lines.filter((l) => l.event === "challenge").pop().at;
  await flood(port, authority);
  await sleep(4000);
  // The strangers never read, so they cannot see their ends; the host's
  // descriptors show that the connection cap (64) held. The listener takes each
  // new connection before it is given a slot or turned away, so while strangers
  // still arrive (a SYN-ACK the kernel resends brings some in seconds late) one
  // more descriptor may be a connection on its way in: the fewest of several
  // readings is the cap, and none is more than one above it.
  const readings = [];
  for (let i = 0; i < 10; i++) {
    readings.push((await fds(host)) - idleFds);
    await sleep(100);
  }
  const held = Math.min(...readings);
  console.log(`strangers: ${strangers.length} opened; host descriptors above idle ${readings.join(" ")}`);
  check(held <= 64, `at most 64 connections held (${held})`);
  check(Math.max(...readings) <= 65, `at most one connection on its way in (${Math.max(...readings)})`);
  const during = checkHealth(host, floodStart, "during the flood");
  check(!host.lines.some((l) => l.event === "peerDisconnected"), "the first browser kept its socket");

  // A new browser still gets the page and the pairing form, and pairs with a new code.
  // The first code was redeemed already: refused, then a new one is issued.
  const second = await pairPage(chromium.browser, origin, listening.code, "second browser");
  await second.page.waitForSelector("#pair-message:not(:empty)", { timeout: 15000 });
  host.send({ cmd: "reissue" });
  const reissued = await host.waitFor((l) => l.event === "done" && l.cmd === "reissue", 5000, "reissue");
  await second.page.fill("#pair-code", reissued.code);
  await second.page.click("#pair-submit");
  const secondPeer = await host.waitFor((l) => l.event === "peerConnected" && l.peerId !== firstPeer.peerId,
    15000, "second browser's peer");
  check(secondPeer.sessionId !== firstPeer.sessionId, "the second browser holds the new session");
  console.log(`during the flood: ${during.count} challenges answered, worst ${during.worst.toFixed(3)} s`);

  // When the strangers leave, their descriptors go with them.
  endStrangers();
  await first.context.close();
  await second.context.close();
  let after = await fds(host);
  for (let i = 0; i < 60 && after > idleFds; i++) {
    await sleep(250);
    after = await fds(host);
  }
  console.log(`descriptors: ${idleFds} idle, ${beforeFlood} with the browser, ${after} after`);
  check(after <= idleFds, `no descriptor kept (${after} > ${idleFds})`);

  // stop() keeps its budget with strangers still connected and not reading.
  await flood(port, authority);
  host.send({ cmd: "stop" });
  const stopped = await host.waitFor((l) => l.event === "stopped", 15000, "stop");
  console.log(`stop: ${stopped.seconds.toFixed(3)} s, ${stopped.fds} descriptors`);
  check(stopped.seconds < STOP_BUDGET_S + 1.5, `stop within its budget (${stopped.seconds.toFixed(3)} s)`);
  check(stopped.fds <= idleFds, `stop left no descriptor (${stopped.fds} > ${idleFds})`);
  console.log("ok: the signaling server kept its browser and its descriptors under load");
} finally {
  endStrangers();
  if (chromium) await chromium.close();
  await host.stop();
}
