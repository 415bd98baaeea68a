import { describe, expect, it } from 'vitest';
import type { CatalogChannel } from '../records/catalog_document';
import { buildReconciliationScope, reconcileIdentities, reconcileIdentitiesInSteps } from './identity';
import { parsePlaylist, type ChannelCandidate } from './playlist';

const sequence = () => {
  let n = 0;
  return () => `fresh-${(n += 1)}`;
};
const candidate = (name: string, url: string, extra: Partial<ChannelCandidate> = {}): ChannelCandidate => ({
  sourceId: 's',
  name,
  category: 'News',
  urls: [url],
  ...extra,
});
const saved = (id: string, c: ChannelCandidate): CatalogChannel => ({ id, ...c });

describe('identity reconciliation on a refreshed source', () => {
  // The saved list was built from the first parse; the refresh changes it in the ways users see.
  const before = parsePlaylist(
    [
      '#EXTM3U',
      '#EXTINF:-1 tvg-id="one.us" tvg-country="US",One',
      'https://a.example/one',
      '#EXTINF:-1 group-title="Movies",Two',
      'https://a.example/two',
      '#EXTINF:-1 tvg-id="three.us",Three',
      'https://a.example/three',
      '#EXTINF:-1,Four',
      'https://a.example/four',
    ].join('\n'),
    's',
  ).channels;
  const existing = reconcileIdentities(before, [], sequence());

  it('keeps identities through unchanged records, provider ids and names', () => {
    const after = parsePlaylist(
      [
        '#EXTM3U',
        '#EXTINF:-1 tvg-id="one.us" tvg-country="US",One HD', // new name and address, same tvg-id
        'https://b.example/one',
        '#EXTINF:-1 group-title="MOVIES",two', // same name and category after folding
        'https://b.example/two',
        '#EXTINF:-1 tvg-id="three.us",Three', // unchanged
        'https://a.example/three',
        '#EXTINF:-1,Five', // new
        'https://a.example/five',
      ].join('\n'),
      's',
    ).channels;
    const ids = reconcileIdentities(after, existing, () => 'fresh-new').map((c) => c.id);
    expect(existing.map((c) => c.id)).toEqual(['provider:s:one.us', 'fresh-1', 'provider:s:three.us', 'fresh-2']);
    expect(ids).toEqual(['provider:s:one.us', 'fresh-1', 'provider:s:three.us', 'fresh-new']);
  });

  it('reconciles in steps to the same identities, also where a match or a repeat spans two steps', async () => {
    const after = [
      candidate('Two', 'https://b.example/two', { category: 'Movies' }), // name and category of a saved one
      candidate('New', 'https://c.example/1', { providerId: 'dup' }),
      candidate('Three', 'https://a.example/three', { providerId: 'three.us' }),
      candidate('Other', 'https://c.example/2', { providerId: 'dup' }), // repeats a tvg-id two steps earlier
      candidate('Two', 'https://b.example/two', { category: 'Movies' }), // the same record again: a fresh identity
      candidate('Five', 'https://a.example/five'),
    ];
    const whole = reconcileIdentities(after, existing, sequence());
    for (const step of [1, 2, 4, 100]) expect(await reconcileIdentitiesInSteps(after, existing, step, sequence())).toEqual(whole);
    expect([whole[0]!.id, whole[2]!.id, new Set(whole.map((c) => c.id)).size]).toEqual([existing[1]!.id, 'provider:s:three.us', 6]);
  });

  it('gives no provider-key identity to a repeated tvg-id', () => {
    const after = [
      candidate('One', 'https://c.example/1', { providerId: 'dup' }),
      candidate('Other', 'https://c.example/2', { providerId: 'dup' }),
    ];
    const old = [saved('old-dup', candidate('One', 'https://old.example/1', { providerId: 'dup' }))];
    // The first falls back to its unique metadata key, the second gets a fresh identity.
    expect(reconcileIdentities(after, old, sequence()).map((c) => c.id)).toEqual(['old-dup', 'fresh-1']);
  });

  it('never reuses an identity through the provider key for a live event', () => {
    const game = (name: string, url: string) =>
      candidate(name, url, { providerId: 'event', category: ' Live Events ' });
    const old = [saved('old-game', game('Lions vs Bears', 'https://e.example/1'))];
    const ids = reconcileIdentities([game('Cats vs Dogs', 'https://e.example/2')], old, sequence()).map((c) => c.id);
    expect(ids).toEqual(['fresh-1']);
    // Nor when only the saved channel is the live event.
    expect(reconcileIdentities([game('Highlights', 'https://e.example/3')], old, sequence())[0]?.id).toBe('fresh-1');
    // A name without a match word is not a live event.
    const replay = [saved('old-replay', game('Highlights', 'https://e.example/3'))];
    expect(reconcileIdentities([game('Highlights at noon', 'https://e.example/4')], replay, sequence())[0]?.id).toBe('fresh-1');
    expect(reconcileIdentities([game('Best of', 'https://e.example/4')], replay, sequence())[0]?.id).toBe('old-replay');
  });

  it('does not hand one identity to two candidates', () => {
    const old = [saved('kept', candidate('Same', 'https://a.example/x'))];
    const ids = reconcileIdentities(
      [candidate('Same', 'https://a.example/x'), candidate('Same', 'https://a.example/x')],
      old,
      sequence(),
    ).map((c) => c.id);
    expect(ids).toEqual(['kept', 'fresh-1']);
  });

  it('fails when the generator repeats itself', () => {
    expect(() =>
      reconcileIdentities([candidate('A', 'https://a.example/1'), candidate('B', 'https://a.example/2')], [], () => 'same'),
    ).toThrow('The identity generator returned a duplicate identity.');
  });

  it('overlays geography and keeps the provenance of each kept value', () => {
    const old = saved('g', {
      ...candidate('G', 'https://g.example/old', { providerId: 'g' }),
      geography: { country: 'US', state: 'US-CA', region: 'WEST' },
      geographyProvenance: [
        { field: 'country', value: 'US', sourceId: 's', kind: 'user', scope: 'user-reviewed' },
        { field: 'state', value: 'US-CA', sourceId: 's', kind: 'user', scope: 'user-reviewed' },
        { field: 'region', value: 'WEST', sourceId: 's', kind: 'user', scope: 'user-reviewed' },
      ],
    });
    const [incoming] = parsePlaylist('#EXTM3U\n#EXTINF:-1 tvg-id="g" tvg-country="CA",G\nhttps://g.example/new', 's').channels;
    const [channel] = reconcileIdentities([incoming as ChannelCandidate], [old], sequence());
    expect(channel?.id).toBe('g');
    // The state of the old country is dropped beside the new country.
    expect(channel?.geography).toEqual({ country: 'CA', region: 'WEST' });
    expect(channel?.geographyProvenance?.map((p) => [p.field, p.kind])).toEqual([
      ['country', 'm3u'],
      ['region', 'user'],
    ]);
  });
});

describe('reconciliation scope', () => {
  const full = [
    candidate('A', 'https://a.example/1', { providerId: 'p' }),
    candidate('a ', 'https://a.example/2', { providerId: 'p' }),
    candidate('B', 'https://a.example/3', { providerId: 'q' }),
  ];

  it('lists repeated provider and metadata keys of the full list', () => {
    expect(buildReconciliationScope('s', full)).toEqual({
      sourceId: 's',
      ambiguousProviderKeys: ['["s","p"]'],
      ambiguousMetadataKeys: ['["s","p","a","news"]'],
    });
  });

  it('keeps a subset from claiming keys that are ambiguous in the full list', () => {
    const scope = buildReconciliationScope('s', full);
    const old = [saved('old-a', candidate('A', 'https://old.example/1', { providerId: 'p' }))];
    const subset = [full[0] as ChannelCandidate];
    expect(reconcileIdentities(subset, old, sequence())[0]?.id).toBe('old-a');
    expect(reconcileIdentities(subset, old, sequence(), scope)[0]?.id).toBe('fresh-1');
  });

  it('with a scope, matches a record whose only change is added geography', () => {
    const old = [saved('old-b', candidate('B', 'https://a.example/3', { providerId: 'q' }))];
    const incoming = { ...(full[2] as ChannelCandidate), providerId: 'q', geography: { country: 'US' } };
    const scope = buildReconciliationScope('s', [incoming]);
    expect(reconcileIdentities([incoming], old, sequence(), scope)[0]?.id).toBe('old-b');
  });

  it('with a scope, picks the smallest identity among identical saved records', () => {
    const twin = candidate('T', 'https://t.example/1');
    const old = [saved('t-2', twin), saved('t-1', twin)];
    expect(reconcileIdentities([twin], old, sequence())[0]?.id).toBe('fresh-1');
    expect(reconcileIdentities([twin], old, sequence(), buildReconciliationScope('s', [twin]))[0]?.id).toBe('t-1');
  });

  const valid = buildReconciliationScope('s', full);
  it.each([
    ['a missing member', { sourceId: 's', ambiguousProviderKeys: [] }],
    ['an extra member', { ...valid, more: [] }],
    ['another source', { ...valid, sourceId: 't' }],
    ['a key of another source', { ...valid, ambiguousProviderKeys: ['["t","p"]'] }],
    ['a key that is not canonical', { ...valid, ambiguousProviderKeys: ['[ "s","p"]'] }],
    ['a key of the wrong length', { ...valid, ambiguousMetadataKeys: ['["s","p"]'] }],
    ['a repeated key', { ...valid, ambiguousProviderKeys: ['["s","p"]', '["s","p"]'] }],
  ])('refuses a scope with %s', (_label, scope) => {
    expect(() => reconcileIdentities(full, [], sequence(), scope as never)).toThrow('Channel reconciliation scope is invalid.');
  });

  it('refuses to build a scope over another source', () => {
    expect(() => buildReconciliationScope('t', full)).toThrow('Channel reconciliation scope is invalid.');
  });
});
