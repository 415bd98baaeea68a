// The guide page end to end: the app's own page on real zorvex --serve, a guide generated at test
// time on a loopback server. The user opens the guide's setup from Settings, adds the guide by
// its address, reviews the preview's counts and saves it, sees the programmes in the timeline and
// moves through it with the keys, finds a channel by a programme search, maps a channel the save
// left unmatched, and previews and removes the source from Manage. Screenshots of each view at a
// desktop and a phone size land in the e2e output directory.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openLibrary, outputDir, relayShellSocket, startCatalogBridge, useBrowser } from './support.mjs';
import { makeGuide, useGuideServer } from './guide_server.mjs';
import {
  CATALOG_SOURCE, catalogChannel, chooseDropdown, guidePreferences, offeredViews, openGuideSetup, shotsAtSizes, waitFor,
} from './guide_page_support.mjs';

const shared = useBrowser();
const guides = useGuideServer();

const GUIDE_CHANNELS = [
  { id: 'alpha.e2e', names: ['Alpha One'] },
  { id: 'bravo.e2e', names: ['Bravo TV'] },
  { id: 'charlie.e2e', names: ['Charlie'] },
  { id: 'delta.e2e', names: ['Delta Kids', 'Delta'] },
];
// Three channels the save matches by provider id; Echo is left for the mapping view.
const CATALOG_CHANNELS = [
  catalogChannel('c-alpha', 'Alpha One', 'News', 'alpha.e2e'),
  catalogChannel('c-bravo', 'Bravo TV', 'Sports', 'bravo.e2e'),
  catalogChannel('c-charlie', 'Charlie', 'Movies', 'charlie.e2e'),
  catalogChannel('c-echo', 'Echo', 'Kids'),
];
const NOW = Date.now();
const GUIDE = makeGuide({ channels: GUIDE_CHANNELS, nowMs: NOW, hoursAfter: 30 });
const SIZES = [{ name: 'desktop', width: 1280, height: 800 }, { name: 'phone', width: 360, height: 480 }];

const shot = (page, name) => page.screenshot({ path: join(outputDir, `guidepage-${name}.png`) });
const text = (page, selector) => page.locator(selector).first().textContent();
const chooseView = (page, view) => chooseDropdown(page, 'guide-view', view);

const shots = (page, name) => shotsAtSizes(page, SIZES, (size) => join(outputDir, `guidepage-${name}-${size.name}.png`));

describe('the guide page', () => {
  let bridge;
  let app;
  // A test can hold back the shell's answers to preview discards: `held` resolves once one is held.
  const discards = new Set();
  let discardHold = null;
  before(async () => {
    guides.serve('/guide.xml', GUIDE.xml);
    bridge = await startCatalogBridge(shared.browser, {
      catalog: { schemaVersion: 1, sources: [CATALOG_SOURCE], channels: CATALOG_CHANNELS },
      preferences: guidePreferences,
      requestId: 'guidepage-seed',
    });
    app = await openLibrary(shared.browser, bridge.address, undefined, (page) => relayShellSocket(page, {
      onCall(call) {
        if (call?.kind === 'invoke' && call.cmd === 'guide_discard') discards.add(call.id);
      },
      async onReply(reply, message) {
        if (discardHold !== null && reply?.kind === 'reply' && discards.has(reply.id)) {
          discardHold.held();
          await discardHold.released;
        }
        return message;
      },
    }));
  });
  after(async () => {
    await app?.context().close();
    await bridge?.stop();
  });

  it('opens from the Guide button with no guide connected', async () => {
    await app.click('#guide-button');
    await app.waitForSelector('#guide-dialog[open]');
    assert.equal(await app.getAttribute('#guide-dialog', 'data-primary-page'), 'guide');
    // Outside setup the list offers no setup views.
    assert.deepEqual(await offeredViews(app), ['channel', 'choose', 'search']);
    // Only channels with saved listings are drawn: none yet.
    await waitFor(app, () => document.getElementById('guide-status').textContent === '0 channels with listings');
    assert.equal(await app.locator('.zv-timeline-row').count(), 0);
  });

  it('chooses a view from the Guide view drop-down with the keys, and leaving or Escape closes it', async () => {
    const button = app.getByRole('button', { name: 'Guide view', exact: true });
    const list = app.getByRole('listbox', { name: 'Guide view choices' });
    const focusedOption = () => app.evaluate(() => document.activeElement?.getAttribute('role') === 'option' ? document.activeElement.textContent : null);
    assert.equal(await button.textContent(), 'Channel guide');
    assert.equal(await list.isVisible(), false);
    await button.focus();
    await app.keyboard.press('Enter');
    assert.equal(await list.isVisible(), true);
    assert.equal(await button.getAttribute('aria-expanded'), 'true');
    assert.equal(await focusedOption(), 'Channel guide');
    // The arrows wrap at both ends; Home and End jump.
    const steps = [];
    for (const key of ['ArrowUp', 'ArrowDown', 'End', 'Home', 'ArrowDown', 'ArrowDown']) {
      await app.keyboard.press(key);
      steps.push(await focusedOption());
    }
    assert.deepEqual(steps, ['Search programs', 'Channel guide', 'Search programs', 'Channel guide', 'Choose channel / day', 'Search programs']);
    await shots(app, 'view-dropdown');
    // Escape closes only the list: the page stays open and the button has the focus again.
    await app.keyboard.press('Escape');
    assert.equal(await list.isVisible(), false);
    assert.equal(await app.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Guide view');
    assert.equal(await app.locator('#guide-dialog[open]').count(), 1);
    assert.equal(await button.textContent(), 'Channel guide');
    // Leaving the control closes it without choosing.
    await app.keyboard.press('Enter');
    await app.keyboard.press('Tab');
    assert.equal(await list.isVisible(), false);
    assert.equal(await button.textContent(), 'Channel guide');
    // Choosing sets the value and shows the view.
    await button.focus();
    await app.keyboard.press('Enter');
    await app.keyboard.press('ArrowDown');
    await app.keyboard.press('ArrowDown');
    await app.keyboard.press('Enter');
    assert.equal(await button.textContent(), 'Search programs');
    assert.equal(await app.getAttribute('#guide-view', 'data-value'), 'search');
    await waitFor(app, () => !document.querySelector('[data-guide-view="search"]').hidden);
    assert.equal(await list.isVisible(), false);
    await chooseView(app, 'channel');
    await waitFor(app, () => document.getElementById('guide-status').textContent === '0 channels with listings');
  });

  it('opens the setup from Settings as a dialog over the app, at the add task', async () => {
    await app.click('#guide-close');
    await waitFor(app, () => !document.getElementById('guide-dialog').open && document.getElementById('primary-view-host').hidden);
    await openGuideSetup(app);
    // In Settings › Advanced the automatic-updates box sits just before the button.
    assert.equal(await app.evaluate(() => document.getElementById('advanced-guide-button').previousElementSibling
      ?.querySelector('#automatic-guide-updates') !== null), true);
    assert.equal(await app.evaluate(() => document.getElementById('guide-dialog').matches(':modal')), true);
    assert.equal(await app.getAttribute('#guide-dialog', 'data-primary-page'), null);
    assert.equal(await app.evaluate(() => document.getElementById('primary-view-host').hidden), true, 'the watch page stays behind it');
    assert.equal(await app.getByRole('button', { name: 'Guide view', exact: true }).textContent(), 'Program guide setup');
    assert.deepEqual(await offeredViews(app), ['channel', 'choose', 'search', 'sources', 'mapping']);
    // The field takes the focus once the sources view has finished showing, a moment after it
    // becomes visible.
    await waitFor(app, () => document.activeElement?.id === 'guide-source-name');
    await shots(app, 'setup');
  });

  it('adds a guide by its address, shows the preview counts and saves them', async () => {
    const task = app.getByRole('button', { name: 'Guide source task', exact: true });
    assert.equal(await task.textContent(), 'Add source');
    await app.fill('#guide-source-name', 'Loopback guide');
    await app.fill('#guide-source-url', `${guides.base}/guide.xml`);
    await app.check('#guide-source-http');
    await app.click('#guide-source-preview');
    const programmes = GUIDE.programmes.length;
    await waitFor(app, (count) => document.getElementById('guide-preview-summary').textContent.startsWith(
      `4 guide channels · ${count} programs. `), programmes);
    // The new preview brings its own task forward.
    assert.equal(await task.textContent(), 'Review schedule preview');
    assert.equal(await app.isVisible('#guide-source-name'), false);
    await shots(app, 'setup-preview');
    await app.click('#guide-preview-save');
    await waitFor(app, () => document.getElementById('guide-feedback').textContent ===
      'Programs saved. 3 channels connected; 1 still need a guide.', null);
    await waitFor(app, () => document.getElementById('guide-preview-summary').textContent ===
      'No schedule preview. Choose Add source or Manage sources to prepare one.');
    await task.click();
    assert.equal(await app.getByRole('listbox', { name: 'Guide source task choices' }).isVisible(), true);
    await shots(app, 'task-dropdown');
    await app.keyboard.press('Escape');
  });

  it('manages the saved sources: a filter over the list, and an action that needs a chosen source', async () => {
    await chooseDropdown(app, 'guide-source-task', 'manage');
    assert.equal(await app.isVisible('#guide-preview-save'), false);
    assert.equal(await text(app, '#guide-source-count'), '1 source matches; showing up to 50.');
    assert.deepEqual(await app.$$eval('#guide-source-list button', (rows) => rows.map((r) => [r.textContent, r.getAttribute('aria-pressed')])),
      [[`Loopback guide · ${guides.base}/guide.xml`, 'false']]);
    assert.equal(await app.getByRole('button', { name: 'Guide source action', exact: true }).textContent(), 'Preview refresh');
    await app.click('#guide-source-run');
    await waitFor(app, () => document.getElementById('guide-feedback').textContent === 'Source missing');
    await app.fill('#guide-source-search', 'NOTHING');
    assert.equal(await text(app, '#guide-source-count'), '0 source matches; showing up to 50.');
    assert.equal(await app.locator('#guide-source-list button').count(), 0);
    await app.fill('#guide-source-search', 'loopback');
    assert.equal(await text(app, '#guide-source-count'), '1 source matches; showing up to 50.');
    await app.click('#guide-source-list button');
    assert.equal(await app.getAttribute('#guide-source-list button', 'aria-pressed'), 'true');
    await app.click('#guide-source-action > .guide-dropdown-button');
    await shots(app, 'manage');
    await app.keyboard.press('Escape');
    await app.fill('#guide-source-search', '');
  });

  it('closes the setup dialog, and the Guide button opens the page outside setup', async () => {
    await app.click('#guide-close');
    await waitFor(app, () => !document.getElementById('guide-dialog').open);
    // The focus goes back to where it was before Settings.
    assert.equal(await app.evaluate(() => document.activeElement?.id), 'settings-button');
    // Closed, the dialog is back in the page host, which opens it as the page again.
    await app.click('#guide-button');
    await app.waitForSelector('#guide-dialog[open]');
    assert.equal(await app.evaluate(() => document.getElementById('guide-dialog').matches(':modal')), false);
    assert.equal(await app.evaluate(() => document.getElementById('primary-view-host').contains(document.getElementById('guide-dialog'))), true);
    assert.equal(await app.getAttribute('#guide-dialog', 'data-primary-page'), 'guide');
    assert.deepEqual(await offeredViews(app), ['channel', 'choose', 'search']);
  });

  it('shows the programmes of the linked channels in the timeline, the running one marked', async () => {
    await chooseView(app, 'channel');
    await waitFor(app, () => document.getElementById('guide-status').textContent === '3 channels with listings');
    await waitFor(app, () => document.querySelectorAll('.zv-timeline-cell').length >= 3 * 6, null);
    const rows = await app.$$eval('.zv-timeline-row', (nodes) => nodes.map((row) => ({
      name: row.querySelector('.zv-card-name').textContent,
      cells: [...row.querySelectorAll('.zv-timeline-cell')].map((c) => c.getAttribute('aria-label')),
      current: row.querySelector('.zv-timeline-current')?.getAttribute('aria-label') ?? null,
      note: row.querySelector('.zv-timeline-note')?.textContent ?? null,
    })));
    const at = Date.now();
    // Echo has no guide and so no saved listings: it is not drawn.
    assert.deepEqual(rows.map((r) => r.name), ['Alpha One', 'Bravo TV', 'Charlie']);
    for (const row of rows) {
      const id = GUIDE_CHANNELS.find((c) => c.names[0] === row.name).id;
      const running = GUIDE.programmes.find((p) => p.channel === id && p.startMs <= at && at < p.stopMs);
      assert.equal(row.current, running.title, row.name);
      assert.ok(row.cells.length >= 6 && row.cells.length <= 7, `${row.name}: ${row.cells.length} cells`);
    }
    assert.equal(await app.locator('.zv-timeline-now').isVisible(), true);
    await shots(app, 'timeline');
    // Back at the desktop size the grid is drawn again before anything else uses its rows.
    await waitFor(app, () => document.querySelector('.zv-timeline').dataset.layout === 'timeline' &&
      document.querySelectorAll('.zv-timeline-row .zv-timeline-cell').length >= 18, null);
  });

  it('moves the focus with the arrow keys between the toolbar, a row\'s listings and the rows', async () => {
    const focused = () => app.evaluate(() => {
      const node = document.activeElement;
      const row = node?.closest('.zv-timeline-row');
      return { row: row ? Number(row.dataset.row) : null, label: node?.getAttribute('aria-label') ?? null };
    });
    await app.focus('.zv-timeline-row[data-row="0"] .zv-timeline-channel');
    // The focused row's channel is the one the current and next line and the freshness line speak of.
    await waitFor(app, () => /^Alpha One · Now: Show \d+ on alpha\.e2e · Next: .+ · Show \d+ on alpha\.e2e$/
      .test(document.getElementById('guide-current-next').textContent));
    await waitFor(app, () => /^Guide updated · .+ · Feed time range spans this window\. Schedule available through .+\. No schedule gaps in this window\.$/
      .test(document.getElementById('guide-freshness').textContent));
    await app.keyboard.press('ArrowRight');
    const first = await focused();
    assert.equal(first.row, 0);
    assert.match(first.label, /^Show \d+ on alpha\.e2e$/);
    await app.keyboard.press('ArrowRight');
    const second = await focused();
    assert.notEqual(second.label, first.label);
    // Down keeps the column: the second listing of the next row.
    await app.keyboard.press('ArrowDown');
    assert.match((await focused()).label, /on bravo\.e2e$/);
    assert.equal(await text(app, '.zv-timeline-focused-listing').then((t) => /on bravo\.e2e · /.test(t)), true);
    await app.keyboard.press('ArrowUp');
    await app.keyboard.press('ArrowUp');
    assert.equal((await focused()).label, 'Now', 'up from the first row reaches the first enabled toolbar control');
    // Enter on a listing opens its detail; Escape returns to the timeline.
    await app.focus('.zv-timeline-row[data-row="1"] .zv-timeline-current');
    await app.keyboard.press('Enter');
    await app.waitForSelector('.zv-timeline-detail:not([hidden])');
    assert.equal(await text(app, '.zv-timeline-detail-channel'), 'Bravo TV');
    // The saved guide confirms the running listing: its countdown runs and it can be watched.
    await waitFor(app, () => document.querySelector('.zv-timeline-detail-countdown').textContent === 'Scheduled now');
    assert.equal(await app.isVisible('.zv-timeline-watch-current'), true);
    assert.equal(await app.isEnabled('.zv-timeline-watch-current'), true);
    await waitFor(app, () => /^Schedule available through .+\. No schedule gaps in this window\.$/
      .test(document.querySelector('.zv-timeline-detail-coverage').textContent));
    await app.click('.zv-timeline-seven-days summary');
    await app.click('.zv-timeline-seven-days-check');
    // The test guide ends 30 hours ahead, so the week has a gap after it.
    await waitFor(app, () => /^Schedule available through .+\. Schedule has 1 gap in the next seven days\. First gap: /
      .test(document.querySelector('.zv-timeline-seven-days-result').textContent));
    await shot(app, 'listing-detail-desktop');
    await app.setViewportSize(SIZES[1]);
    await shot(app, 'listing-detail-phone');
    await app.setViewportSize(SIZES[0]);
    await app.keyboard.press('Escape');
    await app.waitForSelector('.zv-timeline-detail', { state: 'hidden' });
    assert.equal(await app.locator('#guide-dialog').isVisible(), true, 'Escape closed the detail, not the guide');
  });

  it('moves the window by three hours and back to now', async () => {
    const first = await text(app, '.zv-timeline-slot');
    assert.equal(await app.isDisabled('[aria-label="Previous 3 hours"]'), true);
    await app.click('[aria-label="Next 3 hours"]');
    await waitFor(app, (label) => document.querySelector('.zv-timeline-slot').textContent !== label, first);
    await waitFor(app, () => document.querySelectorAll('.zv-timeline-cell').length >= 18);
    assert.equal(await app.locator('.zv-timeline-now').isVisible(), false);
    await app.click('[aria-label="Now"]');
    await waitFor(app, (label) => document.querySelector('.zv-timeline-slot').textContent === label, first);
  });

  it('finds a channel by a programme search', async () => {
    const wanted = GUIDE.programmes.find((p) => p.channel === 'charlie.e2e' && p.startMs > NOW + 3 * 3_600_000);
    await chooseView(app, 'search');
    await app.fill('#guide-search', wanted.title);
    await app.click('#guide-search-run');
    await waitFor(app, () => document.querySelectorAll('#guide-programs .guide-program').length > 0, null);
    const found = await app.$$eval('#guide-programs .guide-program', (rows) => rows.map((r) => [r.dataset.channel, r.textContent]));
    assert.ok(found.some(([channel, label]) => channel === 'c-charlie' && label.includes(` · Charlie · ${wanted.title} · `)), JSON.stringify(found));
    assert.ok(found.every(([channel]) => channel === 'c-charlie'), 'only the channel showing it is found');
    await shots(app, 'search');
  });

  it('maps the unmatched channel to a guide channel, after which its row has listings', async () => {
    // A listing's detail offers "Map guide" for its channel; Echo, without listings, is chosen in
    // the setup's mapping view, which the open page turns to in place.
    await openGuideSetup(app);
    assert.equal(await app.evaluate(() => document.getElementById('guide-dialog').matches(':modal')), false);
    await chooseView(app, 'mapping');
    await app.click('#guide-mapping-channels button:text-is("Echo")');
    await waitFor(app, () => document.getElementById('guide-mapping-title').textContent === 'Map guide for Echo');
    // In setup the user chooses the guide source, even the only one; the channel's name finds
    // nothing, a blank search every channel.
    assert.equal(await app.inputValue('#guide-mapping-source'), '');
    assert.equal(await text(app, '#guide-mapping-status'), '');
    await app.selectOption('#guide-mapping-source', { label: 'Loopback guide' });
    await waitFor(app, () => document.getElementById('guide-mapping-status').textContent.startsWith('No matching schedule'), null);
    await app.fill('#guide-mapping-search', '');
    await app.click('#guide-mapping-find');
    await waitFor(app, () => document.getElementById('guide-mapping-status').textContent ===
      '4 guide channels shown. Match the station and region before saving.', null);
    await app.click('[data-guide-channel="delta.e2e"]');
    assert.equal(await text(app, '[data-guide-channel="delta.e2e"]'), 'Delta Kids · Delta');
    await shots(app, 'mapping');
    await app.click('#guide-mapping-save');
    // Saved, then its schedule is read from the stored guide.
    await waitFor(app, () => document.getElementById('guide-feedback').textContent === 'Program guide connected. Listings are ready.');
    // "Go back to Guide" leaves setup.
    await app.click('#guide-mapping-back');
    assert.deepEqual(await offeredViews(app), ['channel', 'choose', 'search']);
    await waitFor(app, () => document.getElementById('guide-status').textContent === '4 channels with listings');
    await waitFor(app, () => document.querySelectorAll('.zv-timeline-row[data-row="3"] .zv-timeline-cell').length >= 6, null);
    assert.match(await text(app, '.zv-timeline-row[data-row="3"] .zv-timeline-cell'), /on delta\.e2e/);
  });

  it('previews a saved source again from Manage, and discards the preview', async () => {
    await openGuideSetup(app);
    await chooseDropdown(app, 'guide-source-task', 'manage');
    await app.click('#guide-source-list button');
    await app.click('#guide-source-run');
    await waitFor(app, (count) => document.getElementById('guide-preview-summary').textContent.startsWith(
      `4 guide channels · ${count} programs. `), GUIDE.programmes.length);
    await app.click('#guide-preview-discard');
    await waitFor(app, () => document.getElementById('guide-feedback').textContent ===
      'Schedule preview discarded. Saved source configuration retained.');
    await chooseView(app, 'channel');
  });

  it('pauses in the background and reloads when shown again', async () => {
    const setHidden = (hidden) => app.evaluate((on) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => on });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await setHidden(true);
    try {
      await waitFor(app, () => document.getElementById('guide-feedback').textContent ===
        'Guide activity paused in the background. Retry when ready.');
    } finally {
      await setHidden(false);
      await app.evaluate(() => delete document.hidden);
    }
    await waitFor(app, () => document.getElementById('guide-feedback').textContent === '' &&
      document.querySelectorAll('.zv-timeline-row .zv-timeline-cell').length >= 24, null);
  });

  it('shows one channel at a time on a phone, with a chooser of every channel', async () => {
    await app.setViewportSize(SIZES[1]);
    await waitFor(app, () => document.querySelector('.zv-timeline').dataset.layout === 'agenda');
    const channelButton = '.zv-agenda-channel';
    await waitFor(app, () => /^\d+ listings shown for Alpha One\.$/.test(document.querySelector('.zv-timeline-status').textContent));
    assert.equal(await app.getAttribute(channelButton, 'aria-label'), 'Browse guide channel: Alpha One');
    const listings = await app.$$eval('.zv-agenda-listing', (rows) => rows.map((r) => [r.querySelector('.zv-agenda-title').textContent,
      r.querySelector('.zv-agenda-time').textContent]));
    assert.ok(listings.length >= 6 && listings.every(([title, time]) => /on alpha\.e2e$/.test(title) && / – /.test(time)), JSON.stringify(listings));
    // A short screen folds the time controls behind one toggle that names the day.
    assert.equal(await app.isVisible('.zv-timeline-toolbar'), false);
    assert.match(await text(app, '.zv-timeline-controls-toggle'), /^Guide controls · /);
    await shot(app, 'agenda-phone');
    await app.click('.zv-timeline-controls-toggle');
    assert.equal(await app.isVisible('[aria-label="Next 3 hours"]'), true);
    const order = await app.$$eval('.zv-timeline-move', (moves) => moves.map((m) => m.getAttribute('aria-label')));
    assert.deepEqual(order, ['Previous 3 hours', 'Now', 'Next 3 hours', 'Previous day', 'Next day', 'Next match']);
    await shot(app, 'agenda-controls-phone');
    await app.click('.zv-timeline-controls-toggle');
    await app.click('[aria-label="Next guide channel"]');
    await waitFor(app, () => /listings shown for Bravo TV\.$/.test(document.querySelector('.zv-timeline-status').textContent));
    // The chooser: every channel, the shown one selected; End and Enter choose the last.
    await app.click(channelButton);
    await app.waitForSelector('.zv-agenda-chooser:not([hidden])');
    assert.deepEqual(await app.$$eval('.zv-agenda-option', (options) => options.map((o) => [o.textContent, o.getAttribute('aria-selected')])),
      [['Alpha One', 'false'], ['Bravo TV', 'true'], ['Charlie', 'false'], ['Echo', 'false']]);
    assert.equal(await app.evaluate(() => document.activeElement.textContent), 'Bravo TV');
    await shot(app, 'agenda-chooser-phone');
    await app.keyboard.press('End');
    assert.equal(await app.evaluate(() => document.activeElement.textContent), 'Echo');
    await app.keyboard.press('Enter');
    await waitFor(app, () => /listings shown for Echo\.$/.test(document.querySelector('.zv-timeline-status').textContent));
    assert.match(await text(app, '.zv-agenda-title'), /on delta\.e2e$/);
    // A listing opens its detail; Escape returns to the agenda.
    await app.click('.zv-agenda-listing');
    await app.waitForSelector('.zv-timeline-detail:not([hidden])');
    assert.equal(await text(app, '.zv-timeline-detail-channel'), 'Echo');
    await app.keyboard.press('Escape');
    await app.waitForSelector('.zv-timeline-detail', { state: 'hidden' });
    await app.setViewportSize(SIZES[0]);
    await waitFor(app, () => document.querySelector('.zv-timeline').dataset.layout === 'timeline' &&
      document.querySelectorAll('.zv-timeline-row').length === 4);
  });

  it('closes back to the watch page', async () => {
    await app.click('#guide-close');
    await app.waitForSelector('#guide-dialog', { state: 'hidden' });
    await waitFor(app, () => document.getElementById('primary-view-host').hidden);
  });

  it('opens the setup asked for while a slow close settles, once the close has ended', async () => {
    await app.click('#guide-button');
    await app.waitForSelector('#guide-dialog[open]');
    await openGuideSetup(app);
    await chooseDropdown(app, 'guide-source-task', 'manage');
    await app.click('#guide-source-list button');
    await app.click('#guide-source-run');
    await waitFor(app, () => document.getElementById('guide-preview-summary').textContent.startsWith('4 guide channels · '));
    let release;
    let held;
    discardHold = { released: new Promise((resolve) => { release = resolve; }), held: () => held() };
    const discardHeld = new Promise((resolve) => { held = resolve; });
    try {
      // Closing the page discards its preview; the core's answer is held back.
      await app.click('#guide-close');
      await discardHeld;
      // Meanwhile the user asks for the guide's settings, and the Guide button asks for a close again.
      await app.click('#guide-button');
      for (const selector of ['#settings-button', '#settings-section', '[data-settings-section="advanced"]', '#advanced-guide-button']) {
        await app.click(selector);
      }
      await app.waitForTimeout(300);
      // Nothing was opened over the close yet: the page still shows as it was, closing.
      assert.equal(await app.getAttribute('#guide-dialog', 'data-primary-page'), 'guide');
    } finally {
      discardHold = null;
      release();
    }
    // The close ends, then the setup opens as a dialog over the watch page, and stays.
    await waitFor(app, () => document.getElementById('guide-dialog').matches(':modal') &&
      !document.querySelector('[data-guide-view="sources"]').hidden && document.getElementById('guide-source-task').dataset.value === 'add' &&
      document.getElementById('primary-view-host').hidden);
    await app.waitForTimeout(300);
    assert.deepEqual(await app.evaluate(() => ({
      modal: document.getElementById('guide-dialog').matches(':modal'),
      page: document.getElementById('guide-dialog').dataset.primaryPage ?? null,
      error: document.getElementById('guide-feedback').dataset.error ?? null,
      preview: document.getElementById('guide-preview-summary').textContent,
      focus: document.activeElement?.id,
    })), {
      modal: true, page: null, error: null, preview: 'No schedule preview. Choose Add source or Manage sources to prepare one.', focus: 'guide-source-name',
    });
    await app.keyboard.press('Escape');
    await app.waitForSelector('#guide-dialog', { state: 'hidden' });
  });

  it('removes the source from Manage, keeping the catalog channels', async () => {
    await openGuideSetup(app);
    await chooseDropdown(app, 'guide-source-task', 'manage');
    await app.click('#guide-source-list button');
    await chooseDropdown(app, 'guide-source-action', 'remove');
    await app.click('#guide-source-run');
    await waitFor(app, () => document.getElementById('guide-feedback').textContent === 'Guide source removed. Catalog channels retained.');
    await waitFor(app, () => document.getElementById('guide-source-count').textContent === '0 source matches; showing up to 50.');
    // Nothing is chosen any more.
    await app.click('#guide-source-run');
    await waitFor(app, () => document.getElementById('guide-feedback').textContent === 'Source missing');
    await app.keyboard.press('Escape');
    await app.waitForSelector('#guide-dialog', { state: 'hidden' });
    await waitFor(app, () => document.getElementById('channel-count').textContent === '4 channels');
  });
});
