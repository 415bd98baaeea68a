// The storage commands end to end: real zorvex --serve on a temporary data directory, called
// from the page in headless Chromium.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import {
  existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  bins, dataUnderHome, freshHome, invokeError as error, invokeValue as value, shellInvoke, startBridge, useBridge,
  useBrowser,
} from './support.mjs';

const shared = useBrowser();

// These tests call the storage commands themselves, the first read included; the page's own
// start-up, which reads the saved records, is kept from loading.
async function openPage(address) {
  const page = await (await shared.browser.newContext()).newPage();
  await page.route('**/assets/*.js', (route) => route.abort());
  await page.goto(address);
  return page;
}
const invoke = shellInvoke;

const source = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url', allowHttp: false };
const catalog = {
  schemaVersion: 1,
  sources: [source],
  channels: [{ id: 'c', sourceId: 's', name: 'News', category: 'News', urls: ['https://example.test/c.m3u8'] }],
};
const preferences = {
  schemaVersion: 1, favorites: ['c'], removedChannels: [], volume: 0.5, panelWidth: 300, muted: false,
  sources: [source],
};

// One observation of the first address of channel `channelId` of source s; the fingerprint is
// the SHA-256 of the documented target array.
function healthDocument(observedAt, channelId) {
  const address = catalog.channels[0].urls[0];
  const target = JSON.stringify(['health-target-v1', 's', 'url', source.location, false, channelId, 0, address]);
  return JSON.stringify({
    schemaVersion: 1,
    records: [{
      schemaVersion: 1, channelId, sourceId: 's', checkedUrlOrdinal: 0,
      targetFingerprint: createHash('sha256').update(target).digest('hex'),
      platform: 'linux', observerProfile: 'probe', observedAt,
      verdict: 'Reachable', evidence: { kind: 'recognized-media-response' }, origin: 'local',
    }],
  });
}

describe('storage commands on VYT_DATA_DIR', () => {
  let dataDir;
  const running = useBridge(openPage, (session) => {
    dataDir = join(session.home, 'data');  // created by the start-up job
    session.env.VYT_DATA_DIR = dataDir;
  });

  it('reports healthy storage in the data directory it created', async () => {
    const { bridge, page } = running;
    assert.deepEqual(await value(page, 'storage_recovery_status'), {
      platform: 'linux', available: false, state: 'healthy', errorCategory: null, explicitEnvironment: true,
    });
    assert.ok(existsSync(join(dataDir, 'zorv.sqlite3')));
    assert.equal(await error(page, 'choose_storage_directory', { path: join(bridge.home, 'x') }),
      'storage-explicit-environment-restart-required');
    assert.deepEqual(await value(page, 'retry_storage'), { dataMode: 'explicit-directory', retryReady: true });
  });

  it('reads, writes and verifies the record pair', async () => {
    const { page } = running;
    assert.equal(await error(page, 'read_guide_capture'), 'storage-not-ready');
    assert.equal(await value(page, 'read_record', { name: 'catalog' }), null);
    assert.equal(await error(page, 'read_record', { name: 'Catalog' }), 'invalid-record-name');
    assert.deepEqual(await value(page, 'read_record_pair'), {
      catalog: null, preferences: null, health: null, catalogRevision: '0', healthRevision: '0',
    });

    assert.equal(await value(page, 'write_record', { name: 'catalog', contents: JSON.stringify(catalog) }), null);
    // The stored form names a source's HTTP grant only when it is given.
    const { allowHttp, ...storedSource } = source;
    assert.equal(allowHttp, false);
    assert.deepEqual(JSON.parse(await value(page, 'read_record', { name: 'catalog' })), { ...catalog, sources: [storedSource] });
    // The catalog revision counts changes of the stored catalog: a preferences write leaves it.
    assert.deepEqual(
      await value(page, 'write_record_receipt',
        { name: 'preferences', contents: JSON.stringify(preferences), expectedCatalogRevision: '1', requestId: 'receipt-1' }),
      { committed: true, catalogRevision: '1', healthRevision: '0' });
    const renamed = { ...catalog, channels: [{ ...catalog.channels[0], name: 'News 2' }] };
    const pair = await value(page, 'write_record_pair', {
      catalog: JSON.stringify(renamed), preferences: JSON.stringify({ ...preferences, muted: true }),
      expectedCatalogRevision: '1', requestId: 'pair-1',
    });
    assert.deepEqual(pair, { committed: true, catalogRevision: '2', healthRevision: '0' });
    assert.equal('checkpointRevision' in pair, false);

    const stored = await value(page, 'read_record_pair');
    assert.equal(stored.catalogRevision, '2');
    assert.equal(JSON.parse(stored.preferences).muted, true);
    const capture = await value(page, 'read_guide_capture');
    assert.deepEqual(capture, { catalog: stored.catalog, preferences: stored.preferences, catalogRevision: '2' });
  });

  it('refuses malformed records and stale revisions without changing the stored pair', async () => {
    const { page } = running;
    const before = await value(page, 'read_record_pair');
    const refusals = [
      ['write_record', { name: 'catalog', contents: '{' }, 'record-invalid-json'],
      ['write_record', { name: 'catalog', contents: JSON.stringify({ ...catalog, schemaVersion: 2 }) }, 'record-unsupported-schema'],
      // The id of an earlier, finished request is free again.
      ['write_record_receipt', { name: 'preferences', contents: JSON.stringify({ ...preferences, volume: 2 }), requestId: 'receipt-1' }, 'record-invalid-preferences'],
      ['write_record_receipt', { name: 'catalog', contents: JSON.stringify(catalog), expectedCatalogRevision: '007' }, 'catalog-revision-invalid'],
      ['write_record_receipt', { name: 'catalog', contents: JSON.stringify(catalog), expectedCatalogRevision: '1' }, 'catalog-revision-stale'],
      ['write_record_pair', { catalog: JSON.stringify(catalog), preferences: JSON.stringify({ ...preferences, sources: [] }) }, 'record-source-mirror-mismatch'],
      ['write_record_pair', { catalog: JSON.stringify(catalog), preferences: JSON.stringify(preferences), scanCheckpoint: { kind: 'advance' } }, 'scan-checkpoint-revision-required'],
      ['write_record_pair', { catalog: JSON.stringify(catalog), preferences: JSON.stringify(preferences), health: '{}' }, 'catalog-revision-required'],
      ['write_record_pair', { catalog: JSON.stringify(catalog), preferences: JSON.stringify(preferences), health: '{', expectedCatalogRevision: '2', expectedHealthRevision: '0' }, 'health-invalid-json'],
      ['write_record_pair', { catalog: JSON.stringify(catalog), preferences: JSON.stringify(preferences), health: healthDocument(1, 'c'), expectedCatalogRevision: '2', expectedHealthRevision: '1' }, 'health-revision-stale'],
      ['write_record_pair', { catalog: JSON.stringify(catalog), preferences: JSON.stringify(preferences), health: healthDocument(1, 'x'), expectedCatalogRevision: '2', expectedHealthRevision: '0' }, 'health-target-mismatch'],
    ];
    for (const [command, args, code] of refusals) {
      assert.equal(await error(page, command, args), code, `${command} ${JSON.stringify(args).slice(0, 80)}`);
      assert.deepEqual(await value(page, 'read_record_pair'), before);
    }
  });

  it('stores health written with the record pair and reads it back', async () => {
    const { page } = running;
    // The stored records again: the catalog revision stays, only the health changes.
    const { catalog: storedCatalog, preferences: storedPreferences } = await value(page, 'read_record_pair');
    const write = (revision) => value(page, 'write_record_pair', {
      catalog: storedCatalog, preferences: storedPreferences, health: healthDocument(7, 'c'),
      expectedCatalogRevision: '2', expectedHealthRevision: revision,
    });
    assert.deepEqual(await write('0'), { committed: true, catalogRevision: '2', healthRevision: '1' });
    const stored = await value(page, 'read_record_pair');
    assert.equal(stored.healthRevision, '1');
    // Stored canonically: every object's keys in byte order, compact.
    const canonical = (v) => (Array.isArray(v) ? `[${v.map(canonical).join(',')}]`
      : v !== null && typeof v === 'object'
        ? `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`
        : JSON.stringify(v));
    assert.equal(stored.health, canonical(JSON.parse(healthDocument(7, 'c'))));
    // The same observation again changes nothing, so the health revision stays.
    assert.deepEqual(await write('1'), { committed: true, catalogRevision: '2', healthRevision: '1' });
    assert.deepEqual(await value(page, 'read_record_pair'), stored);
    assert.equal(await error(page, 'write_record_pair', {
      catalog: storedCatalog, preferences: storedPreferences, health: healthDocument(9, 'c'),
      expectedCatalogRevision: '2', expectedHealthRevision: '0',
    }), 'health-revision-stale');
    assert.deepEqual(await value(page, 'read_record_pair'), stored);
  });
});

describe('storage commands after a failed start', () => {
  const running = useBridge(openPage, (session) => {
    // A directory where the database file belongs: start-up cannot create the database.
    mkdirSync(join(session.home, '.local', 'share', 'com.vyt.tv', 'zorv.sqlite3'), { recursive: true });
  });

  it('reports the failure, retries and switches to a chosen directory', async () => {
    const { bridge, page } = running;
    const status = await value(page, 'storage_recovery_status');
    assert.deepEqual({ ...status, errorCategory: undefined }, {
      platform: 'linux', available: true, state: 'failed', errorCategory: undefined, explicitEnvironment: false,
    });
    const failure = await error(page, 'read_record', { name: 'catalog' });
    assert.equal(await error(page, 'retry_storage'), failure, 'the retry meets the same fault');

    // The desktop asks for the folder with its own dialog; here the chosen path is given directly.
    const chosen = join(bridge.home, 'chosen', 'data');
    assert.deepEqual(await value(page, 'choose_storage_directory', { path: chosen }),
      { dataMode: 'explicit-directory', restartPersistent: true });
    assert.ok(existsSync(join(chosen, 'zorv.sqlite3')));
    const choices = readdirSync(join(bridge.home, '.local', 'share', 'com.vyt.tv', 'storage-choices'));
    assert.equal(choices.length, 1);
    assert.match(choices[0], /^[0-9a-f]{64}\.json$/);
    assert.equal((await value(page, 'storage_recovery_status')).state, 'healthy');
    assert.equal(await value(page, 'write_record', { name: 'catalog', contents: JSON.stringify(catalog) }), null);
    assert.equal((await value(page, 'read_record_pair')).catalogRevision, '1');
    assert.equal(await error(page, 'choose_storage_directory', { path: join(bridge.home, 'other') }),
      'storage-healthy-switch-refused');
  });
});

describe('a data directory whose archive library another process holds', () => {
  let holder;
  const running = {};
  before(async () => {
    const session = freshHome();
    const dataDir = join(session.home, 'data');
    mkdirSync(dataDir, { recursive: true });
    session.env.VYT_DATA_DIR = dataDir;
    // Another program on the same directory, inside its library write: it holds the lock file.
    holder = spawn('python3', ['-c', [
      'import fcntl, sys',
      `f = open(${JSON.stringify(join(dataDir, 'archive-library-v1.lock'))}, "a+")`,
      'fcntl.lockf(f, fcntl.LOCK_EX)',
      'print("locked", flush=True)',
      'sys.stdin.read()',
    ].join('\n')], { stdio: ['pipe', 'pipe', 'inherit'] });
    const [line] = await once(holder.stdout, 'data');
    assert.equal(line.toString().trim(), 'locked');
    running.bridge = await startBridge(bins.zorvex, [], session);
    running.page = await openPage(running.bridge.address);
  });
  after(async () => {
    holder?.kill();
    await running.page?.context().close();
    await running.bridge?.stop();
  });

  it('starts busy and recovers once the other process lets go', async () => {
    const { page } = running;
    assert.equal((await value(page, 'storage_recovery_status')).state, 'failed');
    assert.equal(await error(page, 'read_record', { name: 'catalog' }), 'archive-library-storage-busy');
    assert.equal(await error(page, 'retry_storage'), 'archive-library-storage-busy');
    holder.stdin.end();
    await once(holder, 'exit');
    assert.deepEqual(await value(page, 'retry_storage'), { dataMode: 'explicit-directory', retryReady: true });
    assert.equal(await value(page, 'read_record', { name: 'catalog' }), null);
  });
});

describe('local favourites beside the database', () => {
  let dataDir;
  const running = useBridge(openPage, (session) => {
    dataDir = join(session.home, 'data');
    session.env.VYT_DATA_DIR = dataDir;
  });

  it('saves, reads back and refuses, keeping the file in its written form', async () => {
    const { page } = running;
    const empty = { schemaVersion: 1, stations: [], areas: [], sites: [] };
    assert.deepEqual(await value(page, 'local_favorites_read'), empty);
    assert.equal(existsSync(join(dataDir, 'local-favorites-v1.json')), false);

    const favorites = {
      schemaVersion: 1,
      stations: [{
        area: '212', tv: null,
        radio: { id: 'jazz', name: 'Jazz FM', stream: 'http://radio.example/live', codec: 'mp3', bitrate: 128, homepage: null, area: 'NY' },
      }],
      areas: [{ area: '02134', label: 'Allston' }],
      sites: [{ url: 'https://news.example/', title: 'News' }],
    };
    assert.deepEqual(await value(page, 'local_favorites_save', { favorites }), favorites);
    assert.equal(readFileSync(join(dataDir, 'local-favorites-v1.json'), 'utf8'), JSON.stringify(favorites));
    assert.equal(
      await error(page, 'local_favorites_save', { favorites: { ...favorites, areas: [{ area: '123', label: 'x' }] } }),
      'local-favorites-invalid');
    assert.deepEqual(await value(page, 'local_favorites_read'), favorites);

    writeFileSync(join(dataDir, 'local-favorites-v1.json'), '{"schemaVersion":1');
    assert.equal(await error(page, 'local_favorites_read'), 'local-favorites-file-invalid');
    assert.deepEqual(await value(page, 'local_favorites_save', { favorites: empty }), empty);
    assert.equal(readFileSync(join(dataDir, 'local-favorites-v1.unreadable.json'), 'utf8'), '{"schemaVersion":1');
  });
});

describe('channel health and checks through the bridge', () => {
  const running = useBridge(openPage, dataUnderHome);

  it('writes health and checks and reads them back', async () => {
    const { page } = running;
    assert.equal(await error(page, 'read_channel_checks', { requestId: 'checks-0' }), 'storage-not-ready');
    assert.deepEqual(await value(page, 'read_scan_health'), { health: null, catalogRevision: '0', healthRevision: '0' });
    assert.equal(await value(page, 'write_record', { name: 'catalog', contents: JSON.stringify(catalog) }), null);

    const health = healthDocument(10, 'c');
    const written = await value(page, 'write_health', {
      health, expectedCatalogRevision: '1', expectedHealthRevision: '0', requestId: 'health-1',
    });
    assert.deepEqual(written, { committed: true, catalogRevision: '1', healthRevision: '1' });
    assert.equal(await error(page, 'write_health', {
      health: healthDocument(11, 'c'), expectedCatalogRevision: '1', expectedHealthRevision: '0',
    }), 'health-revision-stale');
    const read = await value(page, 'read_scan_health');
    assert.deepEqual({ ...read, health: JSON.parse(read.health) },
      { health: JSON.parse(health), catalogRevision: '1', healthRevision: '1' });

    assert.deepEqual(await value(page, 'record_channel_checks', {
      request: { schemaVersion: 1, observations: [{ channelId: 'c', verdict: 'TimedOut' }] }, requestId: 'checks-1',
    }), { schemaVersion: 1, recorded: 1 });
    assert.deepEqual(await value(page, 'record_channel_start', { channelId: 'c', startMs: 7000, requestId: 'start-1' }),
      { schemaVersion: 1, slow: true });
    const checks = await value(page, 'read_channel_checks', { requestId: 'checks-2' });
    assert.deepEqual(checks.slowChannels, ['c']);
    assert.equal(checks.checks.length, 1);
    assert.deepEqual({ ...checks.checks[0], checkedMs: 0, firstFailMs: 0, lastFailMs: 0 }, {
      channelId: 'c', checkedMs: 0, okMs: null, firstFailMs: 0, lastFailMs: 0, verdict: 'TimedOut', notResponding: false,
    });
    assert.equal(checks.checks[0].checkedMs, checks.checks[0].lastFailMs);
    assert.ok(checks.nowMs >= checks.checks[0].checkedMs);
  });
});

describe('equivalent live channels through the bridge', () => {
  const running = useBridge(openPage, dataUnderHome);

  it('answers the equivalent live channels of the stored catalog revision', async () => {
    const { page } = running;
    const equivalents = (query) => invoke(page, 'equivalent_live_channels', { query });
    // The command does not wait for start-up; the first read does.
    assert.equal((await value(page, 'read_record_pair')).catalogRevision, '0');
    assert.deepEqual(await value(page, 'equivalent_live_channels', { query: { channelId: 'c', catalogRevision: '0' } }),
      { channelId: 'c', catalogRevision: '0', validUntilMs: null, candidates: ['c'] });
    assert.equal(await value(page, 'write_record', { name: 'catalog', contents: JSON.stringify(catalog) }), null);
    // Without a guide the selected channel stands alone; the revision must be the stored one.
    assert.deepEqual(await value(page, 'equivalent_live_channels', { query: { channelId: 'c', catalogRevision: '1' } }),
      { channelId: 'c', catalogRevision: '1', validUntilMs: null, candidates: ['c'] });
    assert.equal((await equivalents({ channelId: 'c', catalogRevision: '0' })).error, 'equivalent-source-stale');
    assert.equal((await equivalents({ channelId: 'c', catalogRevision: '01' })).error, 'equivalent-source-invalid');
    assert.equal((await equivalents({ channelId: 'c\n', catalogRevision: '1' })).error, 'equivalent-source-invalid');
    assert.match((await equivalents({ channelId: 'c' })).error,
      /^invalid args `query` for command `equivalent_live_channels`: missing field `catalogRevision`/);
  });
});
