// Glass-to-glass latency of the WebRTC transport: the host paints the wall clock
// as a time code on its Xvfb display (at 60.13 Hz, so painter, capture and browser
// do not lock phase), streams it to Debian's headless Chromium, and the page reads
// the code back from each decoded frame in requestVideoFrameCallback. Also reports
// frames received per second and the host's encode time, CPU cores and bit rate.
//
//   scripts/in-netns node bench/transport_latency.mjs --host PATH --web DIR
//       [--seconds 20] [--codec H264] [--sizes 1280x720,1920x1080] [--sessions 1]
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const e2e = path.join(here, "..", "tests", "e2e");
const { launchChromium, pinVideoCodec, startHost, webrtcLoopbackFlags } = await import(path.join(e2e, "lib", "browser.mjs"));
const { setUpNamespaceLink } = await import(path.join(e2e, "lib", "netns.mjs"));
const require = createRequire(path.join(e2e, "package.json"));

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const hostPath = option("host");
const webDir = option("web");
const seconds = Number(option("seconds", "20"));
const codec = option("codec", "H264");
const sizes = option("sizes", "1280x720,1920x1080").split(",").map((s) => s.split("x").map(Number));
// Several sessions per size: each session locks to a phase of its own.
const sessions = Number(option("sessions", "1"));
const code = "482913";

// The host on one end of a veth pair inside this private namespace: both sides then
// have host candidates, and nothing leaves the namespace.
const { hostAddress } = setUpNamespaceLink();

function quantile(sorted, q) {
  if (!sorted.length) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

async function measure(width, height) {
  const host = startHost(hostPath, ["--web", webDir, "--code", code, "--width", String(width), "--height",
    String(height), "--timecode", "--stats-every", "1", "--host-address", hostAddress], { stdin: true });
  const chromium = await launchChromium(require("playwright-core"), "/usr/bin/chromium",
    webrtcLoopbackFlags);
  try {
    const listening = await host.waitFor((l) => l.event === "listening" || l.event === "start-failed", 20000);
    if (listening.event !== "listening") throw new Error(JSON.stringify(listening));
    const context = await chromium.browser.newContext({ viewport: { width, height }, deviceScaleFactor: 1 });
    await pinVideoCodec(context, codec);
    // Keeps the page's peer connections within reach, for the receiver's statistics.
    await context.addInitScript(() => {
      const Native = window.RTCPeerConnection;
      window.__benchConnections = [];
      window.RTCPeerConnection = function (...args) {
        const pc = new Native(...args);
        window.__benchConnections.push(pc);
        return pc;
      };
      window.RTCPeerConnection.prototype = Native.prototype;
    });
    const page = await context.newPage();
    await page.goto(listening.origin + "/");
    await page.waitForSelector("#pairing:not([hidden])", { timeout: 15000 });
    await page.fill("#pair-code", code);
    await page.click("#pair-submit");
    await page.waitForFunction(({ w, h }) => {
      const v = document.querySelector("#screen");
      return v && v.videoWidth === w && v.videoHeight === h && v.getVideoPlaybackQuality().totalVideoFrames > 60;
    }, { w: width, h: height }, { timeout: 30000 });

    const statsFrom = host.lines.length;
    const result = await page.evaluate(async ({ seconds, block, bits }) => {
      const v = document.querySelector("#screen");
      const inbound = async () => {
        for (const pc of window.__benchConnections || []) {
          const report = await pc.getStats();
          for (const r of report.values()) if (r.type === "inbound-rtp" && r.kind === "video") return r;
        }
        return null;
      };
      const before = await inbound();
      const latencies = [];
      let frames = 0, rejected = 0;
      const startDecoded = v.getVideoPlaybackQuality().totalVideoFrames;
      const start = performance.now();
      await new Promise((resolve) => {
        const onFrame = async () => {
          const now = Date.now();
          if (performance.now() - start > seconds * 1000) return resolve();
          frames += 1;
          v.requestVideoFrameCallback(onFrame);
          let frame;
          try {
            frame = new VideoFrame(v);
            const layout = await frame.copyTo(buffer);
            const y = layout[0];
            let value = 0;
            for (let b = 0; b < bits; b++) {
              const at = y.offset + (block / 2) * y.stride + b * block + block / 2;
              if (buffer[at] > 128) value |= (1 << b);
            }
            value >>>= 0;
            const ms = value & 0xffffff, sum = value >>> 24;
            if ((((ms & 0xff) + ((ms >> 8) & 0xff) + ((ms >> 16) & 0xff)) & 0xff) !== sum) {
              rejected += 1;
            } else {
              latencies.push(((now & 0xffffff) - ms + 0x1000000) % 0x1000000);
            }
          } catch (e) {
            rejected += 1;
          } finally {
            if (frame) frame.close();
          }
        };
        var buffer = new Uint8Array(v.videoWidth * v.videoHeight * 4);
        v.requestVideoFrameCallback(onFrame);
      });
      const elapsed = (performance.now() - start) / 1000;
      const after = await inbound();
      const perFrame = (key) => before && after && after.jitterBufferEmittedCount > before.jitterBufferEmittedCount
        ? 1000 * ((after[key] || 0) - (before[key] || 0)) / (after.jitterBufferEmittedCount - before.jitterBufferEmittedCount)
        : null;
      return {
        jitterBufferDelayMs: perFrame("jitterBufferDelay"),
        jitterBufferTargetMs: perFrame("jitterBufferTargetDelay"),
        latencies,
        rejected,
        presentedPerSecond: frames / elapsed,
        decodedPerSecond: (v.getVideoPlaybackQuality().totalVideoFrames - startDecoded) / elapsed,
      };
    }, { seconds, block: 32, bits: 32 });

    const stats = host.lines.slice(statsFrom).filter((l) => l.event === "stats" && l.cpuCores !== undefined);
    const mean = (k) => stats.length ? stats.reduce((a, s) => a + (s[k] || 0), 0) / stats.length : null;
    const sorted = result.latencies.slice().sort((a, b) => a - b);
    const codecLine = host.lines.find((l) => l.event === "codec");
    return {
      size: `${width}x${height}`,
      codec: codecLine ? codecLine.mimeType : null,
      samples: sorted.length,
      rejectedReads: result.rejected,
      latencyMedianMs: quantile(sorted, 0.5),
      latencyP95Ms: quantile(sorted, 0.95),
      jitterBufferDelayMs: result.jitterBufferDelayMs === null ? null : Number(result.jitterBufferDelayMs.toFixed(1)),
      jitterBufferTargetMs: result.jitterBufferTargetMs === null ? null : Number(result.jitterBufferTargetMs.toFixed(1)),
      presentedFps: Number(result.presentedPerSecond.toFixed(1)),
      decodedFps: Number(result.decodedPerSecond.toFixed(1)),
      encodedFps: mean("encodedPerSecond"),
      encodeMsPerFrame: mean("encodeMsPerFrame"),
      hostCpuCores: mean("cpuCores"),
      bitsPerSecond: mean("bitsPerSecond"),
    };
  } finally {
    await chromium.close();
    await host.stop();
  }
}

const results = [];
for (const [w, h] of sizes) {
  for (let i = 0; i < sessions; i++) {
    process.stderr.write(`measuring ${w}x${h} ${codec}, session ${i + 1} of ${sessions}\n`);
    const r = await measure(w, h);
    r.session = i + 1;
    results.push(r);
  }
}
console.log(JSON.stringify(results, null, 2));
