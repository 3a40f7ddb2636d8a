// Holds many connections to a running hub's web service and reports, at that moment, the hub's
// threads and resident memory beside the latency of an operator's request. Loopback only.
//
//   node bench/web_service_load.mjs --port P --pid PID --key KEY [--connections 2000]
//        [--modes idle,trickle] [--hold 4]
//
// idle: connections that send nothing. trickle: connections that send a request line and then one
// header byte a second, never finishing. The connections come from several loopback addresses
// (127.0.0.10 and up, 200 each), as many hosts of a LAN would; the operator's requests come from
// 127.0.0.1, each on a fresh connection.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const port = Number(args.port);
const pid = Number(args.pid);
const key = args.key;
const count = Number(args.connections || 2000);
const modes = (args.modes || 'idle,trickle').split(',');
const holdSeconds = Number(args.hold || 4);
const perAddress = 200;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function hubStatus() {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) || [])[1]);
  return { threads: field('Threads'), rssMiB: Math.round((field('VmRSS') / 1024) * 10) / 10 };
}

// One operator request on a fresh connection: milliseconds, or the reason it failed.
function operatorRequest() {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    const req = http.get(
      { host: '127.0.0.1', port, path: '/api/v1/devices/list', headers: { 'X-API-TOKEN': key }, agent: false, timeout: 10000 },
      (res) => {
        res.resume();
        res.on('end', () => {
          const ms = Number(process.hrtime.bigint() - start) / 1e6;
          resolve(res.statusCode === 200 ? { ms } : { failed: `status ${res.statusCode}` });
        });
      },
    );
    req.on('timeout', () => req.destroy(new Error('no answer within 10 s')));
    req.on('error', (e) => resolve({ failed: e.message }));
  });
}

async function operatorLatency(times = 5) {
  const ms = [];
  const failures = [];
  for (let i = 0; i < times; i++) {
    const r = await operatorRequest();
    if (r.ms !== undefined) ms.push(r.ms);
    else failures.push(r.failed);
  }
  ms.sort((a, b) => a - b);
  return {
    answered: `${ms.length}/${times}`,
    medianMs: ms.length ? Math.round(ms[Math.floor(ms.length / 2)] * 10) / 10 : null,
    maxMs: ms.length ? Math.round(ms[ms.length - 1] * 10) / 10 : null,
    failures: [...new Set(failures)],
  };
}

function open(i, mode) {
  return new Promise((resolve) => {
    const a = 10 + Math.floor(i / perAddress);
    const s = net.connect({ host: '127.0.0.1', port, localAddress: `127.0.${Math.floor(a / 250)}.${a % 250}` });
    s.on('error', () => {});
    s.on('close', () => {
      s.closedByPeer = true;
    });
    s.once('connect', () => {
      if (mode === 'trickle') {
        s.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n');
        s.drip = setInterval(() => s.writable && s.write('X'), 1000);
      }
      resolve(s);
    });
    s.once('error', () => resolve(s));
  });
}

async function run(mode) {
  const sockets = [];
  for (let i = 0; i < count; i += 100) {
    const batch = [];
    for (let j = i; j < Math.min(count, i + 100); j++) batch.push(open(j, mode));
    sockets.push(...(await Promise.all(batch)));
  }
  await sleep(holdSeconds * 1000);
  const held = sockets.filter((s) => !s.closedByPeer && !s.destroyed).length;
  const status = hubStatus();
  const latency = await operatorLatency();
  for (const s of sockets) {
    clearInterval(s.drip);
    s.destroy();
  }
  await sleep(2000);
  return { mode, connections: count, stillOpen: held, ...status, operator: latency };
}

const results = [{ mode: 'none', connections: 0, ...hubStatus(), operator: await operatorLatency() }];
for (const mode of modes) results.push(await run(mode));
console.log(JSON.stringify(results, null, 2));
