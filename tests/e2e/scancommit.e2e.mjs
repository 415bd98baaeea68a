// The scan commit commands end to end: real zorvex --serve on a temporary data directory, called
// from the page in headless Chromium. Windows of checked channels with their health are
// committed, read back with the record pair, and a stale commit is refused without a change.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  bins, freshHome, invokeError as error, invokeValue as value, startBridge, useBrowser,
} from './support.mjs';
import { PER_WINDOW, scanWindow, windowsStored } from './scan_windows.mjs';

const { openPage } = useBrowser();

describe('scan commits on VYT_DATA_DIR', () => {
  let bridge;
  let page;
  before(async () => {
    const session = freshHome();
    session.env.VYT_DATA_DIR = join(session.home, 'data');
    bridge = await startBridge(bins.zorvex, [], session);
    page = await openPage(bridge.address);
    // The page's own first read, which every storage job after it relies on.
    await value(page, 'read_record_pair');
  });
  after(async () => {
    await page?.context().close();
    await bridge?.stop();
  });

  it('offers both commit forms', async () => {
    assert.deepEqual(await value(page, 'scan_batch_capabilities'), { scanBatch: 1, schemaVersion: 1 });
    assert.deepEqual(await value(page, 'scan_window_capabilities'), { maxChunks: 4, scanWindow: 1, schemaVersion: 1 });
  });

  it('commits windows with their health and reads them back', async () => {
    const revisions = (n) => ({ schemaVersion: 1, catalogRevision: String(n), healthRevision: String(n) });
    assert.deepEqual(await value(page, 'read_scan_commit_revisions', { requestId: 'read-0' }), revisions(0));
    for (const n of [0, 1]) {
      const reply = await value(page, 'commit_scan_window', { window: scanWindow(n), requestId: `window-${n}` });
      assert.deepEqual(reply, { committed: true, catalogRevision: String(n + 1), healthRevision: String(n + 1) });
    }
    const stored = await value(page, 'read_record_pair');
    assert.deepEqual(windowsStored(stored), { windows: 2 });
    const channel = JSON.parse(stored.catalog).channels[PER_WINDOW];
    assert.deepEqual([channel.id, channel.name, channel.urls], [`c${PER_WINDOW}`, `Channel ${PER_WINDOW}`,
      [`https://example.test/live/${PER_WINDOW}.m3u8`]]);
    assert.deepEqual(JSON.parse(stored.preferences).sources.map((s) => s.id), ['s']);
    assert.deepEqual(await value(page, 'read_scan_commit_revisions', { requestId: 'read-1' }), revisions(2));
  });

  it('refuses a stale commit and changes nothing', async () => {
    const before = await value(page, 'read_record_pair');
    const refusals = [
      [{ window: scanWindow(2, { catalogRevision: '1' }), requestId: 'stale' }, 'catalog-revision-stale'],
      [{ window: scanWindow(2, { healthRevision: '1' }), requestId: 'stale' }, 'health-revision-stale'],
      // The revisions are right but the window was computed against one window less.
      [{ window: scanWindow(1, { catalogRevision: '2', healthRevision: '2' }), requestId: 'stale' },
        'scan-batch-base-stale'],
    ];
    for (const [args, code] of refusals) {
      assert.equal(await error(page, 'commit_scan_window', args), code);
      assert.deepEqual(await value(page, 'read_record_pair'), before);
    }
  });
});
