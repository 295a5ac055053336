// Runs `quavel-probe serve` on 127.0.0.1 with a configuration of its own in
// `work` (any free port, records under work/records) for the probe tool's
// browser tests. `firstLine` resolves with the run it announces, or rejects
// when the tool ends first; `exited` resolves with how it ended.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

export function startProbeServer(probeTool, pageDir, work) {
  const config = path.join(work, 'probe.json');
  fs.writeFileSync(config, JSON.stringify({
    addressMode: 'uplink',
    httpPort: 0,
    aliasCandidates: ['203.0.113.1'],
    webRoot: path.resolve(pageDir),
    observationsDirectory: 'records',
  }));
  const child = spawn(probeTool, ['serve', '--config', config, '--bind-address', '127.0.0.1'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const lines = readline.createInterface({ input: child.stdout });
  const firstLine = new Promise((resolve, reject) => {
    lines.once('line', resolve);
    exited.then((status) => reject(new Error(`quavel-probe ended before it was ready: ${JSON.stringify(status)}`)));
  });
  return { child, firstLine, exited };
}
