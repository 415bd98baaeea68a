// Guide suggestions for a scan review: which configured guides the review may ask, what one
// guide suggests for one candidate (always for the user to confirm in Guide; nothing here saves
// a mapping), and the review action that runs the collection pipeline for the selected
// candidates and adopts its result. The guide calls come from the guide client, handed in, so
// that this module holds no guide command of its own.
import {
  admitForSaving,
  type CollectionPipeline,
  type EnrichmentEntry,
  type EnrichmentStatus,
  type GuideRef,
  type PipelineProgress,
  sameCandidate,
} from './collection_pipeline';
import type { ScanReview } from './scan_engine';
import type { Observation, ScanCandidate } from '../sources/stream_check';

/** A configured guide source as the guide client lists it: its revision and its published schedule's. */
export interface ConfiguredGuide {
  id: string;
  revision: number;
  publishedRevision: number | null;
}

export interface GuideSuggestionQuery {
  guideSourceId: string;
  expectedSourceRevision: number;
  expectedPublishedRevision: number | null;
  providerId: string | null;
  name: string;
}

/** The guide client's two calls the scan review needs. */
export interface GuideSuggestionClient {
  /** The configured guide sources; null when guides are unavailable here. */
  configured(signal: AbortSignal): Promise<readonly ConfiguredGuide[] | null>;
  /** The core's mapping suggestion for one catalog channel in one guide, as the core answers it. */
  suggestions(query: GuideSuggestionQuery, signal: AbortSignal): Promise<unknown>;
}

export const GUIDE_TEXTS = {
  tooManyGuides: 'Review at most 100 configured guides per scan.',
  revisionInvalid: 'The reviewed guide revision is invalid.',
  guideChanged: 'The reviewed guide changed. Scan again.',
  incomplete: 'Guide suggestions are incomplete. Review the guide directly.',
  unavailable: 'Program guide storage requires the installed app.',
} as const;

const GUIDE_LIMIT = 100;
const isRevision = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 1;

/** The fingerprint's two revisions, or a throw when it is not [revision, published revision or null]. */
function reviewedRevisions(fingerprint: string): [number, number | null] {
  let decoded: unknown;
  try {
    decoded = JSON.parse(fingerprint);
  } catch {
    throw new Error(GUIDE_TEXTS.revisionInvalid);
  }
  if (!Array.isArray(decoded) || decoded.length !== 2 || !isRevision(decoded[0]) || (decoded[1] !== null && !isRevision(decoded[1]))) {
    throw new Error(GUIDE_TEXTS.revisionInvalid);
  }
  return [decoded[0], decoded[1] as number | null];
}

/** One guide's answer for one candidate as its enrichment entry. */
function entryOf(answer: unknown, candidateKey: string, guideSourceId: string, expected: [number, number | null]): EnrichmentEntry {
  const reply = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, unknown>;
  if (reply['sourceRevision'] !== expected[0] || reply['publishedRevision'] !== expected[1] || reply['reviewRequired'] !== true) {
    throw new Error(GUIDE_TEXTS.guideChanged);
  }
  const base = { candidateKey, guideSourceId };
  if (reply['cacheStatus'] !== 'current') return { ...base, status: 'unavailable' };
  const { match } = reply;
  if (match === 'ambiguous' || match === 'unmatched') return { ...base, status: match };
  const preview = reply['candidatesPreview'];
  const only = Array.isArray(preview) && preview.length === 1 ? (preview[0] as Record<string, unknown> | null) : undefined;
  const channelId = only?.['xmltvChannelId'];
  if ((match !== 'provider-id' && match !== 'display-name') || reply['candidateCount'] !== 1 || reply['previewComplete'] !== true ||
    typeof channelId !== 'string' || channelId.trim() === '') {
    throw new Error(GUIDE_TEXTS.incomplete);
  }
  return { ...base, status: 'suggested', guideChannelId: channelId };
}

/** The scan host's guide operations over the guide client; without a client there are no guides. */
export function createReviewedGuides(client: GuideSuggestionClient | undefined) {
  return {
    async guides(signal: AbortSignal): Promise<GuideRef[]> {
      const configured = client ? await client.configured(signal) : null;
      if (!configured) return [];
      if (configured.length > GUIDE_LIMIT) throw new Error(GUIDE_TEXTS.tooManyGuides);
      return configured.map((guide) => ({ id: guide.id, fingerprint: JSON.stringify([guide.revision, guide.publishedRevision]) }));
    },
    async enrich(candidate: ScanCandidate, guides: readonly GuideRef[], signal: AbortSignal): Promise<EnrichmentEntry[]> {
      if (!client) throw new Error(GUIDE_TEXTS.unavailable);
      const reviewed = guides.map((guide) => ({ guide, revisions: reviewedRevisions(guide.fingerprint) }));
      const { providerId, name } = candidate.channel;
      const entries: EnrichmentEntry[] = [];
      for (const { guide, revisions } of reviewed) {
        const answer = await client.suggestions({
          guideSourceId: guide.id,
          expectedSourceRevision: revisions[0],
          expectedPublishedRevision: revisions[1],
          providerId: providerId !== undefined && providerId !== '' ? providerId : null,
          name,
        }, signal);
        entries.push(entryOf(answer, candidate.key, guide.id, revisions));
      }
      return entries;
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Suggestions in the review

/** Entries grouped per candidate, each group in the pipeline's order. */
export function groupSuggestions(entries: readonly EnrichmentEntry[]): Map<string, EnrichmentEntry[]> {
  const groups = new Map<string, EnrichmentEntry[]>();
  for (const entry of entries) {
    const group = groups.get(entry.candidateKey) ?? [];
    group.push(entry);
    groups.set(entry.candidateKey, group);
  }
  return groups;
}

const STATUS_ORDER: readonly EnrichmentStatus[] = ['suggested', 'ambiguous', 'unmatched', 'unavailable'];

/** The line a candidate's suggestions read as in the review. */
export function guideMatchesText(entries: readonly EnrichmentEntry[]): string {
  const counts = STATUS_ORDER.map((status) => [status, entries.filter((entry) => entry.status === status).length] as const)
    .filter(([, count]) => count > 0)
    .map(([status, count]) => `${count} ${status}`);
  return `Guide matches: ${counts.join(' · ')}. Review and confirm the regional channel in Guide; no mapping saved.`;
}

export const SUGGESTION_TEXTS = {
  tooMany: 'Choose up to 1,000 channels for this optional guide-suggestion action. The full channel scan is retained.',
  budget: 'Optional guide suggestions: this action has a two-minute budget.',
  obsolete: 'Collection snapshot is obsolete.',
  ready: 'Guide suggestions ready. Confirm them in Guide before use.',
  incomplete: 'Guide suggestions incomplete. Existing channels retained.',
  failed: 'Guide suggestions could not finish. Existing channels retained.',
} as const;

export const SUGGESTION_SELECTION_LIMIT = 1_000;
const SUGGESTION_DEADLINE_MS = 120_000;

export interface SuggestionRun {
  pipeline: CollectionPipeline;
  review: ScanReview;
  selection: ReadonlySet<string>;
  health: ReadonlyMap<string, Observation>;
  guides: readonly GuideRef[];
  platform: string;
  /** The saved catalog's revision now. */
  revision(): string;
  signal: AbortSignal;
  progress(text: string): void;
}

/** What the review becomes after the action; a failure keeps the review as it was. */
export interface SuggestionOutcome {
  review: ScanReview;
  health: Map<string, Observation>;
  suggestions: Map<string, EnrichmentEntry[]>;
  status: string;
  error: string;
}

/**
 * Runs the collection pipeline for the selected candidates. A publishable result replaces the
 * review (observations of candidates that did not change are kept); anything else throws the
 * pipeline's sentence so that the review stays as it was.
 */
export async function suggestForSelection(run: SuggestionRun): Promise<SuggestionOutcome> {
  const { review, selection } = run;
  if (selection.size > SUGGESTION_SELECTION_LIMIT) throw new Error(SUGGESTION_TEXTS.tooMany);
  if (run.revision() !== review.sessionRevision) throw new Error(SUGGESTION_TEXTS.obsolete);
  const selected = review.candidates.filter((candidate) => selection.has(candidate.key));
  const result = await run.pipeline.run({
    sources: review.captured,
    guides: run.guides,
    query: '',
    platform: run.platform,
    checks: selected.map((candidate) => candidate.key),
    expectedCandidates: selected,
    deadlineMs: SUGGESTION_DEADLINE_MS,
    signal: run.signal,
    progress: ({ phase, completed, total }: PipelineProgress) => run.progress(`${phase}: ${completed}/${total} settled`),
  });
  if (run.signal.aborted) throw run.signal.reason;
  if (!result.publishable) throw new Error(result.error ?? SUGGESTION_TEXTS.failed);
  const adopted = admitForSaving(result, run.revision());
  const previous = new Map(review.candidates.map((candidate) => [candidate.key, candidate]));
  const health = new Map<string, Observation>();
  for (const candidate of adopted.scan.candidates) {
    const kept = run.health.get(candidate.key);
    const before = previous.get(candidate.key);
    if (kept && before && sameCandidate(before, candidate)) health.set(candidate.key, kept);
  }
  for (const observation of adopted.observations) health.set(observation.channelId, observation);
  const pending = new Set([...adopted.unenrichedKeys, ...adopted.allNotCheckedKeys]);
  const complete = selected.every((candidate) => !pending.has(candidate.key));
  return {
    review: adopted.scan,
    health,
    suggestions: groupSuggestions(adopted.enrichment),
    status: complete ? SUGGESTION_TEXTS.ready : SUGGESTION_TEXTS.incomplete,
    error: '',
  };
}
