import { describe, expect, it } from 'vitest';
import { fakeGuideCore, type FakeGuideCore } from './fake_guide_core';
import { CHANNEL_GONE, GuideHost, selectedHostChannel, STILL_SAVING, watchHostChannel, type HostChannel } from './guide_host';
import { MappedGuideCleanupError } from './mapping_receipts';

const SOURCE = { id: 'g-1', name: 'Mirror', location: 'https://guide.example/a.xml', kind: 'url', allowHttp: false, revision: 4, updatedMs: null };
const receipt = (over: Record<string, unknown> = {}) => ({
  ticket: 'tk-1', sourceId: 'g-1', sourceRevision: 4, channels: 3, programs: 10, firstStartMs: 1_000,
  lastStartMs: 5_000, lastKnownStopMs: 9_000, proposed: false, ...over,
});

function host(core: FakeGuideCore) {
  let changed = 0;
  const guideHost = new GuideHost({
    transport: core, browseScope: () => ({ filter: 'all', query: '', favoritesOnly: false }), geography: () => ({}),
    enableTimeline: () => true, discover: async () => ({ candidates: [], outcomes: [] }), catalogRevision: () => '3', onChanged: () => { changed += 1; },
    channels: () => [], selectedChannel: () => null, watch: async () => undefined,
  });
  return { guideHost, changes: () => changed };
}

describe('preview tickets', () => {
  it('refuses a second commit of a ticket that is still being saved', async () => {
    const core = fakeGuideCore({ guide_sources: [SOURCE], guide_preview: receipt(), guide_commit_and_match: { sourceRevision: 5, matched: 2, unmatched: 1, preservedMappings: 0 } });
    const { guideHost, changes } = host(core);
    await guideHost.preview({ sourceId: 'g-1' });
    core.held.add('guide_commit_and_match');
    const first = guideHost.commitPreview('tk-1');
    await expect(guideHost.commitPreview('tk-1')).rejects.toThrow(STILL_SAVING);
    core.release('guide_commit_and_match');
    await expect(first).resolves.toEqual({ committed: true, matched: 2, unmatched: 1 });
    expect(changes()).toBe(1);
    // A committed ticket is forgotten.
    await expect(guideHost.commitPreview('tk-1')).rejects.toThrow('The guide preview expired. Preview it again.');
  });

  it('reuses the saved source of the same address when previewing a new URL source', async () => {
    const core = fakeGuideCore({
      guide_sources: [SOURCE],
      guide_save_source: (args: Record<string, unknown>) => ({ ...(args['source'] as object), revision: 5 }),
      guide_preview: receipt({ sourceRevision: 5 }),
    });
    const { guideHost } = host(core);
    await guideHost.preview({ name: 'Renamed', location: SOURCE.location, kind: 'url', allowHttp: false });
    expect(core.named('guide_save_source')).toEqual([{
      source: { id: 'g-1', name: 'Renamed', location: SOURCE.location, kind: 'url', allowHttp: false, revision: 4, updatedMs: null },
      expectedRevision: 4,
    }]);
    expect(core.named('guide_preview')[0]).toMatchObject({ sourceId: 'g-1' });
  });

  it('removes a new source whose first preview the reader refuses, and keeps a reused one', async () => {
    const sentence = 'Guide repeats a channel ID with conflicting metadata.';
    const core = fakeGuideCore({
      guide_sources: [SOURCE],
      guide_save_source: (args: Record<string, unknown>) => ({ ...(args['source'] as object), revision: 1 }),
      guide_preview: () => { throw sentence; },
      guide_remove_source: null,
    });
    const { guideHost } = host(core);
    await expect(guideHost.preview({ name: 'RU', location: 'https://guide.example/ru.xml', kind: 'url', allowHttp: false })).rejects.toBe(sentence);
    const saved = core.named('guide_save_source')[0]!['source'] as { id: string };
    expect(core.named('guide_remove_source')).toEqual([{ id: saved.id, expectedRevision: 1 }]);
    // The saved source of the same address was the user's before: a failed preview leaves it saved.
    await expect(guideHost.preview({ name: 'Mirror', location: SOURCE.location, kind: 'url', allowHttp: false })).rejects.toBe(sentence);
    expect(core.named('guide_remove_source')).toHaveLength(1);
  });

  it('refuses a cached publication at another revision and one whose new revision is not above it', async () => {
    const core = fakeGuideCore({ guide_sources: [SOURCE], guide_preview: receipt(), guide_commit: 4 });
    const { guideHost } = host(core);
    await guideHost.preview({ sourceId: 'g-1' });
    await expect(guideHost.publishCachedPreview('tk-1', 3)).rejects.toThrow('The guide preview changed. Preview it again.');
    await expect(guideHost.publishCachedPreview('tk-1', 4)).rejects.toThrow('The program guide cache receipt is invalid.');
  });

  it('keeps a proposed ticket owed while its discard fails, and discards it once the core answers', async () => {
    let discards = 0;
    const core = fakeGuideCore({
      guide_preview_proposed_source: (args: Record<string, unknown>) =>
        receipt({ sourceId: (args['source'] as { id: string }).id, sourceRevision: 0, proposed: true, ticket: 'tk-p', channels: -1 }),
      guide_discard: () => {
        discards += 1;
        if (discards === 1) throw 'storage-lock';
        return null;
      },
    });
    const { guideHost } = host(core);
    await expect(guideHost.previewProposedSource('https://guide.example/p.xml', 'P')).rejects.toThrow('The proposed program guide preview is invalid.');
    expect(guideHost.ownedTickets()).toEqual(['tk-p']);
    await guideHost.settleProposedPreviews();
    expect(guideHost.ownedTickets()).toEqual([]);
    expect(core.named('guide_discard')).toEqual([{ ticket: 'tk-p' }, { ticket: 'tk-p' }]);
  });
});

describe('mapping receipts', () => {
  const MAPPING = { catalogSourceId: 'src', appChannelId: 'ch', guideSourceId: 'g-1', xmltvChannelId: 'x' };
  const mappingReceipt = { schemaVersion: 1, mapping: MAPPING, rootGeneration: '2', catalogRevision: '3', guideRevision: 8, sourceRevision: 4, sourceFingerprint: 'a'.repeat(64) };
  const TICKET = 'b'.repeat(32);

  it('ends with "file-required" for a file source without previewing anything', async () => {
    const core = fakeGuideCore({ guide_save_mapping_receipt: mappingReceipt, guide_mapped_schedule_status: { kind: 'file', listed: false } });
    const saved: unknown[] = [];
    const outcome = await host(core).guideHost.mapAndHydrate(MAPPING, undefined, () => saved.push(1));
    expect(outcome).toEqual({ status: 'file-required', published: false, message: 'Guide connection saved. Choose the guide file again in Manage sources to load its listings.' });
    expect(saved).toHaveLength(1);
    expect(core.named('guide_preview_mapped')).toEqual([]);
  });

  it('previews and publishes the mapped guide under the preview\'s request id, then reads its status again', async () => {
    const core = fakeGuideCore({
      guide_save_mapping_receipt: mappingReceipt,
      guide_mapped_schedule_status: (args: Record<string, unknown>) => ({ kind: 'url', listed: args['expectedSourceRevision'] === 5 }),
      guide_preview_mapped: receipt({ ticket: TICKET }),
      guide_commit: 5,
    });
    const outcome = await host(core).guideHost.mapAndHydrate(MAPPING);
    expect(outcome).toMatchObject({ status: 'ready', published: true });
    expect(core.named('guide_commit')[0]).toEqual({
      ticket: TICKET, expectedRevision: 4, allowEmpty: false, requestId: core.named('guide_preview_mapped')[0]!['requestId'],
    });
  });

  it('discards a mapped preview with a well-formed ticket but no channels, and reports the mapping saved', async () => {
    const core = fakeGuideCore({
      guide_save_mapping_receipt: mappingReceipt, guide_mapped_schedule_status: { kind: 'url', listed: false },
      guide_preview_mapped: receipt({ ticket: TICKET, channels: 0, programs: 0, firstStartMs: null, lastStartMs: null, lastKnownStopMs: null }),
      guide_discard: null,
    });
    const { guideHost } = host(core);
    const outcome = await guideHost.mapAndHydrate(MAPPING);
    expect(outcome).toMatchObject({ status: 'saved-but-failed', published: false });
    expect(core.named('guide_discard')).toEqual([{ ticket: TICKET }]);
    expect(guideHost.receipts.held()).toBe(0);
  });

  it('refuses new work while a discard is unconfirmed', async () => {
    const core = fakeGuideCore({
      guide_save_mapping_receipt: mappingReceipt, guide_mapped_schedule_status: { kind: 'url', listed: false },
      guide_preview_mapped: receipt({ ticket: TICKET, sourceRevision: 9 }),
      guide_discard: () => { throw 'storage-lock'; },
    });
    const { guideHost } = host(core);
    await expect(guideHost.mapAndHydrate(MAPPING)).rejects.toBeInstanceOf(MappedGuideCleanupError);
    await expect(guideHost.mapAndHydrate(MAPPING)).rejects.toThrow('Guide connection saved. Schedule cleanup could not be confirmed.');
    expect(core.named('guide_save_mapping_receipt')).toHaveLength(1);
    core.handlers.guide_discard = null;
    await guideHost.settleMappingHydration();
    expect(guideHost.receipts.held()).toBe(0);
  });
});

describe('listed-channel inventory', () => {
  const channel = (id: string, revision = 2) => ({ catalogSourceId: 'src', appChannelId: id, guideSourceId: 'g', xmltvChannelId: `x-${id}`, sourceRevision: revision, filterMask: 8, firstStartMs: 1_000 });
  const page = (channels: unknown[], nextCursor: string | null, over: Record<string, unknown> = {}) => (args: Record<string, unknown>) => ({
    startMs: (args['query'] as { startMs: number }).startMs, endMs: (args['query'] as { endMs: number }).endMs, rootGeneration: 1,
    catalogRevision: '3', viewRevision: '6', databaseRevision: 9, groupingPolicy: 'exact-ordered-endpoints-policy-v2', channels, nextCursor, ...over,
  });
  const pages = (...replies: Array<(args: Record<string, unknown>) => unknown>) =>
    (args: Record<string, unknown>, call: number) => replies[call - 1]!(args);

  it('reads every page in order, telling what it holds after each page but the last', async () => {
    const core = fakeGuideCore({
      guide_listed_channels: pages(page([channel('a'), channel('b')], 'c1'), page([channel('c')], 'c2'), page([channel('d')], null)),
    });
    const heard: string[][] = [];
    const inventory = await host(core).guideHost.listedChannels(0, 3_600_000, undefined, undefined, false, undefined, undefined,
      (partial) => heard.push(partial.channels.map((c) => c.appChannelId)));
    expect(inventory.channels.map((c) => c.appChannelId)).toEqual(['a', 'b', 'c', 'd']);
    expect(heard).toEqual([['a', 'b'], ['a', 'b', 'c']]);
    expect(core.named('guide_listed_channels').map((a) => (a['query'] as { cursor: unknown }).cursor)).toEqual([null, 'c1', 'c2']);
  });

  it.each([
    ['a page that repeats the last channel of the previous one', pages(page([channel('a'), channel('b')], 'c1'), page([channel('b')], null))],
    ['a second page at another view revision', pages(page([channel('a')], 'c1'), page([channel('b')], null, { viewRevision: '7' }))],
    ['one guide source at two revisions', pages(page([channel('a'), channel('b', 3)], null))],
    ['an empty page that still carries a cursor', pages(page([], 'c1'))],
    ['a cursor seen before', pages(page([channel('a')], 'c1'), page([channel('b')], 'c1'))],
  ])('refuses %s', async (_name, handler) => {
    const core = fakeGuideCore({ guide_listed_channels: handler });
    await expect(host(core).guideHost.listedChannels(0, 3_600_000)).rejects.toThrow('The listed program guide channel inventory is invalid.');
  });

  it('refuses a window longer than a week, or watched ids with pay-per-view, before sending', async () => {
    const core = fakeGuideCore();
    const { guideHost } = host(core);
    await expect(guideHost.listedChannels(0, 604_800_001)).rejects.toThrow('The listed program guide channel inventory is invalid.');
    await expect(guideHost.listedChannels(0, 1_000, undefined, undefined, true, undefined, { ids: [], hideAdult: false }))
      .rejects.toThrow('The listed program guide channel inventory is invalid.');
    expect(core.calls).toEqual([]);
  });
});

describe('watching from the guide', () => {
  const channel = (id: string, sourceId: string, urls: string[]): HostChannel =>
    ({ id, sourceId, name: id, urls, category: '', originalCategory: '', favorite: false });
  const kept = [channel('a', 'tv', ['https://s.example/a']), channel('b', 'tv', ['https://s.example/b1']), channel('b', 'radio', ['https://s.example/b2'])];

  it('hands a channel still saved to the selection, and fails for one removed or missing', async () => {
    const played: string[] = [];
    const viewing = { selected: () => null, play: async (c: HostChannel) => { played.push(`${c.sourceId}/${c.id}`); } };
    await watchHostChannel(kept, viewing, { id: 'b', sourceId: 'radio' });
    expect(played).toEqual(['radio/b']);
    // Removed channels are not among the host's channels.
    await expect(watchHostChannel(kept, viewing, { id: 'gone', sourceId: 'tv' })).rejects.toThrow(CHANNEL_GONE);
    await expect(watchHostChannel(kept, undefined, { id: 'a', sourceId: 'tv' })).rejects.toThrow(CHANNEL_GONE);
  });

  it.each([
    ['nothing selected', null, null],
    ['a channel by its id', { id: 'a' }, 'tv/a'],
    ['the one of two with the playing address', { id: 'b', url: 'https://s.example/b2' }, 'radio/b'],
    ['a channel no longer saved', { id: 'gone' }, null],
  ])('takes the player\'s selection: %s', (_name, selection, found) => {
    const channel = selectedHostChannel(kept, selection);
    expect(channel === null ? null : `${channel.sourceId}/${channel.id}`).toBe(found);
  });
});
