// Moving a playlist database exported by an earlier application into the library. Its channels
// become one file source; favourites and blacklist entries, which the old application kept as
// addresses, become channel identities where the address names exactly one channel. The rest
// stay as keys derived from the reference, so a later import of the same file can still match
// them. Runs in the transfer worker.
import { emptyCatalog, normalizeSource, type CatalogChannel, type CatalogSource } from '../records/catalog_document';
import { defaultPreferences } from '../records/preferences';
import { reconcileIdentities } from './identity';
import type { ChannelCandidate } from './playlist';
import type { BackupRecord } from './backup_transfer';

export const LEGACY_TEXT_LIMIT = 20_971_520;
const LIST_LIMIT = 100_000;
const SOURCE_LIST_LIMIT = 100;
const BINDING_LIMIT = 100;
const TEXT_LIMIT = 16_384;
const NESTING_LIMIT = 64;
const DIGEST_BATCH = 32;

const SCHEMA = 'Unsupported legacy JSON schema. A master_db array is required.';
const SOURCE_LISTS = ['custom_sources', 'user_m3u_lists'] as const;
type SourceList = (typeof SOURCE_LISTS)[number];
const ROOT_FIELDS = new Set(['master_db', 'favorites', 'blacklist', ...SOURCE_LISTS, 'schemaVersion']);
const CHANNEL_FIELDS = new Set(['name', 'url', 'group', 'lang', 'providerId', 'tvg-id']);

export interface LegacyPreview {
  importedChannels: number;
  exactDuplicatesRemoved: number;
  matchedFavorites: number;
  matchedRemovedChannels: number;
  ambiguousFavorites: number;
  ambiguousRemovedChannels: number;
  unmatchedFavorites: number;
  unmatchedRemovedChannels: number;
  unresolvedPreferenceIdentities: number;
  offeredSourceEntries: number;
  selectedSourceEntries: number;
  unselectedSourceEntries: number;
  unsupportedRootFields: number;
  unsupportedRootItems: number;
  unsupportedChannelFields: number;
  unsupportedSourceFields: number;
}

/** One old source entry made an address source of the library. */
export interface LegacySourceBinding {
  list: SourceList;
  index: number;
  source: CatalogSource;
}

export interface LegacyOptions {
  /** The library as saved now; none means an empty catalog with default preferences. */
  base?: BackupRecord | undefined;
  /** The file source the old channels are filed under. */
  source: CatalogSource;
  sourceBindings?: unknown;
}

export interface LegacyImport {
  record: BackupRecord;
  legacyPreview: LegacyPreview;
}

const fail = (message: string): never => {
  throw new Error(message);
};

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/** A text of the old file: at most the length limit, and not blank where it must say something. */
function legacyText(value: unknown, what: string, required: boolean): string {
  if (typeof value !== 'string' || value.length > TEXT_LIMIT || (required && value.trim() === '')) {
    return fail(`Legacy ${what} is invalid.`);
  }
  return value;
}

function legacyList(root: Record<string, unknown>, field: string, limit: number, required = false): unknown[] {
  const value = root[field];
  if (value === undefined && !required) return [];
  if (required && !Array.isArray(value)) return fail(SCHEMA);
  if (!Array.isArray(value) || value.length > limit) return fail(`Legacy ${field} is invalid or exceeds its limit.`);
  return value;
}

/** The entry with every object's members sorted, so equal entries give equal text. */
function sortedMembers(value: unknown, depth: number): unknown {
  if (depth > NESTING_LIMIT) fail('Legacy channel metadata is too deeply nested.');
  if (Array.isArray(value)) return value.map((item) => sortedMembers(item, depth + 1));
  if (!isObject(value)) return value;
  const sorted: Record<string, unknown> = {};
  for (const key of Object.keys(value).sort()) sorted[key] = sortedMembers(value[key], depth + 1);
  return sorted;
}

const providerText = (value: unknown, what: string) => {
  if (value === undefined) return undefined;
  const text = legacyText(value, what, false);
  return text.trim() === '' ? undefined : text;
};

interface ReadChannel {
  canonical: string;
  candidate: Omit<ChannelCandidate, 'sourceId'>;
  unsupportedFields: number;
}

function readChannel(entry: unknown): ReadChannel {
  if (!isObject(entry)) return fail('Legacy channel is invalid.');
  const name = legacyText(entry['name'], 'channel name', true);
  const url = legacyText(entry['url'], 'channel URL', true);
  const group = entry['group'] === undefined ? '' : legacyText(entry['group'], 'channel group', false);
  const lang = entry['lang'] === undefined ? '' : legacyText(entry['lang'], 'channel language', false);
  const providerId = providerText(entry['providerId'], 'channel provider id');
  const tvgId = providerText(entry['tvg-id'], 'channel tvg-id');
  if (providerId !== undefined && tvgId !== undefined && providerId !== tvgId) {
    fail('Legacy channel has conflicting provider identities.');
  }
  const candidate: Omit<ChannelCandidate, 'sourceId'> = { name, category: group || lang, urls: [url] };
  const provider = providerId ?? tvgId;
  if (provider !== undefined) candidate.providerId = provider;
  return {
    canonical: JSON.stringify(sortedMembers(entry, 0)),
    candidate,
    unsupportedFields: Object.keys(entry).filter((key) => !CHANNEL_FIELDS.has(key)).length,
  };
}

interface LegacyFile {
  channels: ReadChannel[];
  entries: number;
  favorites: string[];
  blacklist: string[];
  sourceEntries: Record<SourceList, string[]>;
  unsupportedRootFields: number;
  unsupportedRootItems: number;
  unsupportedSourceFields: number;
}

const itemsOf = (value: unknown) => (Array.isArray(value) ? value.length : isObject(value) ? Object.keys(value).length : 1);

function readLegacyFile(value: unknown): LegacyFile {
  if (!isObject(value) || ('schemaVersion' in value && value['schemaVersion'] !== 1)) return fail(SCHEMA);
  const master = legacyList(value, 'master_db', LIST_LIMIT, true);
  const references = (field: string, what: string) =>
    legacyList(value, field, LIST_LIMIT).map((entry) => legacyText(entry, what, true));
  let unsupportedSourceFields = 0;
  const sources = (field: SourceList) =>
    legacyList(value, field, SOURCE_LIST_LIMIT).map((entry) => {
      if (!isObject(entry)) return legacyText(entry, 'source', true);
      unsupportedSourceFields += Object.keys(entry).filter((key) => key !== 'url').length;
      return legacyText(entry['url'], 'source', true);
    });
  const unsupported = Object.keys(value).filter((key) => !ROOT_FIELDS.has(key));
  const file: LegacyFile = {
    channels: master.map(readChannel),
    entries: master.length,
    favorites: references('favorites', 'favorite reference'),
    blacklist: references('blacklist', 'blacklist reference'),
    sourceEntries: { custom_sources: sources('custom_sources'), user_m3u_lists: sources('user_m3u_lists') },
    unsupportedRootFields: unsupported.length,
    unsupportedRootItems: unsupported.reduce((sum, key) => sum + itemsOf(value[key]), 0),
    unsupportedSourceFields,
  };
  return file;
}

/** The chosen old source entries as address sources; each entry once, each with a new id. */
function readBindings(given: unknown, file: LegacyFile, usedIds: ReadonlySet<string>): LegacySourceBinding[] {
  if (given === undefined) return [];
  if (!Array.isArray(given)) return fail('Invalid legacy source binding.');
  if (given.length > BINDING_LIMIT) fail('Migration exceeds the source binding limit.');
  const chosen = new Set<string>();
  const ids = new Set(usedIds);
  return given.map((binding: unknown) => {
    if (!isObject(binding) || !SOURCE_LISTS.includes(binding['list'] as SourceList) ||
      !Number.isSafeInteger(binding['index']) || (binding['index'] as number) < 0) {
      return fail('Invalid legacy source binding.');
    }
    const list = binding['list'] as SourceList;
    const index = binding['index'] as number;
    const address = file.sourceEntries[list][index];
    if (address === undefined || chosen.has(`${list}:${index}`)) fail('Invalid or duplicate legacy source binding.');
    chosen.add(`${list}:${index}`);
    let source: CatalogSource;
    try {
      source = normalizeSource(binding['source']);
    } catch {
      return fail('Chosen source metadata does not match the selected legacy source entry.');
    }
    if (source.kind !== 'url' || source.location !== address) fail('Chosen source metadata does not match the selected legacy source entry.');
    if (ids.has(source.id)) fail('Legacy source binding reuses an existing source identity.');
    ids.add(source.id);
    return { list, index, source };
  });
}

const hex = (buffer: ArrayBuffer) => [...new Uint8Array(buffer)].map((byte) => byte.toString(16).padStart(2, '0')).join('');

export async function sha256Hex(text: string): Promise<string> {
  return hex(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
}

/** The key an old reference keeps while no single channel answers to it. */
async function referenceKeys(references: readonly string[], sourceId: string): Promise<Map<string, string>> {
  const keys = new Map<string, string>();
  for (let start = 0; start < references.length; start += DIGEST_BATCH) {
    const batch = references.slice(start, start + DIGEST_BATCH);
    const digests = await Promise.all(batch.map(sha256Hex));
    batch.forEach((reference, i) => keys.set(reference, `legacy-ref:${encodeURIComponent(sourceId)}:${digests[i]}`));
  }
  return keys;
}

type Resolution = 'matched' | 'ambiguous' | 'unmatched';

/** The library with the old database's channels, chosen sources and references added. */
export async function importLegacy(value: unknown, options: LegacyOptions): Promise<LegacyImport> {
  const file = readLegacyFile(value);
  const base = options.base ?? { format: 'zorv-tv-backup' as const, schemaVersion: 1 as const, catalog: emptyCatalog(), preferences: defaultPreferences() };
  const fileSource = options.source;
  const others = base.catalog.sources.filter((source) => source.id !== fileSource.id);
  const bindings = readBindings(options.sourceBindings, file, new Set([...others.map((s) => s.id), fileSource.id]));

  const distinct = new Map<string, ReadChannel>();
  for (const channel of file.channels) if (!distinct.has(channel.canonical)) distinct.set(channel.canonical, channel);
  const ordered = [...distinct.values()].sort((a, b) => (a.canonical < b.canonical ? -1 : a.canonical > b.canonical ? 1 : 0));
  const candidates: ChannelCandidate[] = ordered.map(({ candidate }) => ({ sourceId: fileSource.id, ...candidate }));

  const digest = await sha256Hex(JSON.stringify(candidates));
  const inUse = new Set(base.catalog.channels.map((channel) => channel.id));
  let counter = 0;
  const generate = () => {
    let id: string;
    do id = `legacy:${encodeURIComponent(fileSource.id)}:${digest}:${++counter}`;
    while (inUse.has(id));
    inUse.add(id);
    return id;
  };
  const current = base.catalog.channels.filter((channel) => channel.sourceId === fileSource.id);
  const imported = reconcileIdentities(candidates, current, generate);

  const byAddress = new Map<string, CatalogChannel[]>();
  for (const channel of imported) {
    const url = channel.urls[0] as string;
    byAddress.set(url, [...(byAddress.get(url) ?? []), channel]);
  }
  const favorites = [...new Set(file.favorites)];
  const blacklist = [...new Set(file.blacklist)];
  const keys = await referenceKeys([...new Set([...favorites, ...blacklist])], fileSource.id);
  const resolve = (references: string[]) => {
    const counts: Record<Resolution, number> = { matched: 0, ambiguous: 0, unmatched: 0 };
    const ids = references.map((reference) => {
      const found = byAddress.get(reference) ?? [];
      const only = found[0];
      if (found.length === 1 && only) {
        counts.matched += 1;
        return only.id;
      }
      counts[found.length > 1 ? 'ambiguous' : 'unmatched'] += 1;
      return keys.get(reference) as string;
    });
    return { ids, counts, unresolved: references.length - counts.matched };
  };
  const favorite = resolve(favorites);
  const removed = resolve(blacklist);
  const appended = (list: readonly string[], added: readonly string[]) => [...new Set([...list, ...added])];

  const sources = [...base.catalog.sources.filter((s) => s.id !== fileSource.id), fileSource, ...bindings.map((b) => b.source)];
  const catalog = {
    schemaVersion: 1 as const,
    sources,
    channels: [...base.catalog.channels.filter((channel) => channel.sourceId !== fileSource.id), ...imported],
  };
  const preferences = {
    ...base.preferences,
    sources,
    favorites: appended(base.preferences.favorites, favorite.ids),
    removedChannels: appended(base.preferences.removedChannels, removed.ids),
  };
  const offered = file.sourceEntries.custom_sources.length + file.sourceEntries.user_m3u_lists.length;
  return {
    record: { format: 'zorv-tv-backup', schemaVersion: 1, catalog, preferences },
    legacyPreview: {
      importedChannels: imported.length,
      exactDuplicatesRemoved: file.entries - imported.length,
      matchedFavorites: favorite.counts.matched,
      matchedRemovedChannels: removed.counts.matched,
      ambiguousFavorites: favorite.counts.ambiguous,
      ambiguousRemovedChannels: removed.counts.ambiguous,
      unmatchedFavorites: favorite.counts.unmatched,
      unmatchedRemovedChannels: removed.counts.unmatched,
      unresolvedPreferenceIdentities: favorite.unresolved + removed.unresolved,
      offeredSourceEntries: offered,
      selectedSourceEntries: bindings.length,
      unselectedSourceEntries: offered - bindings.length,
      unsupportedRootFields: file.unsupportedRootFields,
      unsupportedRootItems: file.unsupportedRootItems,
      unsupportedChannelFields: file.channels.reduce((sum, channel) => sum + channel.unsupportedFields, 0),
      unsupportedSourceFields: file.unsupportedSourceFields,
    },
  };
}
