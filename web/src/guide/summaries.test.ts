import { describe, expect, it } from 'vitest';
import { fakeClock, fakeGuideCore, type FakeGuideCore } from './fake_guide_core';
import { fetchSelectedSummary, selectedGuideOwner, VisibleGuide, type GuideRowState } from './summaries';
import { ACTIVITY_UNSETTLED, type SummarySnapshot } from './summary_owner';
import type { GuideSummary, VisibleChannel } from '../native/guide_replies';

const T0 = Date.UTC(2026, 11, 19, 12, 0, 0);
const MIN = 60_000;

interface Programme { title: string; startMs: number; stopMs: number }

/** The core's summary of one channel at `atMs` over a fixed schedule. */
function summaryAt(args: Record<string, unknown>, schedule: Programme[], catalogRevision = '7') {
  const atMs = args['atMs'] as number;
  const current = schedule.find((p) => p.startMs <= atMs && atMs < p.stopMs) ?? null;
  const next = schedule.find((p) => p.startMs > atMs && p.startMs < atMs + 7 * 24 * 60 * MIN) ?? null;
  return {
    catalogSourceId: args['catalogSourceId'], appChannelId: args['appChannelId'], atMs, requestId: args['requestId'],
    catalogRevision, databaseRevision: 4, mappingStatus: 'mapped',
    mapping: { catalogSourceId: args['catalogSourceId'], appChannelId: args['appChannelId'], guideSourceId: 'g1', xmltvChannelId: 'x1' },
    sourceRevision: 3, publishedRevision: 3, updatedMs: T0 - 60 * MIN, coverage: { startMs: T0 - 60 * MIN, endMs: T0 + 600 * MIN },
    cacheStatus: 'current', currentStatus: current ? 'current' : 'gap', nextStatus: next ? 'next' : 'none', current, next,
  };
}

const SCOPE = { catalogSourceId: 'src', appChannelId: 'ch-1', catalogRevision: '7', selectionGeneration: 0 };

function selected(core: FakeGuideCore, clock: ReturnType<typeof fakeClock>) {
  const owner = selectedGuideOwner({
    clock, requestId: core.uuid!, isCurrent: () => true, summary: fetchSelectedSummary(core),
    cancel: (requestId) => core.invoke('cancel_playlist', { requestId }),
  });
  const seen: Array<SummarySnapshot<GuideSummary>> = [];
  owner.subscribe((snapshot) => seen.push(snapshot));
  return { owner, seen };
}

describe('selected channel summary', () => {
  it('moves on to the next programme at its boundary and asks at least once a minute', async () => {
    const clock = fakeClock(T0);
    const schedule = [
      { title: 'Morning news', startMs: T0 - 10 * MIN, stopMs: T0 + 30_000 },
      { title: 'Weather', startMs: T0 + 30_000, stopMs: T0 + 60 * MIN },
    ];
    const core = fakeGuideCore({ guide_selected_summary: (args: Record<string, unknown>) => summaryAt(args, schedule) });
    const { owner } = selected(core, clock);
    await owner.setSelection(SCOPE);
    expect(owner.snapshot().status).toBe('ready');
    expect(owner.snapshot().summary?.current?.title).toBe('Morning news');
    expect(owner.snapshot().summary?.next?.title).toBe('Weather');
    expect(clock.pending()).toEqual([30_000]);

    await clock.advance(29_999);
    expect(core.named('guide_selected_summary')).toHaveLength(1);
    await clock.advance(1);
    expect(core.named('guide_selected_summary').map((a) => a['atMs'])).toEqual([T0, T0 + 30_000]);
    expect(owner.snapshot().summary?.current?.title).toBe('Weather');
    expect(owner.snapshot().summary?.next).toBeNull();
    // The next boundary is an hour away: the owner still asks again within a minute.
    expect(clock.pending()).toEqual([MIN]);
  });

  it('refreshes every minute when nothing is on now or next', async () => {
    const clock = fakeClock(T0);
    const core = fakeGuideCore({ guide_selected_summary: (args: Record<string, unknown>) => summaryAt(args, []) });
    const { owner } = selected(core, clock);
    await owner.setSelection(SCOPE);
    expect(owner.snapshot()).toMatchObject({ status: 'ready', summary: { current: null, next: null } });
    expect(clock.pending()).toEqual([MIN]);
    await clock.advance(MIN);
    expect(core.named('guide_selected_summary')).toHaveLength(2);
  });

  it('asks once more when the programme ended while the answer travelled, then reports an error', async () => {
    const clock = fakeClock(T0);
    const schedule = [{ title: 'Short', startMs: T0 - MIN, stopMs: T0 + 1_000 }, { title: 'Long', startMs: T0 + 50 * MIN, stopMs: T0 + 90 * MIN }];
    let delay = 2_000;
    const core = fakeGuideCore({
      guide_selected_summary: (args: Record<string, unknown>) => {
        const reply = summaryAt(args, schedule);
        clock.set(clock.now() + delay);
        return reply;
      },
    });
    const { owner, seen } = selected(core, clock);
    await owner.setSelection(SCOPE);
    // First answer (at T0) went out of date at T0 + 1 s; the second, asked at T0 + 2 s, is current.
    expect(core.named('guide_selected_summary')).toHaveLength(2);
    expect(owner.snapshot().status).toBe('ready');
    expect(owner.snapshot().summary?.current).toBeNull();

    // Back-to-back one-minute programmes and answers that take two minutes: outdated twice, an error.
    schedule.splice(0, schedule.length, ...Array.from({ length: 600 }, (_, i) =>
      ({ title: `Slot ${i}`, startMs: T0 + i * MIN, stopMs: T0 + (i + 1) * MIN })));
    delay = 2 * MIN;
    await owner.refresh();
    expect(core.named('guide_selected_summary')).toHaveLength(4);
    expect(owner.snapshot()).toEqual({ status: 'error', summary: null });
    expect(seen.map((s) => s.status)).toContain('loading');
  });

  it('settles as an error for an answer about another catalog revision, and as unavailable outside the app', async () => {
    const clock = fakeClock(T0);
    const core = fakeGuideCore({ guide_selected_summary: (args: Record<string, unknown>) => summaryAt(args, [], '8') });
    const { owner } = selected(core, clock);
    await owner.setSelection(SCOPE);
    expect(owner.snapshot()).toEqual({ status: 'error', summary: null });
    core.isInstalled = false;
    await owner.refresh();
    expect(owner.snapshot().status).toBe('unavailable');
    expect(() => owner.setSelection({ ...SCOPE, catalogRevision: '07' })).toThrow('Selected guide identity was invalid.');
    await owner.dispose();
    expect(() => owner.refresh()).toThrow('Program guide owner is closed.');
  });

  it('keeps a cancellation the core did not confirm owed, and sends it again before asking anew', async () => {
    const clock = fakeClock(T0);
    const core = fakeGuideCore({
      guide_selected_summary: (args: Record<string, unknown>) => summaryAt(args, []),
      cancel_playlist: (_args: Record<string, unknown>, call: number) => {
        if (call === 1) throw 'canceled-unknown';
        return null;
      },
    });
    core.held.add('guide_selected_summary');
    const { owner } = selected(core, clock);
    const first = owner.setSelection(SCOPE);
    await Promise.resolve();
    owner.suspend();
    core.release('guide_selected_summary');
    await expect(first).rejects.toThrow(ACTIVITY_UNSETTLED);
    core.held.clear();
    await owner.setForeground(true);
    expect(core.named('cancel_playlist').map((a) => a['requestId'])).toEqual([
      core.named('guide_selected_summary')[0]!['requestId'], core.named('guide_selected_summary')[0]!['requestId'],
    ]);
    expect(owner.snapshot().status).toBe('ready');
  });
});

type Channel = { id: string; sourceId: string };

describe('visible guide rows', () => {
  const rows = (count: number): VisibleChannel[] =>
    Array.from({ length: count }, (_, i) => ({ catalogSourceId: 'src', appChannelId: `ch-${i}` }));

  function visible(core: FakeGuideCore, removed: unknown[] = []) {
    const drawn: Array<readonly GuideRowState[] | null> = [];
    const channels = rows(70).map((row) => ({ id: row.appChannelId, sourceId: row.catalogSourceId }));
    const checks = { count: 0 };
    // Counts the reads of the channels: a removal must not walk them again.
    const catalogChannels = new Proxy(channels, {
      get(target, key, receiver) {
        if (typeof key === 'string' && /^[0-9]+$/.test(key)) checks.count += 1;
        return Reflect.get(target, key, receiver);
      },
    });
    const guide = new VisibleGuide({
      transport: core, clock: fakeClock(T0), requestId: core.uuid!, catalogRevision: () => '7', ready: () => true,
      // A fresh copy on every read, as the preferences store gives it.
      closing: () => false, listShown: () => true, catalog: () => ({ channels: catalogChannels, removed: [...removed] }),
      removedId: (entry) => (typeof entry === 'string' ? entry : undefined), draw: (next) => drawn.push(next),
    });
    return { guide, drawn, checks, removed };
  }

  const core = () => fakeGuideCore({
    guide_visible_summaries: (args: Record<string, unknown>) => ({
      requestId: args['requestId'], atMs: args['atMs'], catalogRevision: '7', databaseRevision: 4,
      rows: (args['channels'] as Array<Record<string, unknown>>).map((c) => ({ ...summaryAt({ ...c, atMs: args['atMs'], requestId: args['requestId'] }, []) })),
    }),
  });

  it('shows every row at capacity and sends nothing past 64 rows', async () => {
    const fake = core();
    const { guide, drawn } = visible(fake);
    guide.update(rows(65));
    await Promise.resolve();
    expect(fake.named('guide_visible_summaries')).toHaveLength(0);
    const last = drawn.at(-1)!;
    expect(last).toHaveLength(65);
    expect(last!.every((row) => row.status === 'capacity' && row.summary === null)).toBe(true);
  });

  it('asks once for the same rows at the same revision and leaves removed channels out', async () => {
    const fake = core();
    const { guide, drawn } = visible(fake, ['ch-1']);
    guide.update(rows(3));
    guide.update(rows(3));
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
    const sent = fake.named('guide_visible_summaries');
    expect(sent).toHaveLength(1);
    expect((sent[0]!['channels'] as VisibleChannel[]).map((c) => c.appChannelId)).toEqual(['ch-0', 'ch-2']);
    const last = drawn.at(-1)!;
    expect(last!.map((row) => [row.appChannelId, row.status])).toEqual([['ch-0', 'ready'], ['ch-2', 'ready']]);
    expect(last![1]!.summary?.appChannelId).toBe('ch-2');
  });

  it('walks the catalog once, and a removal or a restore changes only the channels it names', async () => {
    const fake = core();
    const { guide, checks, removed } = visible(fake, ['ch-1']);
    guide.update(rows(3));
    expect(checks.count).toBe(70);
    guide.update(rows(4));
    removed.push('ch-3');
    guide.update(rows(4));
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
    expect(checks.count).toBe(70);
    const sent = () => (fake.named('guide_visible_summaries').at(-1)!['channels'] as VisibleChannel[]).map((c) => c.appChannelId);
    expect(sent()).toEqual(['ch-0', 'ch-2']);
    removed.splice(0, 1);
    guide.update(rows(4));
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
    expect(checks.count).toBe(70);
    expect(sent()).toEqual(['ch-0', 'ch-1', 'ch-2']);
    expect(guide.visibleGuideIdentities.size).toBe(69);
  });

  it.each([
    ['appended to', (list: Channel[]) => [...list, { id: 'n1', sourceId: 'a' }, { id: 'x', sourceId: 'c' }]],
    ['replaced in place in', (list: Channel[]) => list.map((c, at) => (at === 1 ? { ...c } : c))],
    ['given another channel at a position of', (list: Channel[]) => list.map((c, at) => (at === 0 ? { id: 'y', sourceId: 'b' } : c))],
    ['cut short from', (list: Channel[]) => list.slice(1)],
    ['reordered from', (list: Channel[]) => [...list].reverse()],
  ])('keeps the identities of a catalog %s the one before as a fresh walk would', (_change, change) => {
    const removed = ['x', 'gone'];
    let channels: Channel[] = [{ id: 'bc', sourceId: 'a' }, { id: 'x', sourceId: 'a' }, { id: 'x', sourceId: 'b' }, { id: 'z', sourceId: 'b' }];
    const guideOver = (read: () => Channel[], gone: () => string[]) => new VisibleGuide({
      transport: core(), clock: fakeClock(T0), requestId: () => 'r', catalogRevision: () => '7', ready: () => true,
      closing: () => false, listShown: () => true, catalog: () => ({ channels: read(), removed: gone() }),
      removedId: (entry) => (typeof entry === 'string' ? entry : undefined), draw: () => undefined,
    });
    let gone = [...removed];
    const followed = guideOver(() => channels, () => gone);
    followed.update([]);
    channels = change(channels);
    // The removed list changes with the catalog: one id restored, one more removed.
    gone = ['gone', 'z'];
    followed.update([]);
    const fresh = guideOver(() => channels, () => gone);
    fresh.update([]);
    expect([...followed.visibleGuideIdentities].sort()).toEqual([...fresh.visibleGuideIdentities].sort());
    // Restoring everything afterwards still finds every channel of the followed catalog.
    gone = [];
    followed.update([]);
    expect(followed.visibleGuideIdentities.size).toBe(channels.length);
  });

  it('tells a source and channel id apart wherever they split, and removes an id from every source that lists it', async () => {
    const fake = core();
    const removed: string[] = [];
    // "a" lists "bc", and both "a" and "b" list "x"; "ab" lists nothing.
    const channels = [{ id: 'bc', sourceId: 'a' }, { id: 'x', sourceId: 'a' }, { id: 'x', sourceId: 'b' }];
    const guide = new VisibleGuide({
      transport: fake, clock: fakeClock(T0), requestId: fake.uuid!, catalogRevision: () => '7', ready: () => true,
      closing: () => false, listShown: () => true, catalog: () => ({ channels, removed: [...removed] }),
      removedId: (entry) => (typeof entry === 'string' ? entry : undefined), draw: () => undefined,
    });
    const asked = [
      { catalogSourceId: 'ab', appChannelId: 'c' }, { catalogSourceId: 'a', appChannelId: 'bc' },
      { catalogSourceId: 'a', appChannelId: 'x' }, { catalogSourceId: 'b', appChannelId: 'x' },
    ];
    const sent = async () => {
      for (let i = 0; i < 20; i += 1) await Promise.resolve();
      return (fake.named('guide_visible_summaries').at(-1)!['channels'] as VisibleChannel[]).map((c) => `${c.catalogSourceId}/${c.appChannelId}`);
    };
    guide.update(asked);
    expect(await sent()).toEqual(['a/bc', 'a/x', 'b/x']);
    removed.push('x');
    guide.update(asked);
    expect(await sent()).toEqual(['a/bc']);
    expect(guide.visibleGuideIdentities.size).toBe(1);
    removed.pop();
    guide.update(asked);
    expect(await sent()).toEqual(['a/bc', 'a/x', 'b/x']);
  });
});
