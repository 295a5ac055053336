// The whole program in a car's layout: Quavel in this namespace, the browser in a
// namespace of its own across one veth pair, with Chromium's default flags (its
// own candidates are ".local" names nobody here can resolve, no loopback
// candidates), and a host with an uplink of its own or with no default route at
// all. Pairing after pairing, the first frame must show within 3 s of the code
// being typed, and a reload must show video again within 3 s without a code: a
// car's user waits no longer than that. The host learns the browser's address
// from its connectivity checks (a peer-reflexive candidate), as the log shows.
//
// --paint no    nothing draws on the slot's display (a static screen is sent about
//               once a second);
// --paint yes   a painter keeps the display moving while it streams.
//
//   node car_pairing.mjs --quavel PATH --watcher PATH [--painter PATH] --browser debian|old
//        --uplink yes|no --pairings N --paint yes|no [--artifacts DIR]
import fs from "node:fs";
import path from "node:path";
import { check, startHost } from "./lib/browser.mjs";
import { setUpCarNetwork } from "./lib/netns.mjs";
import { browserFor, startQuavel, startWatcher, videoState, windowTexts } from "./lib/quavel_app.mjs";

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const kind = option("browser", "debian");
const uplink = option("uplink", "yes") === "yes";
const paint = option("paint", "no") === "yes";
const pairings = Number(option("pairings", "20"));
const artifacts = path.resolve(option("artifacts", "artifacts"));
fs.mkdirSync(artifacts, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// How long a car's user may wait for the picture: a product requirement.
const FIRST_FRAME_MS = 3000;
const css = { width: 960, height: 540 };

// Milliseconds from `since` until the page shows a decoded frame of the display's
// size; throws with what the page shows when none comes within `limitMs`.
async function firstFrame(page, since, limitMs, what) {
  try {
    await page.waitForFunction(({ w, h }) => {
      const v = document.querySelector("#screen");
      return v && !v.paused && v.videoWidth === w && v.videoHeight === h &&
        v.getVideoPlaybackQuality().totalVideoFrames >= 1;
    }, { w: css.width, h: css.height }, { timeout: limitMs, polling: 20 });
  } catch {
    const shown = await page.evaluate(() => ({
      state: document.body.getAttribute("data-state"),
      overlay: document.querySelector("#overlay-text")?.textContent,
    })).catch(() => null);
    throw new Error(`${what}: no frame within ${limitMs} ms: ${JSON.stringify(shown)} ` +
      `${JSON.stringify(await videoState(page).catch(() => null))}`);
  }
  return Date.now() - since;
}

// The browser's own candidates as its page sent them (recorded in the page).
function recordOwnCandidates() {
  window.__ownCandidates = [];
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = function (...args) {
    const pc = new Native(...args);
    pc.addEventListener("icecandidate", (e) => {
      if (e.candidate && e.candidate.candidate) window.__ownCandidates.push(e.candidate.candidate);
    });
    return pc;
  };
  window.RTCPeerConnection.prototype = Native.prototype;
}

const { hostAddress, car } = setUpCarNetwork({ uplink });
let app;
let chromium;
let watcher;
let painter;
let failed = false;
const timings = [];
const painted = new Set();
try {
  // The window is read (accessibility) only to press "reissue" between pairings.
  app = await startQuavel({ quavel: option("quavel"), hostAddress, artifacts, accessibility: pairings > 1 });
  if (paint) watcher = startWatcher(app, option("watcher"));
  chromium = await browserFor(kind, app.home, { netnsPid: car.pid, car: true });
  let code = app.code();
  for (let n = 1; n <= pairings; n++) {
    const context = await chromium.browser.newContext({ viewport: css, deviceScaleFactor: 1 });
    await context.addInitScript(recordOwnCandidates);
    const page = await context.newPage();
    await page.goto(app.url + "/");
    await page.waitForSelector("#pairing:not([hidden])", { timeout: 15000 });
    await page.fill("#pair-code", code);
    const typed = Date.now();
    await page.click("#pair-submit");
    if (paint) {
      // The display exists only once the page has sent its viewport.
      // A new session brings a display of its own; the last one may still be retiring.
      let display = null;
      for (const end = Date.now() + 10000; !display && Date.now() < end; await sleep(100)) {
        display = (await watcher.list()).find((d) => d.creatorPid === app.pid && d.width === css.width &&
          d.height === css.height && !painted.has(d.serverPid)) || null;
      }
      check(display, `pairing ${n}: a new display of ${css.width}x${css.height}`);
      painted.add(display.serverPid);
      painter = startHost("/usr/bin/env", ["-i", `XDG_RUNTIME_DIR=${app.env.XDG_RUNTIME_DIR}`, option("painter"),
        String(display.display), String(css.width), String(css.height), "30"], { stdin: true });
      const painting = await painter.waitFor((l) => l.event === "painting" || l.event === "failed", 10000, "painter");
      check(painting.event === "painting", `painting display ${display.display}`);
    }
    const paired = await firstFrame(page, typed, 20000, `pairing ${n}`);
    const own = await page.evaluate(() => window.__ownCandidates);
    check(own.length > 0 && own.every((c) => / [0-9a-f-]+\.local /i.test(c) || / typ (srflx|relay) /.test(c)),
      `pairing ${n}: the browser hides its addresses behind .local names: ${JSON.stringify(own)}`);
    if (paint) {
      const before = (await videoState(page)).frames;
      await sleep(2000);
      const after = (await videoState(page)).frames;
      check(after - before >= 20, `pairing ${n}: a painted display keeps frames coming (${after - before} in 2 s)`);
    }
    // A reload keeps the session cookie: video again, no code asked.
    const reloaded = Date.now();
    await page.reload();
    const again = await firstFrame(page, reloaded, 20000, `reload after pairing ${n}`);
    check(!(await page.isVisible("#pairing")), `pairing ${n}: the reload asks for no code`);
    timings.push({ n, paired, reloaded: again });
    console.log(`pairing ${n}: first frame ${paired} ms after the code, ${again} ms after the reload`);
    if (painter) {
      await painter.stop();
      painter = null;
    }
    await context.close();
    if (n < pairings) {
      await app.waitForQA((q) => q.phase === "listening", 20000, "listening after the page closed");
      await app.press(windowTexts.reissue);
      const s = await app.waitForQA((q) => /^\d{6}$/.test(q.pairingCode || "") && q.pairingCode !== code, 20000,
        "a new code");
      code = s.pairingCode;
    }
  }
  fs.writeFileSync(path.join(artifacts, `car-${kind}-${uplink ? "uplink" : "no-uplink"}-${paint ? "painted" : "static"}.json`),
    JSON.stringify(timings, null, 1));
  const slow = timings.filter((t) => t.paired > FIRST_FRAME_MS || t.reloaded > FIRST_FRAME_MS);
  check(slow.length === 0, `every first frame within ${FIRST_FRAME_MS} ms: ${JSON.stringify(slow)}`);

  // The host reached the browser at the address its checks came from: the
  // browser's own ".local" candidates resolve nowhere here.
  await chromium.close();
  chromium = null;
  await app.stop();
  const log = app.log().split("\n");
  const remote = log.filter((l) => l.includes("candidate remote accepted: udp host "));
  check(remote.length >= pairings && remote.every((l) => /\.local:\d+/.test(l)),
    `the browser's candidates reached the host as .local names: ${JSON.stringify(remote.slice(0, 4))}`);
  // libwebrtc names a peer-reflexive address only once a candidate gives it away.
  const pairs = log.filter((l) => l.includes("selected pair changed"));
  check(pairs.length >= pairings, `the log names the selected pairs: ${JSON.stringify(pairs.slice(0, 4))}`);
  check(pairs.every((l) => l.includes(` ${hostAddress} `) && / -> candidate:\S+ 1 udp \d+ \S+ \d+ typ prflx/.test(l)),
    `every pair runs from the host's address to the browser's peer-reflexive one: ${JSON.stringify(pairs.slice(0, 4))}`);
  console.log(`car pairing (${kind}, ${uplink ? "uplink" : "no default route"}, ${paint ? "painted" : "static"}): ok`);
} catch (e) {
  failed = true;
  console.error(`car pairing: FAILED: ${e.stack || e.message}`);
  if (app) console.error(`log tail: ${app.log().slice(-3000)}`);
} finally {
  if (painter) await painter.stop().catch(() => {});
  if (watcher) await watcher.stop().catch(() => {});
  if (chromium) await chromium.close();
  if (app) await app.kill({ failed });
  car.stop();
}
process.exit(failed ? 1 : 0);
