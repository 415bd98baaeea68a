// A scan's review: the captured sources collected, their channels picked by the query and keyed
// by their place in their source, with each source's outcome kept for the review to show.
import type { CatalogSource } from '../records/catalog_document';
import { rawCount } from '../records/json_admission';
import { collectSources } from '../sources/collect_sources';
import { dedupeCandidates } from '../sources/dedupe';
import type { ChannelCandidate } from '../sources/playlist';
import type { ScanCandidate } from '../sources/stream_check';
import type { CollectedSource } from './scan_host';
import { scanQueryKeepsAll, scanQueryMatcher, type ProviderAliases } from './scan_query';
import type { ScanReview, ScanSourceEntry, SourceOutcome } from './scan_review';

const CANDIDATE_LIMIT = 100_000;

/**
 * A collected source as the review takes it: an owned result (see json_admission.ts) as it is,
 * any other de-duplicated here. `raw` is the count before de-duplication, which the candidate
 * limit counts; past that limit nothing is de-duplicated, as the scan fails anyway.
 */
function ownedOrDeduplicated(result: CollectedSource): CollectedSource & { raw: number; owned: boolean } {
  const raw = rawCount(result);
  if (raw !== undefined) return { ...result, raw, owned: true };
  const { length } = result.channels;
  return { ...result, channels: length > CANDIDATE_LIMIT ? result.channels : dedupeCandidates(result.channels), raw: length, owned: false };
}

/**
 * Collects `sources` into a review under `revision`; `onSettled` hears how many sources settled,
 * from 0 on. Channels are copied unless the collection handed over an owned result.
 */
export async function collectReview(
  revision: string,
  sources: ScanSourceEntry[],
  query: string,
  signal: AbortSignal,
  collect: (source: CatalogSource, signal: AbortSignal) => Promise<CollectedSource>,
  aliases: () => ProviderAliases | undefined,
  onSettled: (count: number) => void,
): Promise<ScanReview> {
  if (revision.length < 1 || revision.length > 256 || /https?:\/\//i.test(revision) || query.length > 256 || sources.length > 100_000) {
    throw new Error('Scan scope or revision is invalid.');
  }
  const labels = sources.map(({ source }) => source.name.slice(0, 160));
  onSettled(0);
  const collected = await collectSources(
    sources.map((entry) => entry.source),
    async (source, _index, sourceSignal) => {
      const result = await collect(source, sourceSignal);
      if (result.channels.some((channel) => channel.sourceId !== source.id)) throw new Error('Source ownership mismatch.');
      return { value: ownedOrDeduplicated(result) };
    },
    signal,
    ({ settled }) => onSettled(settled),
  );
  const total = collected.reduce((sum, outcome) => sum + (outcome.status === 'completed' ? outcome.value.raw : 0), 0);
  if (total > CANDIDATE_LIMIT) throw new Error('Scan exceeds the 100,000 candidate limit. Narrow the configured sources and retry.');
  // Keys keep each channel's index in its source, so a narrower query names a channel the same way.
  // Only a query picks channels (by index); without one every channel is kept as collected.
  const matches = scanQueryKeepsAll(query) ? undefined : scanQueryMatcher(query, aliases());
  const picked = collected.map((outcome) => {
    if (outcome.status !== 'completed' || matches === undefined) return undefined;
    const indices: number[] = [];
    outcome.value.channels.forEach((channel, index) => {
      if (matches(channel)) indices.push(index);
    });
    return indices;
  });
  const outcomes: SourceOutcome[] = collected.map((outcome, index) => {
    const base = { sourceId: outcome.sourceId, fingerprint: sources[index]!.fingerprint, label: labels[index]!, inspected: 0, matched: 0, warnings: 0 };
    if (outcome.status === 'failed') {
      const { text, code } = outcome.reason;
      return { ...base, status: 'failed', error: outcome.error, reason: text, ...(code ? { reasonCode: code } : {}) };
    }
    if (outcome.status === 'canceled') return { ...base, status: 'canceled' };
    const { channels, warnings } = outcome.value;
    const done: SourceOutcome = {
      ...base, status: 'completed', inspected: channels.length, matched: picked[index]?.length ?? channels.length, warnings: warnings.length,
    };
    if (warnings.length > 0) done.warningMessages = warnings.slice(0, 32);
    return done;
  });
  const captured = sources.map((entry, index) => {
    const outcome = collected[index]!;
    return outcome.status === 'completed' ? { source: outcome.value.source, fingerprint: entry.fingerprint } : { ...entry };
  });
  const candidates: ScanCandidate[] = [];
  collected.forEach((outcome, sourceIndex) => {
    if (outcome.status !== 'completed') return;
    const { source, fingerprint } = captured[sourceIndex]!;
    const { owned, channels } = outcome.value;
    const add = (channel: ChannelCandidate, channelIndex: number) => candidates.push({
      key: `${revision}:${sourceIndex}:${channelIndex}`,
      sourceId: source.id,
      sourceFingerprint: fingerprint,
      sessionRevision: revision,
      channel: owned ? channel : structuredClone(channel),
    });
    const indices = picked[sourceIndex];
    if (indices === undefined) channels.forEach(add);
    else for (const channelIndex of indices) add(channels[channelIndex]!, channelIndex);
  });
  return {
    sessionRevision: revision,
    status: signal.aborted ? 'canceled' : 'completed',
    sources: outcomes,
    captured,
    candidates,
    counts: {
      inspected: outcomes.reduce((sum, outcome) => sum + outcome.inspected, 0),
      matched: candidates.length,
      failedSources: outcomes.filter((o) => o.status === 'failed').length,
      canceledSources: outcomes.filter((o) => o.status === 'canceled').length,
    },
  };
}
