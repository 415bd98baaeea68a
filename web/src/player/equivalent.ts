// Equivalent channels: before a free channel starts, and when its source proved bad, the core
// names the catalog channels that carry the same programme; the best-ranked address among them
// is played. Any failure of the lookup (a core that does not offer it included) keeps the
// selection as it is.
import { callNative, type Invoke } from '../native/bridge';
import { EQUIVALENTS_INVALID, type EquivalentSet } from '../native/library_replies';

export type { EquivalentSet } from '../native/library_replies';
import type { Selection } from './controller';
import type { SourceChoiceDetail } from './trace_sink';

const MAX_SOURCES = 16;
const MIN_VALIDITY_MS = 10_000;
const MAX_VALIDITY_MS = 43_200_000;

export interface EquivalentChannel {
  name: string;
  urls: string[];
  /** The channel's source allows plain HTTP for its addresses. */
  allowHttp?: boolean;
}

export interface EquivalentCatalog {
  /** The persisted catalog revision, the fence of the lookup. */
  revision(): string;
  /** An admitted catalog channel (not removed by the user), with its addresses in catalog order. */
  channel(id: string): EquivalentChannel | undefined;
}

export interface Resolved {
  selection: Selection;
  /** The recovery addresses: the chosen one first, then the channel's others in catalog order. */
  urls: string[];
}

export type SourceChoiceReport = (selection: Selection, candidateCount: number, sourceChanged: boolean, detail: SourceChoiceDetail) => void;

export interface EquivalentResolverOptions {
  send: Invoke;
  catalog: EquivalentCatalog;
  /** Orders addresses best first (the controller's source ranking). */
  rank: (urls: string[], selection: Selection) => string[];
  now?: () => number;
  report?: SourceChoiceReport;
}

/** Checks a checked reply against the question it answers; throws "Invalid equivalent feed set.". */
export function readEquivalentSet(set: EquivalentSet, channelId: string, catalogRevision: string): EquivalentSet {
  if (set.channelId !== channelId || set.catalogRevision !== catalogRevision) throw new Error(EQUIVALENTS_INVALID);
  return set;
}

/** The resolver of live catalog selections; answers the selection to play with its recovery set. */
export function createEquivalentResolver(options: EquivalentResolverOptions): (selection: Selection) => Promise<Resolved> {
  const now = options.now ?? (() => Date.now());
  const report = options.report ?? (() => undefined);
  const own = (selection: Selection): Resolved => {
    const others = options.catalog.channel(selection.id)?.urls.filter((url) => url !== selection.url) ?? [];
    return { selection, urls: [selection.url, ...others].slice(0, MAX_SOURCES) };
  };
  return async (selection) => {
    const revision = options.catalog.revision();
    let set: EquivalentSet;
    try {
      const query = { channelId: selection.id, catalogRevision: revision };
      set = readEquivalentSet(await callNative({ invoke: options.send }, 'equivalent_live_channels', { query }), selection.id, revision);
    } catch {
      report(selection, 0, false, 'equivalence-unavailable');
      return own(selection);
    }
    const remaining = set.validUntilMs - now();
    if (options.catalog.revision() !== revision) return own(selection);
    if (!Number.isSafeInteger(set.validUntilMs) || remaining <= MIN_VALIDITY_MS || remaining > MAX_VALIDITY_MS) {
      report(selection, 0, false, 'equivalence-unavailable');
      return own(selection);
    }
    const used = new Set<string>();
    const entries: Array<{ id: string; name: string; url: string; urls: string[] }> = [];
    for (const id of set.candidates) {
      const channel = options.catalog.channel(id);
      if (!channel || channel.urls.length === 0) continue;
      const listed = id === selection.id ? [selection.url, ...channel.urls.filter((url) => url !== selection.url)] : channel.urls;
      const fresh = listed.filter((url) => !used.has(url)).slice(0, MAX_SOURCES);
      if (fresh.length === 0) continue;
      const ranked = options.rank(fresh, { ...selection, id });
      for (const url of listed) used.add(url);
      entries.push({ id, name: channel.name, url: ranked[0]!, urls: channel.urls });
    }
    if (entries.length === 0) {
      report(selection, set.candidates.length, false, 'source-selected');
      return own(selection);
    }
    const best = options.rank(entries.map((entry) => entry.url), selection)[0];
    const chosen = entries.find((entry) => entry.url === best) ?? entries[0]!;
    const changed = chosen.id !== selection.id || chosen.url !== selection.url;
    report(selection, set.candidates.length, changed, 'source-selected');
    if (!changed) return own(selection);
    const next: Selection = { ...selection, id: chosen.id, name: chosen.name, url: chosen.url };
    delete next.mediaKind;
    delete next.mediaMime;
    delete next.performanceKey;
    return { selection: next, urls: [chosen.url, ...chosen.urls.filter((url) => url !== chosen.url)].slice(0, MAX_SOURCES) };
  };
}
