// The guide page's saved-listings view end to end on real zorvex --serve: only channels with
// saved listings in the window show, a search stays inside the window and "Next match" moves to
// the next listing that matches, the Sports and History filters narrow the channels, the cards
// carry the logos the core verified, and a channel's schedule is browsed day by day. The guide is
// generated at test time on a loopback server; the logos come from the core's logo cache, filled
// before the program starts. Screenshots at a desktop and a phone size land in the e2e output.
// Over more listed channels than one inventory page, the first rows show before the inventory
// is complete and before the page has its guide mappings (both replies held back on the page's
// socket), and the rest follow with them; mappings that disagree with the inventory still fail
// the view after its first rows showed.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chooseCategory, openLibrary, outputDir, relayShellSocket, shellInvoke, startCatalogBridge, useBrowser } from './support.mjs';
import { makeGuide, useGuideServer } from './guide_server.mjs';
import { CATALOG_SOURCE, catalogChannel, guidePreferences, chooseDropdown, openGuideSetup, shotsAtSizes, waitFor } from './guide_page_support.mjs';
import { png, seedLogos } from './logo_fixture.mjs';

const shared = useBrowser();
const guides = useGuideServer();

const HOUR = 3_600_000;
const GUIDE_CHANNELS = [
  { id: 'alpha.e2e', names: ['Alpha One'] },
  { id: 'bravo.e2e', names: ['Bravo TV'] },
  { id: 'charlie.e2e', names: ['Charlie'] },
];
// Three channels the save matches by provider id; Delta has no guide and so no saved listings.
const CATALOG_CHANNELS = [
  catalogChannel('c-alpha', 'Alpha One', 'News', 'alpha.e2e'),
  catalogChannel('c-bravo', 'Bravo TV', 'Sports', 'bravo.e2e'),
  catalogChannel('c-charlie', 'Charlie', 'Movies', 'charlie.e2e'),
  catalogChannel('c-delta', 'Delta', 'Kids'),
];
const NOW = Date.now();
const GUIDE = makeGuide({ channels: GUIDE_CHANNELS, nowMs: NOW, hoursAfter: 30 });
// A programme eight hours or more ahead: outside the first three-hour window.
const LATER = GUIDE.programmes.find((p) => p.channel === 'charlie.e2e' && p.startMs >= NOW + 8 * HOUR);
const LATER_WORDS = LATER.title.split(' ').slice(0, 2).join(' '); // "Show N": every channel has it at that time
const SIZES = [{ name: 'desktop', width: 1280, height: 800 }, { name: 'phone', width: 360, height: 480 }];

const text = (page, selector) => page.locator(selector).first().textContent();
const chooseView = (page, view) => chooseDropdown(page, 'guide-view', view);
// Leaves the channel view for the search and comes back at once, so the channel view reads
// everything again (the search view, still reading, gives way to it).
async function reshowChannels(page) {
  await chooseView(page, 'search');
  await chooseView(page, 'channel');
}
const rowNames = (page) => page.$$eval('.zv-timeline-row .zv-card-name', (names) => names.map((n) => n.textContent));

const shots = (page, name) => shotsAtSizes(page, SIZES, (size) => join(outputDir, `guidelisted-${name}-${size.name}.png`));

describe('the guide page\'s saved listings', () => {
  let bridge;
  let app;
  before(async () => {
    guides.serve('/guide.xml', GUIDE.xml);
    bridge = await startCatalogBridge(shared.browser, {
      catalog: { schemaVersion: 1, sources: [CATALOG_SOURCE], channels: CATALOG_CHANNELS },
      preferences: guidePreferences,
      requestId: 'guidelisted-seed',
      prepare: (data) => seedLogos(data, [['bravo.e2e', 'https://img.example/bravo.png', png(64, 32)]]),
    });
    app = await openLibrary(shared.browser, bridge.address);
  });
  after(async () => {
    await app?.context().close();
    await bridge?.stop();
  });

  it('shows no channel before any guide is saved, and says how to find one', async () => {
    await app.click('#guide-button');
    await app.waitForSelector('#guide-dialog[open]');
    await waitFor(app, () => document.getElementById('guide-status').textContent === '0 channels with listings');
    await waitFor(app, () => document.querySelector('.zv-timeline-status').textContent ===
      'No saved listings for this time. Find program guides or choose another time.');
    assert.equal(await app.locator('.zv-timeline-row').count(), 0);
  });

  it('lists the channels with saved listings once the guide is saved, with the verified logo', async () => {
    await openGuideSetup(app);
    await app.fill('#guide-source-name', 'Loopback guide');
    await app.fill('#guide-source-url', `${guides.base}/guide.xml`);
    await app.check('#guide-source-http');
    await app.click('#guide-source-preview');
    await waitFor(app, () => document.getElementById('guide-preview-summary').textContent.startsWith('3 guide channels · '));
    await app.click('#guide-preview-save');
    // The automatic check that follows a save may replace the saved message with its own.
    await waitFor(app, () => ['Programs saved. 3 channels connected; 1 still need a guide.', 'Saved guide listings checked.']
      .includes(document.getElementById('guide-feedback').textContent) &&
      document.getElementById('guide-preview-summary').textContent.startsWith('No schedule preview.'), null);
    await chooseView(app, 'channel');
    await waitFor(app, () => document.getElementById('guide-status').textContent === '3 channels with listings');
    assert.match(await app.getAttribute('#guide-status', 'title'), /^3 saved channels have listings from .+ to .+\. This counts saved listings for the selected time\.$/);
    await waitFor(app, () => document.querySelectorAll('.zv-timeline-cell').length >= 3 * 6, null);
    assert.deepEqual(await rowNames(app), ['Alpha One', 'Bravo TV', 'Charlie']);
    // The guide page's own logo cache asks the core for the cards in view.
    await app.waitForSelector('.zv-timeline-row .zv-card-monogram[data-artwork="logo"] img.zv-card-logo', { timeout: 30_000 });
    const logos = await app.$$eval('.zv-timeline-row', (rows) => rows.map((row) => [row.querySelector('.zv-card-name').textContent,
      row.querySelector('img.zv-card-logo')?.naturalWidth ?? null]));
    assert.deepEqual(logos, [['Alpha One', null], ['Bravo TV', 64], ['Charlie', null]]);
    await shots(app, 'page');
  });

  it('searches the visible window, then looks ahead with Next match', async () => {
    const first = await app.evaluate(() => document.querySelector('.zv-timeline-slot').title);
    await app.fill('.zv-timeline-search', LATER_WORDS);
    await app.press('.zv-timeline-search', 'Enter');
    await waitFor(app, (words) => document.querySelector('.zv-timeline-status').textContent ===
      `No matches for “${words}” in these 3 hours. Choose Next match to look ahead.`, LATER_WORDS);
    assert.equal(await app.isEnabled('[aria-label="Next match"]'), true);
    await app.click('[aria-label="Next match"]');
    await waitFor(app, () => document.querySelectorAll('.zv-timeline-row').length === 3 &&
      document.querySelectorAll('.zv-timeline-match').length === 3, null);
    assert.notEqual(await app.evaluate(() => document.querySelector('.zv-timeline-slot').title), first);
    const matched = await app.$$eval('.zv-timeline-match', (cells) => cells.map((c) => c.getAttribute('aria-label')));
    assert.deepEqual(matched, GUIDE_CHANNELS.map((c) => `${LATER_WORDS} on ${c.id}`));
    await shots(app, 'next-match');
    // One channel at a time on a phone: its matching listing is marked as the grid marks it.
    await app.setViewportSize(SIZES[1]);
    await waitFor(app, () => document.querySelector('.zv-timeline').dataset.layout === 'agenda' &&
      document.querySelectorAll('.zv-agenda-listing').length > 1);
    const agenda = await app.$$eval('.zv-agenda-listing', (rows) => rows.map((row) =>
      [row.querySelector('.zv-agenda-title').textContent, row.classList.contains('zv-timeline-match')]));
    assert.deepEqual(agenda.filter(([, marked]) => marked).map(([title]) => title), [`${LATER_WORDS} on ${GUIDE_CHANNELS[0].id}`]);
    await app.setViewportSize(SIZES[0]);
    // Nothing matches after the last one: the window stays and says so.
    await app.click('[aria-label="Next match"]');
    await waitFor(app, (words) => document.querySelector('.zv-timeline-status').textContent ===
      `No later matches for “${words}” in the next seven days.`, LATER_WORDS);
    await app.fill('.zv-timeline-search', '');
    await app.press('.zv-timeline-search', 'Enter');
    await app.click('[aria-label="Now"]');
    await waitFor(app, (slot) => document.querySelector('.zv-timeline-slot').title === slot &&
      document.querySelectorAll('.zv-timeline-row').length === 3, first);
  });

  it('narrows to sports channels, with the Sport and League choice under Sports', async () => {
    assert.equal(await app.isVisible('#zv-timeline-sports-sport'), false);
    await app.click('.zv-timeline-filter[aria-label="Sports"]');
    await waitFor(app, () => document.querySelectorAll('.zv-timeline-row').length === 1, null);
    assert.deepEqual(await rowNames(app), ['Bravo TV']);
    assert.equal(await app.isVisible('#zv-timeline-sports-sport'), true);
    assert.equal(await text(app, '#zv-timeline-sports-sport option'), 'All Sports');
    // A sport no saved programme names leaves nothing in the category for this time.
    await app.selectOption('#zv-timeline-sports-sport', { index: 1 });
    await waitFor(app, () => document.querySelector('.zv-timeline-status').textContent ===
      'No saved listings in this category for this time. Choose All to browse saved listings.');
    await app.click('.zv-timeline-filter[aria-label="All channels"]');
    await waitFor(app, () => document.querySelectorAll('.zv-timeline-row').length === 3, null);
    assert.equal(await app.isVisible('#zv-timeline-sports-sport'), false);
  });

  it('takes the channel list\'s History into the guide, in the history\'s order', async () => {
    assert.equal(await app.isVisible('.zv-timeline-filter[aria-label="History"]'), false);
    await app.click('#guide-close');
    await app.waitForSelector('#guide-dialog', { state: 'hidden' });
    await app.evaluate(() => localStorage.setItem('zorv.watch-history.v1', JSON.stringify({
      schemaVersion: 1, scopes: [{ scope: 'free', entries: [{ id: 'c-delta', watchedAtMs: 3000 }, { id: 'c-charlie', watchedAtMs: 2000 },
        { id: 'c-alpha', watchedAtMs: 1000 }] }],
    })));
    await app.reload();
    await app.waitForFunction(() => document.getElementById('channel-list').dataset.catalogState === 'ready', null, { timeout: 60_000 });
    await chooseCategory(app, 'watched');
    await app.click('#guide-button');
    await app.waitForSelector('#guide-dialog[open]');
    // Delta was watched but has no saved listings.
    await waitFor(app, () => document.querySelectorAll('.zv-timeline-row').length === 2 &&
      document.getElementById('guide-status').textContent === '2 channels with listings', null);
    assert.deepEqual(await rowNames(app), ['Charlie', 'Alpha One']);
    assert.equal(await app.getAttribute('.zv-timeline-filter[aria-label="History"]', 'aria-pressed'), 'true');
    await app.click('.zv-timeline-filter[aria-label="All channels"]');
    await waitFor(app, () => document.querySelectorAll('.zv-timeline-row').length === 3, null);
  });

  it('browses one channel\'s schedule day by day', async () => {
    await chooseView(app, 'choose');
    await app.fill('#guide-choose-search', 'char');
    assert.deepEqual(await app.$$eval('#guide-choose-channels button', (b) => b.map((x) => x.textContent)), ['Charlie']);
    await app.click('#guide-choose-channels button');
    assert.equal(await text(app, '#guide-day-title'), 'Charlie · Program guide');
    await waitFor(app, () => document.querySelectorAll('#guide-day-programs .guide-program').length > 0, null);
    const today = await app.$$eval('#guide-day-programs .guide-program', (rows) => rows.map((r) => r.textContent));
    const running = GUIDE.programmes.find((p) => p.channel === 'charlie.e2e' && p.startMs <= Date.now() && Date.now() < p.stopMs);
    assert.ok(today.some((label) => label.includes(` · ${running.title} · Scheduled now`)), JSON.stringify(today.slice(0, 3)));
    assert.ok(today.every((label) => /on charlie\.e2e · (Scheduled now|Upcoming|Earlier listing)$/.test(label)), JSON.stringify(today));
    assert.match(await text(app, '#guide-day-status'), /^Schedule: .+ – .+$/);
    await shots(app, 'day-today');
    // The running listing's detail: confirmed by the cached guide, with Watch channel; Back returns to its row.
    await app.locator('#guide-day-programs .guide-program', { hasText: ` · ${running.title} · Scheduled now` }).click();
    await waitFor(app, () => document.querySelector('.guide-listing-message')?.textContent ===
      'Current listing confirmed by the complete cached guide. Watch channel starts the live stream.');
    assert.equal(await text(app, '.guide-listing-title'), running.title);
    assert.equal(await app.isEnabled('.guide-listing-watch'), true);
    assert.equal(await app.isVisible('#guide-day-programs'), false);
    await shots(app, 'day-listing');
    await app.click('.guide-listing-back');
    assert.equal(await app.isVisible('#guide-day-programs'), true);
    assert.equal(await app.evaluate(() => document.activeElement.textContent.includes(' · Scheduled now')), true);
    // A later listing is only scheduled: there is no way to watch it early; Escape closes it.
    await app.locator('#guide-day-programs .guide-program', { hasText: ' · Upcoming' }).first().click();
    await waitFor(app, () => document.querySelector('.guide-listing-message')?.textContent ===
      'Scheduled listing only. Future programs cannot play early.');
    assert.equal(await app.isVisible('.guide-listing-watch'), false);
    await app.keyboard.press('Escape');
    await waitFor(app, () => document.querySelector('.guide-listing-detail') === null);
    // Tomorrow is a snapshot of the day after now; the guide ends 30 hours ahead.
    await app.click('.guide-day[data-day="1"]');
    await waitFor(app, () => document.querySelector('.guide-day[data-day="1"]').getAttribute('aria-pressed') === 'true' &&
      [...document.querySelectorAll('#guide-day-programs .guide-program')].every((r) => / · As of .+ · Upcoming$/.test(r.textContent)), null);
    const tomorrow = await app.$$eval('#guide-day-programs .guide-program', (rows) => rows.length);
    const expected = GUIDE.programmes.filter((p) => p.channel === 'charlie.e2e' && p.stopMs > NOW + 24 * HOUR).length;
    assert.ok(Math.abs(tomorrow - expected) <= 1, `${tomorrow} rows, ${expected} programmes after a day`);
    await app.click('.guide-day[data-day="6"]');
    await waitFor(app, () => document.querySelector('#guide-day-programs').textContent === 'No schedule for this period.');
    // A channel without a guide says so.
    await app.fill('#guide-choose-search', 'delta');
    await app.click('#guide-choose-channels button');
    await waitFor(app, () => document.getElementById('guide-day-status').textContent === 'No program guide is connected to this channel yet.');
  });

  it('reviews the mapping of the channel without a guide', async () => {
    await openGuideSetup(app);
    await chooseView(app, 'mapping');
    await app.click('#guide-mapping-channels button:text-is("Delta")');
    await waitFor(app, () => document.getElementById('guide-mapping-title').textContent === 'Map guide for Delta');
    await app.selectOption('#guide-mapping-source', { label: 'Loopback guide' });
    await app.fill('#guide-mapping-search', '');
    await app.click('#guide-mapping-find');
    await waitFor(app, () => document.getElementById('guide-mapping-status').textContent ===
      '3 guide channels shown. Match the station and region before saving.');
    await app.click('[data-guide-channel="charlie.e2e"]');
    await shots(app, 'mapping');
    await app.click('#guide-mapping-back');
  });
});

describe('the guide page over more saved listings than one inventory page', () => {
  const COUNT = 1_100;
  const pad = (i) => String(i).padStart(4, '0');
  const channels = Array.from({ length: COUNT }, (_, i) => ({ id: `many-${pad(i)}.e2e`, names: [`Many ${pad(i)}`] }));
  const guide = makeGuide({ channels, nowMs: NOW, slotMinutes: 60, hoursBefore: 1, hoursAfter: 4 });
  let bridge;
  let app;
  // While a gate is closed, the replies to the last inventory page (or to the mappings) wait
  // for it; with `tamper` set, the first mapping names another guide channel than the inventory lists.
  const gates = { inventory: null, mappings: null };
  const hold = (name) => {
    let open;
    gates[name] = new Promise((resolve) => { open = resolve; });
    return () => {
      gates[name] = null;
      open();
    };
  };
  let release = () => undefined;
  let tamper = false;
  before(async () => {
    guides.serve('/many.xml', guide.xml);
    bridge = await startCatalogBridge(shared.browser, {
      catalog: { schemaVersion: 1, sources: [CATALOG_SOURCE], channels: channels.map((c, i) => catalogChannel(`m-${pad(i)}`, c.names[0], 'News', c.id)) },
      preferences: guidePreferences,
      requestId: 'guidelisted-many-seed',
    });
    const writer = await (await shared.browser.newContext()).newPage();
    await writer.route('**/assets/*.js', (route) => route.abort());
    await writer.goto(bridge.address);
    const call = async (command, args) => {
      const reply = await shellInvoke(writer, command, args);
      assert.equal(reply.ok, true, `${command}: ${reply.error}`);
      return reply.value;
    };
    await call('read_record_pair', {});
    const saved = await call('guide_save_source', {
      source: { id: 'many', name: 'Many', location: `${guides.base}/many.xml`, kind: 'url', allowHttp: true, revision: 0, updatedMs: null },
      expectedRevision: 0,
    });
    const preview = await call('guide_preview', { sourceId: saved.id, requestId: 'guidelisted-many-preview' });
    const committed = await call('guide_commit_and_match', { ticket: preview.ticket, expectedRevision: saved.revision, allowEmpty: false });
    assert.equal(committed.matched, COUNT);
    await writer.context().close();

    const listed = new Set();
    const mappings = new Set();
    app = await openLibrary(shared.browser, bridge.address, SIZES[0], (page) => relayShellSocket(page, {
      onCall(call) {
        if (call?.kind === 'invoke' && call.cmd === 'guide_listed_channels') listed.add(call.id);
        if (call?.kind === 'invoke' && call.cmd === 'guide_mappings') mappings.add(call.id);
      },
      async onReply(reply, message) {
        if (reply?.kind === 'reply' && listed.has(reply.id) && (reply.value?.channels?.length ?? 0) < 1024 && reply.value?.nextCursor === null) {
          await gates.inventory;
        }
        if (reply?.kind === 'reply' && mappings.has(reply.id)) {
          await gates.mappings;
          if (tamper && reply.value?.length > 0) {
            reply.value[0] = { ...reply.value[0], xmltvChannelId: 'tampered.e2e' };
            return JSON.stringify(reply);
          }
        }
        return message;
      },
    }));
  });
  after(async () => {
    release?.();
    await app?.context().close();
    await bridge?.stop();
  });

  it('draws the first rows while the rest of the inventory loads, then the count and the last rows', async () => {
    const releaseInventory = hold('inventory');
    const releaseMappings = hold('mappings');
    release = () => {
      releaseInventory();
      releaseMappings();
    };
    await app.click('#guide-button');
    await waitFor(app, () => {
      const rows = [...document.querySelectorAll('.zv-timeline-row')];
      return rows.length > 0 && rows.every((row) => row.querySelector('.zv-timeline-cell'));
    });
    assert.equal(await text(app, '#guide-status'), 'Checking saved listings…');
    assert.deepEqual((await rowNames(app)).slice(0, 3), ['Many 0000', 'Many 0001', 'Many 0002']);
    assert.ok(await app.locator('.zv-timeline-viewport').evaluate((node) => node.clientHeight > 0), 'the rows are on screen');
    release();
    await waitFor(app, () => document.getElementById('guide-status').textContent === '1100 channels with listings');
    await app.locator('.zv-timeline-viewport').evaluate((node) => { node.scrollTop = node.scrollHeight; });
    await waitFor(app, () => [...document.querySelectorAll('.zv-timeline-row .zv-card-name')].some((n) => n.textContent === 'Many 1099'));
    assert.equal(await app.locator('.zv-timeline-row .zv-card-name:text-is("Many 1099")').count(), 1);
  });

  it('draws the agenda\'s first channel while the rest of the inventory loads, then offers every channel', async () => {
    await app.setViewportSize(SIZES[1]);
    release = hold('inventory');
    await reshowChannels(app);
    await waitFor(app, () => document.querySelector('.zv-timeline').dataset.layout === 'agenda' &&
      document.querySelector('.zv-agenda-listing') !== null);
    assert.equal(await text(app, '#guide-status'), 'Checking saved listings…');
    assert.equal(await text(app, '.zv-agenda-channel'), 'Many 0000');
    release();
    await waitFor(app, () => document.getElementById('guide-status').textContent === '1100 channels with listings');
    await app.click('.zv-agenda-channel');
    assert.equal(await app.locator('.zv-agenda-option').first().getAttribute('aria-setsize'), '1100');
    await app.click('.zv-agenda-back');
    await app.setViewportSize(SIZES[0]);
  });

  it('fails the view when the mappings it reads after the first rows disagree with the inventory', async () => {
    tamper = true;
    await reshowChannels(app);
    await waitFor(app, () => document.querySelector('.zv-timeline-error')?.textContent === 'Guide listing mapping changed.');
    assert.equal(await text(app, '.zv-timeline-status'), 'Guide could not refresh. Choose Now to retry.');
    assert.equal(await app.locator('.zv-timeline-row').count(), 0);
    assert.equal(await text(app, '#guide-status'), 'Saved listings unavailable. Retry Now.');
  });
});

