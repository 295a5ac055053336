// Runs the real `quavel` program the way a user starts it without a desktop: on an
// Xvfb of its own (the window's display, and no other DISPLAY), with runtime,
// state and settings folders nobody else uses, as
//   quavel --autostart --bind-address <vehicle address> --port 0 --qa-state F
// inside the private network namespace the test runs in, and waits until the QA
// state file shows the primary slot listening with its endpoint and code.
//
//   const { hostAddress } = setUpNamespaceLink();
//   const app = await startQuavel({ quavel: PATH, hostAddress, artifacts: DIR });
//   app.url, app.code(), app.qaState(), app.pid, app.fdCount(), app.threadCount(),
//   app.logPath, app.log(), app.env, app.windowDisplay, await app.stop()
//
// Helpers for the browser side live here too: browserFor() launches Debian's
// Chromium or Chromium 109, pairedPage() opens the web client, pairs and waits
// for video, startWatcher() attaches an X client of ours to the slots' displays.
import fs from "node:fs";
import path from "node:path";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import { check, launchChromium, startHost, webrtcLoopbackFlags } from "./browser.mjs";

const require = createRequire(import.meta.url);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const here = path.dirname(new URL(import.meta.url).pathname);

// The main window's own texts the tests look for.
export const windowTexts = {
  addDisplay: "디스플레이 추가",
  reissue: "코드 재발급",
  stop: "연결 중지",
  start: "연결 준비하기",
  remove: "제거",
  extraSlotPrefix: "추가 디스플레이 ",
  waiting: "기다리는 중",
  connected: "연결됨",
  streaming: "화면 전송 중",
};

// A session bus of the run's own (its own process group: the accessibility bus
// launcher and registry it starts on demand end with it).
async function startSessionBus(home, env) {
  const socket = path.join(home, "session-bus");
  const address = `unix:path=${socket}`;
  const daemon = spawn("dbus-daemon", ["--session", "--nofork", "--nopidfile", `--address=${address}`],
    { env: { ...env, DISPLAY: env.DISPLAY }, stdio: "ignore", detached: true });
  const exited = new Promise((r) => daemon.on("exit", r));
  for (let i = 0; i < 100 && !fs.existsSync(socket); i++) await sleep(50);
  if (!fs.existsSync(socket)) {
    daemon.kill("SIGKILL");
    throw new Error("the session bus did not start");
  }
  return {
    address,
    async stop() {
      try {
        process.kill(-daemon.pid, "SIGTERM");
      } catch {}
      await Promise.race([exited, sleep(3000)]);
      try {
        process.kill(-daemon.pid, "SIGKILL");
      } catch {}
    },
  };
}

// An Xvfb of our own, ready once it reported its display number. Servers starting
// at the same moment elsewhere may race it for a number: then it tries again.
async function startWindowXvfb(dir) {
  let why = "";
  for (let attempt = 0; attempt < 5; attempt++) {
    const numberFile = path.join(dir, "window-display");
    const errFile = path.join(dir, "window-xvfb.err");
    const fd = fs.openSync(numberFile, "w");
    const err = fs.openSync(errFile, "w");
    const server = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
      { stdio: ["ignore", "ignore", err, fd] });
    fs.closeSync(fd);
    fs.closeSync(err);
    const exited = new Promise((r) => server.on("exit", r));
    for (let i = 0; i < 200; i++) {
      const text = fs.readFileSync(numberFile, "utf8").trim();
      if (text) return { server, display: `:${text.split("\n")[0]}`, exited };
      if (server.exitCode !== null) break;
      await sleep(50);
    }
    server.kill("SIGKILL");
    await exited;
    why = fs.readFileSync(errFile, "utf8").slice(-1000);
    await sleep(200 + Math.random() * 500);
  }
  throw new Error(`the window's Xvfb did not start: ${why}`);
}

function readJSON(file) {
  try {
    return JSON.parse(fs.readFileSync(file, "utf8"));
  } catch {
    return null;  // not written yet (it is replaced atomically, never half-written)
  }
}

// Descriptors and threads of a process, from /proc.
export function fdCountOf(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}
export function threadCountOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(status.match(/^Threads:\s+(\d+)/m)[1]);
}

// Options: quavel (the program), hostAddress (the vehicle address to bind),
// artifacts (a folder the run's session folder goes below), args (more arguments),
// startTimeoutMs, accessibility (a session bus of the run's own with the
// accessibility bus on it, so window() can read the main window's widgets).
// port: the port to listen on (default 0: any; the namespace is private, so a
// fixed one is free).
export async function startQuavel({ quavel, hostAddress, artifacts, args = [], startTimeoutMs = 90000,
  accessibility = false, port = 0 }) {
  check(quavel && fs.existsSync(quavel), `the quavel program exists: ${quavel}`);
  fs.mkdirSync(artifacts, { recursive: true });
  const home = fs.mkdtempSync(path.join(artifacts, "session-"));
  for (const d of ["runtime", "state", "config", "tmp"]) fs.mkdirSync(path.join(home, d), { mode: 0o700 });
  const window = await startWindowXvfb(home);
  const env = { ...process.env };
  for (const k of ["DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE"]) delete env[k];
  Object.assign(env, {
    DISPLAY: window.display,
    XDG_RUNTIME_DIR: path.join(home, "runtime"),
    XDG_STATE_HOME: path.join(home, "state"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    TMPDIR: path.join(home, "tmp"),
    QT_QPA_PLATFORM: "xcb",
  });
  let bus = null;
  if (accessibility) {
    bus = await startSessionBus(home, env);
    env.DBUS_SESSION_BUS_ADDRESS = bus.address;
    env.QT_LINUX_ACCESSIBILITY_ALWAYS_ON = "1";
    env.QT_ACCESSIBILITY = "1";
    // The accessibility bus is started on demand: start it now, as a desktop session
    // has it, so that the program registers its window as it starts up rather than
    // at the first read, which may come while it is busiest.
    const r = spawnSync("/usr/bin/python3", [path.join(here, "..", "product_window.py")],
      { env, encoding: "utf8", timeout: 60000 });
    if (r.status !== 0) {
      await bus.stop();
      window.server.kill("SIGKILL");
      throw new Error(`the accessibility bus did not start: ${r.stderr || r.error}`);
    }
  }
  const qaPath = path.join(home, "qa.json");
  const logPath = path.join(home, "state", "quavel", "quavel.log");
  const outPath = path.join(home, "quavel.out");
  const out = fs.openSync(outPath, "w");
  const child = spawn(quavel,
    ["--autostart", "--bind-address", hostAddress, "--port", String(port), "--qa-state", qaPath, ...args],
    { env, stdio: ["ignore", out, out] });
  fs.closeSync(out);
  let exit = null;
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve((exit = { code, signal }))));

  const cleanUp = async () => {
    if (exit === null) {
      child.kill("SIGKILL");
      await exited;
    }
    window.server.kill("SIGTERM");
    await Promise.race([window.exited, sleep(3000)]);
    if (window.server.exitCode === null) window.server.kill("SIGKILL");
    if (bus) await bus.stop();
  };

  const app = {
    pid: child.pid,
    child,
    env,
    home,
    windowDisplay: window.display,
    qaPath,
    logPath,
    outPath,
    url: null,
    exited,
    get exit() { return exit; },
    qaState: () => readJSON(qaPath),
    code() {
      const s = readJSON(qaPath);
      return s ? s.pairingCode : null;
    },
    log: () => (fs.existsSync(logPath) ? fs.readFileSync(logPath, "utf8") : ""),
    output: () => fs.readFileSync(outPath, "utf8"),
    fdCount: () => fdCountOf(child.pid),
    threadCount: () => threadCountOf(child.pid),
    // The display records of this process in our runtime folder: {display, serverPid, creatorPid, ...} each.
    displayRecords() {
      const dir = path.join(home, "runtime", "quavel");
      if (!fs.existsSync(dir)) return [];
      return fs.readdirSync(dir).filter((n) => /^display-\d+\.json$/.test(n))
        .map((n) => readJSON(path.join(dir, n))).filter((r) => r && r.creatorPid === child.pid);
    },
    // Waits until pred(qaState) holds; returns that state.
    async waitForQA(pred, timeoutMs = 20000, what = "QA state") {
      const end = Date.now() + timeoutMs;
      let s = null;
      while (Date.now() < end) {
        s = readJSON(qaPath);
        if (s && pred(s)) return s;
        if (exit !== null) throw new Error(`quavel ended (${JSON.stringify(exit)}) waiting for ${what}: ${app.output().slice(-2000)}`);
        await sleep(100);
      }
      throw new Error(`timed out waiting for ${what}: ${JSON.stringify(s)}`);
    },
    // SIGTERM, as the quit menu: returns the exit ({code, signal}); the caller checks code 0.
    async stop(timeoutMs = 30000) {
      if (exit === null) child.kill("SIGTERM");
      const end = await Promise.race([exited, sleep(timeoutMs).then(() => null)]);
      await cleanUp();
      check(end !== null, `quavel ended within ${timeoutMs} ms of SIGTERM`);
      check(end.code === 0, `quavel ended with status 0: ${JSON.stringify(end)}; ${app.output().slice(-2000)}`);
      return end;
    },
    // Ends everything without checks (for finally blocks); the home folder stays
    // for a look when the test failed.
    async kill({ failed = false } = {}) {
      await cleanUp();
      if (!failed) fs.rmSync(home, { recursive: true, force: true });
    },
    // The main window's widgets as the accessibility bus shows them:
    // [{role, name, text, showing, enabled, rect: [x, y, w, h]}] (needs accessibility).
    window() {
      check(bus, "started with accessibility");
      const r = spawnSync("/usr/bin/python3", [path.join(here, "..", "product_window.py")],
        { env, encoding: "utf8", timeout: 60000 });
      if (r.status !== 0) throw new Error(`reading the window failed: ${r.stderr}`);
      return JSON.parse(r.stdout).widgets;
    },
    // Waits for a widget matching pred that shows; returns it.
    async findWidget(pred, timeoutMs = 15000, what = "widget") {
      const end = Date.now() + timeoutMs;
      let last = [];
      while (Date.now() < end) {
        last = app.window();
        const w = last.find((x) => x.showing && x.rect && x.rect[2] > 0 && pred(x));
        if (w) return w;
        await sleep(300);
      }
      throw new Error(`no ${what} in the window: ${JSON.stringify(last.filter((x) => x.showing).map((x) => [x.role, x.name, x.text]))}`);
    },
    // A real click (XTest through xdotool) in the middle of the visible part of a widget.
    click(widget) {
      const [x, y, w, h] = widget.clip || widget.rect;
      execFileSync("xdotool", ["mousemove", "--sync", String(Math.round(x + w / 2)), String(Math.round(y + h / 2)),
        "click", "1"], { env });
    },
    // Turns the wheel over the visible part of the widget's parent (a scroll area's
    // content): button 5 scrolls the content up, 4 down.
    wheel(widget, button) {
      const [x, y, w, h] = widget.parentClip;
      execFileSync("xdotool", ["mousemove", "--sync", String(Math.round(x + w / 2)), String(Math.round(y + h / 2)),
        "click", String(button)], { env });
    },
    // Presses the showing, enabled push button of that name with a real click.
    // A button a scroll area hides is first scrolled into view.
    async press(name, timeoutMs = 15000) {
      const end = Date.now() + timeoutMs;
      for (;;) {
        const b = await app.findWidget((w) => w.role === "push button" && w.name === name && w.enabled,
          Math.max(1000, end - Date.now()), `enabled button "${name}"`);
        const shown = b.clip ? b.clip[3] / b.rect[3] : 1;
        if (shown >= 0.6 && b.clip[2] >= 8) {
          app.click(b);
          return b;
        }
        if (Date.now() > end || !b.parentClip) throw new Error(`button "${name}" stays hidden: ${JSON.stringify(b)}`);
        app.wheel(b, b.rect[1] >= b.parentClip[1] ? 5 : 4);
        await sleep(200);
      }
    },
    // The extra slots' rows as the window shows them: [{number, status, origin, code}]
    // (code null while the row shows that its code was used or expired).
    extraSlots() {
      const labels = app.window().filter((w) => w.role === "label" && w.showing).map((w) => w.name);
      const rows = [];
      for (let i = 0; i < labels.length; i++) {
        const m = labels[i].match(new RegExp(`^${windowTexts.extraSlotPrefix}(\\d+)$`));
        if (!m) continue;
        const codeText = labels[i + 3] || "";
        rows.push({ number: Number(m[1]), status: labels[i + 1], origin: labels[i + 2],
          code: /^\d{6}$/.test(codeText) ? codeText : null });
      }
      return rows;
    },
    async waitForExtraSlots(pred, timeoutMs = 20000, what = "extra slots") {
      const end = Date.now() + timeoutMs;
      let rows = [];
      while (Date.now() < end) {
        rows = app.extraSlots();
        if (pred(rows)) return rows;
        await sleep(300);
      }
      throw new Error(`timed out waiting for ${what}: ${JSON.stringify(rows)}`);
    },
  };

  try {
    const s = await app.waitForQA((q) => q.phase === "listening" && q.endpoint && /^\d{6}$/.test(q.pairingCode || ""),
      startTimeoutMs, "the primary slot listening");
    app.url = s.endpoint;
    check(app.url.startsWith(`http://${hostAddress}:`), `bound to the vehicle address: ${app.url}`);
    // Ready only once the window can be read, when the test reads it at all.
    if (accessibility) await app.findWidget((w) => w.role === "push button", startTimeoutMs, "the main window's buttons");
  } catch (e) {
    await cleanUp();
    throw e;
  }
  return app;
}

// Debian's headless Chromium ("debian") or Chromium 109 ("old"), unpacked below `work`.
// With netnsPid, it runs in the network namespace of that process. With car, it
// runs as a car's browser does: Chromium's default flags (its local addresses
// hidden behind ".local" names, no loopback candidates); otherwise with the
// loopback flags of a same-namespace rig.
export async function browserFor(kind, work, { netnsPid, car = false } = {}) {
  const flags = car ? [] : webrtcLoopbackFlags;
  let executablePath = "/usr/bin/chromium";
  let playwright = require("playwright-core");
  if (kind === "old") {
    const unpack = fs.mkdtempSync(path.join(work, "chromium-109-"));
    process.env.TMPDIR = unpack;  // the package unpacks below it; keep that ours
    const sparticuz = require("@sparticuz/chromium");
    executablePath = await sparticuz.executablePath();
    if (!executablePath || !path.resolve(executablePath).startsWith(unpack + path.sep))
      throw new Error(`Chromium 109 unpacked outside the test's folder: ${executablePath}`);
    playwright = require("playwright-core-old");
  }
  if (netnsPid) {
    const wrapper = path.join(work, `chromium-${kind}-in-${netnsPid}`);
    fs.writeFileSync(wrapper, `#!/bin/sh\nexec nsenter -t ${netnsPid} -n ${executablePath} "$@"\n`, { mode: 0o755 });
    executablePath = wrapper;
  }
  return launchChromium(playwright, executablePath, flags);
}

// The video's state in the page (null before the element exists).
export async function videoState(page) {
  return page.evaluate(() => {
    const v = document.querySelector("#screen");
    if (!v) return null;
    return { w: v.videoWidth, h: v.videoHeight, paused: v.paused, frames: v.getVideoPlaybackQuality().totalVideoFrames };
  });
}

// Waits for video of w x h pixels with at least `frames` more frames than `after`
// (an unchanged display is sent about once a second).
export async function waitForVideo(page, w, h, { frames = 3, after = 0, timeout = 30000 } = {}) {
  try {
    await page.waitForFunction(({ w, h, n }) => {
      const v = document.querySelector("#screen");
      return v && !v.paused && v.videoWidth === w && v.videoHeight === h && v.getVideoPlaybackQuality().totalVideoFrames >= n;
    }, { w, h, n: after + frames }, { timeout });
  } catch (e) {
    const state = await videoState(page).catch(() => null);
    const overlay = await page.evaluate(() => {
      const o = document.querySelector("#overlay");
      const p = document.querySelector("#pairing");
      return { overlay: o && !o.hidden ? document.querySelector("#overlay-text").textContent : null,
        pairing: p ? !p.hidden : null };
    }).catch(() => null);
    throw new Error(`no video of ${w}x${h} (${frames} frames after ${after}) within ${timeout} ms: ` +
      `${JSON.stringify(state)} ${JSON.stringify(overlay)}`);
  }
  return videoState(page);
}

// Opens the web client at `url` in `context`, pairs with `code` (when the page asks
// for one) and waits for video at the viewport's pixel size.
export async function pairedPage(context, url, code, { timeout = 40000 } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.errors = errors;
  await page.goto(url + "/");
  await page.waitForSelector("#pairing:not([hidden])", { timeout: 15000 });
  await page.fill("#pair-code", code);
  await page.click("#pair-submit");
  const vp = page.viewportSize();
  const dpr = await page.evaluate(() => window.devicePixelRatio);
  await waitForVideo(page, Math.round(vp.width * dpr), Math.round(vp.height * dpr), { timeout });
  return page;
}

// An X client of ours on the app's displays (tests/hosts/product_x_watch): list()
// gives each display of the app with its size, watch(id) starts gathering its
// pointer events, events(id) hands out what arrived since the last call.
export function startWatcher(app, watcherPath) {
  const env = { XDG_RUNTIME_DIR: app.env.XDG_RUNTIME_DIR, PATH: process.env.PATH };
  const host = startHost("/usr/bin/env", ["-i", ...Object.entries(env).map(([k, v]) => `${k}=${v}`), watcherPath],
    { stdin: true });
  let serial = 0;
  const ask = async (command, timeoutMs = 8000) => {
    const id = ++serial;
    const reply = host.waitFor((l) => l.id === id, timeoutMs, `watcher ${command.cmd}`);
    host.send({ ...command, id });
    const r = await reply;
    return r;
  };
  return {
    list: async () => (await ask({ cmd: "list" })).displays,
    watch: async (display) => ask({ cmd: "watch", display }),
    events: async (display) => ask({ cmd: "events", display }),
    stop: () => host.stop(),
  };
}

// Gathers events of `display` until pred(events so far) holds; returns {events, pointer}.
export async function gatherEvents(watcher, display, pred, timeoutMs = 6000) {
  const seen = { events: [], pointer: null };
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const r = await watcher.events(display);
    if (r.ok) {
      seen.events.push(...r.events);
      seen.pointer = r.pointer;
    }
    if (pred(seen.events)) return seen;
    await sleep(100);
  }
  return seen;
}

// The one display of `app` that is w x h pixels: {display, serverPid, width, height}.
export async function displayOfSize(watcher, app, w, h, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let all = [];
  while (Date.now() < end) {
    all = (await watcher.list()).filter((d) => d.creatorPid === app.pid);
    const found = all.filter((d) => d.width === w && d.height === h);
    if (found.length === 1) return found[0];
    await sleep(200);
  }
  throw new Error(`no single display of ${w}x${h}: ${JSON.stringify(all)}`);
}
