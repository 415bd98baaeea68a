// Guide reference discovery: the program guides the saved playlists announce in their headers,
// joined with the reviewed guide providers, as candidates a guide build may read. Each saved
// address is inspected at most once per run; nothing is kept between runs.
import { boundedText } from '../native/reply_checks';
import type { CatalogSource } from '../records/catalog_document';
import type { InspectSource, SourceInspection } from '../sources/source_collector';
import { guideAddress, guideHints } from './guide_hints';

const MAX_SOURCES = 100;
const MAX_CANDIDATES = 1_000;

export interface GuideCandidate {
  location: string;
  name: string;
  playlistNames: string[];
  allowHttp: false;
  requiresHttpPermission: boolean;
  registryId?: string;
  provenance?: string;
  limitations?: string;
}

export interface DiscoveryOutcome {
  sourceId: string;
  status: 'none' | 'found' | 'failed';
  message: string;
}

export interface GuideDiscovery {
  candidates: GuideCandidate[];
  outcomes: DiscoveryOutcome[];
}

export const DISCOVERY_TEXTS = {
  tooManySources: 'Guide discovery supports at most 100 saved sources.',
  registryTooLarge: 'Guide provider registry exceeds its discovery limit.',
  registryInvalid: 'Guide provider registry is invalid.',
  noPlaylist: 'No saved online playlist to inspect.',
  notPlaylist: 'This source did not return a channel playlist.',
  found: 'Program guide references found.',
  noReference: 'This playlist does not provide a program guide reference.',
  failed: 'Could not inspect this playlist, or its guide references are invalid or exceed discovery limits. Retry or review this source.',
} as const;

const fail = (message: string): never => {
  throw new Error(message);
};

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;
const registryText = (value: unknown, maxBytes: number): value is string => boundedText(value, maxBytes) && !CONTROL.test(value);

const usesHttp = (location: string) => location.startsWith('http:');

function registryCandidates(registry: readonly unknown[]): GuideCandidate[] {
  if (registry.length > MAX_CANDIDATES) fail(DISCOVERY_TEXTS.registryTooLarge);
  const ids = new Set<string>();
  const locations = new Set<string>();
  return registry.map((entry): GuideCandidate => {
    const { id, name, limitations, location, provenance } = (typeof entry === 'object' && entry !== null ? entry : {}) as Record<string, unknown>;
    if (!registryText(id, 256) || !registryText(name, 512) || !registryText(limitations, 2_048)) return fail(DISCOVERY_TEXTS.registryInvalid);
    const address = boundedText(location, 16_384) ? guideAddress(location) : undefined;
    const origin = boundedText(provenance, 2_048) ? guideAddress(provenance, true) : undefined;
    if (address === undefined || origin === undefined || ids.has(id) || locations.has(address)) return fail(DISCOVERY_TEXTS.registryInvalid);
    ids.add(id);
    locations.add(address);
    return {
      location: address, name, playlistNames: [], allowHttp: false, requiresHttpPermission: usesHttp(address),
      registryId: id, provenance: origin, limitations,
    };
  });
}

const isAbort = (signal: AbortSignal) => signal.aborted;

/** The guide references of the saved sources, with the reviewed providers first. */
export async function discoverGuides(
  sources: readonly CatalogSource[],
  inspect: InspectSource,
  signal: AbortSignal,
  { registry = [] }: { registry?: readonly unknown[] | null } = {},
): Promise<GuideDiscovery> {
  if (sources.length > MAX_SOURCES) fail(DISCOVERY_TEXTS.tooManySources);
  const candidates = registryCandidates(registry ?? []);
  const byLocation = new Map(candidates.map((candidate) => [candidate.location, candidate]));
  const inspections = new Map<string, Promise<SourceInspection>>();
  const outcomes: DiscoveryOutcome[] = [];
  const outcome = (source: CatalogSource, status: DiscoveryOutcome['status'], message: string) =>
    outcomes.push({ sourceId: source.id, status, message });

  for (const source of sources) {
    signal.throwIfAborted();
    if (source.kind !== 'url' || (source.contentKind !== undefined && source.contentKind !== 'catalog')) {
      outcome(source, 'none', DISCOVERY_TEXTS.noPlaylist);
      continue;
    }
    const allowHttp = source.allowHttp === true;
    const key = JSON.stringify([source.location, allowHttp]);
    let pending = inspections.get(key);
    if (pending === undefined) {
      pending = inspect(source.location, allowHttp, signal);
      inspections.set(key, pending);
    }
    try {
      const inspection = await pending;
      if (inspection.kind !== 'catalog' || typeof inspection.text !== 'string') {
        outcome(source, 'none', DISCOVERY_TEXTS.notPlaylist);
        continue;
      }
      const hints = guideHints(inspection.text);
      const fresh = hints.filter((hint) => !byLocation.has(hint));
      if (byLocation.size + fresh.length > MAX_CANDIDATES) fail(DISCOVERY_TEXTS.failed);
      for (const hint of hints) {
        const known = byLocation.get(hint);
        if (known === undefined) {
          const candidate: GuideCandidate = {
            location: hint, name: `${source.name} program guide`, playlistNames: [source.name],
            allowHttp: false, requiresHttpPermission: usesHttp(hint),
          };
          byLocation.set(hint, candidate);
          candidates.push(candidate);
        } else if (!known.playlistNames.includes(source.name)) {
          known.playlistNames.push(source.name);
        }
      }
      outcome(source, hints.length > 0 ? 'found' : 'none', hints.length > 0 ? DISCOVERY_TEXTS.found : DISCOVERY_TEXTS.noReference);
    } catch (error) {
      if (isAbort(signal)) throw error;
      outcome(source, 'failed', DISCOVERY_TEXTS.failed);
    }
  }
  return { candidates, outcomes };
}
