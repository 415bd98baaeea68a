// The favourites list that travels between installations (directly or as "zorv-favorites.json"):
// its format and bounds, the one-way digests that stand in for stream addresses and provider
// identities, the pay-per-view test, the capture of this device's shareable favourites and the
// matching of a received list against this device's channels. Pure functions over the catalog
// and the favourites; stream addresses never leave this module.
import type { CatalogChannel } from '../../records/catalog_document';
import { checkShareStream } from './share_links';

export const FAVORITES_FORMAT = 'zorv-free-tv-favorites';
export const FAVORITES_FILE_NAME = 'zorv-favorites.json';
export const MAX_LIST_CHANNELS = 1_000;
export const MAX_LIST_BYTES = 1_048_576;
const MAX_NAME_BYTES = 512;
const MAX_CATEGORY_BYTES = 256;
const DIGEST_GROUP = 128;

export const LIST_TEXTS = {
  emptyOrLarge: 'This favorites list is empty or exceeds 1 MiB.',
  notJson: 'This file is not valid favorites JSON.',
  shape: 'Choose a Zorv favorites file with up to 1,000 channels.',
  invalidEntry: 'The list contains an invalid or non-Free TV favorite.',
  tooLarge: 'Choose a smaller set of favorites to share.',
} as const;

export interface FavoriteEntry {
  name: string;
  category: string;
  /** The digest of the stream address. */
  endpoint: string;
  /** The digest of the provider identity, for channels of a provider other than "direct". */
  provider?: string;
}

const DIGEST = /^[0-9a-f]{64}$/;
// C0 and C1 controls and the bidirectional controls.
const UNSAFE = /[\p{Cc}\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/u;
const encoder = new TextEncoder();
const byteLength = (text: string): number => encoder.encode(text).length;

export class FavoritesListError extends Error {}

/** SHA-256 of "zorv-favorites:" + kind + ":" + value, as 64 lowercase hexadecimal digits. */
export async function favoritesDigest(kind: 'endpoint' | 'provider', value: string): Promise<string> {
  const bytes = await crypto.subtle.digest('SHA-256', encoder.encode(`zorv-favorites:${kind}:${value}`));
  return Array.from(new Uint8Array(bytes), (byte) => byte.toString(16).padStart(2, '0')).join('');
}

const normalisedName = (name: string): string => name.normalize('NFKC').trim().toLowerCase();

/** The provider identity's text: the JSON of [providerId, the normalised name]; none for "direct". */
export function providerIdentity(channel: Pick<CatalogChannel, 'providerId' | 'name'>): string | undefined {
  if (!channel.providerId || channel.providerId === 'direct') return undefined;
  return JSON.stringify([channel.providerId, normalisedName(channel.name)]);
}

const words = (text: string): string[] => text.normalize('NFKC').toLowerCase().split(/[^\p{L}\p{N}]+/u).filter(Boolean);

function wordsArePayPerView(list: string[]): boolean {
  for (let i = 0; i < list.length; i += 1) {
    if (/^ppv\d*$/.test(list[i]) || list[i] === 'payperview') return true;
    const three = list.slice(i, i + 3).join(' ');
    if (three === 'pay per view' || three === 'p p v') return true;
  }
  return false;
}

/** A pay-per-view channel: its flag, or its name, category or original category saying so. */
export function isPayPerView(channel: { name: string; category: string; originalCategory?: string; ppv?: boolean }): boolean {
  if (channel.ppv) return true;
  return [channel.name, channel.category, channel.originalCategory ?? ''].some((text) => wordsArePayPerView(words(text)));
}

const fitText = (text: unknown, limit: number, allowEmpty: boolean): text is string =>
  typeof text === 'string' && (allowEmpty || text.trim() !== '') && byteLength(text) <= limit && !UNSAFE.test(text);

/** The first of the channel's addresses that a share link may carry, or undefined. */
function shareableStream(channel: CatalogChannel): string | undefined {
  for (const url of channel.urls) {
    try {
      return checkShareStream(url);
    } catch {
      // the next address may pass
    }
  }
  return undefined;
}

async function inGroups<T, R>(items: readonly T[], signal: AbortSignal | undefined, work: (item: T) => Promise<R>): Promise<R[]> {
  const out: R[] = [];
  for (let start = 0; start < items.length; start += DIGEST_GROUP) {
    signal?.throwIfAborted();
    out.push(...(await Promise.all(items.slice(start, start + DIGEST_GROUP).map(work))));
  }
  return out;
}

export interface Capture {
  items: FavoriteEntry[];
  /** Favourites left out: gone, removed, pay-per-view, without a shareable address, or a repeat. */
  skipped: number;
}

/** This device's shareable favourites, in the favourites' order. */
export async function captureFavorites(
  channels: readonly CatalogChannel[],
  favorites: readonly string[],
  removed: readonly string[],
  signal?: AbortSignal,
): Promise<Capture> {
  const byId = new Map(channels.map((channel) => [channel.id, channel]));
  const hidden = new Set(removed);
  const chosen: Array<{ channel: CatalogChannel; stream: string }> = [];
  const streams = new Set<string>();
  let skipped = 0;
  for (const id of favorites) {
    const channel = byId.get(id);
    const stream = channel && !hidden.has(id) && !isPayPerView(channel) && fitText(channel.name, MAX_NAME_BYTES, false) &&
      fitText(channel.category, MAX_CATEGORY_BYTES, true) ? shareableStream(channel) : undefined;
    if (!channel || stream === undefined || streams.has(stream)) {
      skipped += 1;
      continue;
    }
    streams.add(stream);
    chosen.push({ channel, stream });
  }
  const items = await inGroups(chosen, signal, async ({ channel, stream }) => {
    const identity = providerIdentity(channel);
    const entry: FavoriteEntry = { name: channel.name, category: channel.category, endpoint: await favoritesDigest('endpoint', stream) };
    if (identity !== undefined) entry.provider = await favoritesDigest('provider', identity);
    return entry;
  });
  return { items, skipped };
}

/** The list's text; throws "Choose a smaller set of favorites to share." beyond its bounds. */
export function buildFavoritesList(items: readonly FavoriteEntry[]): string {
  if (items.length === 0 || items.length > MAX_LIST_CHANNELS) throw new FavoritesListError(LIST_TEXTS.tooLarge);
  const text = JSON.stringify({ format: FAVORITES_FORMAT, version: 1, channels: items });
  if (byteLength(text) > MAX_LIST_BYTES) throw new FavoritesListError(LIST_TEXTS.tooLarge);
  return text;
}

/** Reads a list (received or from a file); duplicate endpoints keep their first entry. */
export function parseFavoritesList(text: string): FavoriteEntry[] {
  if (text.length === 0 || byteLength(text) > MAX_LIST_BYTES) throw new FavoritesListError(LIST_TEXTS.emptyOrLarge);
  let document: unknown;
  try {
    document = JSON.parse(text);
  } catch {
    throw new FavoritesListError(LIST_TEXTS.notJson);
  }
  const shape = document as { format?: unknown; version?: unknown; channels?: unknown } | null;
  if (typeof shape !== 'object' || shape === null || Array.isArray(shape) || shape.format !== FAVORITES_FORMAT ||
    shape.version !== 1 || !Array.isArray(shape.channels) || shape.channels.length > MAX_LIST_CHANNELS) {
    throw new FavoritesListError(LIST_TEXTS.shape);
  }
  const seen = new Set<string>();
  const entries: FavoriteEntry[] = [];
  for (const raw of shape.channels as unknown[]) {
    const entry = raw as Partial<Record<keyof FavoriteEntry, unknown>> | null;
    if (typeof entry !== 'object' || entry === null || !fitText(entry.name, MAX_NAME_BYTES, false) ||
      !fitText(entry.category, MAX_CATEGORY_BYTES, true) || typeof entry.endpoint !== 'string' || !DIGEST.test(entry.endpoint) ||
      (entry.provider !== undefined && (typeof entry.provider !== 'string' || !DIGEST.test(entry.provider))) ||
      isPayPerView({ name: entry.name, category: entry.category })) {
      throw new FavoritesListError(LIST_TEXTS.invalidEntry);
    }
    if (seen.has(entry.endpoint)) continue;
    seen.add(entry.endpoint);
    entries.push({ name: entry.name, category: entry.category, endpoint: entry.endpoint,
      ...(entry.provider === undefined ? {} : { provider: entry.provider }) });
  }
  return entries;
}

export interface CatalogIndex {
  /** Endpoint digest -> channel ids having it, in catalog order. */
  endpoints: Map<string, string[]>;
  /** Provider digest -> channel ids, for channels whose name one of the entries carries. */
  providers: Map<string, string[]>;
}

/** Indexes the local channels that are not pay-per-view for the entries at hand. */
export async function indexCatalog(channels: readonly CatalogChannel[], entries: readonly FavoriteEntry[], signal?: AbortSignal): Promise<CatalogIndex> {
  const names = new Set(entries.map((entry) => normalisedName(entry.name)));
  const pairs: Array<{ id: string; kind: 'endpoint' | 'provider'; value: string }> = [];
  for (const channel of channels) {
    if (isPayPerView(channel)) continue;
    for (const url of channel.urls) {
      try {
        pairs.push({ id: channel.id, kind: 'endpoint', value: checkShareStream(url) });
      } catch {
        // an address no link may carry matches nothing
      }
    }
    const identity = providerIdentity(channel);
    if (identity !== undefined && names.has(normalisedName(channel.name))) pairs.push({ id: channel.id, kind: 'provider', value: identity });
  }
  const digests = await inGroups(pairs, signal, (pair) => favoritesDigest(pair.kind, pair.value));
  const index: CatalogIndex = { endpoints: new Map(), providers: new Map() };
  pairs.forEach((pair, i) => {
    const table = pair.kind === 'endpoint' ? index.endpoints : index.providers;
    const ids = table.get(digests[i]) ?? [];
    if (!ids.includes(pair.id)) ids.push(pair.id);
    table.set(digests[i], ids);
  });
  return index;
}

export interface FavoritesMatch {
  /** New favourites, in the entries' order. */
  matched: string[];
  alreadySaved: number;
  unmatched: number;
  previouslyRemoved: number;
}

export function matchFavorites(entries: readonly FavoriteEntry[], index: CatalogIndex, favorites: readonly string[], removed: readonly string[]): FavoritesMatch {
  const saved = new Set(favorites);
  const hidden = new Set(removed);
  const chosen = new Set<string>();
  const match: FavoritesMatch = { matched: [], alreadySaved: 0, unmatched: 0, previouslyRemoved: 0 };
  for (const entry of entries) {
    const byEndpoint = index.endpoints.get(entry.endpoint) ?? [];
    const byProvider = entry.provider === undefined ? [] : index.providers.get(entry.provider) ?? [];
    const endpoint = byEndpoint.filter((id) => !hidden.has(id));
    const provider = byProvider.filter((id) => !hidden.has(id));
    const choice = endpoint.find((id) => saved.has(id)) ?? endpoint[0] ?? (provider.length === 1 ? provider[0] : undefined);
    if (choice === undefined) {
      if (byEndpoint.length + byProvider.length > 0 && [...byEndpoint, ...byProvider].some((id) => hidden.has(id))) {
        match.previouslyRemoved += 1;
      } else {
        match.unmatched += 1;
      }
    } else if (saved.has(choice) || chosen.has(choice)) {
      match.alreadySaved += 1;
    } else {
      chosen.add(choice);
      match.matched.push(choice);
    }
  }
  return match;
}

/** "<n> to add to favorites · <m> already saved" with the other counts when not zero, and a full stop. */
export function previewSummary(match: FavoritesMatch): string {
  let text = `${match.matched.length} to add to favorites · ${match.alreadySaved} already saved`;
  if (match.unmatched) text += ` · ${match.unmatched} missing from this device’s channel list`;
  if (match.previouslyRemoved) text += ` · ${match.previouslyRemoved} previously removed and kept hidden`;
  return `${text}.`;
}

/** "Added <n> favorite(s)." with the skipped and kept counts when not zero. */
export function appliedSummary(added: number, unmatched: number, previouslyRemoved: number): string {
  let text = `Added ${added} favorite(s).`;
  if (unmatched) text += ` Skipped ${unmatched} channels missing from this device’s channel list.`;
  if (previouslyRemoved) text += ` Kept ${previouslyRemoved} previously removed channels hidden.`;
  return text;
}
