// Turns the transport benchmark's results into markdown tables (Quavel's ratio to
// the peer last) and a PNG plot (gnuplot). Each figure is the median over the
// setting's sessions with the range over sessions in brackets.
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";

function median(values) {
  const s = values.filter((v) => v !== null && v !== undefined && Number.isFinite(v)).sort((a, b) => a - b);
  if (!s.length) return null;
  const m = (s.length - 1) / 2;
  return (s[Math.floor(m)] + s[Math.ceil(m)]) / 2;
}
function range(values) {
  const s = values.filter((v) => v !== null && v !== undefined && Number.isFinite(v));
  return s.length ? [Math.min(...s), Math.max(...s)] : null;
}
const fixed = (v, d) => (v === null || v === undefined || !Number.isFinite(v) ? "–" : v.toFixed(d));

// "median [min–max]" of one field over the sessions.
function cell(records, get, digits = 1) {
  const values = records.map(get);
  const m = median(values), r = range(values);
  if (m === null) return "–";
  if (records.length < 2 || r[0] === r[1]) return fixed(m, digits);
  return `${fixed(m, digits)} [${fixed(r[0], digits)}–${fixed(r[1], digits)}]`;
}

function group(runs, key) {
  const groups = new Map();
  for (const run of runs) {
    const k = key(run);
    if (!groups.has(k)) groups.set(k, { key: k, first: run, ok: [], failed: [] });
    const g = groups.get(k);
    if (run.error) g.failed.push(run.error.split("\n")[0]);
    else g.ok.push(run.result);
  }
  return [...groups.values()];
}

const sessionsCell = (g) => `${g.ok.length}${g.failed.length ? ` (+${g.failed.length} failed)` : ""}`;
const size = (r) => `${r.width}×${r.height}`;

export function renderReport(results, { outDir }) {
  const out = [];
  const line = (s = "") => out.push(s);
  const runs = results.runs;
  line(`## Transport benchmark (${results.startedAt}, commit ${results.commit || "?"}${results.tree ? `, ${results.tree}` : ""})`);
  line();
  line(`${results.seconds} s windows after a ${results.warmup} s warm-up; ${results.sessions} sessions per setting; ` +
    `median over sessions [range]. Machine: ${results.machine.cpus} CPUs (${results.machine.model}).`);

  const quavel = group(runs.filter((r) => r.part === "quavel"), (r) => `${size(r)} ${r.scene} ${r.codec}`);
  if (quavel.length) {
    line();
    line("### Quavel, one slot (application tuning: 60 fps, 30–100 Mbit/s)");
    line();
    line("| size | scene | codec | sessions | glass-to-glass median ms | p95 ms | presented fps | jitter buffer delay / target ms | encode ms | paint→arrival ms | arrival→display ms | decode ms | host CPU | X server CPU | browser CPU | Mbit/s | resident MB | viewport→first frame ms | machine busy cores / load |");
    line("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|");
    for (const g of quavel) {
      const r = g.ok;
      line(`| ${size(g.first)} | ${g.first.scene} | ${g.first.codec} | ${sessionsCell(g)} | ${cell(r, (x) => x.latencyMedianMs)} | ` +
        `${cell(r, (x) => x.latencyP95Ms)} | ${cell(r, (x) => x.presentedFps)} | ${cell(r, (x) => x.jitterBufferDelayMs)} / ` +
        `${cell(r, (x) => x.jitterBufferTargetMs)} | ${cell(r, (x) => x.encodeMsPerFrame)} | ${cell(r, (x) => x.paintToArrivalMs)} | ` +
        `${cell(r, (x) => x.arrivalToDisplayMs)} | ${cell(r, (x) => x.decodeMs)} | ${cell(r, (x) => x.hostCpuCores, 2)} | ${cell(r, (x) => x.xServerCpuCores, 2)} | ` +
        `${cell(r, (x) => x.browserCpuCores, 2)} | ${cell(r, (x) => x.sentMbps)} | ${cell(r, (x) => x.residentMB, 0)} | ` +
        `${cell(r, (x) => x.firstFrameMs, 0)} | ${cell(r, (x) => x.machine.busyCores)} / ${cell(r, (x) => x.machine.loadAverage)} |`);
    }
  }

  const threaded = quavel.filter((g) => g.ok.some((x) => x.hostThreadCores));
  if (threaded.length) {
    line();
    line("### Where Quavel's host CPU goes: cores per thread name (threads of one name added up; median over sessions)");
    line();
    line("| size | scene | codec | host CPU | by thread |");
    line("|---|---|---|---|---|");
    for (const g of threaded) {
      const names = new Set(g.ok.flatMap((x) => Object.keys(x.hostThreadCores || {})));
      const shares = [...names]
        .map((n) => [n, median(g.ok.map((x) => (x.hostThreadCores || {})[n] ?? 0))])
        .filter(([, v]) => v >= 0.005)
        .sort((a, b) => b[1] - a[1]);
      const rest = median(g.ok.map((x) => Object.values(x.hostThreadCores || {}).filter((v) => v < 0.005).reduce((a, b) => a + b, 0)));
      line(`| ${size(g.first)} | ${g.first.scene} | ${g.first.codec} | ${cell(g.ok, (x) => x.hostCpuCores, 2)} | ` +
        `${shares.map(([n, v]) => `${n} ${fixed(v, 3)}`).join(", ")}${rest ? `, others ${fixed(rest, 3)}` : ""} |`);
    }
  }

  const peer = group(runs.filter((r) => r.part === "peer"), (r) => `${size(r)} ${r.scene}`);
  if (peer.length) {
    line();
    line("### x11vnc `-wait 5 -defer 5` + noVNC (websockify), read from noVNC's canvas");
    line();
    line("| size | scene | sessions | glass-to-glass median ms | p95 ms | presented fps | host CPU (x11vnc + websockify) | X server CPU | browser CPU | Mbit/s | resident MB | machine busy cores / load |");
    line("|---|---|---|---|---|---|---|---|---|---|---|---|");
    for (const g of peer) {
      const r = g.ok;
      line(`| ${size(g.first)} | ${g.first.scene} | ${sessionsCell(g)} | ${cell(r, (x) => x.latencyMedianMs)} | ` +
        `${cell(r, (x) => x.latencyP95Ms)} | ${cell(r, (x) => x.presentedFps)} | ${cell(r, (x) => x.hostCpuCores, 2)} | ` +
        `${cell(r, (x) => x.xServerCpuCores, 2)} | ${cell(r, (x) => x.browserCpuCores, 2)} | ${cell(r, (x) => x.receivedMbps)} | ` +
        `${cell(r, (x) => x.residentMB, 0)} | ${cell(r, (x) => x.machine.busyCores)} / ${cell(r, (x) => x.machine.loadAverage)} |`);
    }
  }

  const readers = group(runs.filter((r) => r.part === "readers"), (r) => `${size(r)} ${r.scene} ${r.codec}`);
  if (readers.length) {
    line();
    line("### The two readers on the same Quavel stream (frame callback vs canvas in animation frames)");
    line();
    line("| setting | sessions | frame callback median / p95 ms | canvas median / p95 ms | canvas − frame callback (median) ms |");
    line("|---|---|---|---|---|");
    for (const g of readers) {
      const r = g.ok;
      line(`| ${size(g.first)} ${g.first.scene} ${g.first.codec} | ${sessionsCell(g)} | ${cell(r, (x) => x.latencyMedianMs)} / ` +
        `${cell(r, (x) => x.latencyP95Ms)} | ${cell(r, (x) => x.canvasLatencyMedianMs)} / ${cell(r, (x) => x.canvasLatencyP95Ms)} | ` +
        `${cell(r, (x) => x.canvasLatencyMedianMs - x.latencyMedianMs)} |`);
    }
  }

  const slotRuns = runs.filter((r) => r.part === "slots");
  if (slotRuns.length) {
    const flat = [];
    for (const run of slotRuns) {
      if (run.error) flat.push({ ...run, slot: "all" });
      else for (const s of run.result) flat.push({ ...run, slot: s.slot, result: s });
    }
    const slots = group(flat, (r) => `slot ${r.slot}`);
    line();
    line(`### Three Quavel slots at once (three slot hosts, three browsers; ${size(slotRuns[0])} ${slotRuns[0].scene} ${slotRuns[0].codec})`);
    line();
    line("| slot | sessions | glass-to-glass median ms | p95 ms | presented fps | encode ms | host CPU | browser CPU | Mbit/s | viewport→first frame ms | machine busy cores / load |");
    line("|---|---|---|---|---|---|---|---|---|---|---|");
    for (const g of slots) {
      const r = g.ok;
      line(`| ${g.first.slot} | ${sessionsCell(g)} | ${cell(r, (x) => x.latencyMedianMs)} | ${cell(r, (x) => x.latencyP95Ms)} | ` +
        `${cell(r, (x) => x.presentedFps)} | ${cell(r, (x) => x.encodeMsPerFrame)} | ${cell(r, (x) => x.hostCpuCores, 2)} | ` +
        `${cell(r, (x) => x.browserCpuCores, 2)} | ${cell(r, (x) => x.sentMbps)} | ${cell(r, (x) => x.firstFrameMs, 0)} | ` +
        `${cell(r, (x) => x.machine.busyCores)} / ${cell(r, (x) => x.machine.loadAverage)} |`);
    }
  }

  const link = group(runs.filter((r) => r.part === "link"), (r) => `${r.linkMbps ?? 20} ${size(r)} ${r.scene} ${r.codec} ${r.minBitrate || "app"}`);
  if (link.length) {
    line();
    line(`### Constrained link between two namespaces (VDE + wirefilter: ${results.linkLossPercent ?? 1} % loss, 5 ± 2 ms each way, 250 kB queue)`);
    line();
    line("| link | size | scene | codec | minimum bitrate | sessions | glass-to-glass median ms | p95 ms | presented fps | sent / received Mbit/s | packets lost | NACKs | packets resent | PLI / FIR | key frames | freezes (s) | new connections | jitter buffer delay ms |");
    line("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|");
    for (const g of link) {
      const r = g.ok;
      const rec = (k) => (x) => x.recovery[k];
      line(`| ${g.first.linkMbps ?? 20} Mbit/s | ${size(g.first)} | ${g.first.scene} | ${g.first.codec} | ${g.first.minBitrate ? `${g.first.minBitrate / 1e6} Mbit/s` : "30 Mbit/s (application)"} | ` +
        `${sessionsCell(g)} | ${cell(r, (x) => x.latencyMedianMs)} | ${cell(r, (x) => x.latencyP95Ms)} | ${cell(r, (x) => x.presentedFps)} | ` +
        `${cell(r, (x) => x.sentMbps)} / ${cell(r, (x) => x.receivedMbps)} | ${cell(r, rec("packetsLost"), 0)} | ${cell(r, rec("nackCount"), 0)} | ` +
        `${cell(r, (x) => x.sender?.retransmittedPacketsSent, 0)} | ` +
        `${cell(r, rec("pliCount"), 0)} / ${cell(r, rec("firCount"), 0)} | ${cell(r, rec("keyFramesDecoded"), 0)} | ` +
        `${cell(r, rec("freezeCount"), 0)} (${cell(r, rec("freezeSeconds"))}) | ${cell(r, rec("newConnections"), 0)} | ${cell(r, (x) => x.jitterBufferDelayMs)} |`);
    }
  }

  const failures = runs.filter((r) => r.error);
  if (failures.length) {
    line();
    line("Failed sessions:");
    for (const f of failures) line(`- ${f.part} ${size(f)} ${f.codec || ""} ${f.scene || ""} #${f.session}: ${f.error.split("\n")[0]}`);
  }

  const plot = writePlot([...quavel.map((g) => ({ label: `Quavel ${g.key}`, g })),
    ...peer.map((g) => ({ label: `noVNC ${g.key}`, g }))], outDir);
  if (plot) {
    line();
    line(`Plot: ${plot}`);
  }

  // Quavel's ratio to the peer, printed last: below 1 is better for latency, CPU, memory, bits.
  const ratios = [];
  // What the canvas reading adds over the frame callback on one stream, when measured.
  const readerOffset = median(readers.flatMap((g) => g.ok.map((x) => x.canvasLatencyMedianMs - x.latencyMedianMs)));
  for (const p of peer) {
    for (const q of quavel.filter((g) => size(g.first) === size(p.first) && g.first.scene === p.first.scene)) {
      const m = (rs, f) => median(rs.map(f));
      const ratio = (f) => {
        const a = m(q.ok, f), b = m(p.ok, f);
        return a !== null && b ? fixed(a / b, 2) : "–";
      };
      const qm = m(q.ok, (x) => x.latencyMedianMs), pm = m(p.ok, (x) => x.latencyMedianMs);
      const corrected = readerOffset !== null && qm !== null && pm ? fixed(qm / (pm - readerOffset), 2) : "–";
      ratios.push(`| ${size(q.first)} | ${q.first.scene} | ${q.first.codec} | ${ratio((x) => x.latencyMedianMs)} | ${corrected} | ` +
        `${ratio((x) => x.latencyP95Ms)} | ${ratio((x) => x.presentedFps)} | ${ratio((x) => x.hostCpuCores)} | ` +
        `${ratio((x) => x.browserCpuCores)} | ${ratio((x) => x.sentMbps ?? x.receivedMbps)} | ${ratio((x) => x.residentMB)} |`);
    }
  }
  if (ratios.length) {
    line();
    line("### Quavel ÷ x11vnc + noVNC (same size and scene; latency, CPU, bits, memory: lower is better; fps: higher)");
    line();
    line("| size | scene | codec | median | median, peer less the readers' difference | p95 | presented fps | host CPU | browser CPU | Mbit/s | resident memory |");
    line("|---|---|---|---|---|---|---|---|---|---|---|");
    for (const r of ratios) line(r);
  }

  return { markdown: out.join("\n") };
}

function writePlot(rows, outDir) {
  const data = rows.filter((r) => r.g.ok.length).map(({ label, g }) => {
    const med = g.ok.map((x) => x.latencyMedianMs), p95 = g.ok.map((x) => x.latencyP95Ms);
    const [lo, hi] = range(med);
    return `"${label.replaceAll("\"", "")}" ${fixed(median(med), 2)} ${fixed(lo, 2)} ${fixed(hi, 2)} ${fixed(median(p95), 2)}`;
  });
  if (!data.length) return null;
  const dataFile = path.join(outDir, "latency.dat"), png = path.join(outDir, "latency.png");
  fs.writeFileSync(dataFile, data.join("\n") + "\n");
  const script = [
    `set terminal pngcairo size ${Math.max(900, 90 * data.length)},640 font ",10"`,
    `set output '${png}'`,
    "set style fill solid 0.5 border -1",
    "set boxwidth 0.5",
    "set xtics rotate by -35 left",
    "set bmargin 10",
    "set grid ytics",
    "set yrange [0:*]",
    "set offsets 0.5, 0.5, 10, 0",
    "set rmargin 14",
    "set key top left",
    "set ylabel 'glass-to-glass latency, ms'",
    "set title 'Median over sessions (bar, range over sessions) and p95 (dot)'",
    `plot '${dataFile}' using 0:2:3:4:(0.6):xtic(1) with boxerrorbars title 'median', '' using 0:5 with points pt 7 ps 1.2 title 'p95'`,
  ].join("\n");
  try {
    execFileSync("gnuplot", [], { input: script });
    return png;
  } catch (e) {
    process.stderr.write(`plot not written: ${e.message}\n`);
    return null;
  }
}

// Re-renders, or merges several runs into one table (their sessions pooled):
//   node bench/transport_report.mjs --out DIR results.json [more.json ...]
if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const args = process.argv.slice(2);
  const at = args.indexOf("--out");
  const outDir = at >= 0 ? args.splice(at, 2)[1] : ".";
  const all = args.map((f) => JSON.parse(fs.readFileSync(f, "utf8")));
  if (!all.length) {
    console.error("usage: transport_report.mjs --out DIR results.json [more.json ...]");
    process.exit(2);
  }
  const merged = { ...all[0], runs: all.flatMap((r) => r.runs) };
  if (all.length > 1) {
    merged.startedAt = all.map((r) => r.startedAt).join(", ");
    merged.commit = [...new Set(all.map((r) => r.commit))].join(", ");
    merged.sessions = all.map((r) => r.sessions).join("+");
  }
  fs.mkdirSync(outDir, { recursive: true });
  console.log(renderReport(merged, { outDir }).markdown);
}
