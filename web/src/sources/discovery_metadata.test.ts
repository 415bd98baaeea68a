import { describe, expect, it } from 'vitest';
import {
  ACTIVATION_REQUEST_BYTES, buildDiscoveryMetadata, checkDiscoveryMetadata, createDiscoveryIndex, discoveryHintsOf,
  handleDiscoveryMetadataRequest, METADATA_INVALID, withDiscoveryHints, type DiscoveryMetadata,
} from './discovery_metadata';

const channel = (id: string, extra: Record<string, unknown> = {}) => ({ id, name: `${id} TV`, alt_names: [], ...extra });
const doc = (...records: unknown[]) => JSON.stringify(records);
const astral = (count: number) => '𝕏'.repeat(count);

describe('discovery metadata documents', () => {
  it.each<[string, unknown, unknown?]>([
    ['not JSON', '[{"id":'],
    ['not an array', '{"id":"a"}'],
    ['a record that is not an object', doc(channel('a'), 'b')],
    ['no text at all', undefined],
    ['an empty id', doc(channel(''))],
    ['an id of 257 characters', doc(channel('i'.repeat(257)))],
    ['an id of 257 astral characters', doc(channel(astral(257)))],
    ['a numeric id', doc({ ...channel('a'), id: 7 })],
    ['a duplicate id', doc(channel('a'), channel('a'))],
    ['no name', doc({ id: 'a', alt_names: [] })],
    ['a name of 513 characters', doc(channel('a', { name: 'n'.repeat(513) }))],
    ['no alternative names', doc({ id: 'a', name: 'A' })],
    ['alternative names that are not a list', doc(channel('a', { alt_names: 'A1' }))],
    ['33 alternative names', doc(channel('a', { alt_names: Array.from({ length: 33 }, (_, i) => `n${i}`) }))],
    ['an empty alternative name', doc(channel('a', { alt_names: [''] }))],
    ['a closing that is a number', doc(channel('a', { closed: 2020 }))],
    ['an empty replacement', doc(channel('a', { replaced_by: '' }))],
    ['an adult mark that is text', doc(channel('a', { is_nsfw: 'yes' }))],
    ['100,001 records', doc(...Array.from({ length: 100_001 }, (_, i) => channel(`c${i}`)))],
    ['a document over 20 MiB', `[${' '.repeat(20_971_520)}]`],
    ['a blocklist that is not an array', doc(channel('a')), '{}'],
    ['a blocklist record without a channel', doc(channel('a')), doc({ reason: 'dmca' })],
    ['a blocklist channel of 257 characters', doc(channel('a')), doc({ channel: 'b'.repeat(257) })],
  ])('rejects the whole input for %s', (_case, channels, blocklist) => {
    expect(handleDiscoveryMetadataRequest(blocklist === undefined ? { channels } : { channels, blocklist })).toEqual({ error: true });
  });

  it('keeps identities and names at their limits, counting characters rather than code units', () => {
    const reply = handleDiscoveryMetadataRequest({
      channels: doc(channel(astral(256), { name: 'n'.repeat(512) }), channel('b', { closed: null, replaced_by: null })),
    });
    expect(reply).toEqual({ metadata: { ids: [astral(256), 'b'], names: [['n'.repeat(512)], ['b TV']], demoted: [false, false] } });
  });

  it.each<[string, Record<string, unknown>, boolean]>([
    ['closed', { closed: '2021-03-01' }, true],
    ['replaced', { replaced_by: 'other.uk' }, true],
    ['marked adult', { is_nsfw: true }, true],
    ['blocklisted', { id: 'blocked.us' }, true],
    ['open, not replaced, not adult', { closed: null, replaced_by: null, is_nsfw: false }, false],
  ])('a channel %s is demoted: %s', (_case, extra, demoted) => {
    const metadata = buildDiscoveryMetadata(doc({ ...channel('plain.us'), ...extra }), doc({ channel: 'blocked.us', reason: 'dmca' }));
    expect(metadata.demoted).toEqual([demoted]);
  });

  it('lists the name first, then the distinct alternative names, at most 32', () => {
    const alternatives = ['One TV', 'Uno', 'Uno', ...Array.from({ length: 29 }, (_, i) => `Alias ${i}`)];
    const [names] = buildDiscoveryMetadata(doc(channel('one', { name: 'One TV', alt_names: alternatives }))).names;
    expect(names!.slice(0, 3)).toEqual(['One TV', 'Uno', 'Alias 0']);
    expect(names).toHaveLength(31);
    const full = buildDiscoveryMetadata(doc(channel('two', { name: 'Two', alt_names: Array.from({ length: 32 }, (_, i) => `T${i}`) })));
    expect(full.names[0]).toEqual(['Two', ...Array.from({ length: 31 }, (_, i) => `T${i}`)]);
  });
});

describe('the worker reply check', () => {
  const good: DiscoveryMetadata = { ids: ['a', 'b'], names: [['A'], ['B', 'Bee']], demoted: [false, true] };
  it.each<[string, unknown]>([
    ['not a record', null],
    ['lists of other lengths', { ...good, demoted: [false] }],
    ['a demotion that is not a boolean', { ...good, demoted: [false, 1] }],
    ['an identity without names', { ...good, names: [['A'], []] }],
    ['33 names', { ...good, names: [['A'], Array.from({ length: 33 }, (_, i) => `n${i}`)] }],
    ['a duplicate identity', { ...good, ids: ['a', 'a'] }],
    ['an identity of 257 characters', { ...good, ids: ['a', 'b'.repeat(257)] }],
  ])('refuses %s', (_case, value) => {
    expect(() => checkDiscoveryMetadata(value)).toThrow(METADATA_INVALID);
  });

  it('takes what the worker builds', () => {
    expect(checkDiscoveryMetadata(good)).toEqual(good);
  });
});

describe('the discovery index', () => {
  const index = createDiscoveryIndex({
    ids: ['bbc1.uk', 'news24.de', 'kids.fr', 'gone.us'],
    names: [['BBC One', 'ＢＢＣ 1'], ['News 24', 'Nachrichten Vierundzwanzig'], ['Kids Channel'], ['Gone News']],
    demoted: [false, false, false, true],
  });

  it('gives a feed its channel\'s names', () => {
    expect(index.lookup('bbc1.uk@HD')?.names).toEqual(['BBC One', 'ＢＢＣ 1']);
    expect(index.lookup('bbc1.uk')).toEqual(index.lookup('bbc1.uk@SD'));
    expect(index.lookup('unknown@HD')).toBeUndefined();
  });

  it.each<[string, string[]]>([
    ['bbc 1', ['bbc1.uk']],
    ['BBC', ['bbc1.uk']],
    ['news', ['news24.de', 'gone.us']],
    ['vierundzwanzig nachrichten', ['news24.de']],
    ['news kids', []],
  ])('matches %j in one name by every word', (query, ids) => {
    expect(index.matchIds(query, 10)).toEqual(ids);
  });

  it('matches nothing once more than the limit match', () => {
    expect(index.matchIds('news', 2)).toEqual(['news24.de', 'gone.us']);
    expect(index.matchIds('news', 1)).toEqual([]);
  });

  it('lists the demoted identities', () => {
    expect(index.demotedIds()).toEqual(['gone.us']);
  });
});

describe('discovery hints', () => {
  const indexOf = (ids: string[], demoted = false) =>
    createDiscoveryIndex({ ids, names: ids.map(() => ['Sport Live']), demoted: ids.map(() => demoted) });

  it('sends only identities the core accepts', () => {
    const ids = ['ok.uk', 'feed@HD', 'c'.repeat(257), 'é'.repeat(129), 'ctl\u0085x', 'é'.repeat(128)];
    expect(discoveryHintsOf(indexOf(ids, true), 'sport')).toEqual({
      aliasProviderIds: ['ok.uk', 'é'.repeat(128)], demotedProviderIds: ['ok.uk', 'é'.repeat(128)],
    });
  });

  it.each<[string, number, string, boolean]>([
    ['5,000 matches are sent', 5_000, 'sport', true],
    ['5,001 matches give no aliases', 5_001, 'sport', false],
    ['a blank query gives no aliases', 3, ' \t', false],
    ['a query that matches nothing gives none', 3, 'cooking', false],
  ])('%s', (_case, count, query, sent) => {
    const hints = discoveryHintsOf(indexOf(Array.from({ length: count }, (_, i) => `c${i}`)), query);
    expect(hints.aliasProviderIds?.length).toBe(sent ? count : undefined);
  });

  it.each([[50_000, true], [50_001, false]])('%i demoted identities are sent: %s', (count, sent) => {
    const hints = discoveryHintsOf(indexOf(Array.from({ length: count }, (_, i) => `d${i}`), true), '');
    expect(hints.demotedProviderIds?.length).toBe(sent ? count : undefined);
  });

  it('gives nothing without metadata', () => {
    expect(discoveryHintsOf(undefined, 'sport')).toEqual({});
  });
});

describe('hints within the activation request', () => {
  const request = { schemaVersion: 1, query: 'sport', expectedCatalogRevision: '5', expectedCheckpointRevision: '2' };
  const ids = (count: number, prefix: string) => Array.from({ length: count }, (_, i) => `${prefix}${String(i).padStart(250, '0')}`);
  const bytes = (value: unknown) => new TextEncoder().encode(JSON.stringify(value)).length;

  it.each<[string, number, number, string[]]>([
    ['both fit', 100, 100, ['aliasProviderIds', 'demotedProviderIds']],
    ['the demoted list is left out first', 100, 4_200, ['aliasProviderIds']],
    ['then the aliases', 4_500, 4_200, []],
  ])('%s', (_case, aliases, demoted, kept) => {
    const sent = withDiscoveryHints(request, { aliasProviderIds: ids(aliases, 'a'), demotedProviderIds: ids(demoted, 'd') });
    expect(Object.keys(sent).filter((key) => key.endsWith('ProviderIds'))).toEqual(kept);
    expect(bytes(sent)).toBeLessThanOrEqual(ACTIVATION_REQUEST_BYTES);
    expect(sent).toMatchObject(request);
  });
});
