// A real display streamed through the runtime coordinator and the WebRTC
// transport to Debian's headless Chromium running our web client: the page pairs
// through the real signaling server, the video plays at the display's pixel size
// with frames decoded and moving, the host reports the verified path, and a click
// on the video reaches the display as a button press. The codec is chosen by the
// browser's answer (the host offers H264 first).
//
//   node transport.mjs --host PATH --web DIR --codec H264|VP8 [--artifacts DIR]
import { mkdirSync } from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { check, launchChromium, pinVideoCodec, startHost, webrtcLoopbackFlags } from "./lib/browser.mjs";
import { setUpNamespaceLink } from "./lib/netns.mjs";


const require = createRequire(import.meta.url);

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const hostPath = option("host");
const webDir = option("web");
const codec = option("codec", "H264");
const artifacts = option("artifacts", path.resolve("artifacts"));
mkdirSync(artifacts, { recursive: true });
const width = 1024;
const height = 576;
const code = "482913";


// Chromium gathers no candidate on loopback alone: give this private namespace a
// veth pair of private addresses (both ends inside it), host on one end, so both
// sides have host candidates to exchange; traffic still never leaves the namespace.
const { hostAddress } = setUpNamespaceLink();
const host = startHost(hostPath, ["--web", webDir, "--code", code, "--stats-every", "1", "--host-address", hostAddress],
  { stdin: true });
let chromium;
let failed = false;
try {
  const listening = await host.waitFor((l) => l.event === "listening" || l.event === "start-failed", 20000);
  check(listening.event === "listening", `host started: ${JSON.stringify(listening)}`);

  chromium = await launchChromium(require("playwright-core"), "/usr/bin/chromium", webrtcLoopbackFlags);
  const context = await chromium.browser.newContext({ viewport: { width, height }, deviceScaleFactor: 1 });
  // The browser's answer decides the codec: keep only the one under test.
  await pinVideoCodec(context, codec);
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));

  await page.goto(listening.origin + "/");
  await page.waitForSelector("#pairing:not([hidden])", { timeout: 15000 });
  await page.fill("#pair-code", code);
  await page.click("#pair-submit");
  await host.waitFor((l) => l.event === "snapshot" && l.phase === "streaming", 20000, "streaming");

  // The video plays at the display's size, with decoded frames.
  await page.waitForFunction(({ w, h }) => {
    const v = document.querySelector("#screen");
    return v && !v.paused && v.videoWidth === w && v.videoHeight === h &&
      v.getVideoPlaybackQuality().totalVideoFrames >= 30;
  }, { w: width, h: height }, { timeout: 30000 });
  const size = await page.evaluate(() => {
    const v = document.querySelector("#screen");
    return { w: v.videoWidth, h: v.videoHeight, frames: v.getVideoPlaybackQuality().totalVideoFrames };
  });
  check(size.w === width && size.h === height, `video at the display's size: ${JSON.stringify(size)}`);

  // The picture moves: two samples of the box's row differ.
  const sample = () => page.evaluate(({ h }) => {
    const v = document.querySelector("#screen");
    const c = document.createElement("canvas");
    c.width = v.videoWidth;
    c.height = 1;
    const g = c.getContext("2d");
    g.drawImage(v, 0, h / 2, v.videoWidth, 1, 0, 0, v.videoWidth, 1);
    return Array.from(g.getImageData(0, 0, v.videoWidth, 1).data.filter((_, i) => i % 4 === 0)).join(",");
  }, { h: height });
  const first = await sample();
  await page.waitForTimeout(300);
  const second = await sample();
  check(first !== second, "the streamed picture moves");
  await page.screenshot({ path: path.join(artifacts, `transport-${codec}.png`) });

  const verified = await host.waitFor((l) => l.event === "pathVerified", 15000, "pathVerified");
  check(verified.localAddress.startsWith("10.77.0.") && verified.remoteAddress.startsWith("10.77.0.") && verified.pairId,
    `selected pair verified: ${JSON.stringify(verified)}`);
  const negotiated = await host.waitFor((l) => l.event === "codec", 15000, "codec report");
  check(negotiated.mimeType === `video/${codec}`, `codec on the wire: ${negotiated.mimeType}`);

  // A click on the video reaches the display: the X pointer moves there and button 1 goes down and up.
  host.send({ cmd: "watch" });
  const watching = await host.waitFor((l) => l.event === "watching", 5000, "watching");
  check(watching.ok, "watching the display");
  await page.mouse.click(width / 2, height / 2);
  // Each report hands out what arrived since the last one: gather them.
  const seen = { events: [], pointer: [-1, -1] };
  for (let i = 0; i < 50 && !seen.events.some((e) => e.type === "release" && e.button === 1); i++) {
    await page.waitForTimeout(100);
    const mark = host.lines.length;
    host.send({ cmd: "events" });
    const batch = await host.waitFor((l) => host.lines.indexOf(l) >= mark && l.event === "events", 5000, "events");
    seen.events.push(...batch.events);
    seen.pointer = batch.pointer;
  }
  check(seen.events.some((e) => e.type === "press" && e.button === 1), `a click on the display: ${JSON.stringify(seen)}`);
  check(Math.abs(seen.pointer[0] - width / 2) <= 2 && Math.abs(seen.pointer[1] - height / 2) <= 2, "pointer position");
  check(pageErrors.length === 0, `no page errors: ${pageErrors.join("; ")}`);
  console.log(`transport e2e ${codec}: ok (${size.frames} frames decoded)`);
} catch (e) {
  failed = true;
  console.error(`transport e2e ${codec}: FAILED: ${e.message}`);
  for (const l of host.lines.filter((l) => l.event !== "stats" && !(l.event === "control" && l.type === "health")).slice(-60))
    console.error("  host:", JSON.stringify(l));
} finally {
  if (chromium) await chromium.close();
  await host.stop();
}
process.exit(failed ? 1 : 0);
