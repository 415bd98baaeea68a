import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { WorkerDouble, keptWorkers } from '../native/worker_double';
import type { CatalogSource } from '../records/catalog_document';
import type { SourceInspection } from '../sources/source_collector';
import {
  ALIAS_GUIDE_LOCATION,
  ALIAS_PROVENANCE_LOCATION,
  ALIAS_PROVENANCE_SHA256,
  CAPTURE_TEXTS,
  buildGuideCapture,
  captureGuides,
  captureSavedGuides,
  checkGuideCaptureValue,
  handleGuideCaptureRequest,
} from './guide_capture';
import { DISCOVERY_TEXTS, discoverGuides } from './guide_discovery';
import { GuideHintError, guideHints } from './guide_hints';

const source = (id: string, extra: Partial<CatalogSource> = {}): CatalogSource =>
  ({ id, name: `List ${id}`, location: `https://lists.example/${id}.m3u`, kind: 'url', ...extra });

const channel = (id: string, providerId?: string, country?: string) => ({
  id, sourceId: 's1', name: id, category: '', urls: [`https://media.example/${id}.m3u8`],
  ...(providerId !== undefined ? { providerId } : {}), ...(country !== undefined ? { geography: { country } } : {}),
});

const snapshot = (channels: unknown[], preferences: Record<string, unknown> | null = null) => ({
  catalog: JSON.stringify({ schemaVersion: 1, sources: [source('s1')], channels }),
  preferences: preferences === null ? null : JSON.stringify({ schemaVersion: 1, ...preferences }),
  catalogRevision: '7',
});

describe('guide hints of a playlist header', () => {
  it.each<[string, string, string[]]>([
    ['two addresses in one attribute, repeated by another', '#EXTM3U x-tvg-url="https://a.example/g.xml,https://b.example/g.xml.gz" tvg-url="https://a.example/g.xml, https://b.example/g.xml.gz"', ['https://a.example/g.xml', 'https://b.example/g.xml.gz']],
    ['any letter case of the name and scheme, BOM and CR', '\ufeff#EXTM3U URL-TVG=HTTPS://Guide.example/x.xml\r\n#EXTINF:-1,A', ['https://guide.example/x.xml']],
    ['other attributes only', '#EXTM3U\tcatchup="append" refresh=3600', []],
    ['a bare header', '#EXTM3U\n#EXTINF:-1,A\nhttps://m.example/a', []],
  ])('%s', (_name, text, hints) => {
    expect(guideHints(text)).toEqual(hints);
  });

  const tooMany = Array.from({ length: 21 }, (_, i) => `https://g${i}.example/guide.xml`).join(',');
  it.each<[string, string, string]>([
    ['no header', '#EXTINF:-1,A', 'header'],
    ['a word glued to the header', '#EXTM3Ux-tvg-url="https://a.example/g"', 'header'],
    ['an unterminated quote', '#EXTM3U x-tvg-url="https://a.example/g', 'attributes'],
    ['a blank guide value', '#EXTM3U tvg-url=" "', 'hint'],
    ['an empty part of the list', '#EXTM3U tvg-url="https://a.example/g,"', 'hint'],
    ['credentials', '#EXTM3U tvg-url="https://u:p@a.example/g"', 'hint'],
    ['a fragment', '#EXTM3U tvg-url="https://a.example/g#x"', 'hint'],
    ['a stray percent', '#EXTM3U tvg-url="https://a.example/g%zz"', 'hint'],
    ['another scheme', '#EXTM3U tvg-url="ftp://a.example/g"', 'hint'],
    ['21 distinct addresses', `#EXTM3U x-tvg-url="${tooMany}"`, 'hint-limit'],
  ])('refuses %s', (_name, text, code) => {
    expect(() => guideHints(text)).toThrow(expect.objectContaining({ code }) as GuideHintError);
  });
});

describe('guide capture', () => {
  it('pairs reviewed channels, collects countries and skips removed channels', () => {
    const capture = buildGuideCapture(snapshot(
      [
        channel('golf', 'PGATour.us@SD'),
        channel('poker', 'WorldPokerTour.us@US'),
        channel('tea', 'Tea.gb'),
        channel('gone', 'CBSSportsGolazoNetwork.us@SD', 'FR'),
        channel('plain', undefined, 'DE'),
        channel('odd', 'Name.usa'),
      ],
      { removedChannels: ['gone'], automaticGuideUpdates: false, preferredRegion: { country: 'US', origin: 'manual' } },
    ));
    expect(capture).toMatchObject({
      catalogRevision: '7', channelCount: 5, registry: null, automaticGuideUpdates: false,
      preferredRegion: { country: 'US', origin: 'manual' }, catalogCountries: ['DE', 'UK', 'US'],
    });
    expect(capture.aliases).toEqual([{
      schemaVersion: 1, guideLocation: ALIAS_GUIDE_LOCATION, provenanceLocation: ALIAS_PROVENANCE_LOCATION, provenanceSha256: ALIAS_PROVENANCE_SHA256,
      pairs: [
        { catalogSourceId: 's1', appChannelId: 'golf', providerId: 'PGATour.us@SD', xmltvChannelId: '5de94dacb394a300099fa22a' },
        { catalogSourceId: 's1', appChannelId: 'poker', providerId: 'WorldPokerTour.us@US', xmltvChannelId: '5616f9c0ada51f8004c4b091' },
      ],
    }]);
    // What the page accepts is what the worker built.
    expect(checkGuideCaptureValue(JSON.parse(JSON.stringify(capture)))).toEqual(capture);
  });

  it('reads an empty store as an empty catalog with default preferences, still carrying the alias document', () => {
    const capture = buildGuideCapture({ catalog: null, preferences: null, catalogRevision: '0' });
    expect(capture).toMatchObject({ channelCount: 0, sources: [], automaticGuideUpdates: true, preferenceKey: '[null,null,true]', catalogCountries: [] });
    expect(capture.aliases[0]?.pairs).toEqual([]);
  });

  it('keeps at most 300 countries, the first collected', () => {
    const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ';
    const codes = [...letters].flatMap((a) => [...letters].map((b) => `${a}${b}`)).filter((code) => code !== 'GB').slice(0, 301);
    const capture = buildGuideCapture(snapshot(codes.map((code, i) => channel(`c${i}`, undefined, code)).reverse()));
    expect(capture.catalogCountries).toHaveLength(300);
    expect(capture.catalogCountries).not.toContain(codes[0]);
  });

  it('refuses more than 1,024 alias pairs, and the worker answers its one failure text', () => {
    const many = snapshot(Array.from({ length: 1_025 }, (_, i) => channel(`g${i}`, 'PGATour.us@SD')));
    expect(() => buildGuideCapture(many)).toThrow(CAPTURE_TEXTS.aliases);
    expect(handleGuideCaptureRequest(many)).toEqual({ ok: false, error: CAPTURE_TEXTS.prepare });
    expect(handleGuideCaptureRequest({ ...many, catalogRevision: '01' })).toEqual({ ok: false, error: CAPTURE_TEXTS.prepare });
  });

  it('takes the alias values from the core settings the core checks them against', () => {
    const settings = readFileSync(new URL('../../../src/common/settings.h', import.meta.url).pathname, 'utf8');
    for (const value of [ALIAS_GUIDE_LOCATION, ALIAS_PROVENANCE_LOCATION, ALIAS_PROVENANCE_SHA256]) expect(settings).toContain(`"${value}"`);
  });

  const valid = () => JSON.parse(JSON.stringify(buildGuideCapture(snapshot([channel('golf', 'PGATour.us@SD')], { reviewedGuideProviders: [] })))) as Record<string, unknown>;
  it.each<[string, (capture: Record<string, unknown>) => void, string]>([
    ['a preference key that does not match its members', (c) => { c['automaticGuideUpdates'] = false; }, CAPTURE_TEXTS.inconsistent],
    ['another guide location', (c) => { (c['aliases'] as Array<Record<string, unknown>>)[0]!['guideLocation'] = 'https://x.example/g.xml'; }, CAPTURE_TEXTS.aliases],
    ['a pair the reviewed table does not hold', (c) => { ((c['aliases'] as Array<{ pairs: Array<Record<string, unknown>> }>)[0]!.pairs[0]!)['xmltvChannelId'] = 'other'; }, CAPTURE_TEXTS.aliases],
    ['a repeated pair', (c) => { const doc = (c['aliases'] as Array<{ pairs: unknown[] }>)[0]!; doc.pairs.push(doc.pairs[0]); }, CAPTURE_TEXTS.aliases],
    ['two alias documents', (c) => { c['aliases'] = [...(c['aliases'] as unknown[]), ...(c['aliases'] as unknown[])]; }, CAPTURE_TEXTS.aliases],
    ['countries out of order', (c) => { c['catalogCountries'] = ['US', 'DE']; }, CAPTURE_TEXTS.invalid],
    ['an extra member', (c) => { c['extra'] = 1; }, CAPTURE_TEXTS.invalid],
    ['a channel count above the catalog limit', (c) => { c['channelCount'] = 100_001; }, CAPTURE_TEXTS.invalid],
  ])('refuses a reply with %s', (_name, change, message) => {
    const capture = valid();
    change(capture);
    expect(() => checkGuideCaptureValue(capture)).toThrow(message);
  });
});

class CaptureWorker extends WorkerDouble {
  posted: unknown[] = [];
  constructor(private readonly answer: (message: unknown) => unknown) {
    super();
  }
  postMessage(message: unknown) {
    this.posted.push(message);
    const data = this.answer(message);
    if (data !== undefined) queueMicrotask(() => this.reply(data));
  }
}

describe('guide capture worker call', () => {
  it('reads the stored snapshot once, runs one worker on it and ends it', async () => {
    const workers = keptWorkers(() => new CaptureWorker(handleGuideCaptureRequest));
    const stored = snapshot([channel('golf', 'PGATour.us@SD')]);
    let reads = 0;
    const records = { readGuideCapture: async () => { reads += 1; return stored; } };
    const capture = await captureSavedGuides(records, undefined, workers.factory);
    expect(reads).toBe(1);
    expect(capture.channelCount).toBe(1);
    expect(workers.started.map((w) => [w.posted, w.terminated, w.listening])).toEqual([[[stored], 1, 0]]);
  });

  it.each<[string, unknown, string]>([
    ['the worker failure', { ok: false, error: CAPTURE_TEXTS.prepare }, CAPTURE_TEXTS.prepare],
    ['an unreadable reply', { ok: true }, CAPTURE_TEXTS.unreadable],
    ['a reply whose key disagrees', { ok: true, value: { ...buildGuideCapture(snapshot([])), preferenceKey: '[]' } }, CAPTURE_TEXTS.inconsistent],
  ])('fails with %s', async (_name, reply, message) => {
    await expect(captureGuides(snapshot([]), undefined, () => new CaptureWorker(() => reply))).rejects.toThrow(message);
  });

  it('ends the worker on abort with an AbortError, and names a worker that did not start', async () => {
    const controller = new AbortController();
    const worker = new CaptureWorker(() => undefined);
    const pending = captureGuides(snapshot([]), controller.signal, () => worker);
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError', message: CAPTURE_TEXTS.canceled });
    expect(worker.terminated).toBe(1);
    await expect(captureGuides(snapshot([]), undefined, () => { throw new Error('no'); })).rejects.toThrow(CAPTURE_TEXTS.unstarted);
  });
});

describe('guide reference discovery', () => {
  const provider = { id: 'p1', name: 'Reviewed', location: 'https://a.example/g.xml', provenance: 'https://review.example/p1', limitations: 'US only' };
  const playlist = (header: string): SourceInspection => ({ kind: 'catalog', text: `${header}\n#EXTINF:-1,A\nhttps://m.example/a` });

  it('lists the registry first, joins hints to known candidates and inspects an address once', async () => {
    const asked: string[] = [];
    const answers: Record<string, SourceInspection> = {
      'https://lists.example/a.m3u': playlist('#EXTM3U x-tvg-url="https://a.example/g.xml,http://b.example/g.xml"'),
      'https://lists.example/c.m3u': { kind: 'media', mime: 'video/mp4' },
      'https://lists.example/d.m3u': playlist('#EXTM3U'),
      'https://lists.example/e.m3u': playlist('#EXTM3U tvg-url="bad address"'),
    };
    const inspect = async (location: string) => {
      asked.push(location);
      return answers[location]!;
    };
    const sources = [
      source('a'), { ...source('b'), name: 'Copy', location: 'https://lists.example/a.m3u' }, source('c'), source('d'), source('e'),
      source('f', { kind: 'file', location: 'f.m3u' }), source('g', { contentKind: 'hls' }),
    ];
    const result = await discoverGuides(sources, inspect, new AbortController().signal, { registry: [provider] });
    expect(asked).toEqual(['https://lists.example/a.m3u', 'https://lists.example/c.m3u', 'https://lists.example/d.m3u', 'https://lists.example/e.m3u']);
    expect(result.candidates).toEqual([
      {
        location: provider.location, name: 'Reviewed', playlistNames: ['List a', 'Copy'], allowHttp: false, requiresHttpPermission: false,
        registryId: 'p1', provenance: provider.provenance, limitations: 'US only',
      },
      { location: 'http://b.example/g.xml', name: 'List a program guide', playlistNames: ['List a', 'Copy'], allowHttp: false, requiresHttpPermission: true },
    ]);
    expect(result.outcomes.map((o) => [o.sourceId, o.status, o.message])).toEqual([
      ['a', 'found', DISCOVERY_TEXTS.found], ['b', 'found', DISCOVERY_TEXTS.found], ['c', 'none', DISCOVERY_TEXTS.notPlaylist],
      ['d', 'none', DISCOVERY_TEXTS.noReference], ['e', 'failed', DISCOVERY_TEXTS.failed],
      ['f', 'none', DISCOVERY_TEXTS.noPlaylist], ['g', 'none', DISCOVERY_TEXTS.noPlaylist],
    ]);
  });

  it.each<[string, unknown[]]>([
    ['a repeated id', [provider, { ...provider, location: 'https://c.example/g.xml' }]],
    ['a repeated location', [provider, { ...provider, id: 'p2' }]],
    ['an http provenance', [{ ...provider, provenance: 'http://review.example/p1' }]],
    ['blank limitations', [{ ...provider, limitations: ' ' }]],
  ])('refuses a registry with %s', async (_name, registry) => {
    await expect(discoverGuides([], async () => playlist('#EXTM3U'), new AbortController().signal, { registry })).rejects.toThrow(DISCOVERY_TEXTS.registryInvalid);
  });

  it('fails a source whose hints would pass 1,000 candidates, and ends on abort', async () => {
    const registry = Array.from({ length: 999 }, (_, i) => ({ ...provider, id: `p${i}`, location: `https://r${i}.example/g.xml` }));
    const header = '#EXTM3U x-tvg-url="https://n1.example/g.xml,https://n2.example/g.xml"';
    const result = await discoverGuides([source('a')], async () => playlist(header), new AbortController().signal, { registry });
    expect(result.outcomes[0]?.status).toBe('failed');
    expect(result.candidates).toHaveLength(999);
    await expect(discoverGuides(Array.from({ length: 101 }, (_, i) => source(`s${i}`)), async () => playlist('#EXTM3U'), new AbortController().signal))
      .rejects.toThrow(DISCOVERY_TEXTS.tooManySources);

    const controller = new AbortController();
    const inspect = (_l: string, _h: boolean, signal?: AbortSignal) =>
      new Promise<SourceInspection>((_resolve, reject) => signal?.addEventListener('abort', () => reject(signal.reason)));
    const pending = discoverGuides([source('a'), source('b')], inspect, controller.signal);
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
  });
});
