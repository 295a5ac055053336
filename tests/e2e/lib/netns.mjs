// Network layouts for the browser tests, built inside the private network
// namespace a test runs in (scripts/in-netns). Nothing can leave it: every link
// is a veth pair whose both ends stay in namespaces the test made. Refuses to run
// where other links are visible.
import fs from "node:fs";
import { execFileSync, spawn } from "node:child_process";

const ip = (...args) => execFileSync("ip", args);

function requirePrivateNamespace() {
  const links = execFileSync("ip", ["-o", "link", "show"]).toString().trim().split("\n");
  if (links.length !== 1 || !links[0].includes(" lo:")) {
    throw new Error("refusing to add links outside a private network namespace (run through scripts/in-netns)");
  }
}

// The rig: a veth pair of private addresses, both ends in this namespace, and a
// default route into it. Headless Chromium gathers no ICE candidate on loopback
// alone; with the loopback flags (browser.mjs) it then reaches a host here.
export function setUpNamespaceLink() {
  requirePrivateNamespace();
  ip("link", "add", "qv0", "type", "veth", "peer", "name", "qv1");
  ip("addr", "add", "10.77.0.1/24", "dev", "qv0");
  ip("addr", "add", "10.77.0.2/24", "dev", "qv1");
  ip("link", "set", "qv0", "up");
  ip("link", "set", "qv1", "up");
  // Without a media permission Chromium gathers only on the interface of the default route.
  ip("route", "add", "default", "dev", "qv1", "src", "10.77.0.2");
  return { hostAddress: "10.77.0.1" };
}

// A namespace of its own, held by a sleeping process; inside() runs a command in it.
export function holdNamespace() {
  const holder = spawn("unshare", ["-n", "sleep", "1000000"], { stdio: "ignore" });
  const here = fs.readlinkSync("/proc/self/ns/net");
  for (let i = 0; i < 200; i++) {
    let there = null;
    try {
      there = fs.readlinkSync(`/proc/${holder.pid}/ns/net`);
    } catch {}
    if (there && there !== here) break;
    execFileSync("sleep", ["0.02"]);
  }
  if (fs.readlinkSync(`/proc/${holder.pid}/ns/net`) === here) throw new Error("the namespace holder did not start");
  return {
    pid: holder.pid,
    inside: (...args) => execFileSync("nsenter", ["-t", String(holder.pid), "-n", ...args]),
    stop: () => holder.kill("SIGKILL"),
  };
}

// A car's layout: the host here, the browser in a namespace of its own, the two
// joined by one veth pair (host 10.77.0.1, browser 10.77.0.2), as a car on the
// computer's hotspot. The browser's side has a default route over the link (its
// network is the hotspot). With `uplink` the host also has an uplink of its own
// (a second veth pair, 10.77.1.1, default route through it towards a gateway that
// does not exist); without, the host has no default route at all.
export function setUpCarNetwork({ uplink }) {
  requirePrivateNamespace();
  const car = holdNamespace();
  try {
    ip("link", "add", "qv0", "type", "veth", "peer", "name", "qv1");
    ip("link", "set", "qv1", "netns", String(car.pid));
    ip("addr", "add", "10.77.0.1/24", "dev", "qv0");
    ip("link", "set", "qv0", "up");
    car.inside("ip", "link", "set", "lo", "up");
    car.inside("ip", "addr", "add", "10.77.0.2/24", "dev", "qv1");
    car.inside("ip", "link", "set", "qv1", "up");
    car.inside("ip", "route", "add", "default", "via", "10.77.0.1", "dev", "qv1");
    if (uplink) {
      ip("link", "add", "qvup0", "type", "veth", "peer", "name", "qvup1");
      ip("addr", "add", "10.77.1.1/24", "dev", "qvup0");
      ip("link", "set", "qvup0", "up");
      ip("link", "set", "qvup1", "up");
      ip("route", "add", "default", "via", "10.77.1.254", "dev", "qvup0");
    }
  } catch (e) {
    car.stop();
    throw e;
  }
  const routes = execFileSync("ip", ["-4", "route", "show", "default"]).toString().trim();
  if (Boolean(routes) !== Boolean(uplink)) throw new Error(`unexpected default route: "${routes}"`);
  return { hostAddress: "10.77.0.1", browserAddress: "10.77.0.2", car };
}
