// The application model over the real services with three slots listening: the
// browser pairs with the second slot (the first extra one) and sees its video
// while the primary slot stays untouched (still waiting, same code); after the
// shutdown no Xvfb of the model is left and the log file holds no pairing code
// and no session token. With --slow-permission-request, "권한 요청" is pressed while
// the browser streams and its probe takes the whole start budget: the frames keep
// coming every couple of seconds and the slot stays streaming (its health answered
// in time) until the request ends.
//
//   node app_model.mjs --host PATH --web DIR [--slow-permission-request]
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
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

const { hostAddress } = setUpNamespaceLink();
const stateDir = mkdtempSync(path.join(os.tmpdir(), "quavel-app-e2e-"));
const slowPermission = process.argv.includes("--slow-permission-request");
const host = startHost(option("host"), ["--web", option("web"), "--host-address", hostAddress, "--state-dir", stateDir,
  ...(slowPermission ? ["--slow-permission-request"] : [])], { stdin: true });
let chromium;
let failed = false;
try {
  const ready = await host.waitFor((l) => l.event === "ready", 30000, "ready");
  check(!ready.error, `no error: ${ready.error}`);
  check(ready.listening && ready.extras.length === 2, `three slots listen: ${JSON.stringify(ready)}`);
  const slot = ready.extras[0];
  const codes = new Set([ready.primaryCode, ...ready.extras.map((e) => e.code)]);
  check(codes.size === 3, "every slot has its own code");

  chromium = await launchChromium(require("playwright-core"), "/usr/bin/chromium", webrtcLoopbackFlags);
  const context = await chromium.browser.newContext({ viewport: { width: 1024, height: 576 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  await page.goto(slot.origin + "/");
  await page.waitForSelector("#pairing:not([hidden])", { timeout: 15000 });
  await page.fill("#pair-code", slot.code);
  await page.click("#pair-submit");
  const streaming = await host.waitFor((l) => l.event === "state" &&
    l.extras.some((e) => e.id === slot.id && e.status === "streaming"), 30000, "slot streaming");
  await page.waitForFunction(() => {
    const v = document.querySelector("#screen");
    return v && !v.paused && v.videoWidth > 0 && v.videoHeight > 0 && v.getVideoPlaybackQuality().totalVideoFrames >= 1;
  }, null, { timeout: 30000 });
  const video = await page.evaluate(() => {
    const v = document.querySelector("#screen");
    return { w: v.videoWidth, h: v.videoHeight, frames: v.getVideoPlaybackQuality().totalVideoFrames };
  });
  check(video.w > 0 && video.h > 0, `video plays: ${JSON.stringify(video)}`);
  // The primary slot was not touched by the other browser.
  check(streaming.primaryPhase === "listening" && !streaming.primaryPeer, `primary untouched: ${JSON.stringify(streaming)}`);
  check(streaming.primaryCode === ready.primaryCode, "primary code unchanged");
  if (slowPermission) {
    const frames = () => page.evaluate(() => document.querySelector("#screen").getVideoPlaybackQuality().totalVideoFrames);
    const from = host.lines.length;
    host.send({ cmd: "requestPermission" });
    const counts = [await frames()];
    let done;
    const began = Date.now();
    while (!(done = host.lines.find((l) => l.event === "permissionRequested")) && Date.now() - began < 30000) {
      await new Promise((r) => setTimeout(r, 1000));
      counts.push(await frames());
    }
    check(done, "the permission request ended");
    check(done.ms >= 9500, `its probe took the whole budget: ${done.ms} ms`);
    // A still screen sends about one frame a second: every two seconds some arrived.
    const gaps = counts.slice(2).map((c, i) => c - counts[i]);
    check(gaps.length >= 8 && gaps.every((g) => g > 0), `frames kept coming: ${JSON.stringify(counts)}`);
    // The host reports every change of the slots: none left streaming meanwhile.
    const during = host.lines.slice(from).filter((l) => l.event === "state" || l.event === "permissionRequested");
    check(during.every((l) => l.extras.some((e) => e.id === slot.id && e.status === "streaming")),
      `the slot stayed streaming: ${JSON.stringify(during)}`);
    check(done.extras.some((e) => e.id === slot.id && e.status === "streaming"), `still streaming: ${JSON.stringify(done)}`);
    const playing = await page.evaluate(() => { const v = document.querySelector("#screen"); return !v.paused && !v.ended; });
    check(playing, "the video still plays");
    console.log(`app model e2e: a ${done.ms} ms permission request; frames ${JSON.stringify(counts)}`);
  }
  const secrets = [...codes, ...(await context.cookies()).map((c) => c.value).filter((v) => v.length >= 8)];
  check(secrets.length > 3, "the session token was seen");

  await chromium.close();
  chromium = undefined;
  host.send({ cmd: "shutdown" });
  const down = await host.waitFor((l) => l.event === "shutdown", 30000, "shutdown");
  check(down.ok === true, `shutdown returned true: ${JSON.stringify(down)}`);
  check(down.noXvfbLeft === true, "no Xvfb left");
  check(down.extras.length === 0 && down.primaryPhase === "stopped", "everything stopped");
  const log = readFileSync(path.join(stateDir, "quavel.log"), "utf8");
  check(log.length > 0, "the log was written");
  for (const s of secrets) check(!log.includes(s), `secret ${s.slice(0, 2)}… not in the log`);
  console.log(`app model e2e: ok (${video.w}x${video.h}, ${video.frames} frames; ${log.split("\n").length} log lines)`);
} catch (e) {
  failed = true;
  console.error(`app model e2e: FAILED: ${e.message}`);
  for (const l of host.lines.slice(-30)) console.error("  host:", JSON.stringify(l));
} finally {
  if (chromium) await chromium.close();
  await host.stop();
  rmSync(stateDir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
