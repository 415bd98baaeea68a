// The online source discovery: walks the configured source directories in order, takes the
// links each one publishes (its README, else its file tree, then its guide list), and merges them
// into at most 100 channel sources and 1,000 guides. A directory that fails is recorded and the
// walk goes on; a rate limit is summarised with the time the service named, never retried.
import { providerAddress } from './provider_registry';
import { DirectoryRateLimitError, utf8Bytes } from './directory_request';
import { GUIDE_LIST, type SourceIndex, type SourceLink } from './source_index';
import { MAX_DIRECTORIES } from './service_addresses';
import { preferredRegion, type PreferredRegion } from '../records/preferences';

export const SCOPE_INVALID = 'Online source discovery scope is invalid or exceeds its bounds.';
export const DISCOVERY_CLOSED = 'Online source discovery is closed.';
export const DISCOVERY_BUSY = 'Online source discovery is already running.';
export const DISCOVERY_CANCELED = 'Online source discovery canceled.';

export const MAX_CHANNEL_SOURCES = 100;
export const MAX_GUIDE_SOURCES = 1_000;
const MAX_DOCUMENT_LINKS = 1_100;
const MAX_QUERY_BYTES = 256;
const MAX_TEXT_BYTES = 2_048;
const MAX_LOCATION_BYTES = 16_384;
const MAX_PROVENANCE_BYTES = 2_048;
const PROGRESS_INTERVAL_MS = 1_000;

export interface DiscoveredSource extends SourceLink {
  directoryIds: number[];
  provenances: string[];
  allowHttp: false;
}

export interface DirectoryOutcome {
  directoryId: number;
  status: 'found' | 'none' | 'failed';
  channelCount: number;
  guideCount: number;
  reason?: 'rate-limited';
  retryAtMs?: number;
}

export interface DocumentOutcome {
  directoryId: number;
  path: typeof GUIDE_LIST;
  status: 'found' | 'none' | 'over-budget' | 'failed';
  guideCount: number;
}

export interface DiscoveryResult {
  query: string;
  region?: PreferredRegion;
  startedAtMs: number;
  channels: DiscoveredSource[];
  guides: DiscoveredSource[];
  outcomes: DirectoryOutcome[];
  documentOutcomes: DocumentOutcome[];
  rateLimited?: { retryAtMs: number | null };
}

export interface DiscoveryProgress {
  checkedDirectories: number;
  totalDirectories: number;
  channelSources: number;
  guideSources: number;
  elapsedMilliseconds: number;
}

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

/** Whether a link may be offered: a known format, bounded one-line texts, two usable addresses. */
export function linkAcceptable(link: SourceLink): boolean {
  if (!['m3u', 'm3u8', 'xmltv'].includes(link.format) || link.rights !== 'unknown') return false;
  const line = (text: unknown) => typeof text === 'string' && utf8Bytes(text) <= MAX_TEXT_BYTES && !/[\r\n]/.test(text);
  if (!line(link.label) || !line(link.reason)) return false;
  try {
    return providerAddress(link.location, MAX_LOCATION_BYTES, false) === link.location &&
      providerAddress(link.provenance, MAX_PROVENANCE_BYTES, false) === link.provenance;
  } catch {
    return false;
  }
}

/** The merged links of one discovery, bounded by location count per kind. */
export class DiscoveredSources {
  readonly #channels = new Map<string, DiscoveredSource>();
  readonly #guides = new Map<string, DiscoveredSource>();

  /** Adds one document's links; false (adding nothing) when they would exceed the budget. */
  add(links: readonly SourceLink[], directoryId: number): { added: boolean; channels: number; guides: number } {
    const usable = links.filter(linkAcceptable);
    const fresh = (kind: Map<string, DiscoveredSource>, guide: boolean) =>
      new Set(usable.filter((link) => (link.format === 'xmltv') === guide && !kind.has(link.location)).map((link) => link.location)).size;
    if (links.length > MAX_DOCUMENT_LINKS || this.#channels.size + fresh(this.#channels, false) > MAX_CHANNEL_SOURCES ||
      this.#guides.size + fresh(this.#guides, true) > MAX_GUIDE_SOURCES) {
      return { added: false, channels: 0, guides: 0 };
    }
    const counted = { channels: new Set<string>(), guides: new Set<string>() };
    for (const link of usable) {
      const guide = link.format === 'xmltv';
      const kind = guide ? this.#guides : this.#channels;
      (guide ? counted.guides : counted.channels).add(link.location);
      const existing = kind.get(link.location);
      if (!existing) {
        kind.set(link.location, { ...link, directoryIds: [directoryId], provenances: [link.provenance], allowHttp: false });
        continue;
      }
      if (!existing.directoryIds.includes(directoryId) && existing.directoryIds.length < MAX_DIRECTORIES) existing.directoryIds.push(directoryId);
      if (!existing.provenances.includes(link.provenance) && existing.provenances.length < MAX_DIRECTORIES) existing.provenances.push(link.provenance);
    }
    return { added: true, channels: counted.channels.size, guides: counted.guides.size };
  }

  get channelCount(): number {
    return this.#channels.size;
  }

  get guideCount(): number {
    return this.#guides.size;
  }

  channels(): DiscoveredSource[] {
    return structuredClone([...this.#channels.values()]);
  }

  guides(): DiscoveredSource[] {
    return structuredClone([...this.#guides.values()]);
  }
}

/** `rateLimited` of a result: the latest reset when every limited directory named one, else null. */
export function rateLimitSummary(outcomes: readonly DirectoryOutcome[]): DiscoveryResult['rateLimited'] {
  const limited = outcomes.filter((outcome) => outcome.reason === 'rate-limited');
  if (limited.length === 0) return undefined;
  const resets = limited.map((outcome) => outcome.retryAtMs);
  return { retryAtMs: resets.every((at) => at !== undefined) ? Math.max(...(resets as number[])) : null };
}

const isAbort = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';

export interface OnlineDiscoveryOptions {
  index: () => SourceIndex;
  directoryIds: readonly number[];
  now?: () => number;
  onProgress?: (progress: DiscoveryProgress) => void;
}

export interface OnlineSourceDiscovery {
  start(scope: { query: string; region?: unknown }, signal?: AbortSignal): Promise<DiscoveryResult>;
  cancel(): void;
  dispose(): void;
}

function checkedScope(scope: { query: string; region?: unknown }, ids: readonly number[], now: number): PreferredRegion | undefined {
  const idsOk = ids.length <= MAX_DIRECTORIES && new Set(ids).size === ids.length && ids.every((id) => Number.isSafeInteger(id) && id > 0);
  const query = scope.query;
  if (!idsOk || typeof query !== 'string' || utf8Bytes(query) > MAX_QUERY_BYTES || CONTROL.test(query)) throw new Error(SCOPE_INVALID);
  if (!Number.isSafeInteger(now) || now <= 0) throw new Error(SCOPE_INVALID);
  if (scope.region === undefined || scope.region === null) return undefined;
  try {
    return preferredRegion(scope.region);
  } catch {
    throw new Error(SCOPE_INVALID);
  }
}

export function createOnlineSourceDiscovery(options: OnlineDiscoveryOptions): OnlineSourceDiscovery {
  const now = options.now ?? Date.now;
  let running: AbortController | undefined;
  let closed = false;

  async function walk(index: SourceIndex, scope: { query: string; region?: unknown }, signal: AbortSignal): Promise<DiscoveryResult> {
    const startedAtMs = now();
    const region = checkedScope(scope, options.directoryIds, startedAtMs);
    const sources = new DiscoveredSources();
    const outcomes: DirectoryOutcome[] = [];
    const documentOutcomes: DocumentOutcome[] = [];
    const total = options.directoryIds.length;
    // The opening sentence stands for the first second; then at most one report a second.
    let reported = startedAtMs;
    const progress = (checked: number, last: boolean) => {
      const at = now();
      if (!options.onProgress || (!last && at - reported < PROGRESS_INTERVAL_MS)) return;
      reported = at;
      options.onProgress({ checkedDirectories: checked, totalDirectories: total, channelSources: sources.channelCount,
        guideSources: sources.guideCount, elapsedMilliseconds: Math.max(0, at - startedAtMs) });
    };
    const stopIfAborted = () => {
      if (signal.aborted) throw new DOMException(DISCOVERY_CANCELED, 'AbortError');
    };
    for (const [position, directoryId] of options.directoryIds.entries()) {
      stopIfAborted();
      try {
        const repository = await index.repository(directoryId, signal);
        if (repository.id !== directoryId) throw new Error('The source index returned an invalid response.');
        const links = await firstListing(index, repository, signal);
        const added = sources.add(links, directoryId);
        stopIfAborted();
        const guideList = await guideListOutcome(index, repository, sources, signal);
        documentOutcomes.push(guideList);
        const channelCount = added.channels;
        const guideCount = added.guides + guideList.guideCount;
        outcomes.push({ directoryId, status: channelCount + guideCount > 0 ? 'found' : 'none', channelCount, guideCount });
      } catch (error) {
        if (signal.aborted || isAbort(error)) throw new DOMException(DISCOVERY_CANCELED, 'AbortError');
        const outcome: DirectoryOutcome = { directoryId, status: 'failed', channelCount: 0, guideCount: 0 };
        if (error instanceof DirectoryRateLimitError) {
          outcome.reason = 'rate-limited';
          if (error.retryAtMs !== undefined) outcome.retryAtMs = error.retryAtMs;
        }
        outcomes.push(outcome);
        if (documentOutcomes.length < outcomes.length) documentOutcomes.push({ directoryId, path: GUIDE_LIST, status: 'failed', guideCount: 0 });
      }
      progress(position + 1, position + 1 === total);
    }
    const result: DiscoveryResult = {
      query: scope.query, startedAtMs, channels: sources.channels(), guides: sources.guides(), outcomes, documentOutcomes,
    };
    if (region) result.region = region;
    const rateLimited = rateLimitSummary(outcomes);
    if (rateLimited) result.rateLimited = rateLimited;
    return result;
  }

  return {
    async start(scope, signal) {
      if (closed) throw new Error(DISCOVERY_CLOSED);
      if (running) throw new Error(DISCOVERY_BUSY);
      if (signal?.aborted) throw new DOMException(DISCOVERY_CANCELED, 'AbortError');
      const controller = new AbortController();
      const onAbort = () => controller.abort(new DOMException(DISCOVERY_CANCELED, 'AbortError'));
      signal?.addEventListener('abort', onAbort, { once: true });
      running = controller;
      const index = options.index();
      try {
        return await walk(index, scope, controller.signal);
      } finally {
        index.dispose();
        signal?.removeEventListener('abort', onAbort);
        if (running === controller) running = undefined;
      }
    },
    cancel() {
      running?.abort(new DOMException(DISCOVERY_CANCELED, 'AbortError'));
    },
    dispose() {
      closed = true;
      running?.abort(new DOMException(DISCOVERY_CANCELED, 'AbortError'));
    },
  };
}

// The README's links when it lists any (either spelling; a failure of either is passed over),
// else the links of the repository's file tree.
async function firstListing(index: SourceIndex, repository: Awaited<ReturnType<SourceIndex['repository']>>,
  signal: AbortSignal): Promise<SourceLink[]> {
  for (const name of ['README.md', 'readme.md']) {
    try {
      const links = await index.publishedLinks(repository, name, signal);
      if (links.length > 0) return links;
    } catch (error) {
      if (signal.aborted || isAbort(error) || error instanceof DirectoryRateLimitError) throw error;
    }
  }
  return index.openRepository(repository, signal);
}

async function guideListOutcome(index: SourceIndex, repository: Awaited<ReturnType<SourceIndex['repository']>>,
  sources: DiscoveredSources, signal: AbortSignal): Promise<DocumentOutcome> {
  const outcome: DocumentOutcome = { directoryId: repository.id, path: GUIDE_LIST, status: 'failed', guideCount: 0 };
  let links: SourceLink[];
  try {
    links = await index.publishedLinks(repository, GUIDE_LIST, signal);
  } catch (error) {
    if (signal.aborted || isAbort(error)) throw error;
    return outcome;
  }
  if (links.some((link) => link.format !== 'xmltv')) return outcome;
  const added = sources.add(links, repository.id);
  if (!added.added) return { ...outcome, status: 'over-budget' };
  return { ...outcome, status: added.guides > 0 ? 'found' : 'none', guideCount: added.guides };
}
