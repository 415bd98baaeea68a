// The scan checkpoint commands end to end: real zorvex --serve on a temporary data directory,
// called from the page in headless Chromium. A packed checkpoint is written, read back, advanced
// by one observation, summarised and discarded, each step under the revision the last one
// answered; a record-pair write carries the next save in its own transaction.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  dataUnderHome, invokeError as error, invokeValue as value, useBridge, useBrowser,
} from './support.mjs';
import {
  catalog, checkpoint, preferences, source,
} from './scan_checkpoint.mjs';

const { openPage } = useBrowser();

const committed = (checkpointRevision, catalogRevision = '1') => ({
  committed: true, catalogRevision, healthRevision: '0', checkpointRevision,
});

describe('scan checkpoint commands', () => {
  const running = useBridge(openPage, dataUnderHome);

  it('writes, reads, advances, summarises and discards under the expected revisions', async () => {
    const { page } = running;
    assert.deepEqual(await value(page, 'scan_checkpoint_capabilities'), { schemaVersion: 1, advance: 1, packedReference: 3 });
    await value(page, 'read_record_pair');  // waits for storage start-up and verifies it
    await value(page, 'write_record_pair', {
      catalog: JSON.stringify(catalog), preferences: JSON.stringify(preferences), requestId: 'pair',
    });
    assert.deepEqual(await value(page, 'read_scan_checkpoint'), {
      checkpoint: null, checkpointStatus: 'absent', jobId: null, checkpointRevision: '0', catalogRevision: '1',
    });

    const saved = checkpoint('job-1');
    const { reviewDigest, createdAtMs } = JSON.parse(saved);
    const write = (expectedCheckpointRevision) => ({
      checkpoint: saved, expectedCatalogRevision: '1', expectedCheckpointRevision, requestId: 'write',
    });
    assert.deepEqual(await value(page, 'write_scan_checkpoint', write('0')), committed('1'));
    assert.equal(await error(page, 'write_scan_checkpoint', write('0')), 'scan-checkpoint-revision-stale');

    const read = await value(page, 'read_scan_checkpoint');
    assert.equal(read.checkpointStatus, 'valid');
    assert.equal(read.jobId, 'job-1');
    assert.equal(read.checkpointRevision, '1');
    assert.deepEqual(JSON.parse(read.checkpoint), JSON.parse(saved));

    const observation = {
      channelId: 'key-1', sourceId: source.id, fingerprint: 'fp-1', platform: 'linux-x64',
      observedAt: createdAtMs, verdict: 'TimedOut', evidence: { kind: 'timeout' },
    };
    const advance = (mutation) => ({
      mutation, expectedCatalogRevision: '1', expectedCheckpointRevision: '1', requestId: 'advance',
    });
    assert.equal(await error(page, 'advance_scan_checkpoint', advance({ kind: 'discard', jobId: 'job-1' })),
      'scan-checkpoint-invalid');
    assert.deepEqual(await value(page, 'advance_scan_checkpoint', advance({
      kind: 'advance', jobId: 'job-1', reviewDigest, observations: [observation], publishedKeys: [],
    })), committed('2'));
    const advanced = JSON.parse((await value(page, 'read_scan_checkpoint')).checkpoint);
    assert.deepEqual(advanced.observations, [[1, createdAtMs, 'TimedOut', { kind: 'timeout' }]]);

    assert.deepEqual(await value(page, 'read_scan_checkpoint_summary', { requestId: 'summary' }), {
      schemaVersion: 1, checkpointStatus: 'valid', storedVersion: 3, total: 3, checked: 1, responded: 0,
      published: 0, unfinished: true, catalogRevision: '1', checkpointRevision: '2',
    });

    const discard = (jobId) => ({ jobId, expectedCatalogRevision: '1', expectedCheckpointRevision: '2' });
    assert.equal(await error(page, 'discard_scan_checkpoint', discard('job-2')), 'scan-checkpoint-job-stale');
    assert.deepEqual(await value(page, 'discard_scan_checkpoint', discard('job-1')), committed('3'));
    assert.equal((await value(page, 'read_scan_checkpoint_summary', { requestId: 'summary' })).checkpointStatus,
      'absent');

    // The next save rides on a record-pair write: both land, or neither.
    const renamed = [{ ...source, name: 'Renamed' }];
    const pair = (sources, mutation) => ({
      catalog: JSON.stringify({ ...catalog, sources }),
      preferences: JSON.stringify({ ...preferences, sources }),
      expectedCatalogRevision: '1',
      scanCheckpoint: mutation,
      expectedCheckpointRevision: '3',
      requestId: 'pair-with-checkpoint',
    });
    // Saved against the renamed source, the checkpoint no longer fits: nothing is written.
    assert.equal(await error(page, 'write_record_pair', pair(renamed, { kind: 'save', checkpoint: checkpoint('job-2') })),
      'scan-checkpoint-policy-stale');
    assert.equal((await value(page, 'read_scan_checkpoint')).catalogRevision, '1');
    assert.deepEqual(await value(page, 'write_record_pair', pair([source], { kind: 'save', checkpoint: checkpoint('job-2') })),
      committed('4'));
    assert.equal((await value(page, 'read_scan_checkpoint')).jobId, 'job-2');
  });
});
