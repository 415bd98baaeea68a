import { describe, expect, it } from 'vitest';
import { createSelectionSessionHandler, type SessionState } from './selection_session_worker';
import {
  checkPreparedWindow,
  healthReviewOf,
  reconciliationScopesOf,
  stageSelection,
  type PreparedWindow,
} from './selection_prepare';
import {
  FINGERPRINT,
  InProcessSessionWorker,
  observationsOf,
  PLATFORM,
  preferences,
  PROFILE,
  reviewOf,
  candidate,
  savedCatalog,
  SOURCE,
} from './selection_fixture';
import {
  PREPARATION_CANCELED,
  SelectionSession,
  SESSION_UNAVAILABLE,
  WINDOW_INVALID,
  WINDOW_TOO_LARGE,
} from './selection_session';

const review = reviewOf(Array.from({ length: 8 }, (_, i) => candidate(i)));
const scope = () => [{ source: { ...SOURCE }, fingerprint: FINGERPRINT }];
const bootstrap = () => ({
  catalog: savedCatalog(), catalogRevision: '5', scope: scope(), reconciliationScopes: [...reconciliationScopesOf(review).values()],
});

/** A chunk of the review's candidates `from` to `to`, staged for the session (no scopes of its own). */
function chunk(from: number, to: number) {
  const chosen = review.candidates.slice(from, to);
  return {
    selection: stageSelection(review, '1', chosen.map((c) => c.key), new Map()),
    review: healthReviewOf(chosen, observationsOf(review), PLATFORM, PROFILE),
  };
}
const batchInput = (revision = '5', from = 0, to = 2) => ({ ...chunk(from, to), preferences: preferences(), expectedCatalogRevision: revision });
const windowInput = (revision = '5') => ({
  schemaVersion: 1 as const, chunks: [chunk(0, 2), chunk(2, 5)], preferences: preferences(), expectedCatalogRevision: revision,
});
const receipt = (catalogRevision: string) => ({ committed: true as const, catalogRevision, healthRevision: '3' });

type Handler = ReturnType<typeof createSelectionSessionHandler>;
let requestIds = 0;
const send = (handler: Handler, message: Record<string, unknown>) => handler.handle({ requestId: ++requestIds, ...message });

/** A handler brought to `state`; a prepared one holds a batch whose id is answered. */
async function handlerIn(state: SessionState | 'prepared-window'): Promise<{ handler: Handler; preparationId: string }> {
  const handler = createSelectionSessionHandler();
  let preparationId = '';
  if (state !== 'unbootstrapped') expect(await send(handler, { kind: 'bootstrap', bootstrap: bootstrap() })).toMatchObject({ ok: true });
  if (state === 'prepared' || state === 'prepared-window') {
    const reply = state === 'prepared'
      ? await send(handler, { kind: 'prepare', input: batchInput() })
      : await send(handler, { kind: 'prepare-window', input: windowInput() });
    preparationId = (reply?.value as { preparationId: string }).preparationId;
  }
  if (state === 'quarantined') await send(handler, { kind: 'quarantine' });
  if (state === 'disposed') await send(handler, { kind: 'dispose' });
  return { handler, preparationId };
}

describe('selection session worker', () => {
  type Request = 'bootstrap' | 'prepare' | 'prepare-window' | 'ack' | 'ack-window' | 'quarantine' | 'dispose';
  const message = (request: Request, preparationId: string): Record<string, unknown> => ({
    bootstrap: { kind: 'bootstrap', bootstrap: bootstrap() },
    prepare: { kind: 'prepare', input: batchInput() },
    'prepare-window': { kind: 'prepare-window', input: windowInput() },
    ack: { kind: 'ack', preparationId, receipt: receipt('6') },
    'ack-window': { kind: 'ack-window', preparationId, receipt: receipt('6') },
    quarantine: { kind: 'quarantine' },
    dispose: { kind: 'dispose' },
  })[request];

  // state, request, answered ok, state after
  const transitions: Array<[SessionState | 'prepared-window', Request, boolean, SessionState]> = [
    ['unbootstrapped', 'bootstrap', true, 'ready'],
    ['unbootstrapped', 'prepare', false, 'unbootstrapped'],
    ['unbootstrapped', 'prepare-window', false, 'unbootstrapped'],
    ['unbootstrapped', 'ack', false, 'quarantined'],
    ['unbootstrapped', 'dispose', true, 'disposed'],
    ['ready', 'bootstrap', false, 'ready'],
    ['ready', 'prepare', true, 'prepared'],
    ['ready', 'prepare-window', true, 'prepared'],
    ['ready', 'ack', false, 'quarantined'],
    ['ready', 'ack-window', false, 'quarantined'],
    ['ready', 'quarantine', true, 'quarantined'],
    ['ready', 'dispose', true, 'disposed'],
    ['prepared', 'bootstrap', false, 'prepared'],
    ['prepared', 'prepare', false, 'prepared'],
    ['prepared', 'prepare-window', false, 'prepared'],
    ['prepared', 'ack', true, 'ready'],
    ['prepared', 'ack-window', false, 'quarantined'],
    ['prepared', 'quarantine', true, 'quarantined'],
    ['prepared', 'dispose', true, 'disposed'],
    ['prepared-window', 'ack', false, 'quarantined'],
    ['prepared-window', 'ack-window', true, 'ready'],
    ['quarantined', 'bootstrap', false, 'quarantined'],
    ['quarantined', 'prepare', false, 'quarantined'],
    ['quarantined', 'prepare-window', false, 'quarantined'],
    ['quarantined', 'ack', false, 'quarantined'],
    ['quarantined', 'quarantine', true, 'quarantined'],
    ['quarantined', 'dispose', true, 'disposed'],
    ['disposed', 'bootstrap', false, 'disposed'],
    ['disposed', 'prepare', false, 'disposed'],
    ['disposed', 'ack', false, 'disposed'],
    ['disposed', 'quarantine', false, 'disposed'],
  ];

  it.each(transitions)('in %s, %s answers ok=%s and leaves it %s', async (state, request, ok, after) => {
    const { handler, preparationId } = await handlerIn(state);
    const reply = await send(handler, message(request, preparationId));
    expect(reply?.ok).toBe(ok);
    if (!ok) expect(reply?.code).toBe('selection-session-refused');
    expect(reply && 'value' in reply).toBe(ok && request.startsWith('prepare'));
    expect(handler.state()).toBe(after);
  });

  const receipts: Array<[string, (id: string) => Record<string, unknown>, SessionState, string]> = [
    ['the same revision', (id) => ({ preparationId: id, receipt: receipt('5') }), 'ready', '5'],
    ['the next revision', (id) => ({ preparationId: id, receipt: receipt('6') }), 'ready', '6'],
    ['a revision two above', (id) => ({ preparationId: id, receipt: receipt('7') }), 'quarantined', '5'],
    ['an older revision', (id) => ({ preparationId: id, receipt: receipt('4') }), 'quarantined', '5'],
    ['an uncommitted receipt', (id) => ({ preparationId: id, receipt: { ...receipt('6'), committed: false } }), 'quarantined', '5'],
    ['a receipt without health revision', (id) => ({ preparationId: id, receipt: { committed: true, catalogRevision: '6' } }),
      'quarantined', '5'],
    ['another preparation', () => ({ preparationId: 'someone-else', receipt: receipt('6') }), 'quarantined', '5'],
  ];

  it.each(receipts)('acknowledging with %s leaves it %s at revision %s', async (_name, members, state, revision) => {
    const { handler, preparationId } = await handlerIn('prepared');
    await send(handler, { kind: 'ack', ...members(preparationId) });
    expect(handler.state()).toBe(state);
    expect(handler.revision()).toBe(revision);
  });

  const bootstraps: Array<[string, (value: ReturnType<typeof bootstrap>) => void]> = [
    ['an invalid catalog', (b) => void (b.catalog.channels[0]!.urls = [])],
    ['a scope naming a source twice', (b) => void b.scope.push(b.scope[0]!)],
    ['a reconciliation scope of a source outside the scope', (b) => void (b.reconciliationScopes[0]!.sourceId = 'elsewhere')],
    ['two reconciliation scopes of one source', (b) => void b.reconciliationScopes.push(b.reconciliationScopes[0]!)],
    ['an invalid reconciliation scope', (b) => void b.reconciliationScopes[0]!.ambiguousMetadataKeys.push('not a key')],
    ['a revision that is not decimal', (b) => void (b.catalogRevision = '5a')],
  ];

  it.each(bootstraps)('refuses a bootstrap with %s and stays unbootstrapped', async (_name, change) => {
    const handler = createSelectionSessionHandler();
    const value = bootstrap();
    change(value);
    expect(await send(handler, { kind: 'bootstrap', bootstrap: value })).toMatchObject({ ok: false, code: 'selection-session-refused' });
    expect(handler.state()).toBe('unbootstrapped');
  });

  it('prepares the next batch on the catalog the previous acknowledgement adopted', async () => {
    const { handler, preparationId } = await handlerIn('prepared');
    await send(handler, { kind: 'ack', preparationId, receipt: receipt('6') });
    expect((await send(handler, { kind: 'prepare', input: batchInput('5', 2, 4) }))?.ok).toBe(false);
    const next = (await send(handler, { kind: 'prepare', input: batchInput('6', 2, 4) }))?.value as Record<string, any>;
    expect([next['catalogPatch'].baseChannelCount, next['catalogPatch'].finalChannelCount]).toEqual([4, 6]);
    expect(next['expectedCatalogRevision']).toBe('6');
  });

  it('refuses a staged source that brings its own reconciliation scope', async () => {
    const { handler } = await handlerIn('ready');
    const input = batchInput();
    input.selection.sources[0]!.reconciliationScope = reconciliationScopesOf(review).get(SOURCE.id)!;
    expect((await send(handler, { kind: 'prepare', input }))?.ok).toBe(false);
    expect(handler.state()).toBe('ready');
  });

  it('chains the chunks of a window, each on the catalog the previous one produced', async () => {
    const { handler } = await handlerIn('ready');
    const window = (await send(handler, { kind: 'prepare-window', input: windowInput() }))?.value as PreparedWindow;
    expect(window.chunks.map((c) => [c.catalogPatch.baseChannelCount, c.catalogPatch.finalChannelCount])).toEqual([[2, 4], [4, 7]]);
    expect(window.totalSelectionCount).toBe(5);
    expect(window.chunks.map((c) => c.incomingHealth.length)).toEqual([2, 3]);
  });

  it('answers a window past its byte bound with the window-size code', async () => {
    const { handler } = await handlerIn('ready');
    const input = { ...windowInput(), preferences: { ...preferences(), padding: 'x'.repeat(21_000_000) } };
    expect(await send(handler, { kind: 'prepare-window', input })).toMatchObject({ ok: false, code: 'selection-window-size' });
    expect(handler.state()).toBe('ready');
  });

  it('answers a canceled preparation with the canceled code and stays ready', async () => {
    const { handler } = await handlerIn('ready');
    const pending = handler.handle({ kind: 'prepare', requestId: 77, input: batchInput() });
    expect(await handler.handle({ kind: 'cancel', requestId: 78, target: 77 })).toBeUndefined();
    expect(await pending).toEqual({ requestId: 77, ok: false, code: 'canceled' });
    expect(handler.state()).toBe('ready');
  });
});

describe('prepared window checks', () => {
  it('refuses a window whose second chunk does not start where the first ended', async () => {
    const { handler } = await handlerIn('ready');
    const window = (await send(handler, { kind: 'prepare-window', input: windowInput() }))?.value as PreparedWindow;
    expect(() => checkPreparedWindow(window, scope())).not.toThrow();
    const broken = structuredClone(window);
    broken.chunks[1]!.catalogPatch.baseChannelCount = 3;
    expect(() => checkPreparedWindow(broken, scope())).toThrow();
    const extra = { ...structuredClone(window), note: 1 };
    expect(() => checkPreparedWindow(extra, scope())).toThrow();
  });
});

describe('selection session actor', () => {
  function open() {
    const worker = new InProcessSessionWorker();
    return { worker, session: new SelectionSession(bootstrap(), () => worker) };
  }

  it('prepares and acknowledges batches and windows one after another', async () => {
    const { session } = open();
    await session.ready;
    const batch = await session.prepare(batchInput());
    await session.acknowledge(batch.preparationId, receipt('6'));
    const window = await session.prepareWindow({ ...windowInput('6'), chunks: [chunk(2, 4), chunk(4, 6)] });
    expect(window.chunks[0]!.catalogPatch.baseChannelCount).toBe(4);
    await session.acknowledgeWindow(window.preparationId, receipt('7'));
    expect(session.broken).toBe(false);
  });

  it('refuses a second preparation while one runs', async () => {
    const { session } = open();
    const first = session.prepare(batchInput());
    await expect(session.prepare(batchInput())).rejects.toThrow(SESSION_UNAVAILABLE);
    await expect(first).resolves.toMatchObject({ expectedCatalogRevision: '5' });
  });

  it('quarantines the session when a preparation succeeds after it was canceled', async () => {
    const { session, worker } = open();
    await session.ready;
    const canceled = new AbortController();
    worker.tamper = (reply) => (canceled.abort(), reply);
    await expect(session.prepare(batchInput(), canceled.signal)).rejects.toMatchObject({ name: 'AbortError', message: PREPARATION_CANCELED });
    worker.tamper = undefined;
    expect(worker.sent.map((m) => m['kind'])).toEqual(['bootstrap', 'prepare', 'cancel', 'quarantine']);
    expect(worker.sent[2]!['target']).toBe(worker.sent[1]!['requestId']);
    await expect(session.prepare(batchInput())).rejects.toThrow(SESSION_UNAVAILABLE);
    expect(worker.handler.state()).toBe('quarantined');
  });

  it('breaks for good on a failed acknowledgement', async () => {
    const { session, worker } = open();
    const batch = await session.prepare(batchInput());
    await expect(session.acknowledge(batch.preparationId, receipt('7'))).rejects.toThrow(SESSION_UNAVAILABLE);
    expect(session.broken).toBe(true);
    expect(worker.terminated).toBe(1);
    await expect(session.prepare(batchInput('5', 2, 4))).rejects.toThrow(SESSION_UNAVAILABLE);
  });

  const faults: Array<[string, (reply: Record<string, unknown>) => unknown, string]> = [
    ['a reply without request id', () => ({ ok: true }), SESSION_UNAVAILABLE],
    ['a reply that is not an object', () => 'done', SESSION_UNAVAILABLE],
    ['a batch with a seventh member', (r) => ({ ...r, value: { ...(r['value'] as object), extra: 1 } }), SESSION_UNAVAILABLE],
    ['a batch whose patch grows past its channels', (r) => {
      const value = structuredClone(r['value']) as Record<string, any>;
      value['catalogPatch'].finalChannelCount += 5;
      return { ...r, value };
    }, SESSION_UNAVAILABLE],
    ['a refusal', (r) => ({ requestId: r['requestId'], ok: false, code: 'selection-session-refused' }), SESSION_UNAVAILABLE],
  ];

  it.each(faults)('fails a preparation answered with %s', async (_name, tamper, message) => {
    const { session, worker } = open();
    await session.ready;
    worker.tamper = tamper;
    await expect(session.prepare(batchInput())).rejects.toThrow(message);
  });

  it('breaks when the reply cannot be read, failing every pending request', async () => {
    const { session, worker } = open();
    await session.ready;
    worker.tamper = () => null;
    await expect(session.prepare(batchInput())).rejects.toThrow(SESSION_UNAVAILABLE);
    expect(session.broken).toBe(true);
    expect(worker.terminated).toBe(1);
    expect(worker.listening).toBe(0);
  });

  it('breaks on a worker error', async () => {
    const { session, worker } = open();
    await session.ready;
    const pending = session.prepare(batchInput());
    worker.emit('error', new Event('error'));
    await expect(pending).rejects.toThrow(SESSION_UNAVAILABLE);
    expect(session.broken).toBe(true);
  });

  it('maps the size refusal to its text for windows only', async () => {
    // The worker's own size refusal is covered above; here only its mapping on the page.
    const { session, worker } = open();
    await session.ready;
    worker.tamper = (r) => ({ requestId: r['requestId'], ok: false, code: 'selection-window-size' });
    await expect(session.prepareWindow(windowInput())).rejects.toThrow(WINDOW_TOO_LARGE);
    await expect(session.prepare(batchInput())).rejects.toThrow(SESSION_UNAVAILABLE);
  });

  const windows: Array<[string, () => ReturnType<typeof windowInput>, string]> = [
    ['five chunks', () => ({ ...windowInput(), chunks: [chunk(0, 1), chunk(1, 2), chunk(2, 3), chunk(3, 4), chunk(4, 5)] }), WINDOW_INVALID],
    ['no chunk', () => ({ ...windowInput(), chunks: [] }), WINDOW_INVALID],
    ['a candidate reviewed in two chunks', () => ({ ...windowInput(), chunks: [chunk(0, 2), chunk(1, 3)] }), WINDOW_INVALID],
    ['a revision that is not decimal', () => windowInput('five'), WINDOW_INVALID],
    ['invalid preferences', () => ({ ...windowInput(), preferences: { ...preferences(), volume: 3 } }), WINDOW_INVALID],
  ];

  it.each(windows)('refuses a window with %s before sending it', async (_name, input, message) => {
    const { session, worker } = open();
    await session.ready;
    await expect(session.prepareWindow(input())).rejects.toThrow(message);
    expect(worker.sent.map((m) => m['kind'])).toEqual(['bootstrap']);
    await expect(session.prepareWindow(windowInput())).resolves.toMatchObject({ totalSelectionCount: 5 });
  });

  it('refuses a prepared window whose chunks do not chain', async () => {
    const { session, worker } = open();
    await session.ready;
    worker.tamper = (r) => {
      const value = structuredClone(r['value']) as PreparedWindow;
      value.chunks[1]!.catalogPatch.baseChannelCount = 3;
      return { ...r, value };
    };
    await expect(session.prepareWindow(windowInput())).rejects.toThrow(WINDOW_INVALID);
  });

  it('is unavailable when its bootstrap is refused', async () => {
    const worker = new InProcessSessionWorker();
    const session = new SelectionSession({ ...bootstrap(), catalogRevision: 'x' }, () => worker);
    await expect(session.ready).rejects.toThrow(SESSION_UNAVAILABLE);
    await expect(session.prepare(batchInput())).rejects.toThrow(SESSION_UNAVAILABLE);
  });
});

