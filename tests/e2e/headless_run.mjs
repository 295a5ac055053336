// The headless path of scripts/run on the built tree, in a private network
// namespace without a desktop: scripts/start-quavel runs the window on an Xvfb of
// its own with --autostart on the host's first vehicle address and prints the
// address and the pairing code; Debian's headless Chromium opens that address,
// pairs with that code and sees video; SIGTERM ends everything cleanly.
//
//   node headless_run.mjs --start PATH/scripts/start-quavel --build BUILD-DIR [--artifacts DIR]
import fs from "node:fs";
import path from "node:path";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { check, launchChromium, webrtcLoopbackFlags } from "./lib/browser.mjs";
import { setUpNamespaceLink } from "./lib/netns.mjs";

const require = createRequire(import.meta.url);
function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const start = option("start");
const build = option("build");
const artifacts = option("artifacts", path.resolve("artifacts"));
fs.mkdirSync(artifacts, { recursive: true });

const { hostAddress } = setUpNamespaceLink();
// A user session of its own: runtime, state and settings folders nobody else uses.
const home = fs.mkdtempSync(path.join(artifacts, "session-"));
for (const d of ["runtime", "state", "config"]) fs.mkdirSync(path.join(home, d), { mode: 0o700 });
const env = {
  ...process.env,
  QUAVEL_PORT: "0",
  XDG_RUNTIME_DIR: path.join(home, "runtime"),
  XDG_STATE_HOME: path.join(home, "state"),
  XDG_CONFIG_HOME: path.join(home, "config"),
};
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
const run = spawn(start, [build], { env, stdio: ["ignore", "pipe", "inherit"] });
let out = "";
const printed = new Promise((resolve, reject) => {
  run.stdout.on("data", (d) => {
    out += d.toString();
    const url = out.match(/^\s+(http:\/\/[0-9.]+:\d+)\s*$/m);
    const code = out.match(/^Pairing code: (\d{6})\s*$/m);
    if (url && code) resolve({ url: url[1], code: code[1] });
  });
  run.on("exit", () => reject(new Error(`start-quavel ended early: ${out}`)));
  setTimeout(() => reject(new Error(`no address and code printed: ${out}`)), 150000);
});
const exited = new Promise((resolve) => run.on("exit", (code, signal) => resolve({ code, signal })));

let chromium;
let failed = false;
try {
  const { url, code } = await printed;
  check(url.startsWith(`http://${hostAddress}:`), `bound to the first vehicle address: ${url}`);
  chromium = await launchChromium(require("playwright-core"), "/usr/bin/chromium", webrtcLoopbackFlags);
  const context = await chromium.browser.newContext({ viewport: { width: 1280, height: 720 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  await page.goto(url + "/");
  await page.waitForSelector("#pairing:not([hidden])", { timeout: 15000 });
  await page.fill("#pair-code", code);
  await page.click("#pair-submit");
  await page.waitForFunction(() => {
    const v = document.querySelector("#screen");
    return v && !v.paused && v.videoWidth === 1280 && v.videoHeight === 720 &&
      v.getVideoPlaybackQuality().totalVideoFrames >= 10;
  }, null, { timeout: 40000 });
  await page.screenshot({ path: path.join(artifacts, "headless-run.png") });
  await context.close();
  await chromium.close();
  chromium = null;
  run.kill("SIGTERM");
  const end = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 30000))]);
  check(end && end.code === 0, `start-quavel ended cleanly: ${JSON.stringify(end)}`);
  console.log("headless run: ok");
} catch (e) {
  failed = true;
  console.error(`headless run: FAILED: ${e.message}`);
} finally {
  if (chromium) await chromium.close();
  if (run.exitCode === null) run.kill("SIGKILL");
  fs.rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
