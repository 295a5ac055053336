// Faults while the program streams to a browser, one per run:
// --fault tab   the browser's tab crashes mid-stream: the slot keeps its display
//               and a new tab of the same browser reconnects to it and sees video;
// --fault xvfb  the slot's Xvfb is killed: the capture fails, so the slot stops and
//               says so (QA state, window); started again from the window, the
//               page still open on its address pairs with the new code and its
//               viewport brings video on a new display;
// --fault link  the link between the browser (in a namespace of its own) and
//               Quavel goes down and comes up again: the session ends (the slot
//               listens again, its descriptors given back) and a new one pairs.
// Every run ends with SIGTERM and status 0.
//
//   node product_faults.mjs --quavel PATH --watcher PATH --fault tab|xvfb|link [--artifacts DIR]
import fs from "node:fs";
import path from "node:path";
import { execFileSync, spawn } from "node:child_process";
import { check } from "./lib/browser.mjs";
import { setUpNamespaceLink } from "./lib/netns.mjs";
import {
  browserFor, displayOfSize, gatherEvents, pairedPage, startQuavel, startWatcher, videoState, waitForVideo, windowTexts,
} from "./lib/quavel_app.mjs";

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const fault = option("fault");
const artifacts = path.resolve(option("artifacts", "artifacts"));
fs.mkdirSync(artifacts, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const css = { width: 1024, height: 576 };

async function tapLands(page, watcher, display) {
  check((await watcher.watch(display)).ok, `watching display ${display}`);
  const at = { x: Math.round(css.width / 2), y: Math.round(css.height / 3) };
  await page.mouse.click(at.x, at.y);
  const seen = await gatherEvents(watcher, display, (ev) => ev.some((e) => e.type === "release" && e.button === 1), 8000);
  const press = seen.events.find((e) => e.type === "press" && e.button === 1);
  check(press && Math.abs(press.x - at.x) <= 2 && Math.abs(press.y - at.y) <= 2,
    `the tap landed on display ${display}: ${JSON.stringify(seen.events.slice(-4))}`);
}

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// A network namespace of the browser's own, holding the far end of the link
// (10.77.0.2): what crosses between the browser and Quavel then crosses the link.
function browserNamespace() {
  const holder = spawn("unshare", ["-n", "sleep", "1000000"], { stdio: "ignore" });
  for (let i = 0; i < 100; i++) {
    const here = fs.readlinkSync("/proc/self/ns/net");
    let there = null;
    try {
      there = fs.readlinkSync(`/proc/${holder.pid}/ns/net`);
    } catch {}
    if (there && there !== here) break;
    execFileSync("sleep", ["0.05"]);
  }
  const inside = (...args) => execFileSync("nsenter", ["-t", String(holder.pid), "-n", ...args]);
  execFileSync("ip", ["link", "set", "qv1", "netns", String(holder.pid)]);
  inside("ip", "link", "set", "lo", "up");
  inside("ip", "addr", "add", "10.77.0.2/24", "dev", "qv1");
  inside("ip", "link", "set", "qv1", "up");
  inside("ip", "route", "add", "default", "dev", "qv1", "src", "10.77.0.2");
  execFileSync("ip", ["route", "replace", "default", "dev", "qv0", "src", "10.77.0.1"]);
  return { pid: holder.pid, stop: () => holder.kill("SIGKILL") };
}

const { hostAddress } = setUpNamespaceLink();
let peer;
let app;
let chromium;
let watcher;
let failed = false;
try {
  if (fault === "link") peer = browserNamespace();
  app = await startQuavel({ quavel: option("quavel"), hostAddress, artifacts, accessibility: fault !== "tab",
    port: fault === "xvfb" ? 18766 : 0 });
  watcher = startWatcher(app, option("watcher"));
  chromium = await browserFor("debian", app.home, { netnsPid: peer?.pid });
  const context = await chromium.browser.newContext({ viewport: css, deviceScaleFactor: 1 });
  const page = await pairedPage(context, app.url, app.code());
  await app.waitForQA((q) => q.phase === "streaming", 15000, "streaming");
  const display = await displayOfSize(watcher, app, css.width, css.height);
  await tapLands(page, watcher, display.display);
  const fdsStreaming = app.fdCount();

  console.log(`streaming on display ${display.display}`);
  if (fault === "tab") {
    // The renderer dies without closing anything itself.
    const cdp = await context.newCDPSession(page);
    await Promise.race([cdp.send("Page.crash").catch(() => {}), sleep(3000)]);
    console.log("tab crashed");
    await app.waitForQA((q) => q.phase === "listening", 20000, "listening after the crash");
    await sleep(1000);
    check(processAlive(display.serverPid), "the display's server lives on");
    const kept = await displayOfSize(watcher, app, css.width, css.height);
    check(kept.serverPid === display.serverPid, `the display is kept: ${JSON.stringify([display, kept])}`);
    const tab = await context.newPage();
    await tab.goto(app.url + "/");
    await waitForVideo(tab, css.width, css.height, { timeout: 30000 });
    check(!(await tab.isVisible("#pairing")), "the new tab needs no code");
    await app.waitForQA((q) => q.phase === "streaming", 15000, "streaming in the new tab");
    const back = await displayOfSize(watcher, app, css.width, css.height);
    check(back.serverPid === display.serverPid, `the new tab shows the same display: ${JSON.stringify([display, back])}`);
    await tapLands(tab, watcher, back.display);
  } else if (fault === "xvfb") {
    process.kill(display.serverPid, "SIGKILL");
    // A lost display is a capture failure: the slot stops and says why, in the
    // QA state and in the window; the page loses its stream.
    const q = await app.waitForQA((s) => s.phase === "stopped", 20000, "the slot stopped");
    check(q.pairingCode === null, `a stopped slot shows no code: ${JSON.stringify(q)}`);
    await app.findWidget((w) => w.role === "label" && w.name.includes(`display :${display.display}`), 15000,
      `the window naming display :${display.display}`);
    check(!processAlive(display.serverPid), "the killed server is gone");
    // The user starts the slot again; the car's page, still open on the same
    // address, asks for the new code, and its next viewport brings video on a new display.
    await app.press(windowTexts.start);
    const again = await app.waitForQA((s) => s.phase === "listening" && /^\d{6}$/.test(s.pairingCode || ""), 30000,
      "listening again");
    check(again.endpoint === app.url, `the same address: ${JSON.stringify(again)}`);
    await page.waitForSelector("#pairing:not([hidden])", { timeout: 30000 });
    await page.fill("#pair-code", again.pairingCode);
    await page.click("#pair-submit");
    await waitForVideo(page, css.width, css.height, { timeout: 40000 }).catch(async () => {
      throw new Error(`no video after the restart: ${JSON.stringify(await videoState(page))}; QA ${JSON.stringify(app.qaState())}`);
    });
    const fresh = await displayOfSize(watcher, app, css.width, css.height);
    check(fresh.serverPid !== display.serverPid && processAlive(fresh.serverPid), "a new display server");
    await app.waitForQA((s) => s.phase === "streaming", 15000, "streaming again");
    await tapLands(page, watcher, fresh.display);
  } else if (fault === "link") {
    // The browser is across the link: its end of the pair is in a namespace of its own.
    execFileSync("ip", ["link", "set", "qv0", "down"]);
    const fdsBefore = fdsStreaming;
    const threadsBefore = app.threadCount();
    const q = await app.waitForQA((s) => s.phase === "listening", 60000, "the session ended with the link down");
    check(q.endpoint === app.url, `the slot keeps listening: ${JSON.stringify(q)}`);
    execFileSync("ip", ["link", "set", "qv0", "up"]);
    // A new session pairs: a new code from the window's reissue when the old one was used.
    await page.close().catch(() => {});
    let code = app.code();
    if (!code) {
      await app.press(windowTexts.reissue);
      code = (await app.waitForQA((s) => /^\d{6}$/.test(s.pairingCode || ""), 20000, "a new code")).pairingCode;
    }
    const ctx2 = await chromium.browser.newContext({ viewport: css, deviceScaleFactor: 1 });
    const again = await pairedPage(ctx2, app.url, code);
    await app.waitForQA((s) => s.phase === "streaming", 15000, "a new session streams");
    const d = await displayOfSize(watcher, app, css.width, css.height);
    await tapLands(again, watcher, d.display);
    const fdsNow = app.fdCount();
    const threadsNow = app.threadCount();
    console.log(`descriptors ${fdsBefore} -> ${fdsNow}, threads ${threadsBefore} -> ${threadsNow}`);
    check(fdsNow <= fdsBefore + 8, `no descriptors held by the ended session: ${fdsBefore} then ${fdsNow}`);
  } else {
    throw new Error(`unknown fault ${fault}`);
  }
  await chromium.close();
  chromium = null;
  await app.stop();
  console.log(`product fault ${fault}: ok`);
} catch (e) {
  failed = true;
  console.error(`product fault ${fault}: FAILED: ${e.stack || e.message}`);
  if (app) {
    // Whether the program still ran, and what it last said, beside its log: a page
    // refused by an address the QA state names comes from a program that is gone.
    console.error(app.log().slice(-4000));
    console.error(`program ${app.exit ? `ended ${JSON.stringify(app.exit)}` : "still running"}; QA state ` +
      `${JSON.stringify(app.qaState())}; its output ends:\n` +
      app.output().split("\n").filter((l) => !l.startsWith("(")).slice(-30).join("\n"));
  }
} finally {
  if (chromium) await chromium.close();
  if (watcher) await watcher.stop();
  if (app) await app.kill({ failed });
  if (peer) peer.stop();
}
process.exit(failed ? 1 : 0);
