// The source snapshot commands end to end: real zorvex --serve on a temporary data directory,
// called from the page in headless Chromium. A playlist of the catalog's source is staged page
// by page, promoted, reported by the status and listed for checks; a stale promotion is refused
// and changes nothing.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  dataUnderHome, invokeError as error, invokeValue as value, useBridge, useBrowser,
} from './support.mjs';
import { catalog, preferences, source } from './scan_checkpoint.mjs';

const { openPage } = useBrowser();

const profile = 'reachability-v3/native-media-resources-v1/max-45000/sequential';

let counter = 0;
const request = (record) => ({ request: record, requestId: `snapshot-${counter += 1}` });
const channels = [0, 1, 2, 3, 4].map((i) => ({
  id: `front-${i}`, name: `Channel ${i}`, category: 'News', urls: [`https://media.example/live/${i}.m3u8`],
}));
const entries = (from, to) => channels.slice(from, to).map((channel) => ({ entryId: channel.id, channel }));
const begin = (count, revision) => request({
  schemaVersion: 1, source, expectedSourceRevision: revision, entryCount: count, platform: 'linux', observerProfile: profile,
});
const status = () => request({ schemaVersion: 1, sourceId: 's' });

describe('source snapshot commands', () => {
  const running = useBridge(openPage, dataUnderHome);

  it('stages pages, promotes once, reports the status and lists the entries to check', async () => {
    const { page } = running;
    await value(page, 'read_record_pair');  // waits for storage start-up and verifies it
    await value(page, 'write_record_pair', {
      catalog: JSON.stringify(catalog), preferences: JSON.stringify(preferences), requestId: 'pair',
    });
    assert.deepEqual(await value(page, 'source_snapshot_status', status()), {
      schemaVersion: 1, sourceId: 's', sourceRevision: '0', total: 0, missing: 0, staging: null,
    });

    const begun = await value(page, 'begin_source_snapshot', begin(5, '0'));
    assert.match(begun.snapshotId, /^[0-9a-f]{64}$/);
    const { snapshotId } = begun;
    assert.deepEqual(begun, {
      schemaVersion: 1, snapshotId, sourceId: 's', sourceRevision: '0', nextIndex: 0, entryCount: 5,
    });
    const first = await value(page, 'append_source_snapshot',
      request({ snapshotId, expectedNextIndex: 0, entries: entries(0, 3) }));
    assert.equal(first.nextIndex, 3);
    assert.equal(await error(page, 'append_source_snapshot',
      request({ snapshotId, expectedNextIndex: 0, entries: entries(0, 3) })), 'source-snapshot-order-stale');
    assert.equal(await error(page, 'promote_source_snapshot',
      request({ snapshotId, expectedSourceRevision: '0', completed: true })), 'source-snapshot-incomplete');
    const second = await value(page, 'append_source_snapshot',
      request({ snapshotId, expectedNextIndex: 3, entries: entries(3, 5) }));
    assert.equal(second.nextIndex, 5);
    assert.equal((await value(page, 'source_snapshot_status', status())).staging.nextIndex, 5);

    assert.deepEqual(await value(page, 'promote_source_snapshot',
      request({ snapshotId, expectedSourceRevision: '0', completed: true })), {
      schemaVersion: 1, committed: true, sourceId: 's', sourceRevision: '1',
      added: 5, changed: 0, unchanged: 0, removed: 0, duplicates: 0, total: 5,
    });
    assert.deepEqual(await value(page, 'source_snapshot_status', status()), {
      schemaVersion: 1, sourceId: 's', sourceRevision: '1', total: 5, missing: 0, staging: null,
    });
    // Promotion keeps the catalog as it was.
    assert.equal((await value(page, 'read_record_pair')).catalogRevision, '1');

    const listing = (afterOrdinal) => request({
      sourceId: 's', expectedSourceRevision: '1', afterOrdinal, limit: 3, nowMs: 0, positiveTtlMs: 0, retryAfterMs: 0,
      platform: 'linux', observerProfile: profile,
    });
    const page1 = await value(page, 'list_source_snapshot_checks', listing(null));
    assert.deepEqual(page1.rows.map((row) => row.ordinal), [0, 1, 2]);
    assert.deepEqual([page1.afterOrdinal, page1.exhausted], [2, false]);
    assert.equal(page1.rows[0].channel.name, 'Channel 0');
    assert.match(page1.rows[0].entryId, /^source-entry-[0-9a-f]{64}$/);
    const page2 = await value(page, 'list_source_snapshot_checks', listing(2));
    assert.deepEqual(page2.rows.map((row) => row.ordinal), [3, 4]);
    assert.equal(page2.exhausted, true);
  });

  it('refuses a stale promotion and keeps entry ids across a re-promote', async () => {
    const { page } = running;
    const listed = async () => (await value(page, 'list_source_snapshot_checks', request({
      sourceId: 's', expectedSourceRevision: '2', limit: 64, nowMs: 0, positiveTtlMs: 0, retryAfterMs: 0,
      platform: 'linux', observerProfile: profile,
    }))).rows.map((row) => row.entryId);
    const idsBefore = (await value(page, 'list_source_snapshot_checks', request({
      sourceId: 's', expectedSourceRevision: '1', limit: 64, nowMs: 0, positiveTtlMs: 0, retryAfterMs: 0,
      platform: 'linux', observerProfile: profile,
    }))).rows.map((row) => row.entryId);

    assert.equal(await error(page, 'begin_source_snapshot', begin(5, '0')), 'source-snapshot-revision-stale');
    const { snapshotId } = await value(page, 'begin_source_snapshot', begin(5, '1'));
    await value(page, 'append_source_snapshot', request({ snapshotId, expectedNextIndex: 0, entries: entries(0, 5) }));
    const before = await value(page, 'source_snapshot_status', status());
    assert.equal(await error(page, 'promote_source_snapshot',
      request({ snapshotId, expectedSourceRevision: '0', completed: true })), 'source-snapshot-revision-stale');
    assert.deepEqual(await value(page, 'source_snapshot_status', status()), before);

    const promoted = await value(page, 'promote_source_snapshot',
      request({ snapshotId, expectedSourceRevision: '1', completed: true }));
    assert.deepEqual([promoted.sourceRevision, promoted.unchanged, promoted.added], ['2', 5, 0]);
    assert.deepEqual(await listed(), idsBefore);
    assert.equal(await error(page, 'promote_source_snapshot',
      request({ snapshotId, expectedSourceRevision: '2', completed: true })), 'source-snapshot-stage-absent');
  });
});
