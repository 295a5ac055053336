// Shared helpers of the browser tests: launching Chromium the way every test must
// (headless, no background traffic, a fresh profile), and running a host program
// that reports one JSON object per line on standard output.
import { spawn } from "node:child_process";
import readline from "node:readline";

export const chromiumFlags = [
  "--headless",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Flags a peer connection between Chromium and a host on this machine needs.
export const webrtcLoopbackFlags = [
  "--allow-loopback-in-peer-connection",
  "--disable-features=WebRtcHideLocalIpsWithMdns",
];

// Makes every answer the pages of `context` create accept only `codec` ("H264",
// "VP8") for video, so the host's offer negotiates the codec under test.
export async function pinVideoCodec(context, codec) {
  await context.addInitScript((mime) => {
    const createAnswer = RTCPeerConnection.prototype.createAnswer;
    RTCPeerConnection.prototype.createAnswer = function (...args) {
      for (const t of this.getTransceivers()) {
        if (t.receiver.track && t.receiver.track.kind === "video") {
          // The codec, and the retransmission and redundancy formats that go with it
          // in an ordinary answer (without rtx a lost packet could not be resent).
          const codecs = RTCRtpReceiver.getCapabilities("video").codecs.filter(
            (c) => c.mimeType === mime || /^video\/(rtx|red|ulpfec|flexfec-03)$/i.test(c.mimeType));
          if (codecs.length) t.setCodecPreferences(codecs);
        }
      }
      return createAnswer.apply(this, args);
    };
  }, `video/${codec}`);
}

// Launches a Chromium through a playwright-core module; playwright gives every
// launch a fresh profile directory of its own.
export async function launchChromium(playwright, executablePath, extraArgs = []) {
  const args = [...chromiumFlags, ...extraArgs];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await playwright.chromium.launch({ executablePath, args, headless: true });
  return {
    browser,
    async close() {
      await browser.close().catch(() => {});
    },
  };
}

// Runs a host program; lines() hands out its reports, waitFor() waits for one.
// With { stdin: true } send() writes one JSON command line to its standard input.
export function startHost(command, args, { stdin = false } = {}) {
  const child = spawn(command, args, { stdio: [stdin ? "pipe" : "ignore", "pipe", "inherit"] });
  if (stdin) child.stdin.on("error", () => {});  // the host may end first
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on("line", (text) => {
    let line;
    try {
      line = JSON.parse(text);
    } catch {
      return;
    }
    lines.push(line);
    for (const w of [...waiters]) {
      if (w.match(line)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(line);
      }
    }
  });
  let exited = false;
  child.on("exit", () => {
    exited = true;
    for (const w of waiters.splice(0)) w.reject(new Error("host exited"));
  });
  return {
    lines,
    send(commandObject) {
      if (!stdin) throw new Error("host started without a command pipe");
      child.stdin.write(JSON.stringify(commandObject) + "\n");
    },
    waitFor(match, timeoutMs = 15000, what = "host report") {
      const found = lines.find(match);
      if (found) return Promise.resolve(found);
      if (exited) return Promise.reject(new Error("host exited"));
      return new Promise((resolve, reject) => {
        const w = { match, resolve, reject };
        waiters.push(w);
        setTimeout(() => {
          const i = waiters.indexOf(w);
          if (i >= 0) {
            waiters.splice(i, 1);
            reject(new Error(`timed out waiting for ${what}`));
          }
        }, timeoutMs);
      });
    },
    async stop() {
      if (exited) return;
      const done = new Promise((r) => child.on("exit", r));
      child.kill("SIGTERM");
      await done;
    },
  };
}

export function check(condition, message) {
  if (!condition) throw new Error(`check failed: ${message}`);
}
