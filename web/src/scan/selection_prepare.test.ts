import { describe, expect, it } from 'vitest';
import type { CatalogDocument } from '../records/catalog_document';
import { decodeHealthPayload } from '../records/health_payload';
import { applyCompactPatch, type CompactCatalogPatch } from './scan_commit';
import { planChunks } from './scan_controller';
import { handleSelectionRequest, type SelectionRequest } from './selection_worker';
import { prepareSelectionInWorker } from './selection_launcher';
import { healthReviewOf, stageSelection, type StagedSelection } from './selection_prepare';
import {
  candidate,
  fixtureReview,
  FINGERPRINT,
  observationOf,
  observationsOf,
  PLATFORM,
  preferences,
  PROFILE,
  reviewOf,
  savedCatalog,
  SOURCE,
  withStableIds,
} from './selection_fixture';
import { WorkerDouble } from '../native/worker_double';

const scope = () => [{ source: { ...SOURCE }, fingerprint: FINGERPRINT }];

function requestFor(review = fixtureReview(), keys = review.candidates.map((c) => c.key)): SelectionRequest {
  const chosen = review.candidates.filter((c) => keys.includes(c.key));
  return {
    catalog: savedCatalog(),
    preferences: preferences(),
    selection: stageSelection(review, review.sessionRevision, keys),
    scope: scope(),
    review: healthReviewOf(chosen, observationsOf(review), PLATFORM, PROFILE),
  };
}

async function succeed(request: SelectionRequest): Promise<Record<string, any>> {
  const reply = await handleSelectionRequest(request);
  if (!reply.ok) throw new Error(`refused with ${reply.code}`);
  return reply.result as Record<string, any>;
}

/** The catalog and health the page itself would publish for the same selection. */
async function pagePublication(review = fixtureReview()) {
  const base = savedCatalog();
  const planned = await planChunks(base, {
    review, candidates: review.candidates, observations: observationsOf(review), budgetMs: 20_000,
  }, [SOURCE], PROFILE);
  let catalog = base;
  for (const { chunk } of planned) catalog = applyCompactPatch(catalog, chunk.catalogPatch, [SOURCE]);
  return { catalog, health: planned.flatMap(({ chunk }) => chunk.incomingHealth) };
}

const known = new Set(savedCatalog().channels.map((c) => c.id));
const stable = (value: unknown, catalog: CatalogDocument) => withStableIds(value, known, catalog.channels.map((c) => c.id));

describe('selection worker operations', () => {
  // Each operation's way back to a catalog and the checks it carries.
  const operations: Array<[string, SelectionRequest['operation'] | undefined,
    (result: Record<string, any>) => { catalog: CatalogDocument; health: unknown[] }]> = [
    ['full', undefined, (r) => ({ catalog: r['record'].catalog, health: decodeHealthPayload(r['healthText']) })],
    ['compact', 'compact', (r) => ({
      catalog: applyCompactPatch(savedCatalog(), r['catalogPatch'], [SOURCE]), health: decodeHealthPayload(r['healthText']),
    })],
    ['native batch', 'native-batch', (r) => ({
      catalog: applyCompactPatch(savedCatalog(), r['catalogPatch'], [SOURCE]), health: r['incomingHealth'],
    })],
  ];

  it.each(operations)('%s produces the catalog and checks the page would publish', async (_name, operation, read) => {
    const request = requestFor();
    if (operation) request.operation = operation;
    else request.health = { previousHealth: null };
    if (operation === 'compact') request.health = { previousHealth: null };
    const produced = read(await succeed(request));
    const page = await pagePublication();
    expect(stable(produced.catalog, produced.catalog)).toEqual(stable(page.catalog, page.catalog));
    // A fresh channel's target fingerprint covers its random identity; a saved one's must agree.
    const comparable = (list: unknown[], catalog: CatalogDocument) =>
      (stable(list, catalog) as Array<{ channelId: string; targetFingerprint?: string }>)
        .map((record) => (record.channelId.startsWith('fresh-') ? { ...record, targetFingerprint: undefined } : record))
        .sort((a, b) => a.channelId.localeCompare(b.channelId));
    expect(comparable(produced.health, produced.catalog)).toEqual(comparable(page.health, page.catalog));
    expect(comparable(produced.health, produced.catalog).map((r) => r.channelId)).toEqual(['fresh-0', 'fresh-1', 'saved-alpha']);
  });

  it('keeps a saved channel that a candidate continues by provider id in place, listed as changed', async () => {
    const result = await succeed({ ...requestFor(), operation: 'native-batch' });
    const patch = result['catalogPatch'] as CompactCatalogPatch;
    expect([patch.baseChannelCount, patch.finalChannelCount]).toEqual([2, 4]);
    expect(patch.channels.map((c) => c.id).slice(0, 1)).toEqual(['saved-alpha']);
    expect(patch.channels[0]!.urls).toEqual(['https://new.test/alpha.m3u8']);
    expect(patch.channels.some((c) => c.id === 'saved-other')).toBe(false);
    expect(patch.sources).toEqual([]);
    const catalog = applyCompactPatch(savedCatalog(), patch, [SOURCE]);
    expect(catalog.channels.map((c) => c.id).slice(0, 2)).toEqual(['saved-alpha', 'saved-other']);
  });

  it('restates selected channels that did not change, so the core is told which channels the batch covers', async () => {
    const base = savedCatalog();
    const same = reviewOf([{ sourceId: SOURCE.id, providerId: 'alpha', name: 'Alpha', category: 'News', urls: ['https://old.test/alpha.m3u8'] }]);
    const result = await succeed({ ...requestFor(same), catalog: base, operation: 'native-batch' });
    const patch = result['catalogPatch'] as CompactCatalogPatch;
    expect(patch.channels).toEqual([base.channels[0]]);
    expect([patch.baseChannelCount, patch.finalChannelCount]).toEqual([2, 2]);
  });

  it('ignores the check of a channel that was not selected', async () => {
    const review = fixtureReview();
    const request = requestFor(review, [review.candidates[1]!.key]);
    request.review!.observations.push(observationOf(review.candidates[2]!.key));
    const result = await succeed({ ...request, operation: 'native-batch' });
    expect(result['incomingHealth']).toHaveLength(1);
  });

  type Case = [string, (request: SelectionRequest) => void, string];
  const refusals: Case[] = [
    ['a source whose fingerprint changed since the review', (r) => void (r.scope = [{ source: { ...SOURCE }, fingerprint: 'fp-2' }]),
      'prepare-source-scope'],
    ['a selected source that failed', (r) => void r.selection.failedSourceIds.push(SOURCE.id), 'prepare-source-scope'],
    ['a candidate of another source', (r) => void (r.selection.sources[0]!.candidates[0]!.sourceId = 'elsewhere'),
      'prepare-source-scope'],
    ['a scope that names a source twice', (r) => void r.scope.push(r.scope[0]!), 'prepare-source-scope'],
    ['a selected channel that changed after its check', (r) => void (r.selection.sources[0]!.candidates[1]!.name = 'Renamed'),
      'prepare-health-ownership'],
    ['a reviewed candidate of another scan session', (r) => void (r.review!.candidates[0]!.sessionRevision = '9'),
      'prepare-health-ownership'],
    ['a check repeated for one candidate', (r) => void r.review!.observations.push(r.review!.observations[0]!),
      'prepare-health-ownership'],
    ['a check made on another platform', (r) => void (r.review!.observations[0]!.platform = 'windows'), 'prepare-health-ownership'],
    ['a verdict its evidence does not carry', (r) => void (r.review!.observations[0]!.verdict = 'PlayedHere'),
      'prepare-health-validation'],
    ['an invalid saved catalog', (r) => void ((r.catalog as CatalogDocument).channels[0]!.urls = ['ftp://x.test/a']),
      'prepare-catalog-validation'],
    ['invalid preferences', (r) => void ((r.preferences as Record<string, unknown>)['volume'] = 7), 'prepare-preferences-validation'],
    ['a source with an invalid media type', (r) => void (r.scope = [{ source: { ...SOURCE, mediaMime: 'not a type' }, fingerprint: FINGERPRINT }]),
      'prepare-source-mime'],
  ];

  it.each(refusals)('refuses %s', async (_name, change, code) => {
    for (const operation of [undefined, 'compact', 'native-batch'] as const) {
      const request = requestFor();
      if (operation) request.operation = operation;
      change(request);
      expect(await handleSelectionRequest(request)).toEqual({ ok: false, code });
    }
  });

  it('refuses a native batch of 65 candidates but prepares it in full', async () => {
    const review = reviewOf(Array.from({ length: 65 }, (_, i) => candidate(i)));
    const request = requestFor(review);
    expect(await handleSelectionRequest({ ...request, operation: 'native-batch' })).toEqual({ ok: false, code: 'prepare-capacity' });
    const full = await succeed(request);
    expect(full['record'].catalog.channels).toHaveLength(67);
  });
});

describe('staging a selection from a review', () => {
  const review = fixtureReview();
  const keys = review.candidates.map((c) => c.key);
  const cases: Array<[string, () => StagedSelection, string]> = [
    ['a review of another session', () => stageSelection(review, '2', keys), 'This scan review is obsolete or canceled. Scan again before saving.'],
    ['a canceled review', () => stageSelection({ ...review, status: 'canceled' }, '1', keys),
      'This scan review is obsolete or canceled. Scan again before saving.'],
    ['a repeated key', () => stageSelection(review, '1', [keys[0]!, keys[0]!]), 'Scan selection contains obsolete or repeated candidates.'],
    ['a key the review lacks', () => stageSelection(review, '1', ['1:0:99']), 'Scan selection contains obsolete or repeated candidates.'],
    ['a candidate of another fingerprint', () => stageSelection({
      ...review, candidates: review.candidates.map((c, i) => (i === 0 ? { ...c, sourceFingerprint: 'old' } : c)),
    }, '1', keys), 'Scan candidate ownership is obsolete.'],
  ];
  it.each(cases)('refuses %s', (_name, stage, message) => {
    expect(stage).toThrow(message);
  });

  it('groups the chosen candidates by source with the scope of every reviewed candidate', () => {
    const staged = stageSelection(review, '1', [keys[2]!]);
    expect(staged.sources).toHaveLength(1);
    expect(staged.sources[0]!.candidates).toEqual([review.candidates[2]!.channel]);
    expect(staged.sources[0]!.reconciliationScope?.sourceId).toBe(SOURCE.id);
    expect(staged.failedSourceIds).toEqual([]);
  });
});

class ScriptedWorker extends WorkerDouble {
  constructor(private readonly answer: (worker: ScriptedWorker) => void) {
    super();
  }
  postMessage(): void {
    queueMicrotask(() => this.answer(this));
  }
}

describe('selection worker launcher', () => {
  const request = requestFor();
  const cases: Array<[string, (worker: ScriptedWorker) => void, string]> = [
    ['a runtime error', (w) => w.emit('error', new Event('error')), 'prepare-worker-runtime'],
    ['an unreadable reply', (w) => w.reply({ ok: 'yes' }), 'prepare-worker-protocol'],
    ['an unknown failure code', (w) => w.reply({ ok: false, code: 'prepare-everything' }), 'prepare-worker-protocol'],
    ['a known failure code', (w) => w.reply({ ok: false, code: 'prepare-capacity' }), 'prepare-capacity'],
  ];

  it.each(cases)('reports %s and ends the worker', async (_name, answer, message) => {
    const worker = new ScriptedWorker(answer);
    await expect(prepareSelectionInWorker(request, undefined, () => worker)).rejects.toThrow(message);
    expect(worker.terminated).toBe(1);
    expect(worker.listening).toBe(0);
  });

  it('answers the result of the worker and cancels as an abort', async () => {
    const worker = new ScriptedWorker((w) => void handleSelectionRequest(request).then((reply) => w.reply(reply)));
    const result = (await prepareSelectionInWorker(request, undefined, () => worker)) as Record<string, any>;
    expect(result['record'].catalog.channels).toHaveLength(4);
    const aborted = new AbortController();
    aborted.abort();
    await expect(prepareSelectionInWorker(request, aborted.signal, () => new ScriptedWorker(() => undefined)))
      .rejects.toMatchObject({ name: 'AbortError', message: 'Scan canceled.' });
  });
});
