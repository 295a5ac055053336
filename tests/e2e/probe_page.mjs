// End-to-end check of the browser probe: starts `quavel-probe serve` on loopback
// with a configuration of its own, lets a real headless Chromium load the probe
// page at 1280x720 with device scale factor 2 and tap "Send observation" once,
// then checks the one record file, and the server's refusals from outside.
//
// Usage (inside scripts/in-netns): node probe_page.mjs <quavel-probe> <probe page dir> [--old-chromium]
// --old-chromium runs the page in Chromium 109 (npm @sparticuz/chromium) instead
// of Debian's /usr/bin/chromium.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromiumFlags } from './lib/browser.mjs';
import { startProbeServer } from './lib/probe_tool.mjs';

const SKIP = 77;
const [probeTool, pageDir, ...flags] = process.argv.slice(2);
const oldChromium = flags.includes('--old-chromium');
const required = process.env.QUAVEL_REQUIRE_INTEGRATION === '1';
const require = createRequire(import.meta.url);

function unavailable(what) {
  console.error(`${required ? 'required but missing' : 'skipped, missing'}: ${what}`);
  // The server holds the test runner's output pipe: end it before leaving.
  if (server) server.kill('SIGKILL');
  process.exit(required ? 1 : SKIP);
}

if (!probeTool || !pageDir) {
  console.error('usage: node probe_page.mjs <quavel-probe> <probe page dir> [--old-chromium]');
  process.exit(2);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quavel-probe-e2e-'));
const observations = path.join(work, 'records');
let server = null;
let context = null;

async function loadBrowser() {
  const flagsCommon = [...chromiumFlags];
  if (process.getuid && process.getuid() === 0) flagsCommon.push('--no-sandbox');
  let playwright;
  let executablePath;
  if (oldChromium) {
    try {
      playwright = require('playwright-core-old');
    } catch {
      unavailable('npm playwright-core-old (run npm ci in tests/e2e)');
    }
    // The package unpacks its browser below the temporary directory; keep that ours.
    const unpack = path.join(work, 'chromium-109');
    fs.mkdirSync(unpack);
    process.env.TMPDIR = unpack;
    let sparticuz;
    try {
      sparticuz = require('@sparticuz/chromium');
    } catch {
      unavailable('npm @sparticuz/chromium (run npm ci in tests/e2e)');
    }
    executablePath = await sparticuz.executablePath();
    if (!executablePath || !path.resolve(executablePath).startsWith(unpack + path.sep)) {
      throw new Error(`Chromium 109 unpacked outside the test's folder: ${executablePath}`);
    }
  } else {
    try {
      playwright = require('playwright-core');
    } catch {
      unavailable('npm playwright-core (run npm ci in tests/e2e)');
    }
    executablePath = '/usr/bin/chromium';
    if (!fs.existsSync(executablePath)) unavailable(executablePath);
  }
  return playwright.chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath,
    headless: true,
    args: flagsCommon,
    viewport: { width: 1280, height: 720 },
    deviceScaleFactor: 2,
    hasTouch: true,
  });
}

function startServer() {
  const started = startProbeServer(probeTool, pageDir, work);
  server = started.child;
  return started;
}

// One raw HTTP exchange; resolves with everything received before the server closed.
function rawExchange(port, bytes) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let received = '';
    socket.on('connect', () => socket.write(bytes));
    socket.on('data', (d) => { received += d.toString('latin1'); });
    socket.on('error', () => {});
    socket.on('close', () => resolve(received));
  });
}

function request(port, method, target, headers, body = '') {
  let text = `${method} ${target} HTTP/1.1\r\n`;
  for (const [k, v] of Object.entries(headers)) text += `${k}: ${v}\r\n`;
  if (method === 'POST') text += `Content-Length: ${Buffer.byteLength(body)}\r\n`;
  return rawExchange(port, text + '\r\n' + body);
}

const statusOf = (response) => response.split('\r\n')[0];
const recordNames = () => (fs.existsSync(observations) ? fs.readdirSync(observations) : []);

async function main() {
  const { firstLine, exited } = startServer();
  const run = JSON.parse(await firstLine);
  assert.equal(run.url, `http://127.0.0.1:${run.port}`);
  assert.match(run.runId, /^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$/);
  const host = `127.0.0.1:${run.port}`;

  context = await loadBrowser();
  const page = context.pages()[0] || await context.newPage();
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  await page.goto(run.url);
  const userAgent = await page.evaluate(() => navigator.userAgent);
  if (oldChromium) assert.match(userAgent, /Chrome\/109\./, userAgent);
  const send = page.locator('#send');
  await send.waitFor({ state: 'visible' });
  // Selector waits, not waitForFunction: the page's CSP forbids the eval that
  // older Playwright builds use for functions.
  await page.waitForSelector('#send:not([disabled])');
  const box = await send.boundingBox();
  await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
  await page.waitForSelector('#status:text-matches("^(Saved as|Not saved)")');
  const status = await page.locator('#status').textContent();
  assert.match(status, /^Saved as [0-9A-F-]{36}$/, status);
  await context.close();
  context = null;
  // Our own CSP must not have blocked anything on the page.
  assert.deepEqual(consoleErrors, []);

  const names = recordNames();
  assert.equal(names.length, 1, `record files: ${names}`);
  assert.match(names[0], /^[0-9A-F-]{36}\.json$/);
  assert.equal(status, `Saved as ${names[0].slice(0, 36)}`);
  const record = JSON.parse(fs.readFileSync(path.join(observations, names[0]), 'utf8'));
  assert.deepEqual(Object.keys(record), ['scope', 'receivedAt', 'observation']);
  assert.equal(record.scope, 'M1a-diagnostic');
  assert.match(record.receivedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  const o = record.observation;
  assert.equal(o.runId, run.runId);
  assert.equal(o.viewport.innerWidth, 1280);
  assert.equal(o.viewport.innerHeight, 720);
  assert.equal(o.viewport.devicePixelRatio, 2);
  assert.equal(o.pointer.supported, true);
  assert.ok(o.pointer.count > 0, `pointer count ${o.pointer.count}`);
  assert.ok(o.pointer.last && /^pointer/.test(o.pointer.last.type), JSON.stringify(o.pointer.last));
  assert.equal(o.visibility, 'visible');
  assert.ok(o.timer.frames >= 0 && o.timer.elapsedMs > 0);
  assert.equal(o.fullscreen.result, 'not_requested');

  // Refusals, seen from outside.
  const body = JSON.stringify({ ...o, runId: '00000000-0000-4000-8000-000000000000' });
  assert.equal(statusOf(await request(run.port, 'GET', '/run', { Host: `localhost:${run.port}` })),
    'HTTP/1.1 403 Error');
  assert.equal(statusOf(await request(run.port, 'POST', '/observations',
    { Host: host, 'Content-Type': 'text/plain' }, JSON.stringify(o))), 'HTTP/1.1 415 Error');
  assert.equal(statusOf(await request(run.port, 'POST', '/observations',
    { Host: host, 'Content-Type': 'application/json' }, body)), 'HTTP/1.1 422 Error');
  assert.equal(recordNames().length, 1, 'a refused observation was stored');

  // 32 silent connections from four other hosts fill every slot; a request from
  // this one is still answered, and the oldest silent connection made room.
  const open = [];
  for (let i = 0; i < 32; i += 1) {
    const socket = net.connect({ port: run.port, host: '127.0.0.1', localAddress: `127.0.1.${1 + (i % 4)}` });
    socket.ended = new Promise((resolve) => socket.once('close', resolve));
    socket.on('error', () => {});
    await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
    open.push(socket);
  }
  const answered = await rawExchange(run.port, `GET /run HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
  assert.equal(statusOf(answered), 'HTTP/1.1 200 OK', `the 33rd connection got: ${answered}`);
  await open[0].ended;
  assert.ok(open.slice(1).every((socket) => !socket.destroyed), 'only the oldest silent connection was displaced');
  for (const socket of open) socket.destroy();

  server.kill('SIGTERM');
  const end = await exited;
  server = null;
  assert.deepEqual(end, { code: 0, signal: null });
  console.log(`ok: probe page in ${userAgent} stored ${names[0]}`);
}

try {
  await main();
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  if (server) server.kill('SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });
}
