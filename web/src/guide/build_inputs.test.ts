import { describe, expect, it } from 'vitest';
import { ALIAS_REFERENCE, type AliasDocument } from './aliases';
import { BuildInputs, FAILED_DISCOVERY_REUSE_MS, type BuildCapture, type GuideLinks } from './build_inputs';
import { sourceIndex } from './guide_client';
import { sameGuideScope } from './guide_area';

const MIRROR = 'https://guide-mirror.example/feeds/';
const PLAYLIST = { id: 'tv', name: 'My list', location: 'https://lists.example/tv.m3u', kind: 'url' as const, allowHttp: false };
const aliases: AliasDocument = { schemaVersion: 1, ...ALIAS_REFERENCE, pairs: [] };

const capture = (change: Partial<BuildCapture> = {}): BuildCapture => ({
  catalogRevision: '4', channelCount: 3, sources: [PLAYLIST], registry: null, preferredRegion: { country: 'US', origin: 'manual' } as never,
  automaticGuideUpdates: true, preferenceKey: '[null,null,true]', aliases: [aliases], catalogCountries: ['US'], ...change,
});

const links = (failed: boolean): GuideLinks => ({
  candidates: [
    { location: 'https://reviewed.example/guide.xml.gz', name: 'Reviewed', playlistNames: [], requiresHttpPermission: false, limitations: 'Some' },
    { location: 'https://lists.example/guide.xml', name: 'My list program guide', playlistNames: ['My list'], requiresHttpPermission: false },
  ],
  outcomes: [{ sourceId: 'tv', status: failed ? 'failed' : 'found' }],
});

function inputs(failed = false) {
  let now = 1_000_000;
  const discoveries: unknown[] = [];
  let current = capture();
  const built = new BuildInputs({
    capture: async () => current,
    discover: async (sources, registry) => {
      discoveries.push([sources.map((s) => s.id), registry]);
      return links(failed);
    },
    now: () => now,
  });
  return {
    built, discoveries,
    advance: (ms: number) => void (now += ms),
    recapture: (change: Partial<BuildCapture>) => void (current = capture(change)),
  };
}

const feeds = async () => ({
  packs: [
    { name: 'US pack', location: `${MIRROR}epg_ripper_US1.xml.gz`, channels: 4 },
    { name: 'Catch-all', location: `${MIRROR}epg_ripper_ALL_SOURCES1.xml.gz`, channels: 9 },
    { name: 'Free service', location: ALIAS_REFERENCE.guideLocation, channels: 2 },
  ],
  sources: [],
  index: sourceIndex([]),
});
const signal = new AbortController().signal;

describe('the guide build\'s inputs', () => {
  it('ranks the playlist\'s link first, the country\'s feeds next and the catch-all last, with the aliases on their feed', async () => {
    const { built } = inputs();
    let read = 0;
    const snapshot = await built.snapshot(signal, () => void (read += 1), feeds);
    expect(read).toBe(1);
    expect(snapshot.providers.map((p) => [p.name, p.rank])).toEqual([
      ['My list program guide', 0], ['US pack', 1], ['Free service', 1], ['Reviewed', 2], ['Catch-all', 3],
    ]);
    expect(snapshot.providers.find((p) => p.name === 'Free service')!.aliases).toEqual(aliases);
    expect(snapshot.providers.filter((p) => p.aliases !== undefined)).toHaveLength(1);
    expect(snapshot).toMatchObject({ catalogRevision: '4', channelCount: 3, catalogCountries: ['US'] });
    expect(snapshot.discoveryFailed).toBeUndefined();
    expect(built.lastCapture?.catalogRevision).toBe('4');
  });

  it('reads the playlists again only when the preferences or sources changed', async () => {
    const { built, discoveries, advance, recapture } = inputs();
    await built.snapshot(signal, () => undefined, feeds);
    advance(10 * FAILED_DISCOVERY_REUSE_MS);
    await built.snapshot(signal, () => undefined, feeds);
    expect(discoveries).toHaveLength(1);
    recapture({ preferenceKey: '[null,null,false]' });
    await built.snapshot(signal, () => undefined, feeds);
    recapture({ preferenceKey: '[null,null,false]', sources: [{ ...PLAYLIST, id: 'other' }] });
    await built.snapshot(signal, () => undefined, feeds);
    expect(discoveries).toEqual([[['tv'], null], [['tv'], null], [['other'], null]]);
  });

  it('reuses a discovery with an unreadable playlist for 90 seconds, and counts the playlist', async () => {
    const { built, discoveries, advance } = inputs(true);
    const first = await built.snapshot(signal, () => undefined, feeds);
    expect(first.discoveryFailed).toBe(1);
    advance(FAILED_DISCOVERY_REUSE_MS - 1);
    await built.snapshot(signal, () => undefined, feeds);
    expect(discoveries).toHaveLength(1);
    advance(1);
    await built.snapshot(signal, () => undefined, feeds);
    expect(discoveries).toHaveLength(2);
  });

  it('hands the cached links only to a capture of the same preferences and sources', async () => {
    const { built } = inputs();
    await built.links(capture(), signal);
    expect(built.cachedLinks(capture({ catalogRevision: '9' }))?.candidates).toHaveLength(2);
    expect(built.cachedLinks(capture({ preferenceKey: 'other' }))).toBeUndefined();
  });
});

describe('a connection after its build\'s capture', () => {
  it.each([
    ['the same capture', capture(), false, true],
    ['another catalog revision', capture({ catalogRevision: '5' }), false, false],
    ['other preferences', capture({ preferenceKey: 'x' }), false, false],
    ['other sources', capture({ sources: [] }), false, false],
    ['a cache-only connection after a catalog change', capture({ catalogRevision: '5' }), true, true],
    ['a cache-only connection with automatic updates off', capture({ automaticGuideUpdates: false }), true, false],
  ])('%s: %s', (_name, now, cacheOnly, same) => {
    expect(sameGuideScope(capture(), now, cacheOnly)).toBe(same);
  });

  it('refuses a full connection with no build capture behind it', () => {
    expect(sameGuideScope(undefined, capture(), false)).toBe(false);
  });
});
