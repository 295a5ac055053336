// The main window's code reissue and Stop acting on live sessions, pressed with
// real clicks on the window's Xvfb. With a browser streaming from the primary slot
// and another from an extra slot:
// - the primary's new code ends the primary's session only: its page asks for a
//   code again, the QA state file and the window show a new code, the extra slot's
//   browser keeps its frames; the new code pairs the first browser again;
// - an extra slot's new code ends that slot's session only, in the same way;
// - Stop ends every session: the QA state says "stopped", every page loses its
//   stream, the slots' addresses refuse connections, the extra rows leave the
//   window, every display of the program ends; Start then listens with a new code
//   a browser pairs with.
//
//   node product_actions.mjs --quavel PATH --watcher PATH [--artifacts DIR]
import fs from "node:fs";
import path from "node:path";
import { check } from "./lib/browser.mjs";
import { setUpNamespaceLink } from "./lib/netns.mjs";
import { browserFor, pairedPage, startQuavel, videoState, waitForVideo, windowTexts } from "./lib/quavel_app.mjs";

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const artifacts = path.resolve(option("artifacts", "artifacts"));
fs.mkdirSync(artifacts, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Frames keep arriving on the page (at least `n` more within the wait).
async function framesKeepComing(page, what, n = 3) {
  const before = await videoState(page);
  check(before && !before.paused, `${what} plays: ${JSON.stringify(before)}`);
  await waitForVideo(page, before.w, before.h, { frames: n, after: before.frames, timeout: 15000 })
    .catch(() => { throw new Error(`${what}: frames stopped at ${before.frames}`); });
}

// The page's session ended: it shows the pairing form again.
async function asksForCode(page, what) {
  await page.waitForSelector("#pairing:not([hidden])", { timeout: 20000 })
    .catch(() => { throw new Error(`${what}: the page did not ask for a code again`); });
}

// The page lost its stream: no new frames for a while.
async function streamEnded(page, what) {
  const end = Date.now() + 20000;
  for (;;) {
    const a = await videoState(page);
    await sleep(1500);
    const b = await videoState(page);
    if (!b || b.frames === a.frames) return;
    if (Date.now() > end) throw new Error(`${what}: frames still arrive: ${JSON.stringify([a, b])}`);
  }
}

async function refuses(url) {
  try {
    await fetch(url + "/", { signal: AbortSignal.timeout(3000) });
    return false;
  } catch {
    return true;
  }
}

const { hostAddress } = setUpNamespaceLink();
let app;
let chromium;
let failed = false;
try {
  app = await startQuavel({ quavel: option("quavel"), hostAddress, artifacts, accessibility: true });
  await app.press(windowTexts.addDisplay);
  const [row] = await app.waitForExtraSlots((r) => r.length === 1 && r[0].code, 20000, "an extra slot");
  chromium = await browserFor("debian", app.home);
  const primaryCtx = await chromium.browser.newContext({ viewport: { width: 1024, height: 576 }, deviceScaleFactor: 1 });
  const extraCtx = await chromium.browser.newContext({ viewport: { width: 800, height: 480 }, deviceScaleFactor: 1 });
  const firstCode = app.code();
  let primary = await pairedPage(primaryCtx, app.url, firstCode);
  let extra = await pairedPage(extraCtx, row.origin, row.code);
  await app.waitForQA((q) => q.phase === "streaming", 15000, "the primary streaming");
  await app.waitForExtraSlots((r) => r[0]?.status === windowTexts.streaming, 15000, "the extra slot streaming");

  // The primary's reissue: the button beside Stop (the extra row has its own).
  const stop = await app.findWidget((w) => w.role === "push button" && w.name === windowTexts.stop, 10000, "Stop");
  const primaryReissue = await app.findWidget((w) => w.role === "push button" && w.name === windowTexts.reissue &&
    w.rect[1] === stop.rect[1], 10000, "the primary's reissue");
  app.click(primaryReissue);
  const reissued = await app.waitForQA((q) => q.phase === "listening" && /^\d{6}$/.test(q.pairingCode || "") &&
    q.pairingCode !== firstCode, 20000, "a new primary code");
  await app.findWidget((w) => w.role === "label" && w.name === reissued.pairingCode, 10000, "the new code in the window");
  await asksForCode(primary, "the primary's page after its reissue");
  await framesKeepComing(extra, "the extra slot's page after the primary's reissue");
  check(app.extraSlots()[0]?.status === windowTexts.streaming, "the extra slot still streams");
  // The new code pairs again (a fresh page of the same browser).
  await primary.close();
  primary = await pairedPage(primaryCtx, app.url, reissued.pairingCode);
  await app.waitForQA((q) => q.phase === "streaming", 15000, "the primary streaming again");

  // The extra slot's reissue.
  await app.press(windowTexts.reissue);  // the row's button comes first in the window
  const [renewed] = await app.waitForExtraSlots((r) => r[0]?.code && r[0].code !== row.code &&
    r[0].status === windowTexts.waiting, 20000, "a new code for the extra slot");
  await asksForCode(extra, "the extra slot's page after its reissue");
  await framesKeepComing(primary, "the primary's page after the extra slot's reissue");
  check(app.qaState().phase === "streaming", "the primary still streams");
  await extra.close();
  extra = await pairedPage(extraCtx, renewed.origin, renewed.code);

  // Stop: every session ends, every slot stops listening, every display ends.
  const displaysBefore = app.displayRecords().length;
  check(displaysBefore >= 2, `two displays in use: ${displaysBefore}`);
  await app.press(windowTexts.stop);
  const stopped = await app.waitForQA((q) => q.phase === "stopped", 20000, "stopped");
  check(stopped.pairingCode === null, `no code once stopped: ${JSON.stringify(stopped)}`);
  await streamEnded(primary, "the primary's page after Stop");
  await streamEnded(extra, "the extra slot's page after Stop");
  await app.waitForExtraSlots((r) => r.length === 0, 15000, "no extra slot after Stop");
  check(await refuses(app.url), `the primary's address refuses: ${app.url}`);
  check(await refuses(renewed.origin), `the extra slot's address refuses: ${renewed.origin}`);
  const end = Date.now() + 20000;
  while (app.displayRecords().length && Date.now() < end) await sleep(250);
  check(app.displayRecords().length === 0, `every display ended: ${JSON.stringify(app.displayRecords())}`);
  check(!app.window().some((w) => w.showing && w.name === windowTexts.addDisplay), "no add button while stopped");

  // Start again: a new code pairs.
  await app.press(windowTexts.start);
  const again = await app.waitForQA((q) => q.phase === "listening" && /^\d{6}$/.test(q.pairingCode || "") &&
    q.endpoint, 30000, "listening again");
  check(again.pairingCode !== reissued.pairingCode, "a new code after the restart");
  await primary.close();
  const fresh = await pairedPage(primaryCtx, again.endpoint, again.pairingCode);
  await framesKeepComing(fresh, "the page after the restart");
  const secrets = [firstCode, row.code, reissued.pairingCode, renewed.code, again.pairingCode];
  for (const ctx of [primaryCtx, extraCtx])
    secrets.push(...(await ctx.cookies()).map((c) => c.value).filter((v) => v.length >= 8));
  await chromium.close();
  chromium = null;
  await app.stop();
  const log = app.log();
  check(log.length > 0, "the log was written");
  for (const s of secrets) check(!log.includes(s), `secret ${s.slice(0, 2)}… not in the log`);
  console.log("product actions: ok");
} catch (e) {
  failed = true;
  console.error(`product actions: FAILED: ${e.stack || e.message}`);
  if (app) console.error(app.log().slice(-3000));
} finally {
  if (chromium) await chromium.close();
  if (app) await app.kill({ failed });
}
process.exit(failed ? 1 : 0);
