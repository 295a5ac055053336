// Three slots of the program at once, as a user sets them up: the main window's
// "add display" button pressed twice (a real click on the Xvfb the window runs
// on) brings two extra slots, each with its own address and code in the window.
// Three browsers pair at once, one per slot, each at its own viewport size: each
// sees video of its own display, the window shows both extra slots streaming, and
// a tap in one browser lands on its own display only.
//
//   node product_slots.mjs --quavel PATH --watcher PATH [--artifacts DIR]
import fs from "node:fs";
import path from "node:path";
import { check } from "./lib/browser.mjs";
import { setUpNamespaceLink } from "./lib/netns.mjs";
import {
  browserFor, displayOfSize, gatherEvents, pairedPage, startQuavel, startWatcher, videoState, windowTexts,
} from "./lib/quavel_app.mjs";

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const artifacts = path.resolve(option("artifacts", "artifacts"));
fs.mkdirSync(artifacts, { recursive: true });

const { hostAddress } = setUpNamespaceLink();
let app;
let watcher;
const browsers = [];
let failed = false;
try {
  app = await startQuavel({ quavel: option("quavel"), hostAddress, artifacts, accessibility: true });
  watcher = startWatcher(app, option("watcher"));

  // Two extra slots through the window's button.
  await app.press(windowTexts.addDisplay);
  await app.waitForExtraSlots((rows) => rows.length === 1 && rows[0].code, 20000, "the first extra slot");
  await app.press(windowTexts.addDisplay);
  const rows = await app.waitForExtraSlots((r) => r.length === 2 && r.every((x) => x.code), 20000, "two extra slots");
  check(!app.window().some((w) => w.showing && w.name === windowTexts.addDisplay),
    "the add button is gone with two extra slots");
  const primaryCode = app.code();
  const slots = [
    { name: "primary", url: app.url, code: primaryCode, css: { width: 1280, height: 720 } },
    { name: "extra 1", url: rows[0].origin, code: rows[0].code, css: { width: 1024, height: 576 } },
    { name: "extra 2", url: rows[1].origin, code: rows[1].code, css: { width: 800, height: 480 } },
  ];
  check(new Set(slots.map((s) => s.url)).size === 3, `three addresses: ${slots.map((s) => s.url)}`);
  check(new Set(slots.map((s) => s.code)).size === 3, "three codes");
  for (const s of slots) check(s.url.startsWith(`http://${hostAddress}:`), `on the vehicle address: ${s.url}`);

  // Three browsers at once, one per slot.
  await Promise.all(slots.map(async (s) => {
    s.browser = await browserFor("debian", app.home);
    browsers.push(s.browser);
    s.context = await s.browser.browser.newContext({ viewport: s.css, deviceScaleFactor: 1 });
    s.page = await pairedPage(s.context, s.url, s.code);
  }));
  for (const s of slots) {
    s.display = await displayOfSize(watcher, app, s.css.width, s.css.height);
    check((await watcher.watch(s.display.display)).ok, `watching ${s.name}'s display`);
  }
  check(new Set(slots.map((s) => s.display.serverPid)).size === 3,
    `three displays: ${JSON.stringify(slots.map((s) => s.display))}`);
  await app.waitForQA((q) => q.phase === "streaming", 15000, "the primary streaming");
  await app.waitForExtraSlots((r) => r.length === 2 && r.every((x) => x.status === windowTexts.streaming), 20000,
    "both extra slots streaming");

  // A tap in each browser lands on its own display and on no other.
  for (const s of slots) {
    for (const o of slots) await watcher.events(o.display.display);  // drop what came before
    const at = { x: Math.round(s.css.width / 3), y: Math.round(s.css.height / 3) };
    await s.page.mouse.click(at.x, at.y);
    const own = await gatherEvents(watcher, s.display.display,
      (ev) => ev.some((e) => e.type === "release" && e.button === 1), 8000);
    const press = own.events.find((e) => e.type === "press" && e.button === 1);
    check(press && Math.abs(press.x - at.x) <= 2 && Math.abs(press.y - at.y) <= 2,
      `${s.name}'s tap at ${JSON.stringify(at)} on its display: ${JSON.stringify(own.events.slice(-4))}`);
    for (const o of slots.filter((x) => x !== s)) {
      const other = await watcher.events(o.display.display);
      check(other.ok && !other.events.some((e) => e.type === "press" || e.type === "release"),
        `${s.name}'s tap did not reach ${o.name}'s display: ${JSON.stringify(other.events)}`);
    }
  }
  // Every page still plays at its own size.
  for (const s of slots) {
    const v = await videoState(s.page);
    check(v && !v.paused && v.w === s.css.width && v.h === s.css.height && v.frames >= 3,
      `${s.name} plays its own display: ${JSON.stringify(v)}`);
    await s.page.screenshot({ path: path.join(artifacts, `product-slots-${s.name.replace(" ", "-")}.png`) });
  }
  for (const b of browsers.splice(0)) await b.close();
  await app.stop();
  console.log(`product slots: ok (displays ${slots.map((s) => s.display.display).join(", ")})`);
} catch (e) {
  failed = true;
  console.error(`product slots: FAILED: ${e.stack || e.message}`);
  if (app) console.error(app.log().slice(-3000));
} finally {
  for (const b of browsers) await b.close();
  if (watcher) await watcher.stop();
  if (app) await app.kill({ failed });
}
process.exit(failed ? 1 : 0);
