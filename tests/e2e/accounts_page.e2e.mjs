// Provider accounts through Settings, as a user adds them: the sign-in form saves an account
// against the loopback test provider, its channels are refreshed, a wrong password shows its
// sentence, the account is removed, and the typed password is found in no storage of the page,
// no diagnostics record and no file of the program's home.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { filesHolding, startAccountSession } from './account_support.mjs';
import { invokeValue, outputDir, useBrowser } from './support.mjs';

const USER = 'planted-user-Fm4';
const PASSWORD = 'planted-pass-Kw8';
const STREAMS = 40;

/** Everything the page itself keeps: local storage, session storage and every indexed database. */
const pageStorage = (page) => page.evaluate(async () => {
  const dump = (storage) => Object.fromEntries(Object.keys(storage).map((key) => [key, storage.getItem(key)]));
  const databases = [];
  for (const { name } of await indexedDB.databases()) {
    const db = await new Promise((resolve, reject) => {
      const open = indexedDB.open(name);
      open.onsuccess = () => resolve(open.result);
      open.onerror = () => reject(open.error);
    });
    for (const store of db.objectStoreNames) {
      const rows = await new Promise((resolve, reject) => {
        const all = db.transaction(store).objectStore(store).getAll();
        all.onsuccess = () => resolve(all.result);
        all.onerror = () => reject(all.error);
      });
      databases.push({ name, store, rows });
    }
    db.close();
  }
  return JSON.stringify({ local: dump(localStorage), session: dump(sessionStorage), databases });
});

describe('provider accounts in Settings', () => {
  const shared = useBrowser();
  const running = {};

  before(async () => {
    await startAccountSession(running, USER, PASSWORD, STREAMS);
    running.page = await (await shared.browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    await running.page.goto(running.bridge.address);
    await running.page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 60_000 });
    await running.page.click('#settings-button');
  });
  after(async () => {
    await running.page?.context().close();
    await running.bridge?.stop();
    running.provider?.stop();
  });

  const status = () => running.page.locator('#account-settings .account-status');
  const expectStatus = async (text) => {
    await running.page.waitForFunction(
      (wanted) => document.querySelector('#account-settings .account-status')?.textContent === wanted, text, { timeout: 60_000 });
    assert.equal(await status().textContent(), text);
  };
  const accountButton = (name) => running.page.locator(`#account-list button`, { hasText: name });

  async function fillForm({ name, password }) {
    const { page } = running;
    const form = page.locator('#account-settings form');
    assert.equal(await form.isVisible(), true);
    if (name !== undefined) await form.locator('[name="account-name"]').fill(name);
    await form.locator('[name="account-address"]').fill(running.provider.serverUrl);
    await form.locator('[name="account-allow-http"]').check();
    await form.locator('[name="account-username"]').fill(USER);
    await form.locator('[name="account-password"]').fill(password);
    await form.locator('button[type="submit"]').click();
    // The typed sign-in leaves the fields at once.
    for (const field of ['account-address', 'account-username', 'account-password']) {
      assert.equal(await form.locator(`[name="${field}"]`).inputValue(), '', `${field} is cleared`);
    }
  }

  it('starts with no accounts', async () => {
    await expectStatus('Saved sign-ins are stored on this device. Refresh channels when you are ready.');
    assert.equal(await running.page.locator('#account-list').textContent(), 'No saved accounts. Add your provider sign-in or private playlist link.');
  });

  it('refuses an HTTP address until the HTTP box is ticked', async () => {
    const { page } = running;
    await page.click('#account-add');
    const address = page.locator('#account-settings [name="account-address"]');
    await address.fill(running.provider.serverUrl);
    assert.equal(await address.evaluate((input) => input.validationMessage),
      'This address uses HTTP. Tick the HTTP box below to allow this provider.');
    await page.locator('#account-settings [name="account-allow-http"]').check();
    assert.equal(await address.evaluate((input) => input.validity.valid), true);
    mkdirSync(outputDir, { recursive: true });
    await page.locator('#account-settings form').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(outputDir, 'accounts-form-1280.png') });
    await page.setViewportSize({ width: 360, height: 480 });
    await page.locator('#account-settings [name="account-password"]').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(outputDir, 'accounts-form-360.png') });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.locator('#account-settings form button', { hasText: 'Cancel' }).click();
  });

  it('adds an account through the form and refreshes its channels', async () => {
    const { page } = running;
    await page.click('#account-add');
    await fillForm({ name: 'Home panel ', password: PASSWORD });
    await expectStatus('Sign-in saved. Refresh channels when you are ready. No channels were imported by this save.');
    const item = page.locator('#account-list .account-item');
    assert.equal(await item.count(), 1);
    assert.match(await item.textContent(), /Home panel.*Xtream login · Sign-in saved on this device · Unencrypted HTTP/);

    mkdirSync(outputDir, { recursive: true });
    await page.screenshot({ path: join(outputDir, 'accounts-settings-1280.png') });
    await page.setViewportSize({ width: 360, height: 480 });
    await page.locator('#account-list').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(outputDir, 'accounts-settings-360.png') });
    await page.setViewportSize({ width: 1280, height: 800 });

    await accountButton('Refresh channels').click();
    await expectStatus('Channel refresh finished. Review its results in your channel library.');
  });

  it('shows the refresh sentence for a wrong password', async () => {
    const { page } = running;
    await accountButton('Edit sign-in').click();
    assert.equal(await page.locator('#account-form-title').textContent(), 'Update sign-in');
    assert.equal(await page.locator('#account-settings [name="account-name"]').inputValue(), 'Home panel');
    assert.equal(await page.locator('#account-settings [name="account-password"]').inputValue(), '', 'no credential is shown');
    await fillForm({ password: 'not-the-password' });
    await expectStatus('Sign-in saved. Refresh channels when you are ready. No channels were imported by this save.');
    await accountButton('Refresh channels').click();
    await expectStatus('Channels could not be refreshed. Check your sign-in and network, then try again.');
  });

  it('removes the account after asking', async () => {
    const { page } = running;
    await accountButton('Remove').click();
    assert.match(await page.locator('#account-list [role="alertdialog"]').textContent(), /Remove this saved sign-in\? Existing channels remain in your library\./);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Remove sign-in');
    await accountButton('Remove sign-in').click();
    await expectStatus('Sign-in removed. Existing channels remain in your library.');
    assert.equal(await page.locator('#account-list').textContent(), 'No saved accounts. Add your provider sign-in or private playlist link.');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'account-add');
  });

  it('keeps the typed password out of the page\'s storage, the diagnostics and the home', async () => {
    const { page } = running;
    const storage = await pageStorage(page);
    const events = JSON.stringify(await invokeValue(page, 'read_diagnostic_events'));
    for (const planted of [USER, PASSWORD]) {
      assert.equal(storage.includes(planted), false, `${planted} in the page's storage`);
      assert.equal(events.includes(planted), false, `${planted} in the diagnostics events`);
      assert.deepEqual(filesHolding(running.home, planted), [], `${planted} in a file`);
      assert.equal(running.bridge.stderr().includes(planted), false, `${planted} in the program's output`);
    }
    // The check reads what it claims to read: the page does keep its own settings there.
    assert.notEqual(storage, JSON.stringify({ local: {}, session: {}, databases: [] }));
  });
});
