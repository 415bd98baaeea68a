import { describe, expect, it } from 'vitest';
import {
  applyDiscoveryResult, DISCOVERED_INVALID, discoveryProgressText, noSourcesMessage, providerName,
} from './discovered_providers';
import { defaultProviderRegistry, type ProviderRegistry } from './provider_registry';
import type { DiscoveredSource } from './online_discovery';

const source = (location: string, changes: Partial<DiscoveredSource> = {}): DiscoveredSource => ({
  label: location.split('/').pop()!, provenance: 'https://host.test/o/r/blob/main/README.md', location,
  format: location.endsWith('.xml') ? 'xmltv' : 'm3u', reason: 'Published document link.', rights: 'unknown',
  directoryIds: [3], provenances: ['https://host.test/o/r/blob/main/README.md'], allowHttp: false, ...changes,
});
const sequence = () => {
  let next = 0;
  return () => `id-${(next += 1)}`;
};
const none = new Set<string>();

describe('applying a discovery to the provider registry', () => {
  it('adds new locations as providers and audits existing ones', () => {
    const current: ProviderRegistry = {
      ...defaultProviderRegistry(),
      reviewedChannelProviders: [{ id: 'old', name: 'Old', location: 'https://cdn.test/old.m3u', provenance: 'https://host.test/x', allowHttp: true }],
    };
    const applied = applyDiscoveryResult(current, {
      channels: [source('https://cdn.test/old.m3u'), source('https://cdn.test/new.m3u', { directoryIds: [3, 4] })],
      guides: [source('https://cdn.test/epg.xml')],
    }, none, none, sequence());
    expect(applied.changed).toBe(true);
    expect(applied.registry.reviewedChannelProviders).toEqual([
      current.reviewedChannelProviders[0],
      { id: 'id-1', name: 'new.m3u', location: 'https://cdn.test/new.m3u', provenance: 'https://host.test/o/r/blob/main/README.md', allowHttp: true },
    ]);
    expect(applied.registry.reviewedGuideProviders).toEqual([{
      id: 'id-2', name: 'epg.xml', location: 'https://cdn.test/epg.xml', provenance: 'https://host.test/o/r/blob/main/README.md',
      limitations: 'Discovered published guide candidate. Freshness, channel matching, schedule coverage and rights have not been verified.',
    }]);
    expect(applied.audit.map(({ kind, providerId, action, directoryIds }) => [kind, providerId, action, directoryIds])).toEqual([
      ['channel', 'old', 'existing', [3]], ['channel', 'id-1', 'added', [3, 4]], ['guide', 'id-2', 'added', [3]],
    ]);
  });

  it('prunes and skips unavailable locations unless a saved source uses them', () => {
    const current: ProviderRegistry = {
      ...defaultProviderRegistry(),
      reviewedChannelProviders: [
        { id: 'dead', name: 'Dead', location: 'https://cdn.test/dead.m3u', provenance: 'https://host.test/x', allowHttp: true },
        { id: 'saved', name: 'Saved', location: 'https://cdn.test/saved.m3u', provenance: 'https://host.test/x', allowHttp: true },
      ],
    };
    const unavailable = new Set(['https://cdn.test/dead.m3u', 'https://cdn.test/saved.m3u', 'https://cdn.test/gone.m3u', 'https://cdn.test/kept.m3u']);
    const keep = new Set(['https://cdn.test/saved.m3u', 'https://cdn.test/kept.m3u']);
    const applied = applyDiscoveryResult(current, {
      channels: [source('https://cdn.test/gone.m3u'), source('https://cdn.test/kept.m3u')], guides: [],
    }, unavailable, keep, sequence());
    expect(applied.pruned.map((provider) => provider.id)).toEqual(['dead']);
    expect(applied.registry.reviewedChannelProviders.map((provider) => provider.location)).toEqual([
      'https://cdn.test/saved.m3u', 'https://cdn.test/kept.m3u']);
  });

  it('reports no change when every location is known', () => {
    const first = applyDiscoveryResult(defaultProviderRegistry(), { channels: [source('https://cdn.test/a.m3u')], guides: [] }, none, none, sequence());
    const again = applyDiscoveryResult(first.registry, { channels: [source('https://cdn.test/a.m3u')], guides: [] }, none, none, sequence());
    expect(again.changed).toBe(false);
    expect(again.registry).toEqual(first.registry);
  });

  it('draws a fresh identity when one is taken or unusable', () => {
    const ids = ['taken', 'https://x.test', 'x'.repeat(257), 'fresh'];
    const current: ProviderRegistry = {
      ...defaultProviderRegistry(),
      reviewedGuideProviders: [{ id: 'taken', name: 'G', location: 'https://cdn.test/g.xml', provenance: 'https://host.test/x', limitations: '' }],
    };
    const applied = applyDiscoveryResult(current, { channels: [source('https://cdn.test/a.m3u')], guides: [] }, none, none, () => ids.shift()!);
    expect(applied.registry.reviewedChannelProviders[0]!.id).toBe('fresh');
  });

  it('stops adding at 100 channel providers', () => {
    const current: ProviderRegistry = {
      ...defaultProviderRegistry(),
      reviewedChannelProviders: Array.from({ length: 99 }, (_, i) =>
        ({ id: `p${i}`, name: 'P', location: `https://cdn.test/p${i}.m3u`, provenance: 'https://host.test/x', allowHttp: true })),
    };
    const applied = applyDiscoveryResult(current, { channels: [source('https://cdn.test/a.m3u'), source('https://cdn.test/b.m3u')], guides: [] },
      none, none, sequence());
    expect(applied.registry.reviewedChannelProviders).toHaveLength(100);
    expect(applied.audit.map((entry) => entry.location)).toEqual(['https://cdn.test/a.m3u']);
  });

  it.each<[string, { channels: DiscoveredSource[]; guides: DiscoveredSource[] }]>([
    ['101 channel sources', { channels: Array.from({ length: 101 }, (_, i) => source(`https://cdn.test/${i}.m3u`)), guides: [] }],
    ['a guide among the channels', { channels: [source('https://cdn.test/g.xml')], guides: [] }],
    ['a playlist among the guides', { channels: [], guides: [source('https://cdn.test/a.m3u')] }],
    ['plain HTTP allowed', { channels: [source('https://cdn.test/a.m3u', { allowHttp: true as false })], guides: [] }],
    ['an http location', { channels: [source('http://cdn.test/a.m3u')], guides: [] }],
    ['no directory', { channels: [source('https://cdn.test/a.m3u', { directoryIds: [] })], guides: [] }],
    ['21 directories', { channels: [source('https://cdn.test/a.m3u', { directoryIds: Array.from({ length: 21 }, (_, i) => i + 1) })], guides: [] }],
    ['repeated provenances', { channels: [source('https://cdn.test/a.m3u', { provenances: ['https://host.test/a', 'https://host.test/a'] })], guides: [] }],
    ['an unusable provenance', { channels: [source('https://cdn.test/a.m3u', { provenances: ['javascript:alert(1)'] })], guides: [] }],
  ])('refuses a result with %s', (_case, result) => {
    expect(() => applyDiscoveryResult(defaultProviderRegistry(), result, none, none, sequence())).toThrow(DISCOVERED_INVALID);
  });

  it.each<[string, Partial<DiscoveredSource>, boolean, string]>([
    ['the label', { label: 'News' }, false, 'News'],
    ['the last segment for a long label', { label: 'x'.repeat(513) }, false, 'news one.m3u'],
    ['the last segment for a blank label', { label: ' ' }, true, 'news one.m3u'],
    ['the kind name without either', { label: '', location: 'https://cdn.test/' }, false, 'Discovered channel source'],
    ['the guide kind name', { label: '', location: 'https://cdn.test/' }, true, 'Discovered program guide'],
  ])('names a provider by %s', (_case, changes, guide, expected) => {
    expect(providerName({ ...source('https://cdn.test/news%20one.m3u'), ...changes }, guide)).toBe(expected);
  });
});

describe('discovery sentences', () => {
  const clock = (at: number) => `T${at}`;
  it.each<[string, { rateLimited?: { retryAtMs: number | null } }, string]>([
    ['a future reset', { rateLimited: { retryAtMs: 5_000 } },
      'Public source lists are temporarily rate-limited until T5000. Your saved channels are retained. Try Rescan after that time.'],
    ['a past reset', { rateLimited: { retryAtMs: 500 } },
      'Public source lists are temporarily rate-limited. Your saved channels are retained. Try Rescan in about an hour.'],
    ['an unknown reset', { rateLimited: { retryAtMs: null } },
      'Public source lists are temporarily rate-limited. Your saved channels are retained. Try Rescan in about an hour.'],
    ['no rate limit', {}, 'No public channel sources could be found. Your saved channels are retained. Select Rescan to try again.'],
  ])('after %s', (_case, result, expected) => {
    expect(noSourcesMessage(result, 1_000, clock)).toBe(expected);
  });

  it('shows the local time with two-digit minutes', () => {
    const at = new Date(2026, 0, 2, 9, 5).getTime();
    expect(noSourcesMessage({ rateLimited: { retryAtMs: at } }, at - 1)).toContain('until 9:05.');
  });

  it('tells the running progress', () => {
    expect(discoveryProgressText({ checkedDirectories: 2, totalDirectories: 7, channelSources: 14, elapsedMilliseconds: 3_999 }))
      .toBe('Finding sources · 2 of 7 sites checked · 14 channel sources found · 3s');
  });
});
