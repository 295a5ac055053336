// One real slot end to end: the runtime coordinator over the real gate, server,
// Xvfb display factory, XShm capture, WebRTC transport and XTest injector, and a
// browser running our web client. The page pairs with the code the slot shows;
// the video plays at the display's pixel size for the page's viewport and device
// pixel ratio; a tap moves the X pointer to the matching pixel and clicks; a wheel
// turn arrives as wheel buttons; a resize brings up a new display at the new size;
// closing the page keeps the display and a new page reconnects to it; the stop
// leaves no Xvfb once each display is 6 s old.
// With --answer-delay MS the page instead answers every health challenge MS
// milliseconds after it arrived (a busy car computer, still within the 1 s window):
// the session must keep streaming, never losing health, for the whole hold.
//
//   node runtime_slot.mjs --host PATH --web DIR [--browser debian|old] [--answer-delay MS] [--artifacts DIR]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { check, launchChromium, startHost, webrtcLoopbackFlags } from "./lib/browser.mjs";
import { setUpNamespaceLink } from "./lib/netns.mjs";

const require = createRequire(import.meta.url);

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const hostPath = option("host");
const webDir = option("web");
const browserKind = option("browser", "debian");
const answerDelayMs = Number(option("answer-delay", "0"));
const artifacts = option("artifacts", path.resolve("artifacts"));
fs.mkdirSync(artifacts, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), "quavel-slot-e2e-"));

async function browserFor(kind) {
  if (kind === "old") {
    const unpack = path.join(work, "chromium-109");
    fs.mkdirSync(unpack);
    process.env.TMPDIR = unpack;  // the package unpacks below it; keep that ours
    const sparticuz = require("@sparticuz/chromium");
    const executablePath = await sparticuz.executablePath();
    if (!executablePath || !path.resolve(executablePath).startsWith(unpack + path.sep))
      throw new Error(`Chromium 109 unpacked outside the test's folder: ${executablePath}`);
    return launchChromium(require("playwright-core-old"), executablePath, webrtcLoopbackFlags);
  }
  return launchChromium(require("playwright-core"), "/usr/bin/chromium", webrtcLoopbackFlags);
}

const { hostAddress } = setUpNamespaceLink();
const host = startHost(hostPath, ["--web", webDir, "--bind", hostAddress, "--port", "0"], { stdin: true });
// Reports made from now on only: waitFor() alone also finds earlier lines.
const fresh = (pred, ms, what) => {
  const mark = host.lines.length;
  return host.waitFor((l) => host.lines.indexOf(l) >= mark && pred(l), ms, what);
};
const snapshot = (pred, ms, what) => fresh((l) => l.event === "snapshot" && pred(l), ms, what);
let chromium;
let failed = false;

async function videoAt(page, w, h) {
  await page.waitForFunction(({ w, h }) => {
    const v = document.querySelector("#screen");
    return v && !v.paused && v.videoWidth === w && v.videoHeight === h &&
      v.getVideoPlaybackQuality().totalVideoFrames >= 10;
  }, { w, h }, { timeout: 30000 });
}

async function hostEvents() {
  const reply = fresh((l) => l.event === "events", 5000, "events");
  host.send({ cmd: "events" });
  return reply;
}

// One viewport: pair, stream, tap, scroll. Returns the page and the display id.
async function session(context, css, dpr, code) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(origin + "/");
  await page.waitForSelector("#pairing:not([hidden])", { timeout: 15000 });
  await page.fill("#pair-code", code);
  const shown = fresh((l) => l.event === "displayCreated", 20000, "a display for this viewport");
  await page.click("#pair-submit");
  await shown;
  const px = { w: css.width * dpr, h: css.height * dpr };
  await videoAt(page, px.w, px.h);
  const streaming = await host.waitFor((l) => l.event === "snapshot" && l.phase === "streaming" && l.mediaAllowed &&
    l.displayID === host.lines.filter((c) => c.event === "displayCreated").at(-1)?.displayID, 20000, "streaming");
  const created = host.lines.filter((l) => l.event === "displayCreated").at(-1);
  check(created.width === px.w && created.height === px.h, `display of ${px.w}x${px.h}: ${JSON.stringify(created)}`);

  const watchReply = fresh((l) => l.event === "watching", 5000, "watching");
  host.send({ cmd: "watch" });
  const watching = await watchReply;
  check(watching.ok, "watching the display");
  // A tap at a quarter of the page lands on the matching display pixel.
  const at = { x: Math.round(css.width / 4), y: Math.round(css.height / 4) };
  await page.mouse.click(at.x, at.y);
  // Each report hands out what arrived since the last one: gather them.
  const seen = { events: [], pointer: [-1, -1] };
  for (let i = 0; i < 50; i++) {
    const batch = await hostEvents();
    seen.events.push(...batch.events);
    seen.pointer = batch.pointer;
    if (seen.events.some((e) => e.type === "release" && e.button === 1)) break;
    await page.waitForTimeout(100);
  }
  const expect = { x: at.x * dpr, y: at.y * dpr };
  check(Math.abs(seen.pointer[0] - expect.x) <= 2 * dpr && Math.abs(seen.pointer[1] - expect.y) <= 2 * dpr,
    `pointer at ${JSON.stringify(expect)}: ${JSON.stringify(seen.pointer)}`);
  check(seen.events.some((e) => e.type === "press" && e.button === 1) &&
    seen.events.some((e) => e.type === "release" && e.button === 1), `a click arrived: ${JSON.stringify(seen.events)}`);
  // A wheel turn arrives as wheel buttons (4 up, 5 down).
  await page.mouse.move(at.x, at.y);
  await page.mouse.wheel(0, 120);
  let wheel = [];
  for (let i = 0; i < 50 && !wheel.length; i++) {
    await page.waitForTimeout(100);
    wheel.push(...(await hostEvents()).events.filter((e) => e.type === "press" && (e.button === 4 || e.button === 5)));
  }
  check(wheel.length > 0, "wheel events arrived");
  await page.screenshot({ path: path.join(artifacts, `slot-${browserKind}-${px.w}x${px.h}.png`) });
  check(errors.length === 0, `no page errors: ${errors.join("; ")}`);
  return { page, displayID: streaming.displayID, generation: streaming.geometryGeneration };
}

// Every step of a session's life in turn: pair, stream, tap, resize, reconnect, a new code.
async function everyStep(listening) {
  // 1280x720 at ratio 1.
  const first = await chromium.browser.newContext({ viewport: { width: 1280, height: 720 }, deviceScaleFactor: 1 });
  const one = await session(first, { width: 1280, height: 720 }, 1, listening.code);

  // The page resized: a resize-result for the next generation and video at the new size on a new display.
  const resizing = snapshot((l) => l.phase === "streaming" && l.geometryGeneration === one.generation + 1 &&
    l.displayID !== one.displayID, 20000, "resized");
  await one.page.setViewportSize({ width: 960, height: 540 });
  await videoAt(one.page, 960, 540);
  const resized = await resizing;
  check(resized.displayID !== one.displayID, "a new display for the new size");

  // Closing the page keeps the display; a new page reconnects to the same one.
  const kept = snapshot((l) => l.phase === "listening" && l.displayID === resized.displayID, 15000, "display kept");
  await one.page.close();
  await kept;
  const reconnected = snapshot((l) => l.phase === "streaming" && l.mediaAllowed, 20000, "reconnected");
  const again = await first.newPage();
  await again.goto(origin + "/");
  await videoAt(again, 960, 540);
  const back = await reconnected;
  check(back.displayID === resized.displayID, `reconnected to display ${resized.displayID}: ${back.displayID}`);
  await first.close();

  // A new code for a second browser at 1024x600, ratio 2.
  const reissuing = fresh((l) => l.event === "reissued", 10000, "reissued");
  host.send({ cmd: "reissue" });
  const reissued = await reissuing;
  check(/^\d{6}$/.test(reissued.code) && reissued.code !== listening.code, "a new code");
  const second = await chromium.browser.newContext({ viewport: { width: 1024, height: 600 }, deviceScaleFactor: 2 });
  await session(second, { width: 1024, height: 600 }, 2, reissued.code);
  await second.close();
  return 3;
}

// A page that answers each challenge `delayMs` after it arrived, as a busy car
// computer would, and counts what it did and what the host refused. Input is not
// tried: a pointer message must quote a challenge answered within 0.5 s of its issue.
async function slowlyAnswering(context, delayMs) {
  await context.addInitScript((delay) => {
    const counts = { delayed: 0, stale: 0 };
    window.__answers = counts;
    const Native = window.WebSocket;
    class SlowToAnswer extends Native {
      set onmessage(handler) {
        super.onmessage = (event) => {
          let m = null;
          try {
            m = JSON.parse(event.data);
          } catch {}
          if (m && m.type === "error" && m.code === "stale") counts.stale++;
          if (m && m.type === "challenge") {
            setTimeout(() => {
              counts.delayed++;
              handler.call(this, event);
            }, delay);
            return;
          }
          handler.call(this, event);
        };
      }
      get onmessage() {
        return super.onmessage;
      }
    }
    window.WebSocket = SlowToAnswer;
  }, delayMs);
}

async function slowAnswers(listening) {
  const context = await chromium.browser.newContext({ viewport: { width: 1280, height: 720 }, deviceScaleFactor: 1 });
  await slowlyAnswering(context, answerDelayMs);
  const page = await context.newPage();
  await page.goto(origin + "/");
  await page.waitForSelector("#pairing:not([hidden])", { timeout: 15000 });
  await page.fill("#pair-code", listening.code);
  await page.click("#pair-submit");
  await videoAt(page, 1280, 720);
  await host.waitFor((l) => l.event === "snapshot" && l.phase === "streaming" && l.mediaAllowed, 20000, "streaming");
  // Hold the session for 40 challenges and watch every report of the host.
  const mark = host.lines.length;
  const before = await page.evaluate(() => ({ ...window.__answers,
    frames: document.querySelector("#screen").getVideoPlaybackQuality().totalVideoFrames }));
  await page.waitForTimeout(10000);
  const after = await page.evaluate(() => ({ ...window.__answers,
    frames: document.querySelector("#screen").getVideoPlaybackQuality().totalVideoFrames }));
  const since = host.lines.slice(mark).filter((l) => l.event !== "stats");
  console.log(`answers delayed ${answerDelayMs} ms: ${after.delayed - before.delayed} answered, ` +
    `${after.stale} refused as stale, frames ${before.frames} -> ${after.frames}`);
  check(after.stale === 0, `every answer was taken in time (${after.stale} refused): the premise of a delay under the window`);
  check(after.delayed - before.delayed >= 30, `the page answered the challenges of the hold: ${JSON.stringify([before, after])}`);
  const lost = since.filter((l) => (l.event === "record" && /health lost|gate closed/.test(l.line)) ||
    (l.event === "snapshot" && (!l.mediaAllowed || l.phase !== "streaming")));
  check(lost.length === 0, `the session kept its health throughout: ${JSON.stringify(lost.slice(0, 5))}`);
  check(after.frames > before.frames, `video kept coming: ${before.frames} -> ${after.frames}`);
  await context.close();
  return 1;
}

let origin;
try {
  const listening = await host.waitFor((l) => l.event === "listening" || l.event === "start-failed", 20000, "listening");
  check(listening.event === "listening" && /^\d{6}$/.test(listening.code), `slot listening: ${JSON.stringify(listening)}`);
  origin = listening.origin;
  chromium = await browserFor(browserKind);
  const displays = answerDelayMs > 0 ? await slowAnswers(listening) : await everyStep(listening);

  host.send({ cmd: "stop" });
  const stopped = await host.waitFor((l) => l.event === "stopped", 30000, "stopped");
  const made = host.lines.filter((l) => l.event === "displayCreated").map((l) => l.displayID);
  const released = new Set(host.lines.filter((l) => l.event === "displayReleased").map((l) => l.displayID));
  check(made.length >= displays && made.every((id) => released.has(id)), `every display released: ${made} / ${[...released]}`);
  check(stopped.xvfbLeft === 0, `no Xvfb of the slot left: ${stopped.xvfbLeft}`);
  console.log(`runtime slot e2e (${browserKind}): ok, displays ${made.join(", ")}`);
} catch (e) {
  failed = true;
  console.error(`runtime slot e2e (${browserKind}): FAILED: ${e.message}`);
  for (const l of host.lines.filter((l) => l.event !== "stats").slice(-80)) console.error("  host:", JSON.stringify(l));
} finally {
  if (chromium) await chromium.close();
  await host.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
