import { describe, expect, it } from 'vitest';
import type { CatalogDocument, CatalogSource } from '../records/catalog_document';
import { defaultPreferences, type Preferences } from '../records/preferences';
import { includedHttpAdoption } from './provider_sources';

const ADDRESS = 'https://lists.test/tv.m3u';
const url = (id: string, location: string, allowHttp?: boolean): CatalogSource =>
  ({ id, name: id, location, kind: 'url', ...(allowHttp === undefined ? {} : { allowHttp }) });
const provider = (id: string, location: string, allowHttp: boolean) => ({ id, name: id, location, provenance: location, allowHttp });

function documents(catalogSources: CatalogSource[], preferenceSources: CatalogSource[], providers: unknown[]) {
  const catalog: CatalogDocument = { schemaVersion: 1, sources: catalogSources, channels: [] };
  const preferences: Preferences = { ...defaultPreferences(), sources: preferenceSources, reviewedChannelProviders: providers };
  return { catalog, preferences };
}
type ChannelProviderLike = { id: string; allowHttp?: boolean };
const grants = (sources: readonly ChannelProviderLike[]) => sources.map((source) => [source.id, source.allowHttp === true]);

describe('included HTTP adoption', () => {
  it.each([
    ['a saved source without the permission',
      [url('saved', ADDRESS), url('other', 'https://other.test/a.m3u')], [url('saved', ADDRESS)], [provider('p', ADDRESS, true)],
      [['saved', true], ['other', false]], [['saved', true]], [['p', true]]],
    ['an address written in another form, and a provider that lacked the permission too',
      [url('saved', 'HTTPS://LISTS.test:443/tv.m3u', false)], [], [provider('p', ADDRESS, false), provider('q', 'https://q.test/b.m3u', false)],
      [['saved', true]], [], [['p', true], ['q', false]]],
    ['a source only the preferences hold',
      [], [url('saved', ADDRESS)], [provider('p', ADDRESS, true)],
      [], [['saved', true]], [['p', true]]],
  ])('%s', (_case, catalogSources, preferenceSources, providers, catalogGrants, preferenceGrants, providerGrants) => {
    const { catalog, preferences } = documents(catalogSources, preferenceSources, providers);
    const adoption = includedHttpAdoption(catalog, preferences);
    expect(adoption).not.toBeNull();
    expect(grants(adoption!.catalog.sources)).toEqual(catalogGrants);
    expect(grants(adoption!.preferences.sources)).toEqual(preferenceGrants);
    expect(grants(adoption!.preferences.reviewedChannelProviders as ChannelProviderLike[])).toEqual(providerGrants);
    // The documents it was given stay as they were.
    expect(catalog.sources).toEqual(catalogSources);
  });

  it.each([
    ['the saved source already allows HTTP', [url('saved', ADDRESS, true)], [url('saved', ADDRESS, true)], [provider('p', ADDRESS, true)]],
    ['no provider names a saved address', [url('saved', ADDRESS)], [url('saved', ADDRESS)], [provider('p', 'https://else.test/tv.m3u', true)]],
    ['the saved source is a file', [{ id: 'f', name: 'f', location: ADDRESS, kind: 'file' as const }], [], [provider('p', ADDRESS, true)]],
    ['there are no providers', [url('saved', ADDRESS)], [url('saved', ADDRESS)], []],
    ['a provider entry has no address', [url('saved', ADDRESS)], [url('saved', ADDRESS)], [{ id: 'p' }, null]],
  ])('changes nothing when %s', (_case, catalogSources, preferenceSources, providers) => {
    const { catalog, preferences } = documents(catalogSources, preferenceSources, providers);
    expect(includedHttpAdoption(catalog, preferences)).toBeNull();
  });
});
