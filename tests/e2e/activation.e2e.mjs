// Source activation end to end: real zorvex --serve on a temporary data directory, called from
// the page in headless Chromium. A promoted snapshot is activated into a sealed candidate
// manifest whose job becomes the stored scan checkpoint, with its progress events; the
// manifest's pages are read back with the stream addresses of the entries.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  dataUnderHome, invokeError as error, invokeValue as value, useBridge, useBrowser,
} from './support.mjs';
import { catalog, preferences, source } from './scan_checkpoint.mjs';

const { openPage } = useBrowser();

const profile = 'reachability-v3/native-media-resources-v1/max-20000/sequential';

let counter = 0;
const request = (record) => ({ request: record, requestId: `activation-${counter += 1}` });
const channels = [0, 1, 2, 3, 4].map((i) => ({
  id: `front-${i}`, sourceId: 's', name: `Channel ${i}`, category: i % 2 ? 'News' : 'Sport',
  urls: [`https://media.example/live/${i}.m3u8`],
}));

async function recordProgress(page) {
  await page.evaluate(async () => {
    const shell = window.__ZORVEX_SHELL__;
    window.activationProgress = [];
    await shell.invoke('plugin:event|listen', {
      event: 'source-activation-progress',
      target: { kind: 'Any' },
      handler: shell.transformCallback((message) => window.activationProgress.push(message.payload)),
    });
  });
}

describe('source activation', () => {
  const running = useBridge(openPage, dataUnderHome);

  it('activates a promoted snapshot into a sealed manifest and the stored job', async () => {
    const { page } = running;
    await value(page, 'read_record_pair');
    await value(page, 'write_record_pair', {
      catalog: JSON.stringify(catalog), preferences: JSON.stringify(preferences), requestId: 'pair',
    });
    const { snapshotId } = await value(page, 'begin_source_snapshot', request({
      schemaVersion: 1, source, expectedSourceRevision: '0', entryCount: 5, platform: 'linux', observerProfile: profile,
    }));
    await value(page, 'append_source_snapshot', request({
      snapshotId, expectedNextIndex: 0, entries: channels.map((channel) => ({ entryId: channel.id, channel })),
    }));
    await value(page, 'promote_source_snapshot', request({ snapshotId, expectedSourceRevision: '0', completed: true }));
    const { catalogRevision } = await value(page, 'read_record_pair');
    await recordProgress(page);

    const activation = (mode, revisions) => ({
      request: {
        schemaVersion: 1, sources: [{ sourceId: 's', sourceRevision: '1' }], query: '', budgetMs: 20000, mode,
        expectedCatalogRevision: revisions.catalog, expectedCheckpointRevision: revisions.checkpoint,
      },
      requestId: 'activate-1',
    });
    assert.equal(await error(page, 'activate_source_snapshot_checks',
      activation('refresh', { catalog: catalogRevision, checkpoint: '7' })), 'scan-checkpoint-revision-stale');
    const activated = await value(page, 'activate_source_snapshot_checks',
      activation('refresh', { catalog: catalogRevision, checkpoint: '0' }));
    assert.match(activated.jobId, /^[0-9a-f]{64}$/);
    assert.match(activated.reviewDigest, /^[0-9a-f]{64}$/);
    assert.deepEqual(Object.keys(activated),
      ['schemaVersion', 'jobId', 'reviewDigest', 'candidateCount', 'catalogRevision', 'checkpointRevision']);
    assert.equal(activated.candidateCount, 5);

    const progress = await page.evaluate(() => window.activationProgress);
    assert.deepEqual(progress.at(0), {
      schemaVersion: 1, requestId: 'activate-1', rootGeneration: progress.at(0).rootGeneration,
      preparedCandidates: 0, totalCandidates: 5, phase: 'preparing',
    });
    assert.match(progress.at(0).rootGeneration, /^[0-9]+$/);
    assert.deepEqual([progress.at(-1).preparedCandidates, progress.at(-1).phase], [5, 'sealing']);

    const revisions = {
      expectedCatalogRevision: activated.catalogRevision, expectedCheckpointRevision: activated.checkpointRevision,
    };
    const stored = await value(page, 'read_scan_checkpoint');
    assert.equal(stored.jobId, activated.jobId);
    const found = await value(page, 'find_scan_candidate_manifest', request({
      jobId: activated.jobId, reviewDigest: activated.reviewDigest, ...revisions,
    }));
    assert.equal(found.status, 'sealed');
    assert.equal(found.candidateCount, 5);
    const pageOne = await value(page, 'read_scan_candidate_manifest_page', request({
      manifestId: found.manifestId, jobId: activated.jobId, reviewDigest: activated.reviewDigest, startIndex: 0,
      ...revisions,
    }));
    // Equal priorities keep the snapshot's order.
    assert.deepEqual(pageOne.entries.map((entry) => entry.urls[0]), channels.map((channel) => channel.urls[0]));
  });

  it('cancelled halfway keeps the stored job, and run again activates every candidate', async () => {
    const { page } = running;
    const many = Array.from({ length: 10000 }, (_, i) => ({
      id: `many-${i}`, sourceId: 's', name: `Many ${i}`, category: 'News', urls: [`https://media${i % 7}.example/m/${i}.ts`],
    }));
    const { sourceRevision } = await value(page, 'source_snapshot_status', request({ schemaVersion: 1, sourceId: 's' }));
    const { snapshotId } = await value(page, 'begin_source_snapshot', request({
      schemaVersion: 1, source, expectedSourceRevision: sourceRevision, entryCount: many.length,
      platform: 'linux', observerProfile: profile,
    }));
    for (let from = 0; from < many.length; from += 64) {  // the most a page may hold
      await value(page, 'append_source_snapshot', request({
        snapshotId, expectedNextIndex: from,
        entries: many.slice(from, from + 64).map((channel) => ({ entryId: channel.id, channel })),
      }));
    }
    const promoted = await value(page, 'promote_source_snapshot',
      request({ snapshotId, expectedSourceRevision: sourceRevision, completed: true }));
    const stored = await value(page, 'read_scan_checkpoint');
    const { catalogRevision } = await value(page, 'read_record_pair');
    await recordProgress(page);
    const activation = (requestId) => ({
      request: {
        schemaVersion: 1, sources: [{ sourceId: 's', sourceRevision: promoted.sourceRevision }], query: '',
        // The first case's job is unfinished: only a full recheck may replace it.
        budgetMs: 20000, mode: 'fullRecheck', expectedCatalogRevision: catalogRevision,
        expectedCheckpointRevision: stored.checkpointRevision,
      },
      requestId,
    });

    // Cancel as soon as the first progress report shows the activation under way.
    const pending = page.evaluate(async (args) => {
      const shell = window.__ZORVEX_SHELL__;
      let settled = false;
      const run = shell.invoke('activate_source_snapshot_checks', args).then(
        (result) => ({ ok: true, result }), (error) => ({ ok: false, error: String(error) }));
      run.then(() => { settled = true; });
      while (!settled && !window.activationProgress.some((p) => p.requestId === args.requestId)) {
        await new Promise((r) => { setTimeout(r, 5); });
      }
      await shell.invoke('cancel_playlist', { requestId: args.requestId });
      return run;
    }, activation('activate-cancelled'));
    assert.deepEqual(await pending, { ok: false, error: 'canceled' });
    const seen = await page.evaluate(() => window.activationProgress.filter((p) => p.requestId === 'activate-cancelled'));
    assert.ok(seen.every((p) => p.preparedCandidates < many.length), 'the activation had already finished');
    assert.deepEqual(await value(page, 'read_scan_checkpoint'), stored);

    const activated = await value(page, 'activate_source_snapshot_checks', activation('activate-again'));
    assert.equal(activated.candidateCount, many.length);
    const progress = await page.evaluate(() => window.activationProgress.filter((p) => p.requestId === 'activate-again'));
    assert.deepEqual([progress.at(-1).preparedCandidates, progress.at(-1).phase], [many.length, 'sealing']);
    assert.equal((await value(page, 'read_scan_checkpoint')).jobId, activated.jobId);
  });
});
