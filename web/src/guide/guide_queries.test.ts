import { describe, expect, it } from 'vitest';
import { fakeGuideCore } from './fake_guide_core';
import { channelCoverage, refreshDue, selectedSummary } from './guide_queries';
import { readRetentionReceipt, type CoverageQuery } from '../native/guide_replies';

const AT = 1_800_000_000_000;
const REQUEST = { catalogSourceId: 'src', appChannelId: 'ch', atMs: AT, requestId: 'r1' };
const mapped = (over: Record<string, unknown> = {}) => ({
  ...REQUEST, catalogRevision: '3', databaseRevision: 9, mappingStatus: 'mapped',
  mapping: { catalogSourceId: 'src', appChannelId: 'ch', guideSourceId: 'g', xmltvChannelId: 'x' },
  sourceRevision: 4, publishedRevision: 4, updatedMs: AT - 1, coverage: { startMs: AT - 10, endMs: AT + 10 },
  cacheStatus: 'current', currentStatus: 'current', nextStatus: 'next',
  current: { title: 'Now', startMs: AT - 5, stopMs: AT + 5 }, next: { title: 'Next', startMs: AT + 5, stopMs: AT + 50 }, ...over,
});

describe('selected summary', () => {
  it('answers the checked summary with programmes reduced to their three members', async () => {
    const core = fakeGuideCore({ guide_selected_summary: mapped() });
    const summary = await selectedSummary(core, REQUEST);
    expect(summary.current).toEqual({ title: 'Now', startMs: AT - 5, stopMs: AT + 5 });
    expect(Object.isFrozen(summary)).toBe(true);
  });

  it.each([
    ['a next programme a full week ahead', { next: { title: 'Far', startMs: AT + 604_800_000, stopMs: null } }],
    ['a current cache behind its source', { publishedRevision: 3 }],
    ['a current programme that already ended', { current: { title: 'Now', startMs: AT - 5, stopMs: AT } }],
    ['another request id', { requestId: 'r2' }],
    ['a current status without a programme', { current: null }],
    ['an unmapped channel with a programme', { mappingStatus: 'unmapped', mapping: null, cacheStatus: 'unavailable', currentStatus: null, nextStatus: null, next: null }],
    ['an unknown member', { extra: 1 }],
  ])('refuses %s', async (_name, over) => {
    const core = fakeGuideCore({ guide_selected_summary: mapped(over) });
    await expect(selectedSummary(core, REQUEST)).rejects.toThrow('Program guide response was invalid. Retry or review Guide.');
  });

  it('says a failed call could not refresh, and an aborted one was canceled', async () => {
    const core = fakeGuideCore({ guide_selected_summary: () => { throw 'storage-lock'; } });
    await expect(selectedSummary(core, REQUEST)).rejects.toThrow('Program guide could not refresh. Retry or review Guide.');
    core.held.add('guide_selected_summary');
    const controller = new AbortController();
    const call = selectedSummary(core, REQUEST, controller.signal);
    controller.abort();
    core.release('guide_selected_summary');
    await expect(call).rejects.toMatchObject({ name: 'AbortError', message: 'Program guide canceled.' });
    expect(core.named('cancel_playlist')).toEqual([{ requestId: 'r1' }]);
  });
});

describe('channel coverage', () => {
  const START = AT;
  const query: CoverageQuery = {
    schemaVersion: 1, sourceId: 'g', xmltvChannelId: 'x', startMs: START, endMs: START + 1_000,
    expectedSourceRevision: 4, expectedPublishedRevision: 4,
  };
  const gaps = (count: number, length: number) =>
    Array.from({ length: count }, (_, i) => ({ startMs: START + i * 100, endMs: START + i * 100 + length }));
  const assessed = (over: Record<string, unknown>) => ({
    schemaVersion: 1, startMs: START, endMs: START + 1_000, status: 'assessed', reason: null, sourceRevision: 4,
    publishedRevision: 4, coveredMs: 1_000, gapCount: 0, unknownEndCount: 0, gaps: [], gapsComplete: true, ...over,
  });

  it.each([
    ['complete coverage', assessed({}), true],
    ['eight listed gaps that account for the uncovered time', assessed({ coveredMs: 920, gapCount: 8, gaps: gaps(8, 10) }), true],
    ['nine gaps, eight listed, incomplete and short of the uncovered time', assessed({ coveredMs: 900, gapCount: 9, gaps: gaps(8, 10), gapsComplete: false }), true],
    ['nine gaps claimed complete', assessed({ coveredMs: 900, gapCount: 9, gaps: gaps(8, 10), gapsComplete: true }), false],
    ['nine gaps whose listed eight cover all the uncovered time', assessed({ coveredMs: 920, gapCount: 9, gaps: gaps(8, 10), gapsComplete: false }), false],
    ['gaps that overlap', assessed({ coveredMs: 980, gapCount: 2, gaps: [{ startMs: START, endMs: START + 10 }, { startMs: START + 10, endMs: START + 20 }] }), false],
    ['an assessment at another revision', assessed({ sourceRevision: 5, publishedRevision: 5 }), false],
    ['a stale source not assessed', { ...assessed({}), status: 'not-assessed', reason: 'source-stale', sourceRevision: 5, coveredMs: null, gapCount: null, unknownEndCount: null, gapsComplete: false }, true],
    ['a missing source with revisions', { ...assessed({}), status: 'not-assessed', reason: 'source-missing', coveredMs: null, gapCount: null, unknownEndCount: null, gapsComplete: false }, false],
  ])('%s', async (_name, reply, valid) => {
    const core = fakeGuideCore({ guide_channel_coverage: reply });
    const call = channelCoverage(core, query);
    if (valid) await expect(call).resolves.toMatchObject({ status: reply.status });
    else await expect(call).rejects.toThrow('Program guide interval coverage is invalid.');
  });

  it('refuses a window one millisecond over a week before sending', async () => {
    const core = fakeGuideCore();
    await expect(channelCoverage(core, { ...query, endMs: START + 604_800_001 })).rejects.toThrow('Program guide interval coverage is invalid.');
    expect(core.calls).toEqual([]);
  });
});

describe('daily refresh receipt', () => {
  const reply = (over: Record<string, unknown>) => (args: Record<string, unknown>) => ({
    requestId: args['requestId'], sourceId: 'g', status: 'refreshed', sourceRevision: 5, nextDueMs: 10, updatedMs: 9, ...over,
  });

  it('accepts a refresh and refuses "not-modified" at a higher revision than expected', async () => {
    const core = fakeGuideCore({ guide_refresh_due: reply({}) });
    await expect(refreshDue(core, { sourceId: 'g', sourceRevision: 4 })).resolves.toMatchObject({ status: 'refreshed' });
    core.handlers.guide_refresh_due = reply({ status: 'not-modified' });
    await expect(refreshDue(core, { sourceId: 'g', sourceRevision: 4 })).rejects.toThrow('The daily program guide update receipt is invalid.');
    await expect(refreshDue(core, { sourceId: 'g', sourceRevision: 5 })).resolves.toMatchObject({ status: 'not-modified' });
  });
});

describe('retention receipt', () => {
  const pages = { pageSize: 4_096, pages: 10, freePages: 2, fileBytes: 40_960 };
  const receipt = (value: Record<string, unknown>, compaction: unknown = { status: 'skipped', pages }, fatal: string | null = null) => ({
    maintenance: { value: { sourcesChanged: 1, programsBefore: 10, programsAfter: 4, programsRemoved: 6, headersRetained: 0, ...value }, compaction, fatalVerification: fatal },
    rootGeneration: 1, quarantined: fatal !== null, quarantineError: null,
  });

  it('answers the compaction status, or a reopen after a fatal verification', () => {
    expect(readRetentionReceipt(receipt({}))).toBe('skipped');
    expect(readRetentionReceipt(receipt({}, { status: 'compacted', before: pages, after: { ...pages, pages: 8, fileBytes: 32_768 } }))).toBe('compacted');
    expect(readRetentionReceipt(receipt({}, { status: 'failed', reason: 'io', before: { pageSize: 3, pages: 1, freePages: 5, fileBytes: 0 }, after: null }, 'bad'))).toBe('reopen-required');
  });

  it.each([
    ['removed counts that do not add up', receipt({ programsRemoved: 5 })],
    ['page statistics whose size is not a power of two', receipt({}, { status: 'skipped', pages: { ...pages, pageSize: 3_000, fileBytes: 30_000 } })],
    ['a quarantine without a fatal verification', { ...receipt({}), quarantined: true }],
  ])('refuses %s', (_name, value) => {
    expect(() => readRetentionReceipt(value)).toThrow('The guide storage maintenance receipt is invalid.');
  });
});
