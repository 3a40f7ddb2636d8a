// The hub and its peers as child processes of the test, each stopped by its own id.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const sourceDir = process.env.VELMORA_SOURCE_DIR || path.resolve(import.meta.dirname, '../../..');
export const binaryDir = process.env.VELMORA_BINARY_DIR || path.join(sourceDir, 'build');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, check, timeoutMs = 20000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(stepMs);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function canConnect(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const c = net.connect({ port, host });
    c.once('connect', () => {
      c.destroy();
      resolve(true);
    });
    c.once('error', () => resolve(false));
  });
}

// One child process with its output kept in a file.
export class Child {
  constructor(name, command, args, { cwd, env, logDir }) {
    this.name = name;
    this.output = path.join(logDir, `${name}.out`);
    const out = fs.openSync(this.output, 'a');
    this.proc = spawn(command, args, { cwd, env: { ...process.env, ...env }, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    this.exited = new Promise((resolve) => this.proc.once('exit', (code, signal) => resolve({ code, signal })));
  }

  text() {
    return fs.existsSync(this.output) ? fs.readFileSync(this.output, 'utf8') : '';
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill('SIGTERM');
    const done = await Promise.race([this.exited, sleep(5000).then(() => null)]);
    if (!done) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
  }
}

// A copy of build/velmora in <tmp>/bin (it keeps devices.db and velmora.log beside itself),
// talking to a cloud on loopback and listening on a free loopback port.
export class Hub {
  constructor(dir, env) {
    this.dir = dir;
    this.env = env;
    this.bin = path.join(dir, 'bin');
    fs.mkdirSync(this.bin, { recursive: true });
    fs.copyFileSync(path.join(binaryDir, 'velmora'), path.join(this.bin, 'velmora'));
    fs.chmodSync(path.join(this.bin, 'velmora'), 0o755);
    this.child = null;
    this.port = 0;
  }

  log() {
    const f = path.join(this.bin, 'velmora.log');
    return fs.existsSync(f) ? fs.readFileSync(f, 'utf8') : '';
  }

  sql(statement) {
    execFileSync('sqlite3', [path.join(this.bin, 'devices.db'), statement]);
  }

  start() {
    this.child = new Child('velmora', path.join(this.bin, 'velmora'), [], {
      cwd: this.dir,
      env: this.env,
      logDir: this.dir,
    });
  }

  // The first start creates and migrates the store; then the port is set and the hub restarted.
  async boot() {
    this.start();
    await waitFor('the store', () => this.log().includes('Running server on host') || this.child.proc.exitCode !== null);
    await this.child.stop();
    this.port = await freePort();
    this.sql(`UPDATE configs SET port = ${this.port}, networkLocalListing = 1 WHERE id = 1`);
    this.start();
    await waitFor(`the hub on port ${this.port}`, () => canConnect(this.port));
    return `http://127.0.0.1:${this.port}`;
  }

  async stop() {
    if (this.child) await this.child.stop();
  }
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}
