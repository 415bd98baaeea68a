import { describe, expect, it } from 'vitest';
import type { CatalogChannel, CatalogDocument, CatalogSource } from '../records/catalog_document';
import { encodeHealthPayload } from '../records/health_payload';
import { targetFingerprint, type HealthRecord } from '../records/health_record';
import {
  DECODER_OBSERVER_PROFILE, decodeSavedHealth, handleSavedCheckRequest, readSavedCheckPage, SAVED_CHECK_CANCELED,
  SAVED_CHECK_INVALID_REPLY, SAVED_CHECK_QUERY_INVALID, SAVED_CHECK_REVISION_INVALID, SAVED_CHECK_UNSTARTED,
  SAVED_CHECK_UNSUPPORTED, SAVED_CHECK_WORKER_FAILED, SAVED_CHECKS_CHANGED, SAVED_CHECKS_MISMATCH, SAVED_CHECKS_UNAVAILABLE,
  savedCheckPage, type SavedCheckContext, type SavedCheckQuery, type SavedCheckSnapshot,
} from './saved_checks';
import { WorkerDouble } from '../native/worker_double';

const HOUR = 3_600_000;
const NOW = 100 * HOUR;
const PROFILE = 'reachability-v3/native-media-resources-v1/max-20000/sequential';
const CONTEXT: SavedCheckContext = { now: NOW, platform: 'linux', observerProfile: PROFILE, decoderObserverProfile: DECODER_OBSERVER_PROFILE };

const news: CatalogSource = { id: 'news', name: 'News lists', location: 'https://lists.test/news.m3u', kind: 'url' };
const music: CatalogSource = { id: 'music', name: 'Radio', location: 'https://lists.test/radio.m3u', kind: 'url', allowHttp: true };

const channel = (id: string, source: CatalogSource, name: string, category: string, urls = [`https://tv.test/${id}.m3u8`]): CatalogChannel =>
  ({ id, sourceId: source.id, name, category, urls });

async function recordOf(source: CatalogSource, target: CatalogChannel, change: Partial<HealthRecord> = {}): Promise<HealthRecord> {
  const ordinal = change.checkedUrlOrdinal ?? 0;
  return {
    channelId: target.id, sourceId: source.id, checkedUrlOrdinal: ordinal, targetFingerprint: await targetFingerprint(source, target, ordinal),
    schemaVersion: 1, platform: 'linux', observerProfile: PROFILE, observedAt: NOW - HOUR / 2, verdict: 'Reachable',
    evidence: { kind: 'http', status: 200, contentRecognized: true }, origin: 'local', ...change,
  };
}

const snapshotOf = (catalog: CatalogDocument, records: HealthRecord[], revisions = ['3', '7']): SavedCheckSnapshot => ({
  catalog: JSON.stringify(catalog), health: encodeHealthPayload(records), catalogRevision: revisions[0]!, healthRevision: revisions[1]!,
});

const query = (change: Partial<SavedCheckQuery> = {}): SavedCheckQuery => ({ offset: 0, pageSize: 50, query: '', ...change });

const sortById = (records: HealthRecord[]) => [...records].sort((a, b) => (a.channelId < b.channelId ? -1 : 1));

describe('saved checks page', () => {
  const bbc = channel('c1', news, 'Ｎｅｗｓ One', 'General');
  const jazz = channel('c2', music, 'Jazz FM', 'Music', ['https://tv.test/jazz.aac', 'http://backup.test/jazz.aac']);
  const catalog: CatalogDocument = { schemaVersion: 1, sources: [news, music], channels: [bbc, jazz] };

  it('orders newest first, then by identity, and judges each row for this device', async () => {
    const records = sortById([
      await recordOf(news, bbc, { observedAt: NOW - 2 * HOUR }),
      await recordOf(music, jazz, { observedAt: NOW - HOUR / 2 }),
      await recordOf(music, jazz, { checkedUrlOrdinal: 1, observedAt: NOW - HOUR / 2, platform: 'android' }),
      await recordOf(news, bbc, {
        platform: 'linux', observerProfile: DECODER_OBSERVER_PROFILE, observedAt: NOW - 20 * HOUR, verdict: 'PlayedHere',
        evidence: { kind: 'decoded', before: { mediaTime: 1, decodedFrames: 10, width: 640, height: 360 }, after: { mediaTime: 3, decodedFrames: 60, width: 640, height: 360 }, elapsedMilliseconds: 2000 },
      }),
    ]);
    const page = await savedCheckPage(snapshotOf(catalog, records), query(), CONTEXT);
    expect(page.revision).toBe('3:7');
    expect(page.total).toBe(4);
    expect(page.rows.map((row) => [row.name, row.sourceName, row.checkedUrlOrdinal, row.platform, row.freshness])).toEqual([
      ['Jazz FM', 'Radio', 0, 'linux', 'current'],
      ['Jazz FM', 'Radio', 1, 'android', 'different-platform'],
      ['Ｎｅｗｓ One', 'News lists', 0, 'linux', 'stale'],
      // A played record is judged against the decoder profile and stays current for a day.
      ['Ｎｅｗｓ One', 'News lists', 0, 'linux', 'current'],
    ]);
  });

  it.each<[string, string, string[]]>([
    ['no words', '  ', ['c1', 'c2']],
    ['a folded channel name word', 'news', ['c1']],
    ['every word across name, category and source', 'jazz  MUSIC radio', ['c2']],
    ['a word found nowhere', 'jazz sport', []],
  ])('filters by %s', async (_, text, expected) => {
    const records = sortById([await recordOf(news, bbc), await recordOf(music, jazz, { observedAt: NOW - HOUR })]);
    const page = await savedCheckPage(snapshotOf(catalog, records), query({ query: text }), CONTEXT);
    const ids = page.rows.map((row) => (row.name === 'Jazz FM' ? 'c2' : 'c1'));
    expect([ids, page.total]).toEqual([expected, expected.length]);
  });

  it('pages by fifty and computes fingerprints only for the rows shown', async () => {
    const channels = Array.from({ length: 120 }, (_, i) => channel(`k${String(i).padStart(3, '0')}`, news, `Channel ${i}`, 'All'));
    const records = await Promise.all(channels.map((entry, i) => recordOf(news, entry, { observedAt: NOW - i })));
    // A changed address on the first page is found; the same change on an unshown page is not.
    const broken = { ...channels[110]!, urls: ['https://tv.test/moved.m3u8'] };
    const snapshot = snapshotOf({ schemaVersion: 1, sources: [news], channels: [...channels.slice(0, 110), broken, ...channels.slice(111)] }, records);
    const first = await savedCheckPage(snapshot, query(), CONTEXT);
    expect([first.rows.length, first.rows[0]!.name, first.rows[49]!.name, first.total]).toEqual([50, 'Channel 0', 'Channel 49', 120]);
    await expect(savedCheckPage(snapshot, query({ offset: 100, revision: '3:7' }), CONTEXT)).rejects.toThrow(SAVED_CHECKS_MISMATCH);
  });

  it.each<[string, (s: SavedCheckSnapshot) => SavedCheckSnapshot, Partial<SavedCheckQuery>, string]>([
    ['a later page of another revision', (s) => s, { offset: 50, revision: '3:6' }, SAVED_CHECKS_CHANGED],
    ['an offset past 100,000', (s) => s, { offset: 100_001 }, SAVED_CHECK_QUERY_INVALID],
    ['a negative offset', (s) => s, { offset: -1 }, SAVED_CHECK_QUERY_INVALID],
    ['another page size', (s) => s, { pageSize: 49 }, SAVED_CHECK_QUERY_INVALID],
    ['a query of 257 characters', (s) => s, { query: 'q'.repeat(257) }, SAVED_CHECK_QUERY_INVALID],
    ['a revision of 21 digits', (s) => ({ ...s, healthRevision: '1'.repeat(21) }), {}, SAVED_CHECK_REVISION_INVALID],
    ['a revision that is not decimal', (s) => ({ ...s, catalogRevision: '3a' }), {}, SAVED_CHECK_REVISION_INVALID],
    ['a record of a removed channel', (s) => ({ ...s, catalog: JSON.stringify({ ...catalog, channels: [jazz] }) }), {}, SAVED_CHECKS_UNAVAILABLE],
    ['a record of a missing address slot', (s) => ({ ...s, catalog: JSON.stringify({ ...catalog, channels: [bbc, { ...jazz, urls: [jazz.urls[0]] }] }) }), {}, SAVED_CHECKS_UNAVAILABLE],
    ['a record whose source moved', (s) => ({ ...s, catalog: JSON.stringify({ ...catalog, sources: [news, { ...music, location: 'https://lists.test/moved.m3u' }] }) }), {}, SAVED_CHECKS_MISMATCH],
  ])('refuses %s', async (_, change, request, message) => {
    const records = sortById([await recordOf(news, bbc), await recordOf(music, jazz, { checkedUrlOrdinal: 1 })]);
    await expect(savedCheckPage(change(snapshotOf(catalog, records)), query(request), CONTEXT)).rejects.toThrow(message);
  });

  it('accepts the bounds themselves', async () => {
    const records = [await recordOf(news, bbc)];
    const revisions = ['9'.repeat(20), '0'];
    const page = await savedCheckPage(snapshotOf(catalog, records, revisions), query({ offset: 100_000, query: 'q'.repeat(256) }), CONTEXT);
    expect([page.rows, page.total, page.revision]).toEqual([[], 0, `${'9'.repeat(20)}:0`]);
  });
});

describe('saved check worker handler', () => {
  it.each<[string, unknown, unknown]>([
    ['decode without records', { kind: 'decode', snapshot: { catalog: null, health: null } }, { ok: true, value: { catalog: { schemaVersion: 1, sources: [], channels: [] }, health: [] } }],
    ['decode-health of an invalid payload', { kind: 'decode-health', snapshot: { health: '{' } }, { ok: false, error: 'Health payload is invalid JSON.' }],
    ['an unknown kind', { kind: 'erase', snapshot: {} }, { ok: false, error: SAVED_CHECK_UNSUPPORTED }],
    ['a request without a snapshot', { kind: 'decode' }, { ok: false, error: SAVED_CHECK_UNSUPPORTED }],
    ['a page without a query', { kind: 'page', snapshot: { catalog: null, health: null, catalogRevision: '1', healthRevision: '1' } }, { ok: false, error: SAVED_CHECK_QUERY_INVALID }],
  ])('answers %s', async (_, request, reply) => {
    expect(await handleSavedCheckRequest(request)).toEqual(reply);
  });
});

// A worker stand-in that answers through the real handler, or as told.
class SavedCheckWorker extends WorkerDouble {
  posted: unknown[] = [];
  constructor(private readonly answer: 'handler' | 'error' | 'unreadable' | 'silent' | 'unpostable' | ((data: unknown) => unknown) = 'handler') {
    super();
  }
  postMessage(message: unknown) {
    if (this.answer === 'unpostable') throw new DOMException('could not be cloned', 'DataCloneError');
    this.posted.push(message);
    const answer = this.answer;
    if (answer === 'handler') void handleSavedCheckRequest(message).then((reply) => this.reply(reply));
    else if (answer === 'error' || answer === 'unreadable') queueMicrotask(() => this.emit(answer === 'error' ? 'error' : 'messageerror', new Event(answer)));
    else if (answer !== 'silent') queueMicrotask(() => this.reply(answer(message)));
  }
}

describe('saved check launcher', () => {
  const empty: SavedCheckSnapshot = { catalog: null, health: null, catalogRevision: '1', healthRevision: '2' };

  it('reads a page in one worker and ends it', async () => {
    const worker = new SavedCheckWorker();
    expect(await readSavedCheckPage(empty, query(), CONTEXT, undefined, () => worker)).toEqual({ rows: [], total: 0, revision: '1:2' });
    expect([(worker.posted[0] as { kind: string }).kind, worker.terminated, worker.listening]).toEqual(['page', 1, 0]);
  });

  it('decodes saved health in a worker', async () => {
    const record = await recordOf(news, channel('c1', news, 'One', ''));
    expect(await decodeSavedHealth(encodeHealthPayload([record]), undefined, () => new SavedCheckWorker())).toEqual([record]);
  });

  it.each<[string, () => SavedCheckWorker, string]>([
    ['a refusal', () => new SavedCheckWorker(() => ({ ok: false, error: SAVED_CHECKS_CHANGED })), SAVED_CHECKS_CHANGED],
    ['a refusal without words', () => new SavedCheckWorker(() => ({ ok: false })), 'Saved checks could not be read.'],
    ['a reply without ok', () => new SavedCheckWorker(() => ({ value: {} })), SAVED_CHECK_INVALID_REPLY],
    ['a page of 51 rows', () => new SavedCheckWorker(() => ({ ok: true, value: { rows: Array.from({ length: 51 }, () => ({})), total: 51, revision: '1:2' } })), SAVED_CHECK_INVALID_REPLY],
    ['a total below the rows', () => new SavedCheckWorker(() => ({ ok: true, value: { rows: [{}], total: 0, revision: '1:2' } })), SAVED_CHECK_INVALID_REPLY],
    ['an unreadable message', () => new SavedCheckWorker('unreadable'), SAVED_CHECK_INVALID_REPLY],
    ['a worker error', () => new SavedCheckWorker('error'), SAVED_CHECK_WORKER_FAILED],
    ['a request that cannot be posted', () => new SavedCheckWorker('unpostable'), SAVED_CHECK_UNSTARTED],
  ])('fails on %s and ends the worker', async (_, make, message) => {
    const worker = make();
    await expect(readSavedCheckPage(empty, query(), CONTEXT, undefined, () => worker)).rejects.toThrow(message);
    expect([worker.terminated, worker.listening]).toEqual([1, 0]);
  });

  it('fails to start without a worker, and aborts as an abort error', async () => {
    await expect(readSavedCheckPage(empty, query(), CONTEXT, undefined, () => {
      throw new Error('no workers');
    })).rejects.toThrow(SAVED_CHECK_UNSTARTED);
    const worker = new SavedCheckWorker('silent');
    const controller = new AbortController();
    const read = readSavedCheckPage(empty, query(), CONTEXT, controller.signal, () => worker);
    controller.abort();
    await expect(read).rejects.toMatchObject({ name: 'AbortError', message: SAVED_CHECK_CANCELED });
    expect([worker.terminated, worker.listening]).toEqual([1, 0]);
  });
});
