// Simulated miners for the browser tests: farmsim with a few stock miners on a /24 of loopback
// addresses picked at random, so that parallel runs do not meet.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { Child, binaryDir, waitFor } from './processes.mjs';

export async function startFarm(dir) {
  const net = `127.${crypto.randomInt(20, 250)}.${crypto.randomInt(1, 250)}`;
  const miners = [
    { id: 'a', ip: `${net}.11`, model: 's19', password: 'root', typeCode: 'antminer-s19j-pro' },
    { id: 'b', ip: `${net}.12`, model: 's9', password: 'root', typeCode: 'antminer-s9' },
    { id: 'c', ip: `${net}.13`, model: 's19', password: 'other-secret', typeCode: 'antminer-s19j-pro' },
    { id: 'd', ip: `${net}.14`, model: 'Antminer L3+', password: 'root', typeCode: 'antminer-l3-plus' },
  ];
  const config = path.join(dir, 'farm.json');
  fs.writeFileSync(
    config,
    JSON.stringify({ miners: miners.map(({ id, ip, model, password }) => ({ id, ip, model, password })) }),
  );
  const child = new Child('farmsim', path.join(binaryDir, 'tools/farmsim/farmsim'), ['--config', config], {
    cwd: dir,
    logDir: dir,
  });
  await waitFor('farmsim', () => {
    if (child.proc.exitCode !== null) throw new Error(`farmsim ended: ${child.text()}`);
    return child.text().includes('farmsim ready');
  });
  return { range: `${net}.1-${net}.20`, miners, stop: () => child.stop() };
}
