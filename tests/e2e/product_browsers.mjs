// The program as a user starts it, with one browser: the page pairs with the code
// the QA state file shows, the video arrives at the viewport's pixel size, a tap
// and a wheel turn land on that slot's display (read by an X client of ours on
// that display), a resize brings a new display at the new size, and closing the
// page then opening it again reconnects to the same display without a code.
// SIGTERM then ends the program with status 0, no Xvfb of it left, no code or
// token in its log.
//
//   node product_browsers.mjs --quavel PATH --watcher PATH [--browser debian|old] [--artifacts DIR]
import fs from "node:fs";
import path from "node:path";
import { check } from "./lib/browser.mjs";
import { setUpNamespaceLink } from "./lib/netns.mjs";
import { browserFor, displayOfSize, gatherEvents, pairedPage, startQuavel, startWatcher, waitForVideo } from "./lib/quavel_app.mjs";

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const kind = option("browser", "debian");
const artifacts = path.resolve(option("artifacts", "artifacts"));
fs.mkdirSync(artifacts, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A tap at a quarter of the viewport moves the pointer to the matching display
// pixel and clicks there; a wheel turn arrives as wheel buttons.
async function tapAndScroll(page, watcher, display, dpr) {
  check((await watcher.watch(display)).ok, `watching display ${display}`);
  const vp = page.viewportSize();
  const at = { x: Math.round(vp.width / 4), y: Math.round(vp.height / 4) };
  await page.mouse.click(at.x, at.y);
  const click = await gatherEvents(watcher, display,
    (ev) => ev.some((e) => e.type === "release" && e.button === 1), 8000);
  const expect = { x: at.x * dpr, y: at.y * dpr };
  const press = click.events.find((e) => e.type === "press" && e.button === 1);
  check(press && click.events.some((e) => e.type === "release" && e.button === 1),
    `a click arrived on display ${display}: ${JSON.stringify(click.events.slice(-6))}`);
  check(Math.abs(press.x - expect.x) <= 2 * dpr && Math.abs(press.y - expect.y) <= 2 * dpr,
    `pressed at ${JSON.stringify(expect)}: ${JSON.stringify(press)}`);
  await page.mouse.move(at.x + 10, at.y + 10);
  await page.mouse.wheel(0, 240);
  const wheel = await gatherEvents(watcher, display,
    (ev) => ev.some((e) => e.type === "press" && (e.button === 4 || e.button === 5)), 8000);
  const turn = wheel.events.find((e) => e.type === "press" && (e.button === 4 || e.button === 5));
  check(turn, `a wheel turn arrived: ${JSON.stringify(wheel.events.slice(-6))}`);
  check(turn.button === 5, `a wheel turned down scrolls down (X button 5): ${JSON.stringify(turn)}`);
  check(Math.abs(turn.x - (at.x + 10) * dpr) <= 2 * dpr && Math.abs(turn.y - (at.y + 10) * dpr) <= 2 * dpr,
    `the wheel turned where the pointer is: ${JSON.stringify(turn)}`);
}

const { hostAddress } = setUpNamespaceLink();
let app;
let chromium;
let watcher;
let failed = false;
try {
  app = await startQuavel({ quavel: option("quavel"), hostAddress, artifacts });
  watcher = startWatcher(app, option("watcher"));
  chromium = await browserFor(kind, app.home);
  const code = app.code();
  const secrets = [code];

  // 1. Pair with the QA state's code; video at the viewport's pixel size; input lands.
  const css = kind === "old" ? { width: 1024, height: 600 } : { width: 1280, height: 720 };
  const dpr = kind === "old" ? 1.5 : 1;
  const context = await chromium.browser.newContext({ viewport: css, deviceScaleFactor: dpr });
  const page = await pairedPage(context, app.url, code);
  const px = { w: Math.round(css.width * dpr), h: Math.round(css.height * dpr) };
  const streaming = await app.waitForQA((s) => s.phase === "streaming", 15000, "streaming");
  check((fs.statSync(app.qaPath).mode & 0o077) === 0, "the QA state file, which holds the code, is private to the user");
  check(streaming.pairingCode !== code, `the used code is gone from the QA state: ${JSON.stringify(streaming)}`);
  const first = await displayOfSize(watcher, app, px.w, px.h);
  await tapAndScroll(page, watcher, first.display, dpr);
  await page.screenshot({ path: path.join(artifacts, `product-${kind}-${px.w}x${px.h}.png`) });
  secrets.push(...(await context.cookies()).map((c) => c.value).filter((v) => v.length >= 8));
  check(secrets.length >= 2, "the session token was seen");

  // 2. Resize: a new display at the new size, and input lands on that one.
  const small = { width: 960, height: 540 };
  await page.setViewportSize(small);
  const spx = { w: Math.round(small.width * dpr), h: Math.round(small.height * dpr) };
  await waitForVideo(page, spx.w, spx.h, { timeout: 30000 });
  const resized = await displayOfSize(watcher, app, spx.w, spx.h);
  // The number may be reused once the first server ended; the server is new.
  check(resized.serverPid !== first.serverPid, `a new display for the new size: ${JSON.stringify([first, resized])}`);
  await tapAndScroll(page, watcher, resized.display, dpr);

  // 3. Disconnect (the page closed) and reconnect: the same display, no code asked.
  await page.close();
  await app.waitForQA((s) => s.phase === "listening", 15000, "listening after the page closed");
  await sleep(1000);
  check((await watcher.list()).some((d) => d.serverPid === resized.serverPid),
    `display ${resized.display} kept while nobody is connected`);
  const again = await context.newPage();
  await again.setViewportSize(small);
  again.errors = [];
  again.on("pageerror", (e) => again.errors.push(String(e)));
  await again.goto(app.url + "/");
  await waitForVideo(again, spx.w, spx.h, { timeout: 30000 });
  check(!(await again.isVisible("#pairing")), "no code asked on reconnect");
  await app.waitForQA((s) => s.phase === "streaming", 15000, "streaming again");
  const back = await displayOfSize(watcher, app, spx.w, spx.h);
  check(back.serverPid === resized.serverPid, `reconnected to the same display: ${JSON.stringify([resized, back])}`);
  await tapAndScroll(again, watcher, back.display, dpr);
  check(page.errors.length === 0 && again.errors.length === 0, `no page errors: ${[...page.errors, ...again.errors]}`);
  await context.close();
  await chromium.close();
  chromium = null;

  // 4. SIGTERM: status 0, every display ended, nothing secret in the log.
  const pid = app.pid;
  await app.stop();
  const left = fs.readdirSync(path.join(app.home, "runtime", "quavel")).filter((n) => n.startsWith("display-"));
  check(left.length === 0, `no display record left: ${left}`);
  const log = app.log();
  check(log.length > 0, "the log was written");
  for (const s of secrets) check(!log.includes(s), `secret ${s.slice(0, 2)}… not in the log`);
  console.log(`product browsers (${kind}): ok (pid ${pid}; displays ${first.display}, ${resized.display})`);
} catch (e) {
  failed = true;
  console.error(`product browsers (${kind}): FAILED: ${e.stack || e.message}`);
  if (app) console.error(app.output().slice(-3000), "\n--- log ---\n", app.log().slice(-3000));
} finally {
  if (chromium) await chromium.close();
  if (watcher) await watcher.stop();
  if (app) await app.kill({ failed });
}
process.exit(failed ? 1 : 0);
