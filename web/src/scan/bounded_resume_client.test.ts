import { describe, expect, it } from 'vitest';
import { callNative, type CommandName } from '../native/bridge';
import {
  classifiedCodeCount,
  classifyRefusal,
  COMMIT_WINDOW,
  createResumeClient,
  readReceipt,
  readTakeReply,
  receiptConfirms,
  REFUSED,
  ScanAdmissionClosedError,
  TAKE_TIMING,
  type ClientDiagnostic,
  type CommitRequest,
} from './bounded_resume_client';
import { clientPlan, observationOf, openedPlan, receiptFor, SOURCE, takeRow } from './bounded_resume_fixture';

/** A reply as the caller receives it: checked by the command map first. */
const mapped = <K extends CommandName>(command: K, reply: unknown) =>
  callNative({ invoke: async () => reply }, command, { request: {} } as never);

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

/** A core that answers each command from `answers` (a thrown string is a refusal) and records the calls. */
function fakeCore(answers: Record<string, Answer>) {
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  let id = 0;
  const bridge = {
    idFactory: () => `id-${(id += 1)}`,
    async invoke(command: string, args: Record<string, unknown>) {
      calls.push({ command, args });
      const answer = answers[command];
      const value = typeof answer === 'function' ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
      if (value instanceof Error) throw value.message;
      return value ?? null;
    },
  };
  return { bridge, calls };
}

const CAPABILITIES = { schemaVersion: 1, boundedResume: 1, commitWindow: { ...COMMIT_WINDOW }, takeTiming: { ...TAKE_TIMING } };

async function admitted(answers: Record<string, Answer> = {}, capabilities: unknown = CAPABILITIES) {
  const core = fakeCore({ scan_resume_capabilities: capabilities, open_scan_resume_plan: openedPlan(), ...answers });
  const diagnostics: ClientDiagnostic[] = [];
  const client = createResumeClient({
    bridge: core.bridge, fence: { catalogRevision: '5', checkpointRevision: '7' }, onDiagnostic: (d) => diagnostics.push(d),
    newId: () => 'opening-1',
  });
  await client.capabilities();
  const plan = await client.admit();
  return { client, plan, core, diagnostics };
}

describe('capability replies', () => {
  const cases: Array<[string, unknown, boolean | 'refused']> = [
    ['off, two members', { schemaVersion: 1, boundedResume: 0 }, false],
    ['on, two members', { schemaVersion: 1, boundedResume: 1 }, true],
    ['on with window and timing', CAPABILITIES, true],
    ['window while off', { schemaVersion: 1, boundedResume: 0, commitWindow: { ...COMMIT_WINDOW } }, 'refused'],
    ['timing without window', { schemaVersion: 1, boundedResume: 1, takeTiming: { ...TAKE_TIMING } }, 'refused'],
    ['window of other values', { schemaVersion: 1, boundedResume: 1, commitWindow: { ...COMMIT_WINDOW, maxObservations: 241 } }, 'refused'],
    ['window with an extra member', { schemaVersion: 1, boundedResume: 1, commitWindow: { ...COMMIT_WINDOW, extra: 1 } }, 'refused'],
    ['boundedResume 2', { schemaVersion: 1, boundedResume: 2 }, 'refused'],
    ['unknown member', { schemaVersion: 1, boundedResume: 1, more: true }, 'refused'],
    ['schema 2', { schemaVersion: 2, boundedResume: 1 }, 'refused'],
  ];
  it.each(cases)('%s', async (_, reply, expected) => {
    const read = mapped('scan_resume_capabilities', reply);
    if (expected === 'refused') await expect(read).rejects.toThrow(REFUSED);
    else expect((await read).bounded).toBe(expected);
  });
});

describe('admission', () => {
  it('turns captured sources into policies and adds the capability records held from the probe', async () => {
    const { plan, core } = await admitted();
    expect(plan.sourcePolicies).toEqual([{ sourceId: 's', fingerprint: 'fp', allowHttp: false }]);
    expect(plan.commitWindow).toEqual(COMMIT_WINDOW);
    expect(Object.isFrozen(plan.counts)).toBe(true);
    const open = core.calls.find((c) => c.command === 'open_scan_resume_plan')!;
    expect(open.args).toEqual({ request: { schemaVersion: 1, expectedCatalogRevision: '5', expectedCheckpointRevision: '7' }, requestId: 'opening-1' });
  });

  const token = (length: number) => 'x'.repeat(length);
  const policies = (n: number) => Array.from({ length: n }, (_, i) => ({
    definitionFingerprint: 'a'.repeat(64), capturedFingerprint: 'fp', source: { ...SOURCE, id: `s${i}` },
  }));
  const cases: Array<[string, Record<string, unknown>, boolean]> = [
    ['plan id of 256 characters', { planId: token(256) }, true],
    ['plan id of 257 characters', { planId: token(257) }, false],
    ['plan id naming an address', { planId: 'see https://x.test' }, false],
    ['blank job id', { jobId: '   ' }, false],
    ['job id with a control character', { jobId: 'job\u0007' }, false],
    ['query of 256 characters', { query: 'q'.repeat(256) }, true],
    ['query of 257 characters', { query: 'q'.repeat(257) }, false],
    ['budget 45000', { budgetMs: 45_000 }, true],
    ['budget 30000', { budgetMs: 30_000 }, false],
    ['100 sources', { sourcePolicies: policies(100) }, true],
    ['101 sources', { sourcePolicies: policies(101) }, false],
    ['a source twice', { sourcePolicies: [...policies(1), ...policies(1)] }, false],
    ['published above responded', { counts: { total: 4, checked: 2, responded: 1, published: 2 } }, false],
    ['total of 100001', { counts: { total: 100_001, checked: 0, responded: 0, published: 0 }, normalization: { entries: 100_001, uniqueTargets: 1, duplicates: 100_000 } }, false],
    ['normalization not adding up', { normalization: { entries: 4, uniqueTargets: 2, duplicates: 1 } }, false],
    ['entries without a unique target', { normalization: { entries: 4, uniqueTargets: 0, duplicates: 4 } }, false],
    ['without normalization', { normalization: undefined }, true],
    ['a commit window from the core', { commitWindow: { ...COMMIT_WINDOW } }, false],
    ['revision with a leading zero', { revisions: { catalogRevision: '05', healthRevision: '3', checkpointRevision: '7' } }, false],
    ['created past the last date', { createdAtMs: 8_640_000_000_000_001 }, false],
  ];
  it.each(cases)('%s', async (_, change, accepted) => {
    const reply = JSON.parse(JSON.stringify(openedPlan(4, change)));
    const core = fakeCore({ open_scan_resume_plan: reply, close_scan_resume_open: null });
    const client = createResumeClient({ bridge: core.bridge, fence: { catalogRevision: '5', checkpointRevision: '7' }, newId: () => 'opening-1' });
    const admission = client.admit();
    if (accepted) await expect(admission).resolves.toBeDefined();
    else await expect(admission).rejects.toBeInstanceOf(ScanAdmissionClosedError);
  });

  it('cleans up a failed opening by its request id and refuses every later call', async () => {
    const core = fakeCore({ open_scan_resume_plan: new Error('scan-checkpoint-expired') });
    const diagnostics: ClientDiagnostic[] = [];
    const client = createResumeClient({
      bridge: core.bridge, fence: { catalogRevision: '5', checkpointRevision: '7' }, newId: () => 'opening-9', onDiagnostic: (d) => diagnostics.push(d),
    });
    const failure = await client.admit().catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(ScanAdmissionClosedError);
    expect((failure as Error).message).toBe('Scan could not continue. Native admission has closed.');
    expect(core.calls.slice(1).map((c) => [c.command, c.args])).toEqual([
      ['cancel_playlist', { requestId: 'opening-9' }],
      ['close_scan_resume_open', { openingRequestId: 'opening-9' }],
    ]);
    expect(diagnostics).toContainEqual({ command: 'open_scan_resume_plan', stage: 'native-refusal', code: 'scan-checkpoint-expired' });
    expect(client.lastRefusal()).toEqual({ command: 'open_scan_resume_plan', code: 'scan-checkpoint-expired' });
    await expect(client.admit()).rejects.toThrow(REFUSED);
    await expect(client.take('plan-1', { limit: 1, blockedOrigins: [] })).rejects.toThrow(REFUSED);
  });

  it('keeps known refusal codes and folds the others into one', () => {
    expect(classifiedCodeCount()).toBe(245);
    expect(classifyRefusal('scan-resume-take-busy')).toBe('scan-resume-take-busy');
    expect(classifyRefusal('network-concurrency-limit')).toBe('network-concurrency-limit');
    expect(classifyRefusal('scan-manifest-absent')).toBe('native-refusal-unclassified');
    expect(classifyRefusal({ code: 'scan-resume-take-busy' })).toBe('native-refusal-unclassified');
  });
});

describe('take replies', () => {
  const plan = clientPlan(300);
  const plain = clientPlan(300, false);
  const reply = (rows: unknown[], extra: Record<string, unknown> = {}) => ({ schemaVersion: 1, planId: 'plan-1', rows, exhausted: false, ...extra });
  const publish = (index: number, observation: unknown) => ({ ...takeRow(index), work: 'publish', observation });
  const cases: Array<[string, unknown, boolean, typeof plan?]> = [
    ['two rows', reply([takeRow(0), takeRow(3)]), true],
    ['more rows than the limit', reply([takeRow(0), takeRow(1), takeRow(2)]), false],
    ['indices not increasing', reply([takeRow(3), takeRow(1)]), false],
    ['index at the total', reply([takeRow(300)]), false],
    ['origin given twice', reply([takeRow(0, { origin: 'o' }), takeRow(1, { origin: 'o' })]), false],
    ['a blocked origin', reply([takeRow(0, { origin: 'blocked' })]), false],
    ['origin token of 129 characters', reply([takeRow(0, { origin: 'o'.repeat(129) })]), false],
    ['reservation given twice', reply([takeRow(0, { reservationId: 'r' }), takeRow(1, { reservationId: 'r' })]), false],
    ['cooling with rows', reply([takeRow(0)], { coolingDelayMs: 5 }), false],
    ['cooling of 60000 ms', reply([], { coolingDelayMs: 60_000 }), true],
    ['cooling of 60001 ms', reply([], { coolingDelayMs: 60_001 }), false],
    ['cooling without take timing', reply([], { coolingDelayMs: 5 }), false, plain],
    ['capacity blocked', reply([], { capacityBlocked: true }), true],
    ['capacity blocked without a window', reply([], { capacityBlocked: true }), false, plain],
    ['capacity blocked and exhausted', reply([], { capacityBlocked: true, exhausted: true }), false],
    ['capacity blocked and cooling', reply([], { capacityBlocked: true, coolingDelayMs: 5 }), false],
    ['publish row that responded', reply([publish(0, observationOf('key-0'))]), true],
    ['publish row that did not respond', reply([publish(0, observationOf('key-0', 'TemporaryUnavailable'))]), false],
    ['publish row whose verdict its evidence does not give', reply([publish(0, { ...observationOf('key-0'), evidence: { kind: 'http', status: 404 } })]), false],
    ['publish row of another candidate', reply([publish(0, observationOf('key-1'))]), false],
    ['probe row with an observation', reply([{ ...takeRow(0), observation: observationOf('key-0') }]), false],
    ['address with credentials', reply([{ ...takeRow(0), candidate: { ...takeRow(0).candidate, channel: { ...takeRow(0).candidate.channel, urls: ['https://u:p@h.test/a'] } } }]), false],
    ['17 addresses', reply([{ ...takeRow(0), candidate: { ...takeRow(0).candidate, channel: { ...takeRow(0).candidate.channel, urls: Array.from({ length: 17 }, (_, i) => `https://h.test/${i}`) } } }]), false],
    ['a source the plan does not have', reply([{ ...takeRow(0), candidate: { ...takeRow(0).candidate, sourceFingerprint: 'other' } }]), false],
    ['another session', reply([{ ...takeRow(0), candidate: { ...takeRow(0).candidate, sessionRevision: 'session-2' } }]), false],
    ['another plan', { ...reply([]), planId: 'plan-2' }, false],
    ['null optional provider', reply([{ ...takeRow(0), candidate: { ...takeRow(0).candidate, channel: { ...takeRow(0).candidate.channel, providerId: null } } }]), true],
  ];
  it.each(cases)('%s', async (_, value, accepted, which = plan) => {
    const read = async () => readTakeReply(await mapped('take_scan_resume_candidates', JSON.parse(JSON.stringify(value))), which, 2, ['blocked']);
    if (accepted) await expect(read()).resolves.toBeDefined();
    else await expect(read()).rejects.toThrow(REFUSED);
  });

  it('asks with the commit window and take timing versions', async () => {
    const { client, core } = await admitted({ take_scan_resume_candidates: reply([]) });
    await client.take('plan-1', { limit: 16, blockedOrigins: [] });
    expect(core.calls.at(-1)!.args['request']).toEqual({ schemaVersion: 2, planId: 'plan-1', limit: 16, blockedOrigins: [], takeTimingVersion: 1 });
  });

  const limits: Array<[string, { limit: number; blockedOrigins: string[] }, boolean]> = [
    ['limit 16', { limit: 16, blockedOrigins: [] }, true],
    ['limit 17', { limit: 17, blockedOrigins: [] }, false],
    ['limit 0', { limit: 0, blockedOrigins: [] }, false],
    ['16 blocked origins', { limit: 1, blockedOrigins: Array.from({ length: 16 }, (_, i) => `o${i}`) }, true],
    ['17 blocked origins', { limit: 1, blockedOrigins: Array.from({ length: 17 }, (_, i) => `o${i}`) }, false],
    ['a blocked origin twice', { limit: 1, blockedOrigins: ['o', 'o'] }, false],
  ];
  it.each(limits)('request with %s', async (_, request, accepted) => {
    const { client, diagnostics } = await admitted({ take_scan_resume_candidates: reply([]) });
    const taking = client.take('plan-1', request);
    if (accepted) return void (await expect(taking).resolves.toBeDefined());
    await expect(taking).rejects.toThrow(REFUSED);
    expect(diagnostics.at(-1)).toEqual({ command: 'take_scan_resume_candidates', stage: 'local-validation', code: 'bounded-request-invalid' });
  });
});

describe('commits', () => {
  const request = (n: number): CommitRequest => ({
    expectedRevisions: { catalogRevision: '5', healthRevision: '3', checkpointRevision: '7' },
    observations: Array.from({ length: n }, (_, i) => ({ candidateIndex: i, observation: observationOf(`key-${i}`, 'TemporaryUnavailable') })),
    publicationIndices: [],
  });
  const sizes: Array<[string, boolean, number, boolean]> = [
    ['240 with a window', true, 240, true],
    ['241 with a window', true, 241, false],
    ['64 without a window', false, 64, true],
    ['65 without a window', false, 65, false],
    ['none', true, 0, false],
  ];
  it.each(sizes)('%s', async (_, windowed, n, accepted) => {
    const plan = clientPlan(300, windowed);
    const sent = request(n);
    const answer = { ...receiptFor(plan, sent.observations.map((o) => o.candidateIndex), [], { checked: n }) };
    const { client, core } = await admitted({
      open_scan_resume_plan: openedPlan(300), commit_scan_resume_candidates: answer,
    }, windowed ? CAPABILITIES : { schemaVersion: 1, boundedResume: 1 });
    const committing = client.commit('plan-1', sent);
    if (!accepted) return void (await expect(committing).rejects.toThrow(REFUSED));
    await committing;
    expect((core.calls.at(-1)!.args['request'] as { schemaVersion: number }).schemaVersion).toBe(windowed ? 2 : 1);
    // The plan follows the receipt.
    expect(client.plan()!.revisions.checkpointRevision).toBe('8');
    expect(client.plan()!.counts.checked).toBe(n);
  });

  const plan = clientPlan(10);
  const base = receiptFor(plan, [0, 1], [0], { checked: 2, responded: 1, published: 1 });
  const receipts: Array<[string, unknown, boolean]> = [
    ['eight members', base, true],
    ['a ninth member', { ...base, extra: 1 }, false],
    ['not committed', { ...base, committed: false }, false],
    ['another plan', { ...base, planId: 'plan-2' }, false],
    ['an index twice', { ...base, acknowledgedIndices: [0, 0] }, false],
    ['241 acknowledged', { ...base, acknowledgedIndices: Array.from({ length: 241 }, (_, i) => i) }, false],
    ['counts out of order', { ...base, counts: { total: 10, checked: 1, responded: 2, published: 1 } }, false],
    ['no counts', { ...base, counts: undefined }, false],
    ['a revision as a number', { ...base, healthRevision: 4 }, false],
  ];
  it.each(receipts)('receipt with %s', async (_, value, accepted) => {
    const read = async () => readReceipt(await mapped('commit_scan_resume_candidates', value), plan);
    if (accepted) await expect(read()).resolves.toEqual(base);
    else await expect(read()).rejects.toThrow(REFUSED);
  });

  const sent: CommitRequest = {
    expectedRevisions: plan.revisions,
    observations: [{ candidateIndex: 0, observation: observationOf('key-0') }, { candidateIndex: 1, observation: observationOf('key-1', 'TemporaryUnavailable') }],
    publicationIndices: [0],
  };
  const before = { counts: plan.counts, revisions: plan.revisions };
  const confirms: Array<[string, Partial<typeof base>, boolean]> = [
    ['what was sent', {}, true],
    ['catalog unchanged', { catalogRevision: '5' }, true],
    ['catalog two above', { catalogRevision: '7' }, false],
    ['health below', { healthRevision: '2' }, false],
    ['checkpoint two above', { checkpointRevision: '9' }, false],
    ['checkpoint unchanged', { checkpointRevision: '7' }, false],
    ['checked grown by three', { counts: { ...base.counts, checked: 3 } }, false],
    ['another total', { counts: { ...base.counts, total: 11 } }, false],
    ['one index missing', { acknowledgedIndices: [0] }, false],
    ['another publication', { publicationIndices: [1] }, false],
  ];
  it.each(confirms)('confirmation of %s', (_, change, expected) => {
    expect(receiptConfirms({ ...base, ...change }, sent, before, { checked: 2, responded: 1 })).toBe(expected);
  });
});

describe('probes and reservations', () => {
  it('probes only under the plan budget and the policy of the candidate source', async () => {
    const { client, plan } = await admitted({ probe_scan_resume_candidate: observationOf('key-0') });
    const candidate = takeRow(0).candidate;
    await expect(client.probe(candidate, undefined, plan.budgetMs, plan.sourcePolicies[0]!)).resolves.toMatchObject({ verdict: 'Reachable' });
    await expect(client.probe(candidate, undefined, 45_000, plan.sourcePolicies[0]!)).rejects.toThrow(REFUSED);
    await expect(client.probe(candidate, undefined, plan.budgetMs, { ...plan.sourcePolicies[0]!, allowHttp: true })).rejects.toThrow(REFUSED);
  });

  it('refuses an observation of another platform or with a verdict its evidence does not give', async () => {
    for (const observation of [{ ...observationOf('key-0'), platform: 'linux' }, { ...observationOf('key-0'), verdict: 'PlayedHere' }]) {
      const { client, plan, diagnostics } = await admitted({ probe_scan_resume_candidate: observation });
      await expect(client.probe(takeRow(0).candidate, undefined, plan.budgetMs, plan.sourcePolicies[0]!)).rejects.toThrow(REFUSED);
      expect(diagnostics.at(-1)).toEqual({ command: 'probe_scan_resume_candidate', stage: 'response-validation', code: 'bounded-response-invalid' });
    }
  });

  it('gives back at most 256 distinct reservations and needs an empty answer', async () => {
    const ids = (n: number) => Array.from({ length: n }, (_, i) => `r${i}`);
    const { client } = await admitted({ defer_scan_resume_candidates: null, release_scan_resume_candidates: { released: 1 } });
    await expect(client.defer('plan-1', ids(256))).resolves.toBeUndefined();
    await expect(client.defer('plan-1', ids(257))).rejects.toThrow(REFUSED);
    await expect(client.defer('plan-1', ['r', 'r'])).rejects.toThrow(REFUSED);
    await expect(client.release('plan-1', ids(1))).rejects.toThrow(REFUSED);
    await expect(client.defer('plan-2', ids(1))).rejects.toThrow(REFUSED);
  });

  it('closes once', async () => {
    const { client, core } = await admitted({ close_scan_resume_plan: null });
    await client.close('plan-1');
    await expect(client.close('plan-1')).rejects.toThrow(REFUSED);
    expect(core.calls.filter((c) => c.command === 'close_scan_resume_plan')).toHaveLength(1);
  });
});
