// The application shell end to end: the real page on zorvex --serve in headless Chromium.
// Start-up reaches the library through its stages, a data directory that cannot open brings
// the storage recovery dialog whose retry opens the library, Back and Escape unwind one layer
// at a time, and arrow keys move the focus without a pointer.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { bins, freshHome, openLibrary, outputDir, recordBrowserOpener, shellInvoke, startBridge, startCatalogBridge, useBrowser, waitForAsync } from './support.mjs';

const shared = useBrowser();
const { openPage } = shared;

// Start-up is over and the channel list has read its first page (its count is known).
async function ready(page) {
  await page.waitForSelector('#app[data-ready="true"]', { timeout: 15000 });
  await listSettled(page);
}
const listSettled = (page) => page.waitForSelector('#channel-list[data-catalog-state="ready"]:not([aria-busy])', { timeout: 15000 });
const text = (page, selector) => page.locator(selector).innerText();
const focusedId = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.textContent);

function useShell(prepare = () => {}) {
  const running = {};
  before(async () => {
    const session = freshHome();
    prepare(session);
    running.session = session;
    running.bridge = await startBridge(bins.zorvex, [], session);
    running.page = await openPage(running.bridge.address);
  });
  after(async () => {
    await running.page?.context().close();
    await running.bridge?.stop();
  });
  return running;
}

describe('start-up', () => {
  const running = useShell();

  it('runs its stages in order and reaches the empty library', async () => {
    const { page } = running;
    await ready(page);
    const startup = await page.evaluate(() => window.__ZORV_STARTUP__);
    assert.equal(startup.state, 'completed');
    assert.deepEqual(startup.pendingStages, []);
    const states = Object.fromEntries(startup.stages.map((s) => [s.stage, s.state]));
    assert.deepEqual(startup.stages.map((s) => s.stage), [
      'close-bridge', 'close-progress-listen', 'close-start-listen', 'close-blocked-listen', 'read-record-pair',
      'health-decode', 'preferences', 'apply-settings', 'capabilities', 'runtime-info', 'scan-checkpoint-summary', 'ready',
    ]);
    // The desktop can cast: its casting dialog answers the Cast button (below).
    assert.deepEqual(Object.entries(states).filter(([, state]) => state !== 'completed'), []);
    for (const stage of startup.stages) assert.ok(stage.settledMs >= stage.enteredMs, stage.stage);
    assert.equal(await text(page, '#list-empty'), 'Select the search icon to find channels.');
    assert.equal(await page.locator('#browser').getAttribute('aria-label'), 'Channels');
    assert.equal(await page.locator('#cast-button').isVisible(), true);
    assert.match(await page.locator('#storage-status').textContent(), /^linux · application-data storage$/);
    assert.equal(await page.locator('[data-startup-status]').count(), 0, 'the status view is gone');
    assert.deepEqual(await page.evaluate(() => window.__ZORV_BOOTSTRAP__.phase), 'ready');
  });

  it('opens a saved library with its preferences after a reload', async () => {
    const { page } = running;
    const source = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url' };
    const catalog = {
      schemaVersion: 1, sources: [source],
      channels: [{ id: 'c', sourceId: 's', name: 'News', category: 'News', urls: ['https://example.test/c.m3u8'] }],
    };
    const preferences = { schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, muted: false, panelWidth: 300, sources: [source], sourceRefreshCadence: 'weekly' };
    const written = await shellInvoke(page, 'write_record_pair', {
      catalog: JSON.stringify(catalog), preferences: JSON.stringify(preferences), requestId: 'shell-pair',
    });
    assert.equal(written.ok, true, written.error);
    await page.reload();
    await ready(page);
    assert.equal(await text(page, '#channel-count'), '1 channel');
    assert.equal(await text(page, '#source-status'), '1 playlist saved');
    assert.equal(await page.locator('#refresh-cadence').inputValue(), 'weekly');
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('app')).getPropertyValue('--sidebar').trim()), '300px');
  });

  it('offers playlist import and export, the region and automatic updates under Settings → Sources', async () => {
    const { page } = running;
    await page.click('#settings-button');
    const sources = page.locator('[data-settings-panel="sources"]');
    assert.equal(await sources.isVisible(), true, 'Sources is the first section');
    for (const name of ['Add channels', 'Export channels', 'Save region', 'Restore removed channels']) {
      assert.equal(await sources.getByRole('button', { name, exact: true }).isVisible(), true, name);
    }
    assert.equal(await sources.getByLabel('Automatic updates').isVisible(), true);
    await page.screenshot({ path: join(outputDir, 'settings-sources.png') });
    // Add channels runs the list's own import: the settings close and the scan dialog opens.
    await sources.getByRole('button', { name: 'Add channels', exact: true }).click();
    await page.waitForSelector('#scan-dialog[open]');
    assert.equal(await page.locator('#settings-dialog').evaluate((dialog) => dialog.open), false);
    await page.click('#scan-close');
  });

  it('removes a source with its channels in one write of catalog and preferences', async () => {
    const { page } = running;
    await page.click('#settings-button');
    await page.click('#settings-section');
    await page.click('[data-settings-section="advanced"]');
    await page.getByRole('button', { name: 'Remove source Source' }).click();
    await page.waitForSelector('#notice:has-text("Source removed from saved channels and discovery.")');
    const pair = await shellInvoke(page, 'read_record_pair');
    assert.deepEqual(JSON.parse(pair.value.catalog), { schemaVersion: 1, sources: [], channels: [] });
    assert.deepEqual(JSON.parse(pair.value.preferences).sources, []);
    assert.equal(pair.value.catalogRevision, '2');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('channel-count').textContent === '0 channels');
    await listSettled(page);
    assert.equal(await text(page, '#list-empty'), 'Select the search icon to find channels.');
    assert.equal(await text(page, '#source-status'), '0 playlists saved');
  });

  it('saves the discovery providers document into the preferences, refuses a broken one and restores the default', async () => {
    const { page } = running;
    await page.click('#settings-button');
    await page.click('#settings-section');
    await page.click('[data-settings-section="advanced"]');
    const field = '#provider-configuration';
    const empty = { schemaVersion: 1, reviewedChannelProviders: [], reviewedGuideProviders: [] };
    assert.deepEqual(JSON.parse(await page.inputValue(field)), empty);
    const saved = async () => {
      const preferences = JSON.parse((await shellInvoke(page, 'read_record_pair')).value.preferences);
      return [preferences.reviewedChannelProviders ?? [], preferences.reviewedGuideProviders ?? []];
    };
    const provider = { id: 'city', name: 'City lists', location: 'HTTPS://Lists.Example/city.m3u', provenance: 'https://lists.example/' };
    await page.fill(field, JSON.stringify({ ...empty, reviewedChannelProviders: [provider] }));
    await page.click('#save-provider-configuration');
    await page.waitForSelector('#provider-configuration-status:has-text("Discovery providers saved.")');
    assert.equal(await text(page, '#provider-configuration-status'),
      'Discovery providers saved. Included channel sources always allow plain HTTP, so that stays on. Your existing channels are preserved.');
    const stored = { ...provider, location: 'https://lists.example/city.m3u', allowHttp: true };
    assert.deepEqual(await saved(), [[stored], []]);
    assert.deepEqual(JSON.parse(await page.inputValue(field)).reviewedChannelProviders, [stored]);
    await page.screenshot({ path: join(outputDir, 'shell-providers-1280x800.png') });

    await page.fill(field, '{"schemaVersion": 1, "reviewedGuideProviders": [{"allowHttp": true}]}');
    await page.click('#save-provider-configuration');
    await page.waitForSelector('#provider-configuration-status:has-text("Check the provider configuration. No changes were saved.")');
    assert.deepEqual(await saved(), [[stored], []]);

    await page.click('#restore-provider-configuration');
    await page.waitForSelector('#provider-configuration-status:has-text("Suggested sources restored.")');
    assert.deepEqual(await saved(), [[], []]);
    assert.deepEqual(JSON.parse(await page.inputValue(field)), empty);
    await page.keyboard.press('Escape');
  });
});

describe('storage recovery', () => {
  let blocker;
  const running = useShell((session) => {
    // A directory where the database file belongs: start-up cannot create the database.
    blocker = join(session.home, '.local', 'share', 'com.vyt.tv', 'zorv.sqlite3');
    mkdirSync(blocker, { recursive: true });
  });

  it('shows the recovery dialog, and Retry saved data opens the library once the fault is gone', async () => {
    const { page } = running;
    const dialog = page.locator('dialog.storage-recovery-dialog[open]');
    await dialog.waitFor({ timeout: 15000 });
    assert.equal(await dialog.getAttribute('aria-label'), 'Saved data needs attention');
    await page.waitForFunction(() => !document.getElementById('storage-recovery-status').textContent.startsWith('Checking'));
    assert.equal(await text(page, '#storage-recovery-status'),
      'The chosen storage location could not open. Retry it or explicitly choose a writable folder.');
    assert.equal(await dialog.locator('form').isVisible(), true, 'the folder choice is offered');
    assert.equal(await page.evaluate(() => window.__ZORV_STARTUP__.state), 'failed');
    assert.equal(await page.locator('[data-startup-status] h2').innerText(), 'Saved library needs attention');
    // The failed start-up is kept in the event history.
    await waitForAsync(page, async () => {
      const reply = await window.__ZORVEX_SHELL__.invoke('read_diagnostic_events', {});
      return reply.events.some((event) => event.operation === 'storage' && event.level === 'error' && event.code === 'storage-failed');
    }, null, { timeout: 10_000, interval: 200 });

    // Escape does not close it.
    await page.keyboard.press('Escape');
    assert.equal(await dialog.isVisible(), true);

    // The same fault again: the dialog stays and says so.
    await page.getByRole('button', { name: 'Retry saved data' }).click();
    await page.waitForFunction(() =>
      document.getElementById('storage-recovery-status').textContent === 'Saved data still could not open. Retry or choose another writable folder.');

    rmSync(blocker, { recursive: true });
    await page.getByRole('button', { name: 'Retry saved data' }).click();
    await ready(page);
    assert.equal(await page.locator('dialog.storage-recovery-dialog').count(), 0);
    const startup = await page.evaluate(() => window.__ZORV_STARTUP__);
    assert.equal(startup.state, 'completed');
    assert.equal(startup.generation, 3);
    assert.equal(startup.stages.find((s) => s.stage === 'retry-storage')?.state, 'completed');
    assert.equal(await text(page, '#list-empty'), 'Select the search icon to find channels.');
  });
});

describe('back and focus', () => {
  const running = useShell();

  it('Back and Escape unwind one layer at a time', async () => {
    const { page } = running;
    await ready(page);
    await page.click('#expand-button');
    assert.equal(await text(page, '#expand-button'), 'Show channels');
    await page.click('#settings-button');
    await page.click('#settings-section');
    const layers = async () => page.evaluate(() => ({
      choices: !document.getElementById('settings-section-choices').hidden,
      settings: document.getElementById('settings-dialog').open,
      about: document.getElementById('about-dialog').open,
      expanded: document.getElementById('app').classList.contains('expanded'),
    }));
    assert.deepEqual(await layers(), { choices: true, settings: true, about: false, expanded: true });
    await page.keyboard.press('Escape');
    assert.deepEqual(await layers(), { choices: false, settings: true, about: false, expanded: true });
    assert.equal(await focusedId(page), 'settings-section', 'focus returns to the selector');
    await page.click('#about-button');
    assert.deepEqual(await layers(), { choices: false, settings: true, about: true, expanded: true });
    // The version is asked of the core when the dialog opens; on a loaded machine it can still
    // be on its way.
    await page.waitForFunction(() => document.getElementById('app-version').textContent !== 'Version: checking…');
    assert.equal(await text(page, '#app-version'), 'Version 0.1.33');
    await page.keyboard.press('Escape');
    assert.deepEqual(await layers(), { choices: false, settings: true, about: false, expanded: true });
    // The window shell's Back request takes the same road as Escape.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('native-back-requested', { detail: { requestId: 'back-1' } })));
    await page.waitForFunction(() => !document.getElementById('settings-dialog').open);
    assert.deepEqual(await layers(), { choices: false, settings: false, about: false, expanded: true });
    await page.keyboard.press('Escape');
    assert.deepEqual(await layers(), { choices: false, settings: false, about: false, expanded: false });
    assert.equal(await text(page, '#expand-button'), 'Expand');
    assert.equal(await page.locator('#notice').isHidden(), true, 'no failure was shown');
  });

  it('arrow keys move the focus, and a text field reached by arrows waits for typing', async () => {
    const { page } = running;
    await page.focus('#settings-button');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await focusedId(page), 'cast-button');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await focusedId(page), 'local-button');
    // The installed application shows the Zorvtra library's button between the two.
    await page.keyboard.press('ArrowLeft');
    assert.equal(await focusedId(page), 'zorvtra-button');
    // Paid TV shows without a saved account too: it leads to adding one.
    await page.keyboard.press('ArrowLeft');
    assert.equal(await focusedId(page), 'paid-tv-button');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await focusedId(page), 'live-tv-button');
    // The nearest control below, weighing sideways distance three times: with the Zorvtra and
    // Cast buttons beside it, Free TV sits above the dock's volume.
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedId(page), 'volume');
    await page.focus('#category-button');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focusedId(page), 'search');
    assert.equal(await page.evaluate(() => document.getElementById('search').readOnly), true, 'navigation, not editing');
    await page.keyboard.press('n');
    assert.equal(await page.evaluate(() => document.getElementById('search').readOnly), false);
    await page.keyboard.type('ews');
    assert.equal(await page.inputValue('#search'), 'news');
    await page.keyboard.press('ArrowLeft'); // moves the caret while editing
    assert.equal(await focusedId(page), 'search');
    await page.keyboard.press('Escape'); // back to navigation
    assert.equal(await page.evaluate(() => document.getElementById('search').readOnly), true);
    // The category chips are folded into their menu: its button is the control below.
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedId(page), 'category-button');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focusedId(page), 'search');

    // Inside the settings dialog: close button, section selector, first control of the panel.
    await page.click('#settings-button');
    await page.focus('#settings-dialog .dialog-close');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedId(page), 'settings-section');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedId(page), 'settings-import-channels');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('settings-dialog').open);
    assert.equal(await focusedId(page), 'settings-button', 'focus returns to where the dialog was opened from');
  });

  it('on a television every select becomes an in-app list driven by the arrows', async () => {
    const { page } = running;
    // This build cannot tell a television (no device capabilities), so the page is told directly.
    await page.evaluate(() => {
      document.getElementById('app').dataset.deviceKind = 'tv';
    });
    await page.click('#settings-button');
    const trigger = page.locator('#refresh-cadence + .in-app-select-trigger');
    assert.equal(await trigger.innerText(), 'Off');
    await trigger.click();
    const options = page.locator('.in-app-select-menu [role="option"]');
    assert.deepEqual(await options.allInnerTexts(), ['Off', 'Hourly', '4 times daily', 'Daily', 'Weekly', 'Every 2 weeks', 'Monthly']);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('.in-app-select-menu').count(), 0);
    assert.equal(await trigger.innerText(), '4 times daily');
    assert.equal(await page.inputValue('#refresh-cadence'), 'every6hours');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('in-app-select-trigger')), true);
    await waitForAsync(page, async () => {
      const text = await window.__ZORVEX_SHELL__.invoke('read_record', { name: 'preferences' });
      return JSON.parse(text ?? '{}').sourceRefreshCadence === 'every6hours';
    });
    await page.keyboard.press('Escape');
    await page.evaluate(() => {
      delete document.getElementById('app').dataset.deviceKind;
    });
    assert.equal(await page.locator('.in-app-select-trigger').count(), 0, 'the lists leave with the television kind');
    assert.equal(await page.locator('#refresh-cadence.in-app-select-native').count(), 0, 'the select is the page\'s own again');
  });

  it('draws the shell at 1280 x 800 and 360 x 480', async () => {
    const { page } = running;
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.screenshot({ path: join(outputDir, 'shell-1280x800.png') });
    await page.setViewportSize({ width: 360, height: 480 });
    await page.waitForSelector('#app[data-phone-portrait="true"]');
    // Nothing of the shell spills past the narrow window.
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 360);
    await page.screenshot({ path: join(outputDir, 'shell-360x480.png') });
    await page.click('#phone-filter-button');
    await page.waitForSelector('#phone-filter-dialog[open] #search');
    await page.screenshot({ path: join(outputDir, 'shell-360x480-filters.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('#browser #search', { state: 'attached' });
    assert.equal(await focusedId(page), 'phone-filter-button');
  });
});

describe('settings sections and About', () => {
  let opener;
  const running = useShell((session) => {
    opener = recordBrowserOpener(session);
    opener.fail(3);  // at first the machine has no browser to open
  });
  const SUPPORT = {
    'zorvex.supportAddress.github': 'https://www.sponsors.example.test/zv',
    'zorvex.supportAddress.opencollective': 'https://collective.example.test/zv',
    'zorvex.authorAddress': 'https://author.example.test/',
  };

  it('shows the full backup section, which opens the backup dialog', async () => {
    const { page } = running;
    await ready(page);
    await page.click('#settings-button');
    await page.click('#settings-section');
    assert.deepEqual(await page.$$eval('#settings-section-choices button', (buttons) => buttons.map((b) => b.textContent)),
      ['Sources', 'Advanced', 'Settings backup', 'Full backup', 'Import previous app', 'Find channels', 'LAN viewing and phone control']);
    await page.click('[data-settings-section="data"]');
    assert.equal(await text(page, '#settings-section'), 'Full backup ▾');
    assert.equal(await page.locator('#export-full-backup').isVisible(), true);
    assert.equal(await page.locator('#import-full-backup').isVisible(), true);
    for (const size of [{ width: 1280, height: 800 }, { width: 360, height: 480 }]) {
      await page.setViewportSize(size);
      await page.screenshot({ path: join(outputDir, `settings-full-backup-${size.width}x${size.height}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.click('#export-full-backup');
    await page.waitForSelector('#transfer-dialog[open]');
    await page.waitForFunction(() => /backup/i.test(document.getElementById('transfer-status').textContent));
    await page.click('#transfer-cancel');
    await page.keyboard.press('Escape');
  });

  it('reaches Find channels by keyboard; it opens the scan of saved sources', async () => {
    const { page } = running;
    await page.click('#settings-button');
    await page.focus('#settings-section');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Home');
    const walked = [await focusedId(page)];
    while (walked.at(-1) !== 'Find channels' && walked.length < 8) {
      await page.keyboard.press('ArrowDown');
      walked.push(await focusedId(page));
    }
    assert.deepEqual(walked, ['Sources', 'Advanced', 'Settings backup', 'Full backup', 'Import previous app', 'Find channels']);
    await page.keyboard.press('Enter');
    assert.equal(await text(page, '#settings-section'), 'Find channels ▾');
    assert.equal(await focusedId(page), 'settings-section');
    assert.deepEqual(await page.$$eval('[data-settings-panel]', (panels) => panels.filter((p) => !p.hidden).map((p) => p.dataset.settingsPanel)),
      ['discovery']);
    assert.equal(await page.locator('#finish-saved-scan').isHidden(), true, 'no saved scan to finish');
    for (const size of [{ width: 1280, height: 800 }, { width: 360, height: 480 }]) {
      await page.setViewportSize(size);
      await page.screenshot({ path: join(outputDir, `settings-find-channels-${size.width}x${size.height}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.keyboard.press('Tab');
    assert.equal(await focusedId(page), 'open-saved-scan');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#scan-dialog[open]');
    await page.click('#scan-close');
    await page.waitForFunction(() => !document.getElementById('scan-dialog').open);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('settings-dialog').open);
  });

  it('reaches Import previous app by pointer; it asks for the earlier app\'s file in the backup dialog', async () => {
    const { page } = running;
    await page.click('#settings-button');
    await page.click('#settings-section');
    await page.click('[data-settings-section="migration"]');
    assert.equal(await text(page, '#settings-section'), 'Import previous app ▾');
    assert.equal(await page.locator('#import-previous-app').isVisible(), true);
    for (const size of [{ width: 1280, height: 800 }, { width: 360, height: 480 }]) {
      await page.setViewportSize(size);
      await page.screenshot({ path: join(outputDir, `settings-import-previous-${size.width}x${size.height}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#import-previous-app')]);
    assert.equal(await chooser.element().evaluate((input) => input.id), 'legacy-file');
    await page.waitForSelector('#transfer-dialog[open]');
    await page.click('#transfer-cancel');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('settings-dialog').open);
  });

  it('offers the configured support links in About; the core opens its own page for the target, or names the address', async () => {
    const { page } = running;
    await page.evaluate((values) => { for (const [key, value] of Object.entries(values)) localStorage.setItem(key, value); }, SUPPORT);
    await page.reload();
    await ready(page);
    await page.click('#settings-button');
    await page.click('#about-button');
    await page.waitForSelector('#about-dialog[open]');
    assert.equal(await page.locator('#about-support').isVisible(), true);
    assert.equal(await page.locator('#about-author-link').getAttribute('href'), 'https://author.example.test/');
    const links = await page.$$eval('#about-support-links a', (anchors) => anchors.map((a) => [a.dataset.target, a.textContent]));
    assert.deepEqual(links, [
      ['github', 'GitHub SponsorsMonthly or one-time sponsorshipsponsors.example.test/zv'],
      ['opencollective', 'Open CollectiveOpen, transparent project fundingcollective.example.test/zv'],
    ]);
    for (const size of [{ width: 1280, height: 800 }, { width: 360, height: 480 }]) {
      await page.setViewportSize(size);
      await page.screenshot({ path: join(outputDir, `about-support-${size.width}x${size.height}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    const pages = page.context().pages().length;
    await page.click('#about-support-links a[data-target="github"]');
    // No browser could be opened: the user is told where to go instead.
    await page.waitForFunction(() =>
      document.getElementById('about-link-status').textContent === 'Could not open your browser. Visit sponsors.example.test/zv');
    assert.equal(page.context().pages().length, pages, 'the installed app opens no tab of its own');
    assert.equal(new URL(page.url()).host, new URL(running.bridge.address).host);
    // With a browser, the core opens the page its own setting names for the target, never an
    // address the page gives.
    opener.fail(0);
    await page.click('#about-support-links a[data-target="opencollective"]');
    await page.waitForFunction(() => document.getElementById('about-link-status').textContent === '');
    assert.deepEqual(opener.opened(), ['https://github.com/sponsors', 'https://opencollective.com']);
    assert.equal(page.context().pages().length, pages);
  });
});

describe('exit', () => {
  it('Exit app drains the page\'s owners, acknowledges, and the application exits with 0', async () => {
    const bridge = await startBridge(bins.zorvex);
    const page = await openPage(bridge.address);
    try {
      await ready(page);
      await page.click('#settings-button');
      await page.click('#exit-button');
      assert.deepEqual(await bridge.stop(null), { code: 0, signal: null }, bridge.stderr());
      // The page outlives the process in the browser and keeps its drain's record.
      const drain = await page.evaluate(() => window.__ZORV_CLOSE__);
      assert.equal(drain.frozen, true);
      assert.equal(drain.acknowledged, true);
      assert.ok(drain.slots.length > 0 && drain.slots.every((slot) => slot === 'done'), drain.slots.join(','));
      assert.equal(await page.evaluate(() => window.__ZORV_NATIVE_CLOSE__?.stage), 'settled');
    } finally {
      await page.context().close();
      await bridge.stop();
    }
  });
});

describe('channel counts', () => {
  it('groups thousands wherever a number of channels is shown', async () => {
    const source = { id: 'big', name: 'Big', location: 'import:big', kind: 'file' };
    const channels = Array.from({ length: 1234 }, (_, i) => ({
      id: `c${i}`, sourceId: 'big', name: `Channel ${i}`, category: 'News', urls: [`https://example.test/${i}.m3u8`],
    }));
    const bridge = await startCatalogBridge(shared.browser, {
      catalog: { schemaVersion: 1, sources: [source], channels },
      preferences: { schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 300, muted: false, sources: [source] },
      requestId: 'counts',
    });
    try {
      const page = await openLibrary(shared.browser, bridge.address);
      assert.equal(await text(page, '#channel-count'), '1,234 channels');
      await page.click('#import-button');
      await page.waitForSelector('#scan-dialog[open]');
      const targets = await page.$$eval('#scan-dialog option', (options) => options.map((option) => option.textContent));
      assert.ok(targets.includes('Update Big (1,234 channels, playlist 1)'), targets.join('\n'));
      await page.context().close();
    } finally {
      await bridge.stop();
    }
  });
});
