// The personal layer of the channel library end to end: real zorvex --serve, a small catalog
// written through the core, and the page's own buttons in headless Chromium. A favourite and a
// category of the user's own go through the core's group command and are read back after the
// page is loaded again.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { expectRows, openLibrary as openPage, relayShellSocket, startCatalogBridge, useBrowser } from './support.mjs';

const shared = useBrowser();
const shots = process.env.ZORVEX_LIBRARY_SHOTS;
if (shots) mkdirSync(shots, { recursive: true });

const source = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url' };
const channel = (id, name, category, url) => ({ id, sourceId: 's', name, category, urls: [`https://example.test/${url}.m3u8`] });
const channels = [
  channel('arena', 'Arena Sports', 'Sports', 'arena'),
  channel('cinema', 'Cinema Classics', 'Movies', 'cinema'),
  channel('daily', 'Daily News', 'News', 'daily'),
  channel('daily-hd', 'Daily News HD', 'News', 'daily'),
  channel('garden', 'Garden Life', '', 'garden'),
  channel('tunes', 'Tunes Radio', 'Music', 'tunes'),
];
const preferences = {
  schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 360, muted: false, sources: [source],
};

async function openLibrary(address, viewport) {
  const page = await openPage(shared.browser, address, viewport);
  await page.waitForSelector('#channel-rows button.channel');
  return page;
}

const action = (kind, id) => `#channel-rows [data-channel-action="${kind}"][data-channel-id="${id}"]`;
const subtitle = (page, id) =>
  page.textContent(`#channel-rows .channel-row:has(button.channel[data-channel="${id}"]) .media-result-subtitle`);
const order = (page) => page.$$eval('#channel-rows button.channel', (buttons) => buttons.map((b) => b.dataset.channel));

describe('favourites and channel edits', () => {
  const running = {};
  before(async () => {
    running.bridge = await startCatalogBridge(shared.browser, {
      catalog: { schemaVersion: 1, sources: [source], channels }, preferences, requestId: 'records-write-1',
    });
  });
  after(async () => {
    await running.bridge?.stop();
  });

  it('saves a favourite and an own category and reads both back after a reload', async () => {
    const page = await openLibrary(running.bridge.address);
    // Two channels with one address show as one row.
    assert.deepEqual(await order(page), ['arena', 'cinema', 'daily', 'garden', 'tunes']);
    assert.equal(await page.getAttribute(action('favorite', 'tunes'), 'aria-pressed'), 'false');
    assert.equal(await page.getAttribute(action('favorite', 'tunes'), 'aria-label'), 'Favorite Tunes Radio');

    await page.click(action('favorite', 'tunes'));
    // Favourites come first once the list reads the saved state again.
    await page.waitForFunction(() => document.querySelector('#channel-rows button.channel')?.dataset.channel === 'tunes');
    await page.waitForSelector(`${action('favorite', 'tunes')}[aria-pressed="true"]:not([aria-busy])`);

    await page.click(action('manage', 'daily'));
    await page.waitForSelector('#channel-actions-dialog[open]');
    assert.equal(await page.textContent('#channel-actions-dialog h2'), 'Daily News');
    assert.equal(await page.textContent('#channel-actions-dialog .channel-actions-prompt'), 'Choose a category for this channel.');
    assert.equal(await page.getAttribute('#channel-actions-dialog button[aria-pressed="true"]', 'aria-pressed'), 'true');
    assert.equal(await page.textContent('#channel-actions-dialog button[aria-pressed="true"]'), 'Use source category (News)');
    if (shots) await page.screenshot({ path: join(shots, 'manage-1280x800.png') });
    await page.click('#channel-actions-dialog button:text-is("Documentary")');
    await page.waitForSelector('#channel-actions-dialog', { state: 'hidden' });
    await page.waitForFunction(() => [...document.querySelectorAll('#channel-rows .media-result-subtitle')]
      .some((element) => element.textContent === 'Documentary'));
    assert.equal(await subtitle(page, 'daily'), 'Documentary');
    // Closing the dialog gives focus back to the channel's manage button.
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.channelId), 'daily');
    if (shots) await page.screenshot({ path: join(shots, 'library-1280x800.png') });
    await page.context().close();

    for (const viewport of [{ width: 1280, height: 800 }, { width: 360, height: 480 }]) {
      const again = await openLibrary(running.bridge.address, viewport);
      assert.deepEqual(await order(again), ['tunes', 'arena', 'cinema', 'daily', 'garden']);
      assert.equal(await again.getAttribute(action('favorite', 'tunes'), 'aria-pressed'), 'true');
      assert.equal(await again.textContent(action('favorite', 'tunes')), '★');
      assert.equal(await subtitle(again, 'daily'), 'Documentary');
      assert.equal(await subtitle(again, 'garden'), 'Live channel');
      if (shots) {
        await again.screenshot({ path: join(shots, `reloaded-${viewport.width}x${viewport.height}.png`) });
        await again.click(action('manage', 'daily'));
        await again.waitForSelector('#channel-actions-dialog[open]');
        assert.equal(await again.textContent('#channel-actions-dialog button[aria-pressed="true"]'), 'Documentary');
        await again.screenshot({ path: join(shots, `manage-${viewport.width}x${viewport.height}.png`) });
        await again.keyboard.press('Escape');
        await again.waitForSelector('#channel-actions-dialog', { state: 'hidden' });
      }
      await again.context().close();
    }
  });

  it('opens a channel\'s actions when the list redraws between the press and the release', async () => {
    const page = await openLibrary(running.bridge.address);
    await page.hover(action('manage', 'arena'));
    await page.mouse.down();
    // A scroll event draws the rows again in the next frame, as a page read does; nothing in them changes.
    await page.evaluate(() => new Promise((resolve) => {
      document.getElementById('channel-list').dispatchEvent(new Event('scroll'));
      requestAnimationFrame(() => requestAnimationFrame(resolve));
    }));
    await page.mouse.up();
    await page.waitForSelector('#channel-actions-dialog[open]', { timeout: 5_000 });
    assert.equal(await page.textContent('#channel-actions-dialog h2'), 'Arena Sports');
    await page.context().close();
  });

  it('gives a channel its source category back and removes a channel', async () => {
    const page = await openLibrary(running.bridge.address);
    await page.click(action('manage', 'daily'));
    await page.waitForSelector('#channel-actions-dialog[open]');
    assert.equal(await page.textContent('#channel-actions-dialog button[aria-pressed="true"]'), 'Documentary');
    await page.click('#channel-actions-dialog button:text-is("Use source category (News)")');
    await page.waitForSelector('#channel-actions-dialog', { state: 'hidden' });
    await page.waitForFunction(() => [...document.querySelectorAll('#channel-rows .media-result-subtitle')]
      .some((element) => element.textContent === 'News'));

    await page.click(action('manage', 'cinema'));
    await page.waitForSelector('#channel-actions-dialog[open]');
    await page.click('#channel-actions-dialog .channel-actions-remove');
    await page.waitForFunction(() => !document.querySelector('#channel-rows button.channel[data-channel="cinema"]'));
    // The notice follows the removal's reply, which may come after the list has drawn without the row.
    await page.waitForFunction((text) => document.getElementById('notice').textContent === text,
      'Channel removed. You can restore removed channels in Settings.');
    // The list re-reads after the edit; wait for the rows to be drawn again.
    await expectRows(page, ['tunes', 'arena', 'daily', 'garden'], { by: 'id' });

    // Settings offers the removal back, and restoring it brings the channel back into the list.
    await page.click('#settings-button');
    await page.waitForSelector('#restore-channels-button:not([disabled])', { timeout: 10_000 });
    await page.click('#restore-channels-button');
    await page.waitForFunction(() => document.getElementById('notice').textContent === 'Removed channels restored.');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.querySelector('#channel-rows button.channel[data-channel="cinema"]'));
    await page.context().close();
  });
});

describe('focus after a category edit while the list reads its rows again', () => {
  const running = {};
  // Once armed, the pages the core sends after the group edit wait until the test lets them go:
  // the dialog closes while the list still draws placeholders for its rows.
  const hold = { armed: false, edited: false, ids: new Set(), release: null, gate: Promise.resolve() };
  const arm = () => {
    Object.assign(hold, { armed: true, edited: false, ids: new Set() });
    hold.gate = new Promise((resolve) => { hold.release = resolve; });
  };
  const letGo = () => {
    hold.armed = false;
    hold.release();
  };
  before(async () => {
    running.bridge = await startCatalogBridge(shared.browser, {
      catalog: { schemaVersion: 1, sources: [source], channels }, preferences, requestId: 'records-write-4',
    });
    running.page = await openPage(shared.browser, running.bridge.address, undefined, (page) => relayShellSocket(page, {
      onCall(call) {
        if (!hold.armed || call?.kind !== 'invoke') return;
        if (call.cmd === 'mutate_catalog_group') hold.edited = true;
        else if (call.cmd === 'query_catalog_page' && hold.edited) hold.ids.add(call.id);
      },
      async onReply(reply, message) {
        if (reply?.kind === 'reply' && hold.ids.has(reply.id)) await hold.gate;
        return message;
      },
    }));
    await running.page.waitForSelector('#channel-rows button.channel');
  });
  after(async () => {
    await running.page?.context().close();
    await running.bridge?.stop();
  });

  const chooseHeld = async (page, label) => {
    await page.click(action('manage', 'daily'));
    await page.waitForSelector('#channel-actions-dialog[open]');
    arm();
    await page.click(`#channel-actions-dialog button:text-is("${label}")`);
    await page.waitForSelector('#channel-actions-dialog', { state: 'hidden' });
    // The re-read is held: the row's buttons are not drawn, and the list keeps the focus meanwhile.
    await page.waitForFunction(() => !document.querySelector('#channel-rows [data-channel-id="daily"]'));
    assert.ok(hold.ids.size > 0, 'the list read its rows again after the edit');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'channel-list');
  };
  const focused = (page) => page.evaluate(() => {
    const active = document.activeElement;
    return { id: active?.id ?? '', channel: active?.dataset.channelId ?? null, action: active?.dataset.channelAction ?? null };
  });

  it('returns focus to the manage button once the row is drawn again, unless the user moved on', async () => {
    const page = running.page;
    await chooseHeld(page, 'Documentary');
    letGo();
    await page.waitForFunction(() => document.querySelector(
      '#channel-rows .channel-row:has(button.channel[data-channel="daily"]) .media-result-subtitle')?.textContent === 'Documentary');
    await page.waitForFunction(() => document.activeElement?.dataset.channelId === 'daily');
    assert.deepEqual(await focused(page), { id: '', channel: 'daily', action: 'manage' });

    // Focus taken elsewhere while the rows were away stays there when they come back.
    await chooseHeld(page, 'Use source category (News)');
    await page.focus('#search');
    letGo();
    await page.waitForFunction(() => document.querySelector(
      '#channel-rows .channel-row:has(button.channel[data-channel="daily"]) .media-result-subtitle')?.textContent === 'News');
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.deepEqual(await focused(page), { id: 'search', channel: null, action: null });
  });
});

describe('the hide-adult setting', () => {
  const running = {};
  const listed = (page) => page.$$eval('#channel-rows button.channel', (buttons) => buttons.map((b) => b.dataset.channel));
  before(async () => {
    running.bridge = await startCatalogBridge(shared.browser, {
      catalog: {
        schemaVersion: 1, sources: [source],
        channels: [channel('late', 'Late Night', 'XXX', 'late'), channel('daily', 'Daily News', 'News', 'daily')],
      },
      preferences, requestId: 'records-write-2',
    });
  });
  after(async () => {
    await running.bridge?.stop();
  });

  it('hides adult channels until the setting is cleared, and the core keeps the choice', async () => {
    const page = await openLibrary(running.bridge.address);
    assert.deepEqual(await listed(page), ['daily']);
    await page.click('#settings-button');
    assert.equal(await page.isChecked('#hide-adult-channels'), true);
    await page.uncheck('#hide-adult-channels');
    await page.waitForFunction(() => !document.getElementById('hide-adult-channels').disabled);
    await page.keyboard.press('Escape');
    await expectRows(page, ['daily', 'late'], { by: 'id', anyOrder: true });
    await page.context().close();

    const again = await openLibrary(running.bridge.address);
    await expectRows(again, ['daily', 'late'], { by: 'id', anyOrder: true });
    assert.equal(await again.isChecked('#hide-adult-channels'), false);
    await again.context().close();
  });
});

describe('discovery providers in Settings', () => {
  const running = {};
  const provider = (id, name) => ({ id, name, location: `https://${id}.example.test/list.m3u`, provenance: `https://${id}.example.test/about`, allowHttp: true });
  const guide = (id, name) => ({ id, name, location: `https://${id}.example.test/guide.xml`, provenance: `https://${id}.example.test/about`, limitations: 'Evenings only' });
  before(async () => {
    running.bridge = await startCatalogBridge(shared.browser, {
      catalog: { schemaVersion: 1, sources: [source], channels },
      preferences: {
        ...preferences,
        reviewedChannelProviders: [provider('north', 'North Channels'), provider('south', 'South Channels'), provider('west', 'West Channels')],
        reviewedGuideProviders: [guide('listings', 'Evening Listings')],
      },
      requestId: 'records-write-3',
    });
  });
  after(async () => {
    await running.bridge?.stop();
  });

  const names = (page, list) => page.$$eval(`#${list} li span`, (items) => items.map((item) => item.textContent));
  const openProviders = async (viewport) => {
    const page = await openLibrary(running.bridge.address, viewport);
    await page.click('#settings-button');
    await page.click('#settings-section');
    await page.click('[data-settings-section="advanced"]');
    await page.locator('#provider-lists').scrollIntoViewIfNeeded();
    return page;
  };

  it('lists both kinds, removes one with focus kept in place, and keeps the saved channels', async () => {
    const page = await openProviders({ width: 1280, height: 800 });
    assert.deepEqual(await names(page, 'channel-provider-list'), ['North Channels', 'South Channels', 'West Channels']);
    assert.deepEqual(await names(page, 'guide-provider-list'), ['Evening Listings']);
    assert.equal(await page.isVisible('#no-discovery-providers'), false);
    const remove = page.locator('#channel-provider-list button[aria-label="Remove channel provider South Channels"]');
    const box = await remove.boundingBox();
    assert.ok(box.width >= 44 && box.height >= 44, `Remove button is ${box.width}x${box.height}`);
    if (shots) await page.screenshot({ path: join(shots, 'providers-1280x800.png') });

    await remove.click();
    await page.waitForFunction(() =>
      document.getElementById('provider-removal-status').textContent === 'Provider removed. Saved channels and guides are kept.');
    assert.deepEqual(await names(page, 'channel-provider-list'), ['North Channels', 'West Channels']);
    // Focus stays at the same place in the list: on the entry that moved up.
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Remove channel provider West Channels');
    // The document field follows, and the library keeps its channels.
    assert.ok(!(await page.inputValue('#provider-configuration')).includes('South Channels'));
    await expectRows(page, ['arena', 'cinema', 'daily', 'garden', 'tunes'], { by: 'id' });

    await page.click('#guide-provider-list button[aria-label="Remove guide provider Evening Listings"]');
    await page.waitForFunction(() => document.getElementById('guide-provider-list').hidden);
    await page.context().close();

    // The removals were saved.
    const again = await openProviders({ width: 360, height: 480 });
    assert.deepEqual(await names(again, 'channel-provider-list'), ['North Channels', 'West Channels']);
    assert.equal(await again.isVisible('#guide-providers-heading'), false);
    if (shots) await again.screenshot({ path: join(shots, 'providers-360x480.png') });
    await again.context().close();
  });
});
