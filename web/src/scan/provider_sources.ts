// Which sources a scan covers: the saved address sources and the reviewed channel providers,
// compared by normalized address and HTTP permission, without placeholder addresses and without
// the public collection's playlists that only repeat its index playlist. Also the HTTP
// permission a saved source takes over from a reviewed provider with the same address.
import { normalizeSource, type CatalogDocument, type CatalogSource } from '../records/catalog_document';
import type { Preferences } from '../records/preferences';
import type { ChannelProvider } from '../sources/provider_registry';
import { PUBLIC_PLAYLIST_ALIASES, PUBLIC_PLAYLIST_INDEX } from '../sources/public_playlists';

// A documentation host, or a file literally named FILENAME: an address left as an example.
const PLACEHOLDER_HOSTS = new Set(['example.com', 'example.net', 'example.org']);
const PLACEHOLDER_FILE = /\/FILENAME\.m3u8?$/;

function placeholderProvider(location: string): boolean {
  try {
    const url = new URL(location);
    return PLACEHOLDER_HOSTS.has(url.hostname.toLowerCase()) || PLACEHOLDER_FILE.test(url.pathname);
  } catch {
    return true;
  }
}

const normalizedAddress = (location: string) => {
  try {
    return new URL(location).href;
  } catch {
    return location;
  }
};
const scopeKey = (location: string, allowHttp: boolean | undefined) => JSON.stringify([normalizedAddress(location), allowHttp === true]);

/**
 * The sources a scan covers when none are named: the saved address sources, then every
 * reviewed channel provider that is not one of them already (same address and HTTP
 * permission) and whose address is not a placeholder. The public collection's best-of and
 * online playlists repeat its index playlist, so beside an index playlist with the same HTTP
 * permission they are left out, unless they are saved sources themselves. A source whose key
 * an earlier one has is dropped.
 */
export function scanProviderSources(catalog: CatalogDocument, providers: readonly ChannelProvider[]): CatalogSource[] {
  const scope = catalog.sources.filter((source) => source.kind === 'url');
  const keys = new Set(scope.map((source) => scopeKey(source.location, source.allowHttp)));
  const ids = new Set(scope.map((source) => source.id));
  for (const provider of providers) {
    let source: CatalogSource;
    try {
      source = normalizeSource({ id: provider.id, name: provider.name, location: provider.location, kind: 'url', allowHttp: provider.allowHttp === true });
    } catch {
      continue; // the stored registry was checked when written; an entry unfit as a source is left out
    }
    const key = scopeKey(source.location, source.allowHttp);
    if (keys.has(key) || ids.has(source.id) || placeholderProvider(source.location)) continue;
    keys.add(key);
    ids.add(source.id);
    scope.push(source);
  }
  const saved = new Set(catalog.sources.map((source) => source.id));
  const indexGrants = new Set(scope.filter((source) => normalizedAddress(source.location) === PUBLIC_PLAYLIST_INDEX)
    .map((source) => source.allowHttp === true));
  const kept = new Set<string>();
  return scope.filter((source) => {
    const alias = PUBLIC_PLAYLIST_ALIASES.has(normalizedAddress(source.location));
    if (alias && !saved.has(source.id) && indexGrants.has(source.allowHttp === true)) return false;
    const key = scopeKey(source.location, source.allowHttp);
    if (kept.has(key)) return false;
    kept.add(key);
    return true;
  });
}

/** The scan's sources: an existing address source with the same address keeps its identity. */
export function captureSources(
  catalog: CatalogDocument,
  entries: readonly CatalogSource[] | undefined,
  providers: readonly ChannelProvider[] = [],
): CatalogSource[] {
  if (entries === undefined) return scanProviderSources(catalog, providers);
  return entries.map((entry) => {
    const saved = catalog.sources.find((source) => source.kind === 'url' && entry.kind === 'url' && source.location === entry.location);
    return normalizeSource(saved ? { ...saved, allowHttp: entry.allowHttp === true || saved.allowHttp === true } : entry);
  });
}


/** The saved documents after an HTTP adoption. */
export interface HttpAdoption {
  catalog: CatalogDocument;
  preferences: Preferences;
}

const providerAddress = (provider: unknown): string | undefined => {
  const location = typeof provider === 'object' && provider !== null ? (provider as { location?: unknown }).location : undefined;
  return typeof location === 'string' ? normalizedAddress(location) : undefined;
};

/**
 * Reviewed channel providers always allow plain HTTP. When a provider's address is also a saved
 * address source (of the catalog or the preferences) without that permission, the source takes
 * it over in both documents, and every provider with that address carries it too, so the scan
 * reads the address one way. Null when nothing changes.
 */
export function includedHttpAdoption(catalog: CatalogDocument, preferences: Preferences): HttpAdoption | null {
  const providers = preferences.reviewedChannelProviders ?? [];
  const provided = new Set(providers.map(providerAddress));
  const adopted = new Set([...catalog.sources, ...preferences.sources]
    .filter((source) => source.kind === 'url' && source.allowHttp !== true && provided.has(normalizedAddress(source.location)))
    .map((source) => normalizedAddress(source.location)));
  if (adopted.size === 0) return null;
  const grant = (source: CatalogSource): CatalogSource =>
    source.kind === 'url' && source.allowHttp !== true && adopted.has(normalizedAddress(source.location)) ? { ...source, allowHttp: true } : source;
  return {
    catalog: { ...catalog, sources: catalog.sources.map(grant) },
    preferences: {
      ...preferences,
      sources: preferences.sources.map(grant),
      reviewedChannelProviders: providers.map((provider) => {
        const address = providerAddress(provider);
        return address !== undefined && adopted.has(address) ? { ...(provider as ChannelProvider), allowHttp: true } : provider;
      }),
    },
  };
}
