// The source cleanup end to end: real zorvex --serve on a temporary data directory, called from
// the page in headless Chromium, with the channels' streams served by a loopback server this test
// starts. A round is begun, the source's snapshot refreshed and the round finished: only the
// channels whose streams are gone are archived. A second round cancelled while it probes
// archives nothing.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { createServer } from 'node:http';
import { describe, it } from 'node:test';
import {
  dataUnderHome, invokeError, invokeValue, shellInvoke, useBridge, useBrowser, useStreamServer,
} from './support.mjs';

const { openPage } = useBrowser();

let slowRequests = 0;
const streams = useStreamServer((request) => {
  if (request.url === '/closed') {
    request.socket.destroy();
    return true;
  }
  if (request.url === '/slow') {
    slowRequests += 1;  // held until the client gives up
    return true;
  }
  return false;
});

const source = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url', allowHttp: true };
const profile = 'reachability-v3/native-media-resources-v1/max-20000/sequential';
const channel = (name, path) => ({
  id: `front-${name}`, sourceId: 's', name, category: 'News', urls: [`${streams.base}${path}`],
});

let counter = 0;
const request = (record) => ({ request: record, requestId: `cleanup-${counter += 1}` });

async function writeRecords(page, channels, removedChannels) {
  await invokeValue(page, 'write_record_pair', {
    catalog: JSON.stringify({ schemaVersion: 1, sources: [source], channels }),
    preferences: JSON.stringify({
      schemaVersion: 1, favorites: [], removedChannels, volume: 0.5, panelWidth: 300, muted: false, sources: [source],
    }),
    requestId: `pair-${counter += 1}`,
  });
  return (await invokeValue(page, 'read_record_pair')).catalogRevision;
}

// Stages and promotes the source's playlist as the front end does during a refresh.
async function refresh(page, revision, listed) {
  const { snapshotId } = await invokeValue(page, 'begin_source_snapshot', request({
    schemaVersion: 1, source, expectedSourceRevision: revision, entryCount: listed.length,
    platform: 'linux', observerProfile: profile,
  }));
  await invokeValue(page, 'append_source_snapshot', request({
    snapshotId, expectedNextIndex: 0, entries: listed.map((c) => ({ entryId: c.id, channel: c })),
  }));
  await invokeValue(page, 'promote_source_snapshot',
    request({ snapshotId, expectedSourceRevision: revision, completed: true }));
}

async function removed(page) {
  return JSON.parse((await invokeValue(page, 'read_record_pair')).preferences).removedChannels;
}

describe('source cleanup commands', () => {
  const running = useBridge(openPage, dataUnderHome);

  it('archives only the channels whose streams are gone', async () => {
    const { page } = running;
    await invokeValue(page, 'read_record_pair');  // waits for storage start-up and verifies it
    const channels = [
      channel('Alive', '/live/1'), channel('Gone', '/gone/1'), channel('Also gone', '/gone/2'),
      channel('Closed', '/closed'), channel('Listed', '/live/listed'),
    ];
    const revision = await writeRecords(page, channels, []);
    const begun = await invokeValue(page, 'begin_source_cleanup',
      request({ schemaVersion: 1, expectedCatalogRevision: revision }));
    assert.match(begun.roundId, /^[0-9a-f]{64}$/);
    assert.equal(begun.sourceCount, 1);
    await refresh(page, '0', [channels[4]]);

    const finished = await invokeValue(page, 'finish_source_cleanup',
      request({ schemaVersion: 1, roundId: begun.roundId }));
    const pair = await invokeValue(page, 'read_record_pair');
    assert.deepEqual(finished, {
      schemaVersion: 1, committed: true, status: 'completed', archivedCount: 2, expiredEventIds: [],
      checkedTargets: 4, deferredCount: 2, catalogRevision: pair.catalogRevision,
      healthRevision: pair.healthRevision, viewRevision: finished.viewRevision,
    });
    assert.match(finished.viewRevision, /^[0-9]+$/);
    assert.deepEqual(await removed(page), ['front-Gone', 'front-Also gone']);
    assert.equal(JSON.parse(pair.catalog).channels.length, 5);  // archived, not deleted
    assert.equal(await invokeError(page, 'finish_source_cleanup',
      request({ schemaVersion: 1, roundId: begun.roundId })), 'source-cleanup-round-stale');
  });

  it('archives nothing when the finish is cancelled while it probes', async () => {
    const { page } = running;
    const before = await removed(page);
    const pair = await invokeValue(page, 'read_record_pair');
    const channels = [...JSON.parse(pair.catalog).channels, channel('Later gone', '/gone/3'), channel('Slow', '/slow')];
    const revision = await writeRecords(page, channels, before);
    const { roundId } = await invokeValue(page, 'begin_source_cleanup',
      request({ schemaVersion: 1, expectedCatalogRevision: revision }));
    await refresh(page, '1', [channels[4]]);

    const pending = shellInvoke(page, 'finish_source_cleanup', {
      request: { schemaVersion: 1, roundId }, requestId: 'cleanup-finish',
    });
    const deadline = Date.now() + 15000;
    while (slowRequests === 0 && Date.now() < deadline) await new Promise((r) => { setTimeout(r, 20); });
    assert.equal(slowRequests, 1, 'the slow stream was never probed');
    await invokeValue(page, 'cancel_playlist', { requestId: 'cleanup-finish' });
    assert.deepEqual(await pending, { ok: false, error: 'canceled' });

    assert.deepEqual(await removed(page), before);
    assert.equal((await invokeValue(page, 'read_record_pair')).catalogRevision, revision);
    // The round went with the failed finish.
    assert.equal(await invokeError(page, 'finish_source_cleanup',
      request({ schemaVersion: 1, roundId })), 'source-cleanup-round-stale');
  });

  it('probes at most 256 targets in one finish, over real loopback servers', async () => {
    const { page } = running;
    // 300 gone streams spread over 30 loopback hosts, so the per-host spacing does not stretch
    // the finish past its time budget.
    let goneRequests = 0;
    const hosts = await Promise.all(Array.from({ length: 30 }, async (_, h) => {
      const gone = createServer((request, response) => {
        goneRequests += 1;
        response.writeHead(404);
        response.end('gone');
      });
      gone.listen(0, `127.0.0.${h + 1}`);
      await once(gone, 'listening');
      return gone;
    }));
    try {
      // Only the live channels stay besides them (the earlier slow stream would hold a probe
      // for the whole time budget).
      const pair = await invokeValue(page, 'read_record_pair');
      const kept = JSON.parse(pair.catalog).channels.filter((c) => c.urls[0].includes('/live/'));
      const before = (await removed(page)).filter((id) => kept.some((c) => c.id === id));
      const many = Array.from({ length: 300 }, (_, i) => {
        const host = hosts[i % hosts.length].address();
        return { id: `front-many-${i}`, sourceId: 's', name: `Many ${i}`, category: 'News',
          urls: [`http://${host.address}:${host.port}/gone/${i}`] };
      });
      const revision = await writeRecords(page, [...kept, ...many], before);
      // One round as the front end runs it: begin, refresh the source, finish.
      const round = async (catalogRevision) => {
        const { roundId } = await invokeValue(page, 'begin_source_cleanup',
          request({ schemaVersion: 1, expectedCatalogRevision: catalogRevision }));
        const { sourceRevision } = await invokeValue(page, 'source_snapshot_status',
          request({ schemaVersion: 1, sourceId: 's' }));
        await refresh(page, sourceRevision, kept);
        return invokeValue(page, 'finish_source_cleanup', request({ schemaVersion: 1, roundId }));
      };

      const first = await round(revision);
      assert.equal(goneRequests, 256, 'probes sent');
      assert.deepEqual([first.status, first.checkedTargets, first.archivedCount, first.deferredCount],
        ['completed', 256, 256, 44]);
      const archived = (await removed(page)).filter((id) => !before.includes(id));
      assert.equal(archived.length, 256);
      assert.ok(archived.every((id) => id.startsWith('front-many-')), archived.join());

      // The next round takes the ones left over.
      const second = await round(first.catalogRevision);
      assert.deepEqual([second.checkedTargets, second.archivedCount, second.deferredCount], [44, 44, 0]);
      assert.equal(goneRequests, 300);
      assert.equal((await removed(page)).length, before.length + 300);
    } finally {
      for (const gone of hosts) {
        gone.closeAllConnections();
        gone.close();
      }
    }
  });
});
