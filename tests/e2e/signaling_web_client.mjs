// The web client against the real gate and the real signaling server: the page
// loads, the typed code pairs, the session cookie is HttpOnly, the socket opens,
// every challenge is answered in time, and the page's "viewport" message is a
// valid browser message (the host only reports messages that decoded and that
// the gate admitted).
//
//   node signaling_web_client.mjs --host PATH --web DIR --artifacts DIR [--browser debian|old]
import { mkdirSync, mkdtempSync } from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { check, launchChromium, startHost } from "./lib/browser.mjs";

const require = createRequire(import.meta.url);

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const hostPath = option("host");
const webDir = option("web");
const artifacts = option("artifacts", path.resolve("artifacts"));
const which = option("browser", "debian");
mkdirSync(artifacts, { recursive: true });

async function browserFor(kind) {
  if (kind === "debian") {
    return { playwright: require("playwright-core"), executablePath: "/usr/bin/chromium" };
  }
  // Chromium 109, as in-car browsers run it: unpacked into a folder of this test's own.
  // A folder of this run's own: tests running side by side must not unpack into one.
  mkdirSync(artifacts, { recursive: true });
  const own = mkdtempSync(path.join(artifacts, "chromium-109-"));
  process.env.TMPDIR = own;
  const sparticuz = require("@sparticuz/chromium");
  const executablePath = await sparticuz.executablePath();
  if (!path.resolve(executablePath).startsWith(path.resolve(own) + path.sep)) {
    throw new Error(`Chromium 109 was unpacked outside the test's folder: ${executablePath}`);
  }
  return { playwright: require("playwright-core-old"), executablePath };
}

const code = "482913";
const host = startHost(hostPath, ["--web", webDir, "--code", code]);
let chromium;
try {
  const listening = await host.waitFor((l) => l.event === "listening" || l.event === "start-failed");
  check(listening.event === "listening", `host started: ${JSON.stringify(listening)}`);
  const origin = listening.origin;

  const { playwright, executablePath } = await browserFor(which);
  chromium = await launchChromium(playwright, executablePath);
  const context = await chromium.browser.newContext({ viewport: { width: 1024, height: 600 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));

  await page.goto(origin + "/");
  // No cookie yet: the first socket is refused and the pairing form comes up.
  await page.waitForSelector("#pairing:not([hidden])", { timeout: 15000 });
  await page.screenshot({ path: path.join(artifacts, `pairing-form-${which}.png`) });
  check((await page.textContent("h1")).includes("Quavel"), "pairing form heading");

  await page.fill("#pair-code", code);
  await page.click("#pair-submit");

  const connected = await host.waitFor((l) => l.event === "peerConnected", 15000, "peerConnected");
  const cookies = await context.cookies(origin);
  const port = new URL(origin).port;
  const session = cookies.find((c) => c.name === `quavel_session_${port}`);
  check(session, "session cookie set");
  check(session.httpOnly, "session cookie is HttpOnly");
  check(session.sameSite === "Strict", "session cookie is SameSite=Strict");
  check(!(await page.evaluate(() => document.cookie)).includes("quavel_session_"), "cookie hidden from script");

  const viewport = await host.waitFor(
    (l) => l.event === "control" && l.message.type === "viewport", 15000, "viewport message");
  const v = viewport.message;
  check(v.v === 1 && v.peerId === connected.peerId && v.generation === connected.generation, "viewport envelope");
  check(v.widthCSS === 1024 && v.heightCSS === 600, `viewport size ${v.widthCSS}x${v.heightCSS}`);
  check(v.dpr >= 0.25 && v.dpr <= 8, "viewport dpr");

  // Let challenges run, then every one sent a second or more before the end must
  // have been answered visibly; the gate admits an answer only within 1 s.
  await new Promise((r) => setTimeout(r, 3000));
  const challenges = host.lines.filter((l) => l.event === "challenge");
  const healths = host.lines.filter((l) => l.event === "control" && l.message.type === "health");
  const last = challenges.length ? challenges[challenges.length - 1].at : 0;
  const settled = challenges.filter((c) => c.at <= last - 1);
  check(settled.length >= 4, `challenges were sent (${challenges.length})`);
  const answered = new Map(healths.map((h) => [h.message.nonce, h]));
  for (const c of settled) {
    const h = answered.get(c.nonce);
    check(h, `challenge ${c.nonce} answered`);
    check(h.message.visible === true, "answered as visible");
    check(h.at - c.at < 1, `answered within 1 s (${(h.at - c.at).toFixed(3)} s)`);
  }
  check(!host.lines.some((l) => l.event === "peerDisconnected"), "socket stayed open");
  check(pageErrors.length === 0, `no page errors: ${pageErrors.join("; ")}`);
  console.log(`ok: ${which} Chromium paired, ${settled.length} challenges answered in time`);
} finally {
  if (chromium) await chromium.close();
  await host.stop();
}
