// The farm simulator's real-time server against the official JS SDK (npm "centrifuge" with "ws"):
// a miner registered with the cloud stand-in connects with its token, subscribes, receives what
// the control API pushes, and publishes; the control API records the raw text.
//
//   VELMORA_FARMSIM=build/tools/farmsim/farmsim node --test tests/e2e/farmsim_realtime.test.mjs
//
// CTest runs it (label e2e). Skipped when the packages are missing (npm ci in tests/e2e).
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const farmsim = process.env.VELMORA_FARMSIM || resolve(here, '../../build/tools/farmsim/farmsim');
const missing = ['centrifuge', 'ws'].filter((p) => !existsSync(join(here, 'node_modules', p, 'package.json')));
const skip = missing.length
  ? `missing npm packages ${missing.join(', ')} (npm ci in tests/e2e)`
  : !existsSync(farmsim)
    ? `no farm simulator at ${farmsim}`
    : false;

let sim;
let dir;
const at = {};

// Starts farmsim and reads its announced addresses up to "farmsim ready".
function startFarmsim() {
  dir = mkdtempSync(join(tmpdir(), 'farmsim-e2e-'));
  const config = join(dir, 'farm.json');
  writeFileSync(config, '{"miners": []}');
  sim = spawn(farmsim, ['--config', config, '--control', '127.0.0.1:0', '--cloud', '127.0.0.1:0',
    '--realtime', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((ok, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error(`farmsim not ready: ${out}`)), 20000);
    sim.on('exit', (code) => fail(new Error(`farmsim exited with ${code}: ${out}`)));
    sim.stdout.on('data', (chunk) => {
      out += chunk;
      if (!out.includes('farmsim ready\n')) return;
      clearTimeout(timer);
      for (const line of out.split('\n')) {
        const m = /^farmsim (control|cloud|cloud-key|realtime) (\S+)$/.exec(line);
        if (m) at[m[1]] = m[2];
      }
      ok();
    });
  });
}

async function control(method, path, body) {
  const res = await fetch(`http://${at.control}${path}`, {
    method,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  assert.equal(res.status, 200, `${method} ${path}: ${JSON.stringify(json)}`);
  return json;
}

// Registers a miner with the cloud stand-in the way the hub does; returns {id, token}.
async function register() {
  const res = await fetch(`${at.cloud}/api/v1/miners/create/antminer-s19j-pro`, {
    method: 'POST',
    headers: { 'X-API-TOKEN': at['cloud-key'], 'Content-Type': 'application/json' },
    body: JSON.stringify({ ip: '127.0.0.2', hub: true }),
  });
  assert.equal(res.status, 201);
  return res.json();
}

async function until(what, check, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function event(emitter, name, ms = 10000) {
  return new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`no ${name} event`)), ms);
    emitter.once(name, (ctx) => {
      clearTimeout(timer);
      ok(ctx);
    });
  });
}

before(async () => {
  if (!skip) await startFarmsim();
});

after(() => {
  if (sim && sim.exitCode === null) sim.kill('SIGTERM');
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the SDK subscribes, receives a pushed publication and publishes raw text', { skip }, async () => {
  const { Centrifuge } = await import('centrifuge');
  const { default: WebSocket } = await import('ws');
  assert.match(at.realtime, /^ws:\/\/127\.0\.0\.1:\d+\/connection\/websocket$/);
  const miner = await register();
  const key = at['cloud-key'];
  const controlChannel = `private:miners#${key}-${miner.id}`;
  const publicChannel = `public:miners#${key}`;

  const client = new Centrifuge(at.realtime, { websocket: WebSocket, token: miner.token });
  try {
    const sub = client.newSubscription(controlChannel);
    const subscribed = event(sub, 'subscribed');
    sub.subscribe();
    client.connect();
    await subscribed;

    const overview = await until('the subscription', async () => {
      const o = await control('GET', '/realtime');
      return o.connections.find((c) => c.live && c.token === miner.token &&
        c.channels.includes(controlChannel));
    });
    assert.ok(overview.name.length > 0);

    const received = event(sub, 'publication');
    const pushed = await control('POST', '/realtime/publish',
      { channel: controlChannel, raw: '{"action": "reboot", "config": {}}' });
    assert.equal(pushed.delivered, 1);
    assert.deepEqual((await received).data, { action: 'reboot', config: {} });

    const reply = { reboot: 'OK', replyToId: String(miner.id) };
    await client.publish(publicChannel, reply);
    const query = `/realtime/publications?channel=${encodeURIComponent(publicChannel)}`;
    const pubs = await until('the recorded publication', async () => {
      const p = await control('GET', query);
      return p.publications.length ? p : null;
    });
    assert.deepEqual(pubs.channels[publicChannel], [JSON.stringify(reply)]);
    assert.equal(pubs.publications[0].conn, overview.conn);
  } finally {
    client.disconnect();
  }
});

test('a token the cloud stand-in never issued is refused', { skip }, async () => {
  const { Centrifuge } = await import('centrifuge');
  const { default: WebSocket } = await import('ws');
  const client = new Centrifuge(at.realtime, { websocket: WebSocket, token: 'not-issued' });
  try {
    const disconnected = event(client, 'disconnected');
    client.connect();
    const ctx = await disconnected;
    assert.equal(ctx.code, 3500);
    assert.equal(ctx.reason, 'invalid token');
  } finally {
    client.disconnect();
  }
});
