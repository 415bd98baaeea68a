// The candidate manifest commands end to end: real zorvex --serve on a temporary data
// directory, called from the page in headless Chromium. A packed checkpoint's candidates are
// begun as a manifest, their addresses appended page by page (protected under the session's
// own key), sealed with the checkpoint saved, found and read back; a source changed meanwhile
// makes the sealed manifest unusable until it is back.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  dataUnderHome, invokeError as error, invokeValue as value, useBridge, useBrowser,
} from './support.mjs';
import {
  candidates, catalog, checkpoint, preferences, source,
} from './scan_checkpoint.mjs';

const { openPage } = useBrowser();

let counter = 0;
const request = (record) => ({ request: record, requestId: `manifest-${counter += 1}` });
const entries = (from, to) => candidates.slice(from, to).map((c, k) => ({ candidateIndex: from + k, urls: c.urls }));

describe('candidate manifest commands', () => {
  const running = useBridge(openPage, dataUnderHome);

  it('begins, appends, seals, finds and reads pages back; a late page changes nothing', async () => {
    const { page } = running;
    await value(page, 'read_record_pair');  // waits for storage start-up and verifies it
    await value(page, 'write_record_pair', {
      catalog: JSON.stringify(catalog), preferences: JSON.stringify(preferences), requestId: 'pair',
    });
    const revisions = { expectedCatalogRevision: '1', expectedCheckpointRevision: '0' };
    const begun = await value(page, 'begin_scan_candidate_manifest',
      request({ schemaVersion: 1, checkpoint: checkpoint('job-1'), ...revisions }));
    assert.equal(begun.manifestRevision, '0');
    assert.equal(begun.nextIndex, 0);
    assert.equal(begun.candidateCount, 3);
    assert.match(begun.manifestId, /^[0-9a-f]{64}$/);
    const { manifestId, reviewDigest } = begun;
    assert.match(reviewDigest, /^[0-9a-f]{64}$/);

    const first = await value(page, 'append_scan_candidate_manifest_page', request({
      manifestId, expectedManifestRevision: '0', ...revisions, entries: entries(0, 2),
    }));
    assert.deepEqual([first.manifestRevision, first.nextIndex], ['1', 2]);
    assert.equal(await error(page, 'append_scan_candidate_manifest_page', request({
      manifestId, expectedManifestRevision: '0', ...revisions, entries: entries(0, 2),
    })), 'scan-manifest-revision-stale');
    const second = await value(page, 'append_scan_candidate_manifest_page', request({
      manifestId, expectedManifestRevision: '1', ...revisions, entries: entries(2, 3),
    }));
    assert.deepEqual([second.manifestRevision, second.nextIndex], ['2', 3]);

    const sealed = await value(page, 'seal_scan_candidate_manifest',
      request({ manifestId, expectedManifestRevision: '2', ...revisions }));
    // A seal changes no record, so the catalog revision stays.
    assert.deepEqual(sealed, { committed: true, catalogRevision: '1', healthRevision: '0', checkpointRevision: '1' });

    const now = { expectedCatalogRevision: '1', expectedCheckpointRevision: '1' };
    const late = request({ manifestId, expectedManifestRevision: '3', ...now, entries: entries(2, 3) });
    assert.equal(await error(page, 'append_scan_candidate_manifest_page', late), 'scan-manifest-revision-stale');
    assert.equal(await error(page, 'seal_scan_candidate_manifest',
      request({ manifestId, expectedManifestRevision: '2', ...now })), 'scan-manifest-revision-stale');

    const found = await value(page, 'find_scan_candidate_manifest',
      request({ jobId: 'job-1', reviewDigest, ...now }));
    assert.deepEqual(found, {
      candidateCount: 3, jobId: 'job-1', manifestId, manifestRevision: '3', nextIndex: 3,
      reviewDigest, schemaVersion: 1, status: 'sealed',
    });
    assert.deepEqual(await value(page, 'find_scan_candidate_manifest',
      request({ jobId: 'job-1', reviewDigest: 'e'.repeat(64), ...now })), { schemaVersion: 1, status: 'absent' });

    const read = (startIndex) => request({ manifestId, jobId: 'job-1', reviewDigest, startIndex, ...now });
    const pageOne = await value(page, 'read_scan_candidate_manifest_page', read(0));
    assert.deepEqual(pageOne, {
      schemaVersion: 1, manifestId, jobId: 'job-1', reviewDigest, manifestRevision: '3',
      startIndex: 0, nextIndex: 2, entries: entries(0, 2),
    });
    const pageTwo = await value(page, 'read_scan_candidate_manifest_page', read(2));
    assert.deepEqual([pageTwo.nextIndex, pageTwo.entries], [3, entries(2, 3)]);
    assert.equal(await error(page, 'read_scan_candidate_manifest_page', read(1)), 'scan-manifest-page-absent');

    // The refused late page left the sealed manifest exactly as it was.
    assert.deepEqual(await value(page, 'read_scan_candidate_manifest_page', read(2)), pageTwo);
    assert.deepEqual(await value(page, 'find_scan_candidate_manifest',
      request({ jobId: 'job-1', reviewDigest, ...now })), found);
    assert.equal(await error(page, 'begin_scan_candidate_manifest',
      request({ schemaVersion: 1, checkpoint: checkpoint('job-1'), ...now })), 'scan-checkpoint-job-stale');

    // The manifest holds only while the source it was reviewed from is unchanged.
    const writePair = (sources, requestId) => value(page, 'write_record_pair', {
      catalog: JSON.stringify({ ...catalog, sources }),
      preferences: JSON.stringify({ ...preferences, sources }),
      requestId,
    });
    await writePair([{ ...source, name: 'Renamed' }], 'renamed');
    assert.equal(await error(page, 'find_scan_candidate_manifest',
      request({ jobId: 'job-1', reviewDigest, expectedCatalogRevision: '2', expectedCheckpointRevision: '1' })),
    'scan-checkpoint-policy-stale');
    await writePair([source], 'restored');
    assert.equal((await value(page, 'find_scan_candidate_manifest', request({
      jobId: 'job-1', reviewDigest, expectedCatalogRevision: '3', expectedCheckpointRevision: '1',
    }))).status, 'sealed');
  });
});
