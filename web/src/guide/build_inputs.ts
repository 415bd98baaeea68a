// What one guide build starts from: the capture of the saved channels (made by the scan's capture
// worker, handed in by the application) and the guide links their playlists announce. The links
// are read again only when the capture's preferences or sources changed, or, after a discovery in
// which some playlist could not be read, once a short while has passed.
import type { CatalogSource } from '../native/catalog_source';
import type { FeedPack } from '../native/guide_replies';
import type { AliasDocument } from './aliases';
import { rankedCandidates, type RankedProvider } from './build_candidates';
import type { BuildSnapshot } from './build_engine';
import type { SourceIndex } from './guide_client';

/** Failed discoveries are read again after this long; clean ones only when their key changes. */
export const FAILED_DISCOVERY_REUSE_MS = 90_000;

/** The capture of the saved channels as the build reads it. */
export interface BuildCapture {
  catalogRevision: string;
  channelCount: number;
  sources: readonly CatalogSource[];
  registry: readonly unknown[] | null;
  preferredRegion: { country: string } | null;
  automaticGuideUpdates: boolean;
  preferenceKey: string;
  aliases: readonly AliasDocument[];
  catalogCountries: readonly string[];
}

export interface DiscoveredGuide {
  location: string;
  name: string;
  playlistNames: readonly string[];
  requiresHttpPermission: boolean;
  limitations?: string;
}

export interface GuideLinks {
  candidates: readonly DiscoveredGuide[];
  outcomes: ReadonlyArray<{ sourceId: string; status: 'none' | 'found' | 'failed' }>;
}

/** The scan's capture and discovery, as the application passes them to the guide. */
export interface BuildInputHooks {
  capture(signal: AbortSignal): Promise<BuildCapture>;
  discover(sources: readonly CatalogSource[], registry: readonly unknown[] | null, signal: AbortSignal): Promise<GuideLinks>;
  now?(): number;
}

export const discoveryKey = (capture: Pick<BuildCapture, 'preferenceKey' | 'sources'>): string =>
  JSON.stringify([capture.preferenceKey, capture.sources]);

const failedCount = (links: GuideLinks) => links.outcomes.filter((o) => o.status === 'failed').length;

/** The capture and the playlists' guide links, with the discovery kept between builds. */
export class BuildInputs {
  readonly #hooks: BuildInputHooks;
  #cached: { key: string; atMs: number; links: GuideLinks } | undefined;
  #last: BuildCapture | undefined;

  constructor(hooks: BuildInputHooks) {
    this.#hooks = hooks;
  }

  /** The capture of the last build, which a later connection must still match. */
  get lastCapture(): BuildCapture | undefined {
    return this.#last;
  }

  capture(signal: AbortSignal): Promise<BuildCapture> {
    return this.#hooks.capture(signal);
  }

  /** The links of this capture's playlists: the cached ones while they still hold. */
  async links(capture: BuildCapture, signal: AbortSignal): Promise<GuideLinks> {
    const key = discoveryKey(capture);
    const nowMs = (this.#hooks.now ?? Date.now)();
    const cached = this.#cached;
    if (cached?.key === key && (failedCount(cached.links) === 0 || nowMs - cached.atMs < FAILED_DISCOVERY_REUSE_MS)) return cached.links;
    const links = await this.#hooks.discover(capture.sources, capture.registry, signal);
    this.#cached = { key, atMs: nowMs, links };
    return links;
  }

  /** The cached links, only while they were read for this capture's preferences and sources. */
  cachedLinks(capture: BuildCapture): GuideLinks | undefined {
    return this.#cached?.key === discoveryKey(capture) ? this.#cached.links : undefined;
  }

  /** A fresh capture and its links, then the build's snapshot with its ranked candidates. */
  async snapshot(signal: AbortSignal, reading: () => void, feeds: BuildFeeds): Promise<BuildSnapshot> {
    const capture = await this.capture(signal);
    this.#last = capture;
    reading();
    const links = await this.links(capture, signal);
    const { packs, sources, index } = await feeds(signal);
    const failed = failedCount(links);
    return {
      catalogRevision: capture.catalogRevision,
      channelCount: capture.channelCount,
      providers: buildProviders(capture, links, packs, sources, index),
      ...(failed > 0 ? { discoveryFailed: Math.min(failed, 100) } : {}),
      catalogCountries: capture.catalogCountries,
    };
  }
}

/** The guide's own side of the candidates: feed packs and the saved guide sources. */
export type BuildFeeds = (signal: AbortSignal) => Promise<{
  packs: readonly FeedPack[];
  sources: ReadonlyArray<{ name: string; location: string }>;
  index: SourceIndex;
}>;

/** The ranked candidates of a capture: its playlists' links, the feed packs, the saved sources. */
export function buildProviders(
  capture: BuildCapture,
  links: GuideLinks,
  packs: readonly FeedPack[],
  sources: ReadonlyArray<{ name: string; location: string }>,
  index: SourceIndex,
): RankedProvider[] {
  const country = capture.preferredRegion?.country.toUpperCase();
  return rankedCandidates({
    // Reviewed providers come first in the discovery but only playlist links rank first.
    discovered: links.candidates.map(({ name, location, playlistNames }) => ({ name, location, fromPlaylist: playlistNames.length > 0 })),
    packs,
    sources,
    index,
    aliases: capture.aliases,
    country: country === 'GB' ? 'UK' : country,
  });
}
