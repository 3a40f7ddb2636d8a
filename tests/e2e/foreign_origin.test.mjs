// A page from another origin, in the same real browser as the operator (Debian's chromium through
// playwright-core), tries to store a key in the hub and to read its keys: first before any key is
// stored, then while the operator is signed in (the browser then holds the operator's session
// cookie, which it sends along: a page on another loopback port is the same site).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { GOOD_KEY, SECOND_KEY, startCloud } from './support/cloud_stand_in.mjs';
import { Hub, binaryDir, tempDir } from './support/processes.mjs';

const CHROMIUM = process.env.VELMORA_CHROMIUM || '/usr/bin/chromium';
const missing = [];
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  missing.push('playwright-core (run npm ci in tests/e2e)');
}
if (!fs.existsSync(CHROMIUM)) missing.push(`${CHROMIUM} (apt-get install chromium)`);
if (!fs.existsSync(path.join(binaryDir, 'velmora'))) missing.push(`${binaryDir}/velmora (build it first)`);

// The foreign site: one empty page on a loopback port of its own.
async function startForeignSite() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>elsewhere</title><body></body>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

describe('a page from another origin', () => {
  if (missing.length) {
    it('runs in a real browser', { skip: `missing ${missing.join(', ')}` }, () => {});
    return;
  }
  let cloud;
  let hub;
  let base;
  let site;
  let browser;
  let context;
  let foreign;

  const storedKeys = () =>
    execFileSync('sqlite3', [path.join(hub.bin, 'devices.db'), 'SELECT key FROM tokens ORDER BY id'])
      .toString()
      .split('\n')
      .filter(Boolean);

  // What the foreign page can do against the hub at `hubUrl` with the browser's own means.
  const attack = (hubUrl, key) =>
    foreign.evaluate(
      async ([hubUrl, key]) => {
        const out = {};
        // A simple request needs no permission from the hub: it is sent, the answer stays hidden.
        try {
          const r = await fetch(`${hubUrl}/api/v1/devices/authorization`, {
            method: 'POST',
            mode: 'no-cors',
            credentials: 'include',
            headers: { 'Content-Type': 'text/plain' },
            body: JSON.stringify({ token: key }),
          });
          out.store = r.type;
        } catch (e) {
          out.store = `error: ${e.message}`;
        }
        // Reading the keys, with the page's permission asked for and without.
        try {
          const r = await fetch(`${hubUrl}/api/v1/list_tokens`, { credentials: 'include' });
          out.read = await r.text();
        } catch (e) {
          out.read = `error: ${e.message}`;
        }
        try {
          const r = await fetch(`${hubUrl}/api/v1/list_tokens`, { mode: 'no-cors', credentials: 'include' });
          out.blind = await r.text();
        } catch (e) {
          out.blind = `error: ${e.message}`;
        }
        return out;
      },
      [hubUrl, key],
    );

  // The oldest way: a form posted to the hub in plain text that reads as JSON.
  const postForm = async (hubUrl, key) => {
    await foreign.evaluate(
      ([hubUrl, key]) => {
        const form = document.createElement('form');
        form.method = 'POST';
        form.action = `${hubUrl}/api/v1/devices/authorization`;
        form.enctype = 'text/plain';
        const field = document.createElement('input');
        field.name = `{"token":"${key}","pad":"`;
        field.value = '"}';
        form.appendChild(field);
        document.body.appendChild(form);
        form.submit();
      },
      [hubUrl, key],
    );
    await foreign.waitForURL(`${hubUrl}/**`);
    const text = await foreign.textContent('body');
    await foreign.goto(site.url);
    return text;
  };

  before(async () => {
    const dir = tempDir('velmora-foreign-');
    cloud = await startCloud();
    hub = new Hub(dir, {
      VELMORA_CLOUD_API_URL: cloud.url,
      VELMORA_CLOUD_WS_URL: `${cloud.url.replace('http', 'ws')}/connection/websocket`,
    });
    base = await hub.boot();
    site = await startForeignSite();
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
    });
    context = await browser.newContext();
    foreign = await context.newPage();
    await foreign.goto(site.url);
  });

  after(async () => {
    if (browser) await browser.close();
    if (site) await site.close();
    if (hub) await hub.stop();
    if (cloud) await cloud.close();
  });

  it('cannot store the first key', async () => {
    assert.deepEqual(storedKeys(), []);
    const seen = await attack(base, SECOND_KEY);
    assert.equal(seen.store, 'opaque');
    assert.match(await postForm(base, SECOND_KEY), /Forbidden/);
    assert.deepEqual(storedKeys(), []);
    assert.ok(!cloud.calls.some((c) => c.key === SECOND_KEY), 'the key never reached the cloud');
  });

  it('can neither store a key nor read the keys while the operator is signed in', async () => {
    // The operator signs in on the hub's own page in the same browser.
    const own = await context.newPage();
    await own.goto(`${base}/auth`);
    await own.fill('[data-test=auth-token]', GOOD_KEY);
    await own.click('[data-test=auth-next]');
    await own.waitForURL('**/add');
    const cookies = await context.cookies(base);
    assert.ok(cookies.some((c) => c.name === 'velmora_session'), 'the browser holds the session');
    assert.equal(await own.evaluate(async () => (await fetch('/api/v1/list_tokens')).status), 200);

    const seen = await attack(base, SECOND_KEY);
    assert.equal(seen.store, 'opaque');
    assert.match(seen.read, /^error: /);
    assert.equal(seen.blind, '');
    assert.match(await postForm(base, SECOND_KEY), /Forbidden/);
    assert.deepEqual(storedKeys(), [GOOD_KEY]);
    assert.ok(!cloud.calls.some((c) => c.key === SECOND_KEY), 'the key never reached the cloud');
    await own.close();
  });
});
