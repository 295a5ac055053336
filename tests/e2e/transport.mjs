// A real display streamed through the WebRTC transport to Debian's headless
// Chromium running our web client: the page pairs through the real signaling
// server, the video plays at the display's pixel size with frames decoded and
// moving, the host reports the verified path, and a click on the video arrives as
// an "input" message on the data channel. The codec is chosen by the browser's
// answer (the host offers H264 first).
//
//   node transport.mjs --host PATH --web DIR --codec H264|VP8 [--artifacts DIR]
import { mkdirSync } from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import { check, launchChromium, pinVideoCodec, startHost, webrtcLoopbackFlags } from "./lib/browser.mjs";

export function setUpNamespaceLink() {
  const links = execFileSync("ip", ["-o", "link", "show"]).toString().trim().split("\n");
  if (links.length !== 1 || !links[0].includes(" lo:")) {
    throw new Error("refusing to add links outside a private network namespace (run through scripts/in-netns)");
  }
  const ip = (...args) => execFileSync("ip", args);
  ip("link", "add", "qv0", "type", "veth", "peer", "name", "qv1");
  ip("addr", "add", "10.77.0.1/24", "dev", "qv0");
  ip("addr", "add", "10.77.0.2/24", "dev", "qv1");
  ip("link", "set", "qv0", "up");
  ip("link", "set", "qv1", "up");
  // Without a media permission Chromium gathers only on the interface of the default
  // route. The route leads into this namespace's own veth: nothing can leave it.
  ip("route", "add", "default", "dev", "qv1", "src", "10.77.0.2");
  return { hostAddress: "10.77.0.1" };
}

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
const host = startHost(hostPath, ["--web", webDir, "--code", code, "--width", String(width), "--height",
  String(height), "--stats-every", "1", "--host-address", hostAddress]);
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
  await host.waitFor((l) => l.event === "peerConnected", 15000, "peerConnected");
  await host.waitFor((l) => l.event === "offer", 15000, "offer sent");
  await host.waitFor((l) => l.event === "answerApplied" || l.event === "control-failed", 15000, "answer");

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

  // A click on the video goes out on the "input" channel and comes back as an event.
  await page.mouse.click(width / 2, height / 2);
  const input = await host.waitFor((l) => l.event === "inputMessage", 15000, "inputMessage");
  const message = JSON.parse(input.payload);
  check(message.type === "input" && typeof message.action === "string" && message.geometryGeneration === 1,
    `input message: ${input.payload}`);
  check(message.x > 0.4 && message.x < 0.6 && message.y > 0.4 && message.y < 0.6, "pointer position");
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
