// Strangers on the probe's network cannot keep a browser from the probe page.
// For a minute, 40 connections from one host trickle a request body that never
// ends and 200 silent connections come from ten others; each that the server
// ends is opened again at once. Throughout, Debian's Chromium (from yet another
// address) loads the probe page and posts its observation over and over, and a
// plain HTTP client asks for the run; every request is answered within 1 s.
// Afterwards the server's descriptors and memory (read from /proc) are back
// where they were before the strangers came.
//
// Usage (inside scripts/in-netns): node probe_under_load.mjs <quavel-probe> <probe page dir>
// Any 127.x address is this host's inside the namespace, so each plays a host.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { launchChromium } from './lib/browser.mjs';
import { startProbeServer } from './lib/probe_tool.mjs';

const SKIP = 77;
const [probeTool, pageDir] = process.argv.slice(2);
const required = process.env.QUAVEL_REQUIRE_INTEGRATION === '1';
const require = createRequire(import.meta.url);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const LOAD_SECONDS = 60;
const ANSWER_MS = 1000;
const TRICKLERS = 40;
const TRICKLER_HOST = '127.0.5.1';
const SILENT = 200;
const SILENT_HOSTS = 10;
const CLIENT_HOST = '127.0.7.1';
// The server ends a connection at the latest 10 s after it began, then lingers
// at most 2 s after a refusal.
const SETTLE_MS = 15000;
// Allocator caches may keep a little of what the connections used.
const RSS_SLACK_KB = 1024;

if (!probeTool || !pageDir) {
  console.error('usage: node probe_under_load.mjs <quavel-probe> <probe page dir>');
  process.exit(2);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quavel-probe-load-'));
let server = null;
let chromium = null;
const everyStranger = new Set();

function unavailable(what) {
  console.error(`${required ? 'required but missing' : 'skipped, missing'}: ${what}`);
  if (server) server.kill('SIGKILL');
  process.exit(required ? 1 : SKIP);
}

function startServer() {
  const started = startProbeServer(probeTool, pageDir, work);
  server = started.child;
  return started;
}

// The server's open descriptors and resident memory.
function usage(pid) {
  const fds = fs.readdirSync(`/proc/${pid}/fd`).length;
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const rssKB = Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)[1]);
  return { fds, rssKB };
}

async function settledUsage(pid, fds) {
  const until = Date.now() + SETTLE_MS;
  let now = usage(pid);
  while (now.fds > fds && Date.now() < until) {
    await sleep(250);
    now = usage(pid);
  }
  return now;
}

// Strangers that the server may end at any time: each is opened again at once.
class Strangers {
  constructor(port, host) {
    this.port = port;
    this.host = host;
    this.running = false;
    this.sockets = new Set();
    this.opened = 0;
    this.ended = 0;
  }

  start() {
    everyStranger.add(this);
    this.running = true;
    for (let i = 0; i < TRICKLERS; i += 1) this.open(TRICKLER_HOST, true);
    for (let i = 0; i < SILENT; i += 1) this.open(`127.0.6.${1 + (i % SILENT_HOSTS)}`, false);
  }

  open(localAddress, trickles) {
    if (!this.running) return;
    const socket = net.connect({ host: '127.0.0.1', port: this.port, localAddress });
    this.sockets.add(socket);
    this.opened += 1;
    let timer = null;
    socket.on('connect', () => {
      if (!trickles) return;
      // A body far longer than ever arrives, one byte at a time.
      socket.write(`POST /observations HTTP/1.1\r\nHost: ${this.host}\r\nContent-Type: application/json\r\n` +
        'Content-Length: 16000\r\n\r\n{');
      timer = setInterval(() => socket.write(' '), 500);
    });
    let refused = false;
    socket.on('error', (error) => { refused = error.code === 'ECONNREFUSED'; });
    socket.on('close', () => {
      clearInterval(timer);
      this.sockets.delete(socket);
      this.ended += 1;
      // No listener any more: the test is ending.
      if (this.running && !refused) setImmediate(() => this.open(localAddress, trickles));
    });
  }

  stop() {
    this.running = false;
    for (const socket of this.sockets) socket.destroy();
  }
}

function spread(times) {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))].toFixed(0);
  return `answered in ${at(0.5)} ms (median), ${at(0.95)} ms (95th), ${at(1)} ms (slowest)`;
}

// A plain client from its own address: GET /run, timed from connect to close.
function timedRun(port, host) {
  return new Promise((resolve) => {
    const began = performance.now();
    const socket = net.connect({ host: '127.0.0.1', port, localAddress: CLIENT_HOST });
    let received = '';
    socket.setTimeout(5000, () => socket.destroy());
    socket.on('connect', () => socket.write(`GET /run HTTP/1.1\r\nHost: ${host}\r\n\r\n`));
    socket.on('data', (d) => { received += d.toString('latin1'); });
    socket.on('error', () => {});
    socket.on('close', () => resolve({ ms: performance.now() - began, status: received.split('\r\n')[0] }));
  });
}

// One visit as a user makes it: load the page, tap "Send observation", see it saved.
// Returns every request of the visit with its status and time to the last byte.
async function visit(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 }, hasTouch: true });
  const requests = [];
  const failures = [];
  let step = 'opening a page';
  try {
    const page = await context.newPage();
    page.on('requestfinished', (request) => {
      requests.push(request.response().then((response) => ({
        url: request.url(), status: response ? response.status() : 0, ms: request.timing().responseEnd })));
    });
    page.on('requestfailed', (request) => failures.push(`${request.url()}: ${request.failure()?.errorText}`));
    step = 'loading the page';
    await page.goto(url, { timeout: 10000 });
    step = 'waiting for the run';
    await page.waitForSelector('#send:not([disabled])', { timeout: 10000 });
    step = 'sending';
    await page.tap('#send');
    await page.waitForSelector('#status:text-matches("^(Saved as|Not saved)")', { timeout: 10000 });
    const status = await page.locator('#status').textContent();
    assert.match(status, /^Saved as [0-9A-F-]{36}$/, status);
    assert.deepEqual(failures, [], 'requests failed');
    return await Promise.all(requests);
  } catch (error) {
    const done = await Promise.all(requests);
    throw new Error(`${step}: ${error.message.split('\n')[0]}; failed: ${JSON.stringify(failures)}; ` +
      `finished: ${JSON.stringify(done)}`);
  } finally {
    await context.close().catch(() => {});
  }
}

async function main() {
  const { firstLine, exited } = startServer();
  const run = JSON.parse(await firstLine);
  const host = `127.0.0.1:${run.port}`;
  const pid = server.pid;
  const began = usage(pid);

  let playwright;
  try {
    playwright = require('playwright-core');
  } catch {
    unavailable('npm playwright-core (run npm ci in tests/e2e)');
  }
  if (!fs.existsSync('/usr/bin/chromium')) unavailable('/usr/bin/chromium');
  chromium = await launchChromium(playwright, '/usr/bin/chromium');

  // A short first round puts the server's allocations at their working size.
  const warmUp = new Strangers(run.port, host);
  warmUp.start();
  await sleep(2000);
  await visit(chromium.browser, run.url);
  warmUp.stop();
  const baseline = await settledUsage(pid, began.fds);
  assert.equal(baseline.fds, began.fds, 'descriptors after the first round');

  const strangers = new Strangers(run.port, host);
  strangers.start();
  await sleep(1000);
  const end = performance.now() + LOAD_SECONDS * 1000;
  let visits = 0;
  const visitTimes = [];
  const visiting = (async () => {
    while (performance.now() < end) {
      for (const r of await visit(chromium.browser, run.url)) {
        assert.equal(r.status, 200, `${r.url} answered ${r.status}`);
        assert.ok(r.ms >= 0 && r.ms < ANSWER_MS, `${r.url} answered after ${r.ms.toFixed(0)} ms`);
        visitTimes.push(r.ms);
      }
      visits += 1;
    }
  })();
  const runTimes = [];
  const asking = (async () => {
    while (performance.now() < end) {
      const r = await timedRun(run.port, host);
      assert.equal(r.status, 'HTTP/1.1 200 OK', `GET /run from ${CLIENT_HOST}`);
      assert.ok(r.ms < ANSWER_MS, `GET /run answered after ${r.ms.toFixed(0)} ms`);
      runTimes.push(r.ms);
      await sleep(200);
    }
  })();
  try {
    await Promise.all([visiting, asking]);
  } finally {
    strangers.stop();
  }
  console.log(`strangers: ${strangers.opened} connections opened, ${strangers.ended} ended during the load`);
  console.log(`browser: ${visits} visits, ${spread(visitTimes)}; client: ${runTimes.length} runs, ${spread(runTimes)}`);
  // The strangers really came back as fast as the server ended them.
  assert.ok(strangers.ended > TRICKLERS + SILENT, `strangers ended: ${strangers.ended}`);
  assert.ok(visits >= 10, `visits: ${visits}`);

  const after = await settledUsage(pid, began.fds);
  console.log(`server: ${began.fds} descriptors at start, ${after.fds} after; ` +
    `resident ${began.rssKB} kB at start, ${baseline.rssKB} kB after the first round, ${after.rssKB} kB after`);
  assert.equal(after.fds, began.fds, 'descriptors after the load');
  assert.ok(after.rssKB <= baseline.rssKB + RSS_SLACK_KB,
    `resident memory grew from ${baseline.rssKB} kB to ${after.rssKB} kB`);

  server.kill('SIGTERM');
  const status = await exited;
  server = null;
  assert.deepEqual(status, { code: 0, signal: null });
  console.log('ok: the probe page stayed reachable and the server gave back what the strangers took');
}

try {
  await main();
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  for (const strangers of everyStranger) strangers.stop();
  if (chromium) await chromium.close();
  if (server) server.kill('SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });
}
