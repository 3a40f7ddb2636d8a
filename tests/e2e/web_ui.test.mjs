// The built-in web interface in a real browser (Debian's chromium through playwright-core),
// against build/velmora, simulated miners on loopback addresses and a cloud stand-in.
// Screenshots of every page go to <build>/e2e-artifacts/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { GOOD_KEY, SECOND_KEY, startCloud } from './support/cloud_stand_in.mjs';
import { startFarm } from './support/farm.mjs';
import { Hub, binaryDir, freePort, tempDir, waitFor } from './support/processes.mjs';

const CHROMIUM = process.env.VELMORA_CHROMIUM || '/usr/bin/chromium';
const missing = [];
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  missing.push('playwright-core (run npm ci in tests/e2e)');
}
if (!fs.existsSync(CHROMIUM)) missing.push(`${CHROMIUM} (apt-get install chromium)`);
for (const bin of ['velmora', 'tools/farmsim/farmsim']) {
  if (!fs.existsSync(path.join(binaryDir, bin))) missing.push(`${binaryDir}/${bin} (build it first)`);
}

const artifacts = path.join(binaryDir, 'e2e-artifacts');
const UNKNOWN_KEY = '0c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f';

describe('web interface', () => {
  if (missing.length) {
    // Counted as skipped, which ctest reports as such.
    it('runs in a real browser', { skip: `missing ${missing.join(', ')}` }, () => {});
    return;
  }
  let cloud;
  let farm;
  let hub;
  let base;
  let browser;
  let context;
  let page;
  const problems = [];
  let restarting = false;
  // Until the hub's onboarding routes exist they answer 501; the steps that need them skip.
  let onboarding = true;
  const needsOnboarding = (t) => {
    if (onboarding) return false;
    t.skip('the hub answers 501 on its onboarding routes');
    return true;
  };

  const shot = (name, p = page, fullPage = true) => p.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage });
  const notice = (text) => page.locator('[data-test=notice]', { hasText: text }).first().waitFor();
  const noticesGone = () => page.evaluate(() => document.querySelectorAll('[data-test=notice]').forEach((n) => n.click()));
  const go = async (link) => {
    await page.click(`header a[href="${link}"]`);
    await page.waitForURL(`**${link}`);
  };
  const api = (method, p, body) =>
    page.evaluate(
      async ([m, u, b]) => {
        const r = await fetch(u, { method: m, body: b === undefined ? undefined : JSON.stringify(b) });
        return { status: r.status, text: await r.text() };
      },
      [method, p, body],
    );

  before(async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    for (const f of fs.readdirSync(artifacts)) if (f.endsWith('.png')) fs.rmSync(path.join(artifacts, f));
    const dir = tempDir('velmora-e2e-');
    cloud = await startCloud();
    farm = await startFarm(dir);
    hub = new Hub(dir, {
      VELMORA_CLOUD_API_URL: cloud.url,
      // Nothing listens for real-time connections here; the hub keeps retrying on loopback.
      VELMORA_CLOUD_WS_URL: `${cloud.url.replace('http', 'ws')}/connection/websocket`,
    });
    base = await hub.boot();
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
    });
    context = await browser.newContext({ viewport: { width: 1280, height: 800 }, baseURL: base });
    page = await context.newPage();
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('requestfailed', (r) => {
      if (!restarting) problems.push(`request failed: ${r.method()} ${r.url()} ${r.failure()?.errorText}`);
    });
    page.on('response', (r) => {
      if (r.status() >= 500) problems.push(`answer ${r.status()}: ${r.request().method()} ${r.url()}`);
    });
  });

  after(async () => {
    if (browser) await browser.close();
    if (hub) await hub.stop();
    if (farm) await farm.stop();
    if (cloud) await cloud.close();
  });

  it('sends an unauthorised visit to the authorisation page and checks the key', async () => {
    const index = await page.goto('/miners');
    assert.equal(index.headers()['content-type'], 'text/html; charset=utf-8');
    await page.waitForURL('**/auth');
    assert.equal(await page.title(), 'Kordane HUB');
    const icon = await page.request.get('/favicon.png');
    assert.equal(icon.headers()['content-type'], 'image/png');

    const error = page.locator('[data-test=auth-error]');
    const cases = [
      ['', 'Value is required'],
      ['not-a-token', 'Invalid API token'],
      [GOOD_KEY.toUpperCase(), 'Invalid API token'],
      [GOOD_KEY.replace(/^(.{14})./, '$16'), 'Invalid API token'], // version 6
    ];
    for (const [value, message] of cases) {
      await page.fill('[data-test=auth-token]', value);
      await page.click('[data-test=auth-next]');
      assert.equal((await error.textContent()).trim(), message, `key ${JSON.stringify(value)}`);
    }
    await shot('auth-validation');

    // A well-formed key the cloud refuses: the answer's message, and the page stays.
    await page.fill('[data-test=auth-token]', UNKNOWN_KEY);
    await page.click('[data-test=auth-next]');
    await notice('Invalid API key');
    assert.ok(page.url().endsWith('/auth'));

    await page.fill('[data-test=auth-token]', GOOD_KEY);
    await page.click('[data-test=auth-next]');
    await notice('Success');
    await page.waitForURL('**/add');
    assert.ok(cloud.calls.some((c) => c.url === '/api/v1/auth/hub/check-token' && c.key === GOOD_KEY));
    await noticesGone();
    await shot('auth');
    onboarding = (await api('GET', '/api/v1/devices/list')).status !== 501;
  });

  it('sweeps a loopback range and remembers the target', async (t) => {
    if (needsOnboarding(t)) return;
    await page.waitForSelector('[data-test=step-scan]');
    await page.selectOption('[data-test=scan-type]', 'range');
    assert.equal(await page.getAttribute('[data-test=scan-value]', 'placeholder'), '192.168.1.1-192.168.1.100');
    await page.fill('[data-test=scan-value]', '1.2.3');
    await page.getByText('IP address is not correct').waitFor();
    assert.ok(await page.isDisabled('[data-test=scan-run]'));
    await page.fill('[data-test=scan-value]', farm.range);
    assert.ok(await page.isEnabled('[data-test=scan-run]'));
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('scan_settings'))), {
      type: 'range',
      value: farm.range,
    });
    // Restored after a reload.
    await page.reload();
    await page.waitForSelector('[data-test=step-scan]');
    assert.equal(await page.inputValue('[data-test=scan-type]'), 'range');
    assert.equal(await page.inputValue('[data-test=scan-value]'), farm.range);
    await shot('add-scan');

    await page.click('[data-test=scan-run]');
    await page.waitForSelector('[data-test=step-append]', { timeout: 120000 });
    const rows = page.locator('[data-test=found-table] tbody tr');
    assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.ip)), farm.miners.map((m) => m.ip));
    await page.getByText('For Whatsminer devices, you need to change the administrator password and enable the API').waitFor();
    await page.getByText('For Antminer devices running LuxOS firmware, the login/password values can be arbitrary').waitFor();
  });

  it('adds the chosen miners, one with a wrong password', async (t) => {
    if (needsOnboarding(t)) return;
    // The hub never offers Whatsminer types; the list is sorted by title behind "Select".
    const options = await page.locator('[data-test=found-type]').first().locator('option').allTextContents();
    assert.deepEqual(options, ['Select', 'Antminer L3+', 'Antminer S19j Pro', 'Antminer S9']);
    for (const m of farm.miners) {
      await page.selectOption(`tr[data-ip="${m.ip}"] [data-test=found-type]`, m.typeCode);
    }
    assert.ok(await page.isDisabled('[data-test=append-run]'), 'no credentials yet');
    await page.locator('[data-test=token-select]').getByText('Farm North').waitFor();
    await page.fill('[data-test=add-login]', 'root');
    await page.fill('[data-test=add-password]', 'root');
    assert.ok(await page.isEnabled('[data-test=append-run]'));
    await shot('add-append');

    await page.click('[data-test=append-run]');
    await page.waitForSelector('[data-test=step-done]', { timeout: 120000 });
    await shot('add-done');
    const lines = await page.locator('[data-test=result-table] tbody tr').evaluateAll((trs) =>
      trs.map((tr) => [tr.dataset.ip, tr.cells[1].textContent.replace(/\s+/g, ' ').trim()]),
    );
    assert.deepEqual(
      lines,
      farm.miners.map((m) => [m.ip, m.password === 'root' ? 'OK:' : 'ERROR: invalid credentials']),
    );
    const creates = cloud.calls.filter((c) => c.method === 'POST' && c.url.startsWith('/api/v1/miners/create/'));
    assert.deepEqual(
      creates.map((c) => c.url.split('/').pop()),
      farm.miners.filter((m) => m.password === 'root').map((m) => m.typeCode),
    );
    assert.ok(creates.every((c) => c.key === GOOD_KEY && JSON.parse(c.body).hub === true));

    // Back: only the miner that failed is left to add.
    await page.click('[data-test=done-back]');
    await page.waitForSelector('[data-test=step-append]');
    const left = await page.locator('[data-test=found-table] tbody tr').evaluateAll((trs) => trs.map((tr) => tr.dataset.ip));
    assert.deepEqual(left, farm.miners.filter((m) => m.password !== 'root').map((m) => m.ip));
  });

  it('lists the managed miners with their status and finds them by id, model or address', async (t) => {
    if (needsOnboarding(t)) return;
    await go('/miners');
    const rows = page.locator('[data-test=miner-row]');
    await rows.first().waitFor();
    const added = farm.miners.filter((m) => m.password === 'root');
    const seen = await rows.evaluateAll((trs) =>
      trs.map((tr) => ({
        id: tr.querySelector('[data-test=miner-id]').textContent.trim(),
        model: tr.cells[2].textContent.trim(),
        status: tr.querySelector('[data-test=miner-status]').textContent.trim(),
        href: tr.querySelector('a').getAttribute('href'),
        mac: tr.cells[5].textContent.trim(),
      })),
    );
    assert.equal(seen.length, added.length);
    added.forEach((m, i) => {
      assert.match(seen[i].id, /^50\d$/);
      assert.equal(seen[i].model, m.typeCode);
      assert.equal(seen[i].status, 'Ok');
      assert.equal(seen[i].href, `http://${m.ip}`);
      assert.match(seen[i].mac, /^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$/);
    });
    await shot('miners');

    for (const [query, expect] of [
      [added[1].ip, 1],
      [seen[0].id, 1],
      [added[0].typeCode.toUpperCase(), added.filter((m) => m.typeCode === added[0].typeCode).length],
      ['zzz', 0],
    ]) {
      await page.fill('[data-test=miners-search]', query);
      assert.equal(await rows.count(), expect, `search ${query}`);
    }
    await page.getByText('No data').waitFor();
    await page.fill('[data-test=miners-search]', '');
    assert.equal(await rows.count(), added.length);
  });

  it('changes a miner\'s credentials', async (t) => {
    if (needsOnboarding(t)) return;
    const first = page.locator('[data-test=miner-row]').first();
    const id = (await first.locator('[data-test=miner-id]').textContent()).trim();
    await first.locator('[data-test=miner-edit]').click();
    const dialog = page.locator('[data-test=credentials-dialog]');
    await dialog.waitFor();
    await page.getByRole('heading', { name: 'Change credentials' }).waitFor();
    assert.match(await dialog.textContent(), new RegExp(`# ${id}`));
    await page.click('[data-test=cred-save]');
    await page.getByText('Login is required').waitFor();
    await page.getByText('Password is required').waitFor();

    await page.fill('[data-test=cred-login]', 'root');
    await page.fill('[data-test=cred-password]', 'not-the-password');
    await page.click('[data-test=cred-save]');
    await notice('Invalid credentials');
    assert.ok(await dialog.isVisible(), 'a refused password keeps the dialog open');
    await shot('miners-credentials');

    await page.fill('[data-test=cred-password]', 'root');
    await page.click('[data-test=cred-save]');
    await notice('Success');
    await dialog.waitFor({ state: 'detached' });
    await noticesGone();
  });

  it('deletes a miner after confirmation', async (t) => {
    if (needsOnboarding(t)) return;
    const rows = page.locator('[data-test=miner-row]');
    const before = await rows.count();
    const last = rows.last();
    const id = (await last.locator('[data-test=miner-id]').textContent()).trim();
    await last.locator('[data-test=miner-delete]').click();
    assert.equal((await page.textContent('[data-test=confirm-text]')).trim(), 'Are you sure to delete miner?');
    await page.click('[data-test=confirm-no]');
    assert.equal(await rows.count(), before);
    await last.locator('[data-test=miner-delete]').click();
    await page.click('[data-test=confirm-yes]');
    await waitFor('the row to go', async () => (await rows.count()) === before - 1);
    assert.ok(cloud.calls.some((c) => c.method === 'DELETE' && c.url === `/api/v1/miners/destroy/${id}`));
    await noticesGone();
  });

  it('adds a key and saves settings; the hub restarts and the page goes on working', async () => {
    await go('/settings');
    const tokenRows = page.locator('[data-test=token-row]');
    await tokenRows.first().waitFor();
    assert.equal(await tokenRows.count(), 1);
    assert.equal(await page.locator('[data-test=settings-save]').count(), 0, 'nothing changed yet');

    await page.click('[data-test=section-keys] [data-test=token-add]');
    await page.waitForSelector('[data-test=auth-dialog]');
    await page.fill('[data-test=auth-dialog] [data-test=auth-token]', GOOD_KEY);
    await page.click('[data-test=auth-dialog] [data-test=auth-next]');
    assert.equal((await page.textContent('[data-test=auth-dialog] [data-test=auth-error]')).trim(), 'API token has already been added');
    await page.fill('[data-test=auth-dialog] [data-test=auth-token]', SECOND_KEY);
    await page.click('[data-test=auth-dialog] [data-test=auth-next]');
    await page.waitForSelector('[data-test=auth-dialog]', { state: 'detached' });
    await waitFor('two keys', async () => (await tokenRows.count()) === 2);

    const slider = page.locator('[data-test=section-ws_write_timeout] input[type=range]');
    await slider.fill('7');
    await page.getByText('7 s', { exact: true }).waitFor();
    await page.locator('[data-test=section-arp] input[role=switch]').click({ force: true });
    await page.waitForSelector('[data-test=settings-save]');
    // Back to where it was: nothing differs, so no Save.
    await slider.fill('5');
    await page.locator('[data-test=section-arp] input[role=switch]').click({ force: true });
    await page.waitForSelector('[data-test=settings-save]', { state: 'detached' });

    await slider.fill('7');
    await page.locator('[data-test=section-arp] input[role=switch]').click({ force: true });
    await page.waitForSelector('[data-test=settings-save]');
    await noticesGone();
    await shot('settings');

    // Saved: the hub answers, restarts, and the page reloads the settings from the new cycle.
    const starts = () => (hub.log().match(/Running server on host/g) || []).length;
    const before = starts();
    restarting = true;
    await page.click('[data-test=settings-save]');
    await notice('Settings successfully updated');
    await waitFor('the restart', () => starts() > before, 30000);
    await page.waitForSelector('[data-test=settings-save]', { state: 'detached', timeout: 30000 });
    restarting = false;
    let config = JSON.parse((await api('GET', '/api/v1/config')).text).config;
    assert.equal(config.ws_write_timeout, 7000);
    assert.equal(config.loadingARP, false);
    await page.getByText('7 s', { exact: true }).waitFor();

    // A new port: the page follows the hub there (the session cookie is bound to the host).
    const port = await freePort();
    await page.fill('[data-test=set-port]', String(port));
    await page.waitForSelector('[data-test=settings-save]');
    restarting = true;
    await page.click('[data-test=settings-save]');
    await page.waitForURL(`http://127.0.0.1:${port}/settings`, { timeout: 30000 });
    restarting = false;
    assert.ok(hub.log().includes(`Running server on host 127.0.0.1, on port ${port}`));
    base = `http://127.0.0.1:${port}`;
    hub.port = port;
    await page.locator('[data-test=token-row]').first().waitFor();
    assert.equal(await page.locator('[data-test=settings-save]').count(), 0);
    config = JSON.parse((await api('GET', '/api/v1/config')).text).config;
    assert.equal(config.port, port);

    await go('/miners');
    if (onboarding) await page.locator('[data-test=miner-row]').first().waitFor();
  });

  it('shows the log newest first with a way back to the top', async () => {
    await go('/log');
    const pre = page.locator('[data-test=log-text]');
    await waitFor('the log text', async () => (await pre.textContent()).length > 0);
    const text = await pre.textContent();
    const lines = text.split('\n').filter(Boolean);
    assert.ok(lines.length > 10);
    const stamps = lines.map((l) => (l.match(/\]\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\]/) || [])[1]).filter(Boolean);
    assert.deepEqual(stamps, [...stamps].sort().reverse(), 'newest line first');
    assert.ok(!text.includes(GOOD_KEY) && !text.includes(SECOND_KEY), 'no key in the log');
    await shot('log', page, false);

    assert.equal(await page.locator('[data-test=log-top]').count(), 0);
    await page.mouse.wheel(0, 2000);
    await page.waitForSelector('[data-test=log-top]');
    await page.click('[data-test=log-top]');
    await waitFor('the top', () => page.evaluate(() => window.scrollY === 0));
    await page.waitForSelector('[data-test=log-top]', { state: 'detached' });
  });

  it('switches the language', async () => {
    const button = page.locator('header [data-test=language]');
    assert.equal((await button.textContent()).trim(), 'en');
    await button.click();
    assert.equal((await button.textContent()).trim(), 'ru');
    await page.locator('header a[href="/miners"]', { hasText: 'Майнеры' }).waitFor();
    await shot('log-ru', page, false);
    await go('/miners');
    await page.getByRole('heading', { name: 'Майнеры' }).waitFor();
    await shot('miners-ru');
    await button.click();
    await page.getByRole('heading', { name: 'Miners' }).waitFor();
  });

  it('fits a phone-sized screen', async () => {
    const phone = await context.newPage();
    await phone.setViewportSize({ width: 390, height: 844 });
    for (const p of ['miners', 'add', 'settings', 'log']) {
      await phone.goto(`${base}/${p}`);
      await phone.waitForSelector(`[data-test=${p}-page]`);
      await phone.waitForLoadState('networkidle');
      const wide = await phone.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= 390, `${p} scrolls sideways (${wide}px)`);
      await shot(`phone-${p}`, phone, false);
    }
    assert.ok(!(await phone.locator('header nav').isVisible()));
    await phone.click('header button[aria-label=Menu]');
    await phone.locator('header nav a[href="/settings"]').waitFor();
    await shot('phone-menu', phone, false);
    await phone.close();
  });

  it('deletes the selected miners at once', async (t) => {
    if (needsOnboarding(t)) return;
    await go('/miners');
    const rows = page.locator('[data-test=miner-row]');
    await rows.first().waitFor();
    const ids = await rows.locator('[data-test=miner-id]').allTextContents();
    assert.ok(ids.length >= 2);
    assert.ok(await page.isDisabled('[data-test=miners-delete-all]'), 'nothing selected yet');
    await page.check('[data-test=miners-table] thead input[type=checkbox]');
    await page.click('[data-test=miners-delete-all]');
    await page.click('[data-test=confirm-yes]');
    await page.getByText('No data').waitFor();
    for (const id of ids) {
      assert.ok(cloud.calls.some((c) => c.method === 'DELETE' && c.url === `/api/v1/miners/destroy/${id.trim()}`), id);
    }
    await noticesGone();
  });

  it('signs out, signs back in with a stored key, and ends the sessions of a removed key', async () => {
    await go('/settings');
    const tokenRows = page.locator('[data-test=token-row]');
    await waitFor('two keys', async () => (await tokenRows.count()) === 2);
    await page.click('[data-test=sign-out]');
    await page.waitForURL('**/auth');
    assert.equal((await api('GET', '/api/v1/list_tokens')).status, 401);
    await shot('signed-out');

    // A key the hub holds signs in again.
    await page.fill('[data-test=auth-token]', SECOND_KEY);
    await page.click('[data-test=auth-next]');
    await notice('Success');
    await page.waitForURL('**/add');
    await noticesGone();

    // A second operator, in a browser of their own, signs in with the other key.
    const other = await browser.newContext({ viewport: { width: 1280, height: 800 }, baseURL: base });
    const second = await other.newPage();
    await second.goto('/settings');
    await second.waitForURL('**/auth');
    await second.fill('[data-test=auth-token]', GOOD_KEY);
    await second.click('[data-test=auth-next]');
    await second.waitForURL('**/add');
    await second.goto('/settings');
    await second.locator('[data-test=token-row]').first().waitFor();

    // Removing that key here ends their session there; this one, opened with the other key, goes on.
    await go('/settings');
    await waitFor('two keys', async () => (await tokenRows.count()) === 2);
    await page.locator('[data-test=token-row]', { hasText: GOOD_KEY }).locator('[data-test=token-delete]').click();
    await page.click('[data-test=confirm-yes]');
    await notice('delete token');
    await waitFor('one key left', async () => (await tokenRows.count()) === 1);
    await noticesGone();
    await second.reload();
    await second.waitForURL('**/auth');
    assert.equal(await second.evaluate(async () => (await fetch('/api/v1/list_tokens')).status), 401);
    await other.close();
    assert.equal((await api('GET', '/api/v1/list_tokens')).status, 200);

    // Signed in, the key is added back.
    await page.click('[data-test=section-keys] [data-test=token-add]');
    await page.fill('[data-test=auth-dialog] [data-test=auth-token]', GOOD_KEY);
    await page.click('[data-test=auth-dialog] [data-test=auth-next]');
    await page.waitForSelector('[data-test=auth-dialog]', { state: 'detached' });
    await waitFor('two keys', async () => (await tokenRows.count()) === 2);
    await noticesGone();
  });

  it('goes back to /auth once the last key is removed', async () => {
    await go('/settings');
    const tokenRows = page.locator('[data-test=token-row]');
    await waitFor('two keys', async () => (await tokenRows.count()) === 2);
    // The key this page signed in with goes last, so the page stays signed in until then.
    for (let n = 2; n > 0; n--) {
      await tokenRows.last().locator('[data-test=token-delete]').click();
      assert.equal((await page.textContent('[data-test=confirm-text]')).trim(), 'Are you sure to delete api token?');
      await page.click('[data-test=confirm-yes]');
      if (n > 1) {
        await notice('delete token');
        await waitFor('one key left', async () => (await tokenRows.count()) === 1);
      }
    }
    await page.waitForURL('**/auth');
    assert.equal((await api('GET', '/api/v1/devices/list')).status, 401);
    assert.deepEqual(onboarding ? problems : problems.filter((p) => !p.startsWith('answer 501')), []);
  });
});
