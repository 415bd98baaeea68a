// An automatic scan's checks and publications: the channels not yet observed are checked, the
// responding ones published in batches, and the checkpoint advances with every publication, so
// a stopped or failed scan keeps what it confirmed and a continuation starts from there.
import { responded } from '../records/health_record';
import { runOwnedChannelChecks, type Observation, type ScanCandidate } from '../sources/stream_check';
import { PUBLISHER_MAX_BYTES, ScanPublisher } from './scan_publisher';
import type { ScanReview } from './scan_review';
import type { ScanState } from './scan_state';
import { CHECKS_UNCONFIRMED, plural } from './scan_status';

const PUBLISH_BATCH = 64;
const WINDOW_BATCH = 256;
const encoder = new TextEncoder();
// What a waiting channel costs a publication: its patch, health and checkpoint entries each carry
// it once more, so four times its JSON text plus a fixed allowance for their framing.
const publicationBytes = (candidate: ScanCandidate) => 4 * encoder.encode(JSON.stringify(candidate)).length + 4_096;

// Checks the channels not yet observed and publishes the responding ones in batches; the
// checkpoint advances with every publication, so a later continuation starts from there.
export async function checkAutomatic(
  state: ScanState,
  review: ScanReview,
  stored: readonly Observation[],
  storedPublished: readonly string[],
  signal: AbortSignal,
  current: () => boolean,
): Promise<void> {
  const automatic = state.host.automatic!;
  state.phase = 'checking';
  const platform = state.host.platform();
  if (platform === undefined) throw new Error('Channel check platform unavailable');
  const observations = [...stored];
  const published = new Set(storedPublished);
  for (const observation of stored) state.health.set(observation.channelId, observation);
  const byKey = new Map(review.candidates.map((candidate) => [candidate.key, candidate]));
  const waiting = stored.filter((o) => responded(o.verdict) && !published.has(o.channelId)).map((o) => byKey.get(o.channelId)!);
  state.checked = stored.length;
  state.responded = stored.filter((o) => responded(o.verdict)).length;
  state.published = published.size;
  let savedObservations = stored.length;
  let lastFlush = Date.now();
  const checks = new AbortController();
  const stopChecks = () => checks.abort(signal.reason);
  signal.addEventListener('abort', stopChecks, { once: true });
  // Windows carry up to 256 channels, after a first batch of 64 that shows progress early.
  const windowed = automatic.publicationWindow?.() !== undefined;
  const publisher = new ScanPublisher<ScanCandidate>({
    capacity: windowed ? WINDOW_BATCH : PUBLISH_BATCH,
    flushMs: state.flushMs,
    maxBatchSize: windowed ? WINDOW_BATCH : PUBLISH_BATCH,
    ...(windowed ? { initialBatchSize: PUBLISH_BATCH, batchSize: () => automatic.publicationWindow?.() ?? PUBLISH_BATCH } : {}),
    maxBytes: PUBLISHER_MAX_BYTES,
    entryBytes: publicationBytes,
    publish: async (fresh) => {
      // An empty batch saves only the checkpoint, and only when it has unsaved checks.
      if (fresh.length === 0 && observations.length === savedObservations) return;
      const step = { review, observations: [...observations], publishedKeys: [...published, ...fresh.map((c) => c.key)], fresh };
      await automatic.publish(step, state.publications.signal);
      for (const candidate of fresh) published.add(candidate.key);
      savedObservations = step.observations.length;
      lastFlush = Date.now();
      if (current()) {
        state.published = published.size;
        state.changed();
      }
    },
    onFailure: (error) => checks.abort(error),
  });
  // Checks that were not responding still advance the checkpoint now and then.
  const timer = setInterval(() => {
    if (Date.now() - lastFlush >= state.flushMs && observations.length > savedObservations) void publisher.flush(true);
  }, Math.min(state.flushMs, 1_000));
  let failure: { error: unknown } | undefined;
  const remaining = review.candidates.filter((candidate) => !state.health.has(candidate.key));
  try {
    for (const candidate of waiting) await publisher.push(candidate);
    await runOwnedChannelChecks({ ...review, candidates: Object.freeze(remaining) }, {
      probe: (candidate, probeSignal, budget) => state.host.probe(candidate, probeSignal, budget),
      platform,
      budgetMs: state.budgetMs,
      maxConcurrency: 16,
      sourcePolicies: review.captured.map(({ source, fingerprint }) => ({ sourceId: source.id, fingerprint, allowHttp: source.allowHttp === true })),
      signal: checks.signal,
      onObservation: async (candidate, observation) => {
        if (!current() || observation.verdict === 'NotChecked' || observation.verdict === 'Canceled') return;
        state.health.set(candidate.key, observation);
        observations.push(observation);
        if (responded(observation.verdict)) await publisher.push(candidate);
      },
      progress: ({ done, responded: count }) => {
        if (!current()) return;
        state.checked = stored.length + done;
        state.responded = stored.filter((o) => responded(o.verdict)).length + count;
        state.show(`Checking ${state.checked} of ${review.candidates.length} channels · ${state.responded} responded`);
      },
    });
  } catch (error) {
    if (!signal.aborted) failure = { error };
  } finally {
    clearInterval(timer);
    signal.removeEventListener('abort', stopChecks);
    // Whatever was confirmed is saved, also when the scan was stopped.
    failure = (await publisher.drain(true)) ?? failure;
  }
  if (failure) throw failure.error;
  if (!current()) return;
  if (signal.aborted) throw signal.reason;
  state.canContinue = observations.length < review.candidates.length;
  if (state.canContinue) {
    state.phase = 'paused';
    state.show(`Scan paused. ${plural(state.published, 'channel')} saved. Finish scan to retry unfinished checks.`,
      CHECKS_UNCONFIRMED);
    return;
  }
  let status = review.candidates.length === 0 ? 'No channels were collected. Nothing was added.'
    : state.published === 0 ? 'No channels responded. Nothing was added.' : `${plural(state.published, 'channel')} saved.`;
  let error = '';
  if (review.counts.failedSources > 0) {
    error = `${review.candidates.length} channels collected. ${review.counts.failedSources} of ${review.sources.length} sources could not be read. Your saved channels were retained. Select Rescan to retry.`;
  } else if (review.candidates.length === 0) {
    status = 'No supported channels were found. Your saved channels were retained. Select Rescan to retry.';
  }
  state.show(status, error);
}
