// The bounded resume of an interrupted scan end to end: real zorvex --serve on a temporary data
// directory, called from the page in headless Chromium. A sealed candidate manifest of two
// streams on two local servers (one alive, one gone) is opened as a resume plan, its candidates
// taken, probed over the network and set aside, and the plan closed so that the next opening
// is admitted.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, it } from 'node:test';
import {
  dataUnderHome, invokeError as error, invokeValue as value, useBridge, useBrowser,
} from './support.mjs';
import { catalog, checkpoint, preferences, source } from './scan_checkpoint.mjs';

const { openPage } = useBrowser();

// MPEG transport stream packets: what the probe recognises as media.
const tsPackets = (count) => Buffer.concat(Array.from({ length: count }, () => {
  const packet = Buffer.alloc(188, 0xff);
  packet[0] = 0x47;
  packet[1] = 0x40;
  packet[2] = 0x00;
  return packet;
}));

function serve(handler) {
  const server = createServer(handler);
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}
const address = (server, path) => `http://127.0.0.1:${server.address().port}${path}`;

let counter = 0;
const request = (record) => ({ request: record, requestId: `resume-${counter += 1}` });

describe('bounded scan resume', () => {
  const running = useBridge(openPage, dataUnderHome);
  let alive;
  let gone;
  const hits = { alive: 0, gone: 0 };
  let sealedRevisions;  // the sealed manifest's revisions, set by the first case

  before(async () => {
    alive = await serve((req, res) => {
      hits.alive += 1;
      res.writeHead(200, { 'Content-Type': 'video/mp2t' });
      res.end(tsPackets(16));
    });
    gone = await serve((req, res) => {
      hits.gone += 1;
      res.writeHead(404);
      res.end();
    });
  });
  after(() => {
    alive?.close();
    gone?.close();
  });

  it('opens a plan, takes and probes its candidates, and closes it', async () => {
    const { page } = running;
    await value(page, 'read_record_pair');  // waits for storage start-up and verifies it
    const httpSource = { ...source, allowHttp: true };
    await value(page, 'write_record_pair', {
      catalog: JSON.stringify({ ...catalog, sources: [httpSource] }),
      preferences: JSON.stringify({ ...preferences, sources: [httpSource] }),
      requestId: 'pair',
    });
    const list = [
      { name: 'Alive', urls: [address(alive, '/live.ts')] },
      { name: 'Gone', urls: [address(gone, '/gone.ts')] },
    ];
    const saved = checkpoint('job-r', {
      candidates: list,
      source: httpSource,
      header: {
        budgetMs: 20000,
        platform: 'linux',
        observerProfile: 'reachability-v3/native-media-resources-v1/max-20000/sequential',
      },
    });
    const revisions = { expectedCatalogRevision: '1', expectedCheckpointRevision: '0' };
    const begun = await value(page, 'begin_scan_candidate_manifest',
      request({ schemaVersion: 1, checkpoint: saved, ...revisions }));
    const { manifestId } = begun;
    const appended = await value(page, 'append_scan_candidate_manifest_page', request({
      manifestId, expectedManifestRevision: '0', ...revisions,
      entries: list.map((c, i) => ({ candidateIndex: i, urls: c.urls })),
    }));
    const sealed = await value(page, 'seal_scan_candidate_manifest',
      request({ manifestId, expectedManifestRevision: appended.manifestRevision, ...revisions }));
    const bound = { expectedCatalogRevision: sealed.catalogRevision, expectedCheckpointRevision: sealed.checkpointRevision };
    sealedRevisions = bound;

    assert.equal(await error(page, 'open_scan_resume_plan',
      request({ schemaVersion: 1, ...bound, expectedCheckpointRevision: '7' })), 'scan-resume-plan-stale');
    const plan = await value(page, 'open_scan_resume_plan', { request: { schemaVersion: 1, ...bound }, requestId: 'opening-1' });
    assert.match(plan.planId, /^[0-9a-f]{64}$/);
    assert.deepEqual(Object.keys(plan), ['schemaVersion', 'planId', 'jobId', 'reviewDigest', 'sessionRevision', 'query',
      'createdAtMs', 'platform', 'observerProfile', 'budgetMs', 'sourcePolicies', 'counts', 'normalization', 'revisions']);
    assert.deepEqual(plan.counts, { total: 2, checked: 0, responded: 0, published: 0 });
    assert.equal(plan.jobId, 'job-r');
    assert.equal(await error(page, 'open_scan_resume_plan', request({ schemaVersion: 1, ...bound })),
      'scan-resume-owner-busy');

    const { planId } = plan;
    const taken = await value(page, 'take_scan_resume_candidates',
      request({ schemaVersion: 1, planId, limit: 16, blockedOrigins: [] }));
    assert.deepEqual(taken.rows.map((row) => [row.candidateIndex, row.work, row.candidate.key]),
      [[0, 'probe', 'key-0'], [1, 'probe', 'key-1']]);
    assert.deepEqual(taken.rows.map((row) => row.candidate.channel.urls), list.map((c) => c.urls));
    assert.equal(taken.exhausted, true);

    const probe = (candidateKey) => value(page, 'probe_scan_resume_candidate',
      request({ schemaVersion: 1, planId, candidateKey }));
    const live = await probe('key-0');
    assert.deepEqual([live.verdict, live.evidence], ['Reachable', { contentRecognized: true, kind: 'http', status: 200 }]);
    assert.deepEqual(Object.keys(live), ['channelId', 'evidence', 'fingerprint', 'observedAt', 'platform', 'sourceId',
      'verdict']);
    const missing = await probe('key-1');
    assert.deepEqual([missing.verdict, missing.evidence], ['TemporaryUnavailable', { kind: 'http', status: 404 }]);
    assert.equal(await error(page, 'probe_scan_resume_candidate',
      request({ schemaVersion: 1, planId, candidateKey: 'key-1' })), 'scan-resume-probe-invalid');
    assert.ok(hits.alive >= 1 && hits.gone >= 1);

    const reservationIds = taken.rows.map((row) => row.reservationId);
    assert.equal(await value(page, 'defer_scan_resume_candidates',
      request({ schemaVersion: 1, planId, reservationIds })), null);
    assert.equal(await value(page, 'close_scan_resume_plan', request({ schemaVersion: 1, planId })), null);
    assert.equal(await error(page, 'take_scan_resume_candidates',
      request({ schemaVersion: 1, planId, limit: 1, blockedOrigins: [] })), 'scan-resume-plan-unavailable');

    // The slot is free: a new opening is admitted, and the clean-up after it closes it again.
    const again = await value(page, 'open_scan_resume_plan', { request: { schemaVersion: 1, ...bound }, requestId: 'opening-2' });
    assert.notEqual(again.planId, planId);
    assert.equal(await value(page, 'close_scan_resume_open', { openingRequestId: 'opening-2' }), null);
    assert.equal(await error(page, 'close_scan_resume_plan', request({ schemaVersion: 2, planId: again.planId })),
      'scan-resume-request-invalid');
  });

  it('commits what the probes saw: the live channel is published and the library has it', async () => {
    const { page } = running;
    const before = await value(page, 'read_record_pair');
    const plan = await value(page, 'open_scan_resume_plan', { request: { schemaVersion: 1, ...sealedRevisions }, requestId: 'opening-3' });
    const { planId } = plan;
    const taken = await value(page, 'take_scan_resume_candidates',
      request({ schemaVersion: 1, planId, limit: 16, blockedOrigins: [] }));
    const observations = [];
    for (const row of taken.rows) {
      const observation = await value(page, 'probe_scan_resume_candidate',
        request({ schemaVersion: 1, planId, candidateKey: row.candidate.key }));
      observations.push({ candidateIndex: row.candidateIndex, observation });
    }
    const { catalogRevision, healthRevision, checkpointRevision } = plan.revisions;
    const commit = (published) => ({
      schemaVersion: 1, planId, expectedRevisions: { catalogRevision, healthRevision, checkpointRevision },
      observations, publicationIndices: published,
    });
    // Only a candidate that responded may be published.
    assert.equal(await error(page, 'commit_scan_resume_candidates', request(commit([0, 1]))), 'scan-resume-commit-invalid');
    assert.equal((await value(page, 'read_record_pair')).catalogRevision, before.catalogRevision);

    const receipt = await value(page, 'commit_scan_resume_candidates', request(commit([0])));
    assert.equal(receipt.committed, true);
    assert.deepEqual([receipt.catalogRevision, receipt.healthRevision, receipt.checkpointRevision],
      [catalogRevision, healthRevision, checkpointRevision].map((r) => String(BigInt(r) + 1n)));
    assert.deepEqual(receipt.counts, { checked: 2, published: 1, responded: 1, total: 2 });

    const projection = await value(page, 'read_scan_resume_publication_projection', request({
      schemaVersion: 1, planId, catalogRevision: receipt.catalogRevision, kind: 'channels', cursor: 0, limit: 64,
    }));
    assert.deepEqual(projection.rows.map((row) => row.name), ['Alive']);
    const after = await value(page, 'read_record_pair');
    assert.deepEqual(JSON.parse(after.catalog).channels.map((c) => c.name), ['Alive']);
    assert.equal(after.catalogRevision, receipt.catalogRevision);
    // The same commit again quotes revisions the plan has moved past.
    assert.equal(await error(page, 'commit_scan_resume_candidates', request(commit([0]))), 'scan-resume-commit-stale');
    assert.equal(await value(page, 'close_scan_resume_plan', request({ schemaVersion: 1, planId })), null);
  });
});
