// Source refreshes and cleanups against sudden death: a loopback zorvex --serve promotes source
// snapshots, or finishes cleanup rounds, one after another and is killed with SIGKILL at a random
// moment, again and again on the same data directory. After every restart the promoted snapshot
// is the last acknowledged one or the one in flight, whole; a cleanup round's archive is there
// whole or not at all; nothing acknowledged is lost; the database passes its integrity check.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { callOrDie, crashLoop, mustCall } from './crash_loop.mjs';
import { useStreamServer } from './support.mjs';

const KILLS = Number(process.env.ZORVEX_CRASH_KILLS ?? 25);
const profile = 'reachability-v3/native-media-resources-v1/max-20000/sequential';
const source = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url', allowHttp: true };
const preferences = (removedChannels) => ({
  schemaVersion: 1, favorites: [], removedChannels, volume: 0.5, panelWidth: 300, muted: false, sources: [source],
});

const streams = useStreamServer();  // /live/ paths are alive, every other path is gone

async function writePair(address, channels, removedChannels) {
  await mustCall(address, 'write_record_pair', {
    catalog: JSON.stringify({ schemaVersion: 1, sources: [source], channels }),
    preferences: JSON.stringify(preferences(removedChannels)),
  });
}

const sourceRevision = async (address) => (await mustCall(address, 'source_snapshot_status', {
  request: { schemaVersion: 1, sourceId: 's' },
})).sourceRevision;

// The core takes at most 64 entries in one append; the cleanup test's live channels pass that
// after 64 attempts, which a fast machine reaches.
const ENTRIES_PER_PAGE = 64;

// Stages the listed channels and promotes them: begin, pages of entries, promote. The promotion's
// reply, or null when the program died on the way; `step` names the call under way.
async function refresh(address, killed, revision, listed, step = {}) {
  step.name = 'begin';
  const begun = await callOrDie(address, killed, 'begin_source_snapshot', { request: {
    schemaVersion: 1, source, expectedSourceRevision: revision, entryCount: listed.length,
    platform: 'linux', observerProfile: profile,
  } });
  if (!begun) return null;
  step.name = 'append';
  for (let at = 0; at < listed.length; at += ENTRIES_PER_PAGE) {
    const appended = await callOrDie(address, killed, 'append_source_snapshot', { request: {
      snapshotId: begun.snapshotId, expectedNextIndex: at,
      entries: listed.slice(at, at + ENTRIES_PER_PAGE).map((channel) => ({ entryId: channel.id, channel })),
    } });
    if (!appended) return null;
  }
  step.name = 'promote';
  return callOrDie(address, killed, 'promote_source_snapshot', {
    request: { snapshotId: begun.snapshotId, expectedSourceRevision: revision, completed: true },
  });
}

// Generation g of the source's playlist: 3 + g % 4 channels, each name tagged with g, so a
// promoted snapshot that mixed two generations shows.
const generation = (g) => Array.from({ length: 3 + (g % 4) }, (_, i) => ({
  id: `front-${i}`, sourceId: 's', name: `Channel ${i} gen ${g}`, category: 'News', urls: [`${streams.base}/live/${i}`],
}));

test('snapshot promotion survives SIGKILL at any moment', { timeout: 420_000 }, async () => {
  let acknowledged = 0;  // the source revision of the last answered promotion
  let inFlight = false;
  let midPromoteKills = 0;
  let answered = 0;  // promotions answered, across lives
  await crashLoop({
    kills: KILLS,
    maxLifeMs: 1500,
    lastLifeUntil: () => answered > 0,
    prepare: (address) => writePair(address, [], []),
    async check(round, address) {
      const revision = Number(await sourceRevision(address));
      const expected = inFlight ? [acknowledged, acknowledged + 1] : [acknowledged];
      assert.ok(expected.includes(revision),
        `round ${round}: source revision ${revision}, ${acknowledged} acknowledged, in flight: ${inFlight}`);
      if (revision > 0) {  // before the first promotion there is no snapshot to list
        const { rows } = await mustCall(address, 'list_source_snapshot_checks', { request: {
          sourceId: 's', expectedSourceRevision: String(revision), limit: 64, nowMs: 0, positiveTtlMs: 0,
          retryAfterMs: 0, platform: 'linux', observerProfile: profile,
        } });
        assert.deepEqual(rows.map((row) => row.channel.name), generation(revision).map((c) => c.name),
          `round ${round}: the promoted snapshot at revision ${revision} is not one generation`);
      }
      acknowledged = revision;
      inFlight = false;
    },
    async work(address, killed) {
      while (!killed()) {
        const g = acknowledged + 1;
        inFlight = true;
        const step = {};
        const promoted = await refresh(address, killed, String(acknowledged), generation(g), step);
        if (!promoted) {
          if (step.name === 'promote') midPromoteKills += 1;
          return;
        }
        assert.equal(promoted.sourceRevision, String(g));
        acknowledged = g;
        answered += 1;
        inFlight = false;
      }
    },
  });
  assert.ok(acknowledged > 0, 'no promotion was ever answered');
  process.stdout.write(`${KILLS} kills, ${midPromoteKills} during a promotion, source revision ${acknowledged}\n`);
});

test('a cleanup round survives SIGKILL at any moment', { timeout: 420_000 }, async () => {
  // Every attempt adds one live channel and two gone ones to the catalog and runs a cleanup
  // round whose refresh lists every live channel: a finished round archives the gone ones.
  let attempt = 0;
  let acknowledgedRemoved = [];  // removed channels after the last answered finish
  let acknowledgedHealth = 0n;
  let finishes = 0;
  let midFinishKills = 0;
  await crashLoop({
    kills: KILLS,
    maxLifeMs: 4000,
    lastLifeUntil: () => finishes > 0,
    prepare: (address) => writePair(address, [], []),
    async check(round, address) {
      const pair = await mustCall(address, 'read_record_pair');
      const ids = JSON.parse(pair.catalog).channels.map((c) => c.id);
      const removed = JSON.parse(pair.preferences).removedChannels;
      for (const id of acknowledgedRemoved) assert.ok(removed.includes(id), `round ${round}: lost archived ${id}`);
      for (const id of removed) {
        assert.ok(ids.includes(id) && id.startsWith('gone-'), `round ${round}: archived ${id}`);
        const twin = id.endsWith('-a') ? `${id.slice(0, -2)}-b` : `${id.slice(0, -2)}-a`;
        assert.ok(removed.includes(twin), `round ${round}: ${id} archived without ${twin}: a torn round`);
      }
      assert.ok(BigInt(pair.healthRevision) >= acknowledgedHealth, `round ${round}: health revision went back`);
    },
    async work(address, killed) {
      const live = (command, args) => callOrDie(address, killed, command, args);
      while (!killed()) {
        const pair = await live('read_record_pair');
        if (!pair) return;
        attempt += 1;
        const channels = [...JSON.parse(pair.catalog).channels,
          { id: `alive-${attempt}`, sourceId: 's', name: `Alive ${attempt}`, category: 'News', urls: [`${streams.base}/live/${attempt}`] },
          ...['a', 'b'].map((x) => ({
            id: `gone-${attempt}-${x}`, sourceId: 's', name: `Gone ${attempt} ${x}`, category: 'News',
            urls: [`${streams.base}/gone/${attempt}/${x}`],
          }))];
        const written = await live('write_record_pair', {
          catalog: JSON.stringify({ schemaVersion: 1, sources: [source], channels }),
          preferences: JSON.stringify(preferences(JSON.parse(pair.preferences).removedChannels)),
        });
        const revision = written && (await live('read_record_pair'))?.catalogRevision;
        const begun = revision && await live('begin_source_cleanup',
          { request: { schemaVersion: 1, expectedCatalogRevision: revision } });
        const status = begun && await live('source_snapshot_status', { request: { schemaVersion: 1, sourceId: 's' } });
        const promoted = status && await refresh(address, killed, status.sourceRevision,
          channels.filter((c) => c.id.startsWith('alive-')));
        if (!promoted) return;
        const finished = await live('finish_source_cleanup', { request: { schemaVersion: 1, roundId: begun.roundId } });
        if (!finished) {
          midFinishKills += 1;
          return;
        }
        assert.equal(finished.status, 'completed');
        assert.ok(finished.archivedCount >= 2, `${finished.archivedCount} archived`);
        const after = await live('read_record_pair');
        if (!after) return;
        acknowledgedRemoved = JSON.parse(after.preferences).removedChannels;
        acknowledgedHealth = BigInt(finished.healthRevision);
        assert.ok(acknowledgedRemoved.includes(`gone-${attempt}-a`), `gone-${attempt}-a kept`);
        finishes += 1;
      }
    },
  });
  assert.ok(finishes > 0, 'no cleanup round was ever finished');
  process.stdout.write(`${KILLS} kills, ${midFinishKills} during a finish, ${finishes} rounds finished\n`);
});
