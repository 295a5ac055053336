// Gives the private network namespace a test runs in (scripts/in-netns) a veth
// pair of private addresses, both ends inside it, and a default route into it:
// headless Chromium gathers no ICE candidate on loopback alone, and nothing can
// leave the namespace. Refuses to run where other links are visible.
import { execFileSync } from "node:child_process";

export function setUpNamespaceLink() {
  const links = execFileSync("ip", ["-o", "link", "show"]).toString().trim().split("\n");
  if (links.length !== 1 || !links[0].includes(" lo:")) {
    throw new Error("refusing to add links outside a private network namespace (run through scripts/in-netns)");
  }
  const ip = (...args) => execFileSync("ip", args);
  ip("link", "add", "qv0", "type", "veth", "peer", "name", "qv1");
  ip("addr", "add", "10.77.0.1/24", "dev", "qv0");
  ip("addr", "add", "10.77.0.2/24", "dev", "qv1");
  ip("link", "set", "qv0", "up");
  ip("link", "set", "qv1", "up");
  // Without a media permission Chromium gathers only on the interface of the default route.
  ip("route", "add", "default", "dev", "qv1", "src", "10.77.0.2");
  return { hostAddress: "10.77.0.1" };
}
