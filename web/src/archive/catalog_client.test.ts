import { describe, expect, it } from 'vitest';
import type { NativeBridge } from '../native/bridge';
import { isProviderAddress, isProviderDateTime } from '../native/archive_catalog_replies';
import { ARCHIVE_NOT_INSTALLED, ARCHIVE_SOURCE_FAILED, CATALOG_INVALID, DISCOVERY_FAILED, archiveCatalog } from './catalog_client';
import { fakeArchiveCore, fakeRef, type FakeArchiveCore } from './fake_archive_core';

function over(core: FakeArchiveCore) {
  let n = 0;
  const bridge: NativeBridge = { invoke: (command, args) => core.invoke(command, args), idFactory: () => `req-${++n}` };
  return archiveCatalog(bridge);
}

const firstPage = { query: '', expectedRevision: null, offset: 0, pageSize: 50 };

/** Makes the fake's next reply of `command` its own reply changed by `change`. */
async function refusedWith(core: FakeArchiveCore, command: string, request: Record<string, unknown>, change: (reply: any) => void) {
  const reply = structuredClone(await core.invoke(command, { request: { schemaVersion: 1, requestId: 'probe', ...request } })) as any;
  change(reply);
  core.replies.set(command, reply);
}

describe('archive catalog queries', () => {
  it('pages the saved titles under the revision of the first page, with the request id inside the request', async () => {
    const core = fakeArchiveCore({ titles: 60 });
    const catalog = over(core);
    const first = await catalog.query(firstPage);
    expect(first).toMatchObject({ revision: '7', totalCount: 60, offset: 0, more: true });
    expect(first.items).toHaveLength(50);
    const second = await catalog.query({ ...firstPage, expectedRevision: first.revision, offset: 50 });
    expect(second.items.map((title) => title.titleRef)).toEqual(core.titles.slice(50).map((title) => title.titleRef));
    expect(second.more).toBe(false);
    const sent = core.calls.at(-1)!;
    expect(sent.command).toBe('archive_query_catalog');
    expect((sent.args['request'] as Record<string, unknown>)['requestId']).toBe(sent.args['requestId']);
  });

  it.each<[string, Record<string, unknown>]>([
    ['a curated offset past 400', { curatedOnly: true, offset: 401, expectedRevision: '7' }],
    ['a later page without a revision', { offset: 50 }],
    ['a page of 51', { pageSize: 51 }],
    ['an address in the search text', { query: 'see https://x.example' }],
    ['an unknown decade', { decade: 1950 }],
    ['an unknown language mode', { languageMode: 'french' }],
  ])('refuses %s before sending', async (_, change) => {
    const core = fakeArchiveCore();
    await expect(over(core).query({ ...firstPage, ...change } as never)).rejects.toThrow(CATALOG_INVALID);
    expect(core.calls).toEqual([]);
  });

  it.each<[string, Record<string, unknown>, (reply: any) => void]>([
    ['a title listed twice', {}, (reply) => { reply.items[1] = reply.items[0]; }],
    ['a provider title marked curated', {}, (reply) => { reply.items[4].curated = true; }],
    ['a wrong continuation flag', {}, (reply) => { reply.more = true; }],
    ['another revision than expected', { expectedRevision: '7' }, (reply) => { reply.revision = '8'; }],
    ['more rows than asked', { pageSize: 2 }, (reply) => { reply.items.push(reply.items[0]); }],
    ['a non-favourite under favourites only', { favoritesOnly: true }, (reply) => { reply.items[0].favorite = false; }],
    ['a title outside the decade', { decade: 1970 }, (reply) => { reply.items[0].releaseYear = 1969; reply.items[0].dateAssessment.providerListedYear = 1969; }],
    ['another content type than filtered', { contentType: 'tv' }, (reply) => { reply.items[0].contentType = 'movie'; }],
    ['a title with a control character', {}, (reply) => { reply.items[0].title = 'Bad\u0007Title'; }],
    ['a title with an unknown member', {}, (reply) => { reply.items[0].note = 'x'; }],
    ['a provider title without its address', {}, (reply) => { delete reply.items[4].sourceUrl; }],
  ])('refuses a page with %s', async (_, change, mutate) => {
    const core = fakeArchiveCore({ titles: 30 });
    const request = { ...firstPage, ...change };
    await refusedWith(core, 'archive_query_catalog', request, mutate);
    await expect(over(core).query(request as never)).rejects.toThrow(CATALOG_INVALID);
  });

  it('without the installed application refuses every call', async () => {
    await expect(archiveCatalog(undefined).query(firstPage)).rejects.toThrow(ARCHIVE_NOT_INSTALLED);
  });
});

describe('archive file pages and artwork', () => {
  it('checks a title file page, provider facts included', async () => {
    const core = fakeArchiveCore({ titles: 10 });
    const catalog = over(core);
    const provider = core.titles.find((title) => title.providerId)!;
    const files = await catalog.files(provider.titleRef, '7', 0, 50);
    expect(files.files[0]!.providerFacts?.providerId).toBe('nasa');
    await refusedWith(core, 'archive_title_files', { titleRef: provider.titleRef, expectedRevision: '7', offset: 0, pageSize: 50 },
      (reply) => { reply.files[0].providerFacts.playbackCandidate = false; });
    await expect(catalog.files(provider.titleRef, '7', 0, 50)).rejects.toThrow('The public archive metadata is invalid.');
  });

  const png = (bytes: number) => btoa(String.fromCharCode(...new Array<number>(bytes).fill(7)));
  const artwork = (data: string, byteLength: number) => ({
    schemaVersion: 1, titleRef: fakeRef(1, 0), revision: '7', artworkRef: fakeRef(9, 1), mimeType: 'image/png', width: 10, height: 10,
    byteLength, dataUrl: `data:image/png;base64,${data}`,
  });
  it.each<[string, unknown, boolean]>([
    ['a reply of its stated length', artwork(png(10), 10), true],
    ['Base64 decoding to one byte more', artwork(png(11), 10), false],
    ['Base64 with unused bits set', artwork(png(10).replace(/w==$/, 'x=='), 10), false],
    ['another title', { ...artwork(png(10), 10), titleRef: fakeRef(1, 1) }, false],
    ['an image larger than allowed', { ...artwork(png(10), 10), width: 2_048, height: 1_024 }, false],
  ])('artwork: %s', async (_, reply, ok) => {
    const core = fakeArchiveCore({ titles: 2 });
    core.replies.set('archive_title_artwork', reply);
    const read = over(core).artwork(fakeRef(1, 0), '7');
    if (ok) await expect(read).resolves.toEqual(reply);
    else await expect(read).rejects.toThrow(CATALOG_INVALID);
  });
});

describe('archive discovery replies', () => {
  const step = { expectedRevision: '7', year: null, page: 3, query: 'rocket' };
  it.each<[string, (reply: any) => void, boolean]>([
    ['the next page', (reply) => { reply.nextPage = 4; }, true],
    ['the same page with a retry time', (reply) => { reply.nextPage = 3; reply.retryAfterMs = 5_000; }, true],
    ['the same page without a retry time', (reply) => { reply.nextPage = 3; }, false],
    ['a page skipped', (reply) => { reply.nextPage = 5; }, false],
    ['another ranking policy', (reply) => { reply.rankingPolicy = 'newest'; }, false],
    ['a complete pending page', (reply) => { reply.pendingFilePages = [{ titleRef: fakeRef(3, 0), title: 'X', kind: 'tv', originalYear: null, providerFileCount: 4, nextOffset: 4, availableFileCount: 1, complete: true, capacityReached: false }]; }, false],
  ])('a step with %s', async (_, mutate, ok) => {
    const core = fakeArchiveCore({ titles: 3 });
    await refusedWith(core, 'archive_discover_step', { ...step, explicitAction: true }, mutate);
    core.revision = '7';
    const result = over(core).discoverStep(step);
    if (ok) await expect(result).resolves.toMatchObject({ page: 3 });
    else await expect(result).rejects.toThrow(CATALOG_INVALID);
  });

  it('names a source failure apart from other discovery failures', async () => {
    const core = fakeArchiveCore();
    core.failures.set('archive_discover_step', ['archive-rate-limited', 'archive-revision-stale']);
    const catalog = over(core);
    await expect(catalog.discoverStep(step)).rejects.toThrow(ARCHIVE_SOURCE_FAILED);
    await expect(catalog.discoverStep(step)).rejects.toThrow(DISCOVERY_FAILED);
  });

  it.each<[boolean, number, boolean, boolean]>([
    // restart, new next offset, capacity reached, accepted
    [false, 4, false, false],
    [false, 4, true, true],
    [false, 8, false, true],
    [false, 69, false, false],
    [true, 64, false, true],
    [true, 65, false, false],
  ])('a files step (restart %s) ending at %i, capacity %s: accepted %s', async (restart, nextOffset, capacityReached, ok) => {
    const core = fakeArchiveCore({ titles: 3 });
    const progress = { ...core.pending[0]!, providerFileCount: 100, nextOffset: 4 };
    core.replies.set('archive_item_files_step', {
      schemaVersion: 1, committed: true, revision: '8', admitted: 0, confirmedDead: 0,
      progress: { ...progress, nextOffset, capacityReached, complete: false },
    });
    const result = over(core).itemFilesStep(progress, '7', restart);
    if (ok) await expect(result).resolves.toMatchObject({ revision: '8' });
    else await expect(result).rejects.toThrow(CATALOG_INVALID);
  });
});

describe('provider forms', () => {
  it.each<[string, 'loc' | 'nasa' | 'commons', boolean]>([
    ['https://images-assets.nasa.gov/video/launch-1/collection.json', 'nasa', true],
    ['https://images-assets.nasa.gov/video/%2E%2E/collection.json', 'nasa', false],
    ['https://images-assets.nasa.gov/video/a%2Fb/collection.json', 'nasa', false],
    ['https://images-assets.nasa.gov:8443/video/x/collection.json', 'nasa', false],
    ['https://www.loc.gov/item/abc.123/', 'loc', true],
    ['https://www.loc.gov/item/abc/?q=1', 'loc', false],
    ['https://commons.wikimedia.org/wiki/File:Launch.webm', 'commons', true],
    ['https://commons.wikimedia.org/w/index.php?curid=12345', 'commons', true],
    ['https://commons.wikimedia.org/w/index.php?curid=012', 'commons', false],
    ['https://user@www.loc.gov/item/abc/', 'loc', false],
    ['http://www.loc.gov/item/abc/', 'loc', false],
  ])('%s as a %s address: %s', (address, provider, ok) => {
    expect(isProviderAddress(address, provider)).toBe(ok);
  });

  it.each<[string, boolean]>([
    ['2000-02-29T12:00:00Z', true],
    ['1900-02-29T12:00:00Z', false],
    ['2021-06-30T23:59:59.123456789+05:30', true],
    ['2021-06-31T10:00:00Z', false],
    ['2021-06-30T24:00:00Z', false],
    ['2021-06-30T10:00:00+24:00', false],
  ])('the provider date %s is real: %s', (value, ok) => {
    expect(isProviderDateTime(value)).toBe(ok);
  });
});
