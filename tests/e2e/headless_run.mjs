// The headless path of scripts/run on the built tree, without a desktop:
// scripts/start-quavel runs the window on an Xvfb of its own with --autostart on
// the host's first vehicle address and prints the address and the pairing code.
//
// --case pair     in a car's layout (the browser in a namespace of its own across a
//                 veth pair, Chromium's default flags) on a host with no default
//                 route: it listens and prints address and code; Debian's Chromium
//                 opens that address, pairs with that code and sees video, a
//                 reload sees it again without a code; SIGTERM ends everything
//                 cleanly.
// --case refused  starts that cannot succeed (an address of no interface, a port
//                 another program holds): it prints the reason within 2 s, exits
//                 with status 1, and the log holds the same reason.
//
//   node headless_run.mjs --start PATH/scripts/start-quavel --build BUILD-DIR --case pair|refused [--artifacts DIR]
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { spawn } from "node:child_process";
import { check } from "./lib/browser.mjs";
import { setUpCarNetwork } from "./lib/netns.mjs";
import { browserFor } from "./lib/quavel_app.mjs";

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const start = option("start");
const build = option("build");
const which = option("case", "pair");
const artifacts = path.resolve(option("artifacts", "artifacts"));
fs.mkdirSync(artifacts, { recursive: true });
// How soon a refused start must say why: a product requirement.
const REASON_MS = 2000;

// Runs start-quavel as a user without a desktop does, in a user session of its
// own (runtime, state and settings folders nobody else uses).
function startQuavelScript(extraEnv = {}) {
  const home = fs.mkdtempSync(path.join(artifacts, "session-"));
  for (const d of ["runtime", "state", "config"]) fs.mkdirSync(path.join(home, d), { mode: 0o700 });
  const env = {
    ...process.env,
    QUAVEL_PORT: "0",
    XDG_RUNTIME_DIR: path.join(home, "runtime"),
    XDG_STATE_HOME: path.join(home, "state"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    ...extraEnv,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const began = Date.now();
  const child = spawn(start, [build], { env, stdio: ["ignore", "pipe", "pipe"] });
  const run = { child, home, began, out: "", err: "", errLines: [] };
  child.stdout.on("data", (d) => { run.out += d.toString(); });
  child.stderr.on("data", (d) => {
    run.err += d.toString();
    for (const line of d.toString().split("\n")) if (line) run.errLines.push({ at: Date.now() - began, line });
  });
  run.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal, at: Date.now() - began })));
  run.log = () => {
    const f = path.join(home, "state", "quavel", "quavel.log");
    return fs.existsSync(f) ? fs.readFileSync(f, "utf8") : "";
  };
  return run;
}

const withTimeout = (p, ms) => Promise.race([p, new Promise((r) => setTimeout(() => r(null), ms))]);

async function pairCase() {
  const { hostAddress, car } = setUpCarNetwork({ uplink: false });
  const run = startQuavelScript();
  let chromium;
  try {
    const printed = await new Promise((resolve, reject) => {
      const look = () => {
        const url = run.out.match(/^\s+(http:\/\/[0-9.]+:\d+)\s*$/m);
        const code = run.out.match(/^Pairing code: (\d{6})\s*$/m);
        if (url && code) resolve({ url: url[1], code: code[1] });
      };
      run.child.stdout.on("data", look);
      run.exited.then(() => reject(new Error(`start-quavel ended early: ${run.out}${run.err}`)));
      setTimeout(() => reject(new Error(`no address and code printed: ${run.out}${run.err}`)), 150000);
    });
    check(printed.url.startsWith(`http://${hostAddress}:`), `bound to the first vehicle address: ${printed.url}`);
    chromium = await browserFor("debian", run.home, { netnsPid: car.pid, car: true });
    const context = await chromium.browser.newContext({ viewport: { width: 1280, height: 720 }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    await page.goto(printed.url + "/");
    await page.waitForSelector("#pairing:not([hidden])", { timeout: 15000 });
    await page.fill("#pair-code", printed.code);
    await page.click("#pair-submit");
    const video = () => page.waitForFunction(() => {
      const v = document.querySelector("#screen");
      return v && !v.paused && v.videoWidth === 1280 && v.videoHeight === 720 &&
        v.getVideoPlaybackQuality().totalVideoFrames >= 2;
    }, null, { timeout: 40000 });
    await video();
    await page.screenshot({ path: path.join(artifacts, "headless-run.png") });
    await page.reload();
    await video();
    check(!(await page.isVisible("#pairing")), "the reload asks for no code");
    await context.close();
    await chromium.close();
    chromium = null;
    run.child.kill("SIGTERM");
    const end = await withTimeout(run.exited, 30000);
    check(end && end.code === 0, `start-quavel ended cleanly: ${JSON.stringify(end)}`);
  } finally {
    if (chromium) await chromium.close();
    if (run.child.exitCode === null) run.child.kill("SIGKILL");
    car.stop();
  }
  fs.rmSync(run.home, { recursive: true, force: true });
}

async function refusedCase() {
  const { hostAddress, car } = setUpCarNetwork({ uplink: true });
  const holder = net.createServer();
  await new Promise((r) => holder.listen(18770, hostAddress, r));
  try {
    const cases = [
      { what: "an address of no interface", env: { QUAVEL_ADDRESS: "10.77.9.9" }, log: "start refused: ",
        reason: (r) => r === "10.77.9.9 is not assigned to any local interface" },
      { what: "a port another program holds", env: { QUAVEL_PORT: "18770" }, log: "start failed: ",
        reason: (r) => r.length > 0 },
    ];
    for (const c of cases) {
      const run = startQuavelScript(c.env);
      const end = await withTimeout(run.exited, 30000);
      if (!end) run.child.kill("SIGKILL");
      check(end && end.code === 1, `${c.what}: start-quavel exits with status 1: ${JSON.stringify(end)} ${run.err}`);
      const said = run.errLines.find((l) => l.line.startsWith("start-quavel: Quavel did not start: "));
      check(said, `${c.what}: the reason is printed: ${run.err}`);
      const reason = said.line.slice("start-quavel: Quavel did not start: ".length);
      check(c.reason(reason), `${c.what}: the reason: ${reason}`);
      check(said.at <= REASON_MS, `${c.what}: the reason within ${REASON_MS} ms (${said.at} ms)`);
      check(run.log().includes(`] ${c.log}${reason}\n`), `${c.what}: the log holds the line: ${run.log().slice(-1500)}`);
      check(!run.out.includes("Pairing code"), `${c.what}: no code is printed`);
      console.log(`${c.what}: "${reason}" after ${said.at} ms, exit 1 after ${end.at} ms`);
      fs.rmSync(run.home, { recursive: true, force: true });
    }
  } finally {
    holder.close();
    car.stop();
  }
}

let failed = false;
try {
  if (which === "pair") await pairCase();
  else if (which === "refused") await refusedCase();
  else throw new Error(`unknown case ${which}`);
  console.log(`headless run (${which}): ok`);
} catch (e) {
  failed = true;
  console.error(`headless run (${which}): FAILED: ${e.stack || e.message}`);
}
process.exit(failed ? 1 : 0);
