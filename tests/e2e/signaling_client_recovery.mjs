// How the web client answers the host, against the real gate and signaling
// server: every host message that changes what the page shows (state,
// resize-result, error, geometry), every close code the server sends, a drop of
// the network for 3 s, a second browser taking over, and a session the host no
// longer accepts. A page that had a session goes back to the pairing form only
// for "pairing required" (4002) or a refused cookie; everything else is retried
// with a "reconnecting" state and resumes the same session.
//
//   node signaling_client_recovery.mjs --host PATH --web DIR --artifacts DIR [--browser debian|old]
import { execFileSync } from "node:child_process";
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
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function browserFor(kind) {
  if (kind === "debian") return { playwright: require("playwright-core"), executablePath: "/usr/bin/chromium" };
  // A folder of this run's own: tests running side by side must not unpack into one.
  mkdirSync(artifacts, { recursive: true });
  const own = mkdtempSync(path.join(artifacts, "chromium-109-"));
  process.env.TMPDIR = own;
  const executablePath = await require("@sparticuz/chromium").executablePath();
  if (!path.resolve(executablePath).startsWith(path.resolve(own) + path.sep)) {
    throw new Error(`Chromium 109 was unpacked outside the test's folder: ${executablePath}`);
  }
  return { playwright: require("playwright-core-old"), executablePath };
}

// Every state the page shows, in order (the page's own data-state attribute).
function recordStates() {
  window.__states = [];
  new MutationObserver(() => {
    const s = document.body.getAttribute("data-state");
    if (window.__states[window.__states.length - 1] !== s) window.__states.push(s);
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-state"] });
}

const host = startHost(hostPath, ["--web", webDir, "--code", "482913"], { stdin: true });
let chromium;
let commandCount = 0;
async function command(c, what = c.cmd) {
  const id = ++commandCount;
  host.send(c);
  // Answers come in order: the id-th answer is this command's.
  const answer = await host.waitFor((l) => (l.event === "done" || l.event === "failed") && !l.taken, 10000, what);
  answer.taken = id;
  check(answer.event === "done", `${what}: ${JSON.stringify(answer)}`);
  return answer;
}

try {
  const listening = await host.waitFor((l) => l.event === "listening" || l.event === "start-failed");
  check(listening.event === "listening", `host started: ${JSON.stringify(listening)}`);
  const origin = listening.origin;
  const port = new URL(origin).port;

  const { playwright, executablePath } = await browserFor(which);
  chromium = await launchChromium(playwright, executablePath);
  const context = await chromium.browser.newContext({ viewport: { width: 1024, height: 600 } });
  await context.addInitScript(recordStates);
  let page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  const state = () => page.evaluate(() => document.body.getAttribute("data-state"));
  const waitState = (s, timeout = 15000) =>
    page.waitForFunction((want) => document.body.getAttribute("data-state") === want, s, { timeout });
  const statesSince = (n) => page.evaluate((k) => window.__states.slice(k), n);
  const stateCount = () => page.evaluate(() => window.__states.length);
  const peers = () => host.lines.filter((l) => l.event === "peerConnected");
  const nextPeer = (count, what) =>
    host.waitFor((l) => l.event === "peerConnected" && peers().indexOf(l) >= count, 20000, what);

  // ---- pairing ----
  await page.goto(origin + "/");
  await waitState("pairing");
  await page.fill("#pair-code", listening.code);
  await page.click("#pair-submit");
  const first = await nextPeer(0, "first peer");
  await waitState("waiting");

  // ---- host messages ----
  await command({ cmd: "state", blockers: ["permissions"] });
  await waitState("blocked");
  check((await page.textContent("#overlay-text")).includes("권한"), "the permissions blocker is shown");
  await command({ cmd: "state", blockers: [] });
  await waitState("waiting");
  // A non-transient error stays until the host moves on: a state or a geometry.
  for (const next of [{ cmd: "state", blockers: [] }, { cmd: "geometry" }]) {
    await command({ cmd: "error", code: "unavailable" });
    await waitState("error");
    await sleep(2000);
    check((await state()) === "error", "the error panel stays on its own");
    await command(next);
    await waitState("waiting");
  }
  // A passing condition is shown briefly and goes by itself.
  await command({ cmd: "error", code: "busy" });
  await waitState("notice");
  await waitState("waiting", 5000);
  // A resize result moves the page to the next generation: its health answers carry it.
  const resized = await command({ cmd: "resize" });
  check(resized.generation > first.generation, "the gate began a new generation");
  await host.waitFor((l) => l.event === "control" && l.message.type === "health" &&
    l.message.generation === resized.generation, 10000, "a health answer of the new generation");

  // ---- client-log lines are cut to the server's byte limit, in whole characters ----
  {
    const body = 4096 - JSON.stringify({ level: "error", message: "" }).length;
    const cases = [
      ["한".repeat(3000), "three-byte characters"],
      ["a" + "😀".repeat(2000), "four-byte characters across the limit"],
      ["\"".repeat(3000), "characters written escaped"],
      ["x\ud800y" + "é".repeat(3000), "a lone surrogate"],
    ];
    for (const [message, what] of cases) {
      const logs = host.lines.filter((l) => l.event === "clientlog").length;
      await page.evaluate((m) => window.dispatchEvent(new ErrorEvent("error", { message: m })), message);
      const line = await host.waitFor(() => host.lines.filter((l) => l.event === "clientlog").length > logs,
        10000, `client log of ${what}`);
      const logged = host.lines.filter((l) => l.event === "clientlog")[logs].line;
      const prefix = "[client] error: page error: ";
      check(logged.startsWith(prefix), `${what}: logged (${logged.slice(0, 40)})`);
      const kept = logged.slice(prefix.length);
      const sent = ("page error: " + message).replace("\ud800", "\ufffd");
      check(("page error: " + kept) === sent.slice(0, ("page error: " + kept).length), `${what}: a prefix in whole characters`);
      const escaped = JSON.stringify("page error: " + kept).length - 2 - ("page error: " + kept).length;
      check(Buffer.byteLength("page error: " + kept) + escaped <= body, `${what}: within the body limit`);
      check(Buffer.byteLength("page error: " + kept) + escaped > body - 4, `${what}: cut only as far as needed`);
      void line;
    }
  }

  // ---- close codes that the page retries ----
  const retried = [
    [1003, ""], [1008, ""], [1008, "hello required"], [1009, ""],
    [4001, "unauthorized"], [4001, "server stopped"], [4001, "listener terminated"], [4001, "event overflow"],
  ];
  for (const [code, reason] of retried) {
    const count = peers().length;
    const mark = await stateCount();
    await command({ cmd: "close", code, reason }, `close ${code} ${reason}`);
    const again = await nextPeer(count, `reconnect after ${code} ${reason}`);
    check(again.sessionId === first.sessionId, `${code} ${reason}: the same session resumed`);
    await waitState("waiting");
    const seen = await statesSince(mark);
    check(seen.includes("reconnecting"), `${code} ${reason}: shown as reconnecting (${seen.join(",")})`);
    check(!seen.includes("pairing"), `${code} ${reason}: no pairing form (${seen.join(",")})`);
  }

  // ---- the network drops for 3 s ----
  {
    const count = peers().length;
    const mark = await stateCount();
    const drops = host.lines.filter((l) => l.event === "peerDisconnected").length;
    await context.setOffline(true);
    // Cut every connection of the server (no close frame: the browser sees 1006).
    execFileSync("ss", ["-K", "-t", `( sport = :${port} )`]);
    await host.waitFor(() => host.lines.filter((l) => l.event === "peerDisconnected").length > drops,
      10000, "the host saw the drop");
    await waitState("reconnecting");
    await sleep(3000);
    check((await state()) === "reconnecting", "still reconnecting while offline");
    await context.setOffline(false);
    const again = await nextPeer(count, "reconnect after the drop");
    check(again.sessionId === first.sessionId, "the drop resumed the same session");
    await waitState("waiting");
    const seen = await statesSince(mark);
    check(!seen.includes("pairing"), `the drop never showed the pairing form (${seen.join(",")})`);
  }

  // ---- pairing required: the form ----
  await command({ cmd: "disconnect" });
  await waitState("pairing");
  check((await page.textContent("#pair-message")).length > 0, "the form says why");
  const reissued = await command({ cmd: "reissue" });
  {
    const count = peers().length;
    await page.fill("#pair-code", reissued.code);
    await page.click("#pair-submit");
    await nextPeer(count, "paired again");
    await waitState("waiting");
  }

  // ---- another browser takes over: superseded, and no fight back ----
  {
    const count = peers().length;
    const other = await context.newPage();  // the same cookie
    await other.goto(origin + "/");
    await nextPeer(count, "the other page's peer");
    await waitState("superseded");
    await sleep(3000);
    check(peers().length === count + 1, "the superseded page did not reconnect");
    await other.close();
    await page.reload();
    await nextPeer(count + 1, "the reloaded page's peer");
    await waitState("waiting");
  }

  // ---- a session the host no longer accepts: the form ----
  {
    const mark = await stateCount();
    await command({ cmd: "reissue" });  // withdraws the session token
    await command({ cmd: "close", code: 4001, reason: "server stopped" });
    await waitState("pairing");
    const seen = await statesSince(mark);
    check(seen[seen.length - 1] === "pairing", `a refused cookie ends at the form (${seen.join(",")})`);
  }
  await page.screenshot({ path: path.join(artifacts, `recovery-end-${which}.png`) });
  check(pageErrors.length === 0, `no page errors: ${pageErrors.join("; ")}`);
  console.log(`ok: ${which} Chromium answered every host message and close code`);
} finally {
  if (chromium) await chromium.close();
  await host.stop();
}
