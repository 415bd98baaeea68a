// The guide page's Find after one failed read, end to end on real zorvex --serve: a guide saved
// from a loopback server, then a Find during which the core's answer to one saved-schedule check
// (`guide_coverage`) is turned into "sqlite-busy" on its way to the page. That Find counts the
// feed as not checked and finishes; the next Find runs the build again and finishes clean.
// Screenshots of the guide setup at a desktop and a phone size land in the e2e output directory.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openLibrary, outputDir, relayShellSocket, startCatalogBridge, useBrowser } from './support.mjs';
import { makeGuide, useGuideServer } from './guide_server.mjs';
import {
  CATALOG_SOURCE, catalogChannel, chooseDropdown, guidePreferences, openGuideSetup, shotsAtSizes, waitFor,
} from './guide_page_support.mjs';

const shared = useBrowser();
const guides = useGuideServer();

const GUIDE = makeGuide({ channels: [{ id: 'alpha.e2e', names: ['Alpha One'] }, { id: 'bravo.e2e', names: ['Bravo TV'] }], nowMs: Date.now(), hoursAfter: 30 });
const CATALOG_CHANNELS = [catalogChannel('c-alpha', 'Alpha One', 'News', 'alpha.e2e'), catalogChannel('c-bravo', 'Bravo TV (1080p)', 'Sports')];
// A real guide the strict reader refuses (it repeats a channel id with other metadata), from the
// shared data where the checkout has it beside it.
const SHARED = process.env.ZORVEX_SHARED_DATA;
const RU_GUIDE = SHARED ? join(SHARED, 'xmltv', 'iptv-org-epg', 'guide_ru.xml') : undefined;
const SIZES = [{ name: 'desktop', width: 1280, height: 800 }, { name: 'phone', width: 360, height: 480 }];
const FAILED = 'Program guide work could not finish. Previous schedules remain available. Review guide sources or try Find again.';

describe('the guide page\'s Find after a failed read', () => {
  let bridge;
  let app;
  // Armed: the first `guide_coverage` sent after the run's catalog connection answers "sqlite-busy".
  const fault = { armed: false, connected: false, target: null, failed: 0 };
  before(async () => {
    guides.serve('/guide.xml', GUIDE.xml);
    bridge = await startCatalogBridge(shared.browser, {
      catalog: { schemaVersion: 1, sources: [CATALOG_SOURCE], channels: CATALOG_CHANNELS },
      preferences: guidePreferences,
      requestId: 'guide-find-again-seed',
    });
    app = await openLibrary(shared.browser, bridge.address, undefined, (page) => relayShellSocket(page, {
      onCall(call) {
        if (!fault.armed || call?.kind !== 'invoke') return;
        if (call.cmd === 'guide_connect_cached_catalog') fault.connected = true;
        else if (call.cmd === 'guide_coverage' && fault.connected && fault.target === null) fault.target = call.id;
      },
      async onReply(reply, message) {
        if (reply?.kind !== 'reply' || reply.id !== fault.target || fault.failed > 0) return message;
        fault.failed += 1;
        fault.armed = false;
        return JSON.stringify({ kind: 'reply', id: reply.id, ok: false, error: 'sqlite-busy' });
      },
    }));
  });
  after(async () => {
    await app?.context().close();
    await bridge?.stop();
  });

  it('saves a guide from the setup, its mapping search starting from the channel\'s name without its quality tag', async () => {
    await openGuideSetup(app);
    await app.fill('#guide-source-name', 'Loopback guide');
    await app.fill('#guide-source-url', `${guides.base}/guide.xml`);
    await app.check('#guide-source-http');
    await app.click('#guide-source-preview');
    await waitFor(app, () => document.getElementById('guide-preview-summary').textContent.startsWith('2 guide channels · '));
    await app.click('#guide-preview-save');
    await waitFor(app, () => document.getElementById('guide-feedback').textContent.startsWith('Programs saved. 1 channels connected'));
    // The grabber export sits with the guide's setup.
    assert.equal(await app.isVisible('#export-guide-grabber'), true);
    await shotsAtSizes(app, SIZES, (size) => join(outputDir, `guide-find-again-setup-${size.name}.png`));
    // The channel left unmatched: its mapping search is its name without "(1080p)", and finds the guide's channel.
    await chooseDropdown(app, 'guide-view', 'mapping');
    await app.locator('#guide-mapping-channels button', { hasText: 'Bravo TV (1080p)' }).click();
    assert.equal(await app.inputValue('#guide-mapping-search'), 'Bravo TV');
    await app.locator('#guide-mapping-source').selectOption({ label: 'Loopback guide' });
    await waitFor(app, () => document.getElementById('guide-mapping-status').textContent ===
      '1 guide channels shown. Match the station and region before saving.');
    assert.deepEqual(await app.$$eval('#guide-mapping-options button', (nodes) => nodes.map((n) => n.textContent)), ['Bravo TV']);
    await shotsAtSizes(app, SIZES, (size) => join(outputDir, `guide-find-again-mapping-${size.name}.png`));
    await app.click('#guide-close');
    await waitFor(app, () => !document.getElementById('guide-dialog').open);
  });

  it('says the reader\'s own sentence for a real guide it refuses, and keeps no source of that try', { skip: RU_GUIDE === undefined }, async () => {
    guides.serve('/guide_ru.xml', readFileSync(RU_GUIDE, 'utf8'));
    await openGuideSetup(app);
    await app.fill('#guide-source-name', 'Russian guide');
    await app.fill('#guide-source-url', `${guides.base}/guide_ru.xml`);
    await app.check('#guide-source-http');
    await app.click('#guide-source-preview');
    await waitFor(app, () => document.getElementById('guide-feedback').textContent ===
      'Guide repeats a channel ID with conflicting metadata. Previous schedule retained; retry or review the source and mapping.', null, 60_000);
    await chooseDropdown(app, 'guide-source-task', 'manage');
    await waitFor(app, () => document.getElementById('guide-source-count').textContent === '1 source matches; showing up to 50.');
    assert.deepEqual(await app.$$eval('#guide-source-list button', (rows) => rows.map((r) => r.textContent)),
      [`Loopback guide · ${guides.base}/guide.xml`]);
    await app.click('#guide-close');
    await waitFor(app, () => !document.getElementById('guide-dialog').open);
  });

  it('finishes a Find whose saved-schedule check could not be read, and runs the build again on the next Find', async () => {
    await app.click('#guide-button');
    await waitFor(app, () => document.getElementById('guide-dialog').open && document.getElementById('guide-status').textContent !== '');
    // The channel the user moves to: its current and next programme from the selected-channel summary.
    await app.locator('.zv-timeline-row .zv-timeline-channel', { hasText: 'Alpha One' }).focus();
    const running = GUIDE.programmes.find((p) => p.channel === 'alpha.e2e' && p.startMs <= Date.now() && Date.now() < p.stopMs);
    await waitFor(app, (title) => document.getElementById('guide-current-next').textContent.startsWith(`Alpha One · Now: ${title} · Next: `),
      running.title);
    // Let the work that followed the save settle before the fault is armed.
    await app.waitForTimeout(1_000);
    fault.armed = true;
    await app.click('#guide-find');
    await waitFor(app, () => {
      const text = document.getElementById('guide-feedback').textContent;
      return text.startsWith('Guide check finished') || text.startsWith('Program guide work could not finish');
    }, null, 60_000);
    assert.equal(fault.failed, 1, 'one saved-schedule check was answered "sqlite-busy"');
    const first = await app.textContent('#guide-feedback');
    assert.notEqual(first, FAILED);
    // The catalog's own playlist is not on this machine, so its guide links cannot be read either.
    assert.match(first, /^Guide check finished · 1 could not be checked · .*Previous schedules retained; try Find again\./);
    await app.click('#guide-find');
    await waitFor(app, (before) => {
      const text = document.getElementById('guide-feedback').textContent;
      return text !== before && (text.startsWith('Guide check finished') || text.startsWith('Program guide work could not finish'));
    }, first, 60_000);
    const second = await app.textContent('#guide-feedback');
    assert.notEqual(second, FAILED);
    assert.match(second, /^Guide check finished/);
    assert.doesNotMatch(second, / [0-9]+ could not be checked/);
  });
});
