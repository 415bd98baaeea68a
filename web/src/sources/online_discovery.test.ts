import { describe, expect, it } from 'vitest';
import {
  createOnlineSourceDiscovery, DISCOVERY_BUSY, DISCOVERY_CLOSED, DiscoveredSources, rateLimitSummary, SCOPE_INVALID,
  type DirectoryOutcome, type DiscoveryProgress,
} from './online_discovery';
import { DirectoryRateLimitError } from './directory_request';
import { TREE_TRUNCATED, type Repository, type SourceIndex, type SourceLink } from './source_index';

const link = (location: string, changes: Partial<SourceLink> = {}): SourceLink => ({
  label: location.split('/').pop()!, provenance: 'https://host.test/o/r/blob/main/README.md', location,
  format: location.endsWith('.xml') ? 'xmltv' : 'm3u', reason: 'Published document link.', rights: 'unknown', ...changes,
});
const playlists = (prefix: string, count: number) => Array.from({ length: count }, (_, i) => link(`https://cdn.test/${prefix}${i}.m3u`));
const guides = (prefix: string, count: number) => Array.from({ length: count }, (_, i) => link(`https://cdn.test/${prefix}${i}.xml`));

type Listing = SourceLink[] | Error;
interface FakeDirectory { repository?: Error; readme?: Listing; lowerReadme?: Listing; tree?: Listing; guides?: Listing; id?: number }

/** A source index over a table of directories; records what was asked. */
function fakeIndex(directories: Record<number, FakeDirectory>, asked: string[] = []): () => SourceIndex {
  const answer = async (listing: Listing | undefined): Promise<SourceLink[]> => {
    if (listing instanceof Error) throw listing;
    if (listing === undefined) throw new Error('Source directory could not respond.');
    return listing;
  };
  return () => ({
    async repository(id) {
      asked.push(`repository ${id}`);
      const directory = directories[id];
      if (!directory || directory.repository) throw directory?.repository ?? new Error('missing');
      return { id: directory.id ?? id, owner: 'o', name: `r${id}`, branch: 'main', provenance: `https://host.test/o/r${id}` };
    },
    async openRepository(repository: Repository) {
      asked.push(`tree ${repository.id}`);
      return answer(directories[repository.id]!.tree);
    },
    async publishedLinks(repository: Repository, name: string) {
      asked.push(`${name} ${repository.id}`);
      const directory = directories[repository.id]!;
      return answer(name === 'README.md' ? directory.readme : name === 'readme.md' ? directory.lowerReadme : directory.guides);
    },
    dispose() {
      asked.push('dispose');
    },
  });
}

const run = (directories: Record<number, FakeDirectory>, ids = Object.keys(directories).map(Number), asked?: string[]) =>
  createOnlineSourceDiscovery({ index: fakeIndex(directories, asked), directoryIds: ids, now: () => 1_000 }).start({ query: '' });

describe('online source discovery', () => {
  it('takes the README, else the lower-case README, else the tree, then the guide list', async () => {
    const asked: string[] = [];
    const result = await run({
      1: { readme: playlists('a', 2), guides: guides('g', 1) },
      2: { readme: new Error('missing'), lowerReadme: playlists('b', 1), guides: [] },
      3: { readme: [], lowerReadme: new Error('missing'), tree: [...playlists('c', 1), ...guides('t', 2)], guides: new Error('404') },
    }, [1, 2, 3], asked);
    expect(asked).toEqual([
      'repository 1', 'README.md 1', 'epglist.txt 1',
      'repository 2', 'README.md 2', 'readme.md 2', 'epglist.txt 2',
      'repository 3', 'README.md 3', 'readme.md 3', 'tree 3', 'epglist.txt 3', 'dispose',
    ]);
    expect(result.outcomes).toEqual([
      { directoryId: 1, status: 'found', channelCount: 2, guideCount: 1 },
      { directoryId: 2, status: 'found', channelCount: 1, guideCount: 0 },
      { directoryId: 3, status: 'found', channelCount: 1, guideCount: 2 },
    ]);
    expect(result.documentOutcomes.map((outcome) => [outcome.directoryId, outcome.status, outcome.guideCount])).toEqual([
      [1, 'found', 1], [2, 'none', 0], [3, 'failed', 0],
    ]);
    expect(result.channels.map((source) => source.location)).toEqual([
      'https://cdn.test/a0.m3u', 'https://cdn.test/a1.m3u', 'https://cdn.test/b0.m3u', 'https://cdn.test/c0.m3u']);
    expect(result.guides).toHaveLength(3);
    expect(result.rateLimited).toBeUndefined();
    expect(result.startedAtMs).toBe(1_000);
  });

  it('marks a failing directory and goes on with the others', async () => {
    const result = await run({
      1: { readme: [], lowerReadme: [], tree: new Error(TREE_TRUNCATED) },
      2: { repository: new DirectoryRateLimitError(5_000) },
      3: { readme: playlists('x', 1), guides: [] },
      4: { id: 40 },
    });
    expect(result.outcomes).toEqual([
      { directoryId: 1, status: 'failed', channelCount: 0, guideCount: 0 },
      { directoryId: 2, status: 'failed', channelCount: 0, guideCount: 0, reason: 'rate-limited', retryAtMs: 5_000 },
      { directoryId: 3, status: 'found', channelCount: 1, guideCount: 0 },
      { directoryId: 4, status: 'failed', channelCount: 0, guideCount: 0 },
    ]);
    expect(result.documentOutcomes.map((outcome) => outcome.status)).toEqual(['failed', 'failed', 'none', 'failed']);
    expect(result.rateLimited).toEqual({ retryAtMs: 5_000 });
  });

  it('merges one location listed by two directories', async () => {
    const shared = 'https://cdn.test/shared.m3u';
    const result = await run({
      1: { readme: [link(shared)], guides: [] },
      2: { readme: [link(shared, { provenance: 'https://host.test/o/r2/blob/main/README.md' })], guides: [] },
      3: { readme: [link(shared)], guides: [] },
    });
    expect(result.channels).toEqual([expect.objectContaining({
      location: shared, directoryIds: [1, 2, 3], allowHttp: false,
      provenances: ['https://host.test/o/r/blob/main/README.md', 'https://host.test/o/r2/blob/main/README.md'],
    })]);
  });

  it('keeps documents within the budget and adds nothing from one that exceeds it', async () => {
    const result = await run({
      1: { readme: playlists('a', 60), guides: guides('g', 900) },
      2: { readme: playlists('b', 41), guides: guides('h', 101) },
      3: { readme: playlists('c', 40), guides: guides('i', 100) },
      4: { readme: playlists('d', 1_101), guides: [] },
    });
    expect(result.channels).toHaveLength(100);
    expect(result.guides).toHaveLength(1_000);
    expect(result.outcomes.map((outcome) => [outcome.status, outcome.channelCount, outcome.guideCount])).toEqual([
      ['found', 60, 900], ['none', 0, 0], ['found', 40, 100], ['none', 0, 0],
    ]);
    expect(result.documentOutcomes.map((outcome) => outcome.status)).toEqual(['found', 'over-budget', 'found', 'none']);
  });

  it('skips links that could not be offered', async () => {
    const result = await run({
      1: {
        readme: [
          link('http://cdn.test/plain.m3u'),
          link('https://cdn.test/label.m3u', { label: 'two\nlines' }),
          link('https://cdn.test/long.m3u', { reason: 'r'.repeat(2_049) }),
          link('https://cdn.test/rights.m3u', { rights: 'free' as 'unknown' }),
          link('https://cdn.test/kept.m3u'),
        ],
        guides: [],
      },
    });
    expect(result.channels.map((source) => source.location)).toEqual(['https://cdn.test/kept.m3u']);
  });

  it('refuses a guide list that names a playlist', async () => {
    const result = await run({ 1: { readme: playlists('a', 1), guides: [...guides('g', 1), ...playlists('p', 1)] } });
    expect(result.documentOutcomes[0]!.status).toBe('failed');
    expect(result.guides).toEqual([]);
  });

  it.each<[string, DirectoryOutcome[], { retryAtMs: number | null } | undefined]>([
    ['no rate limit', [{ directoryId: 1, status: 'none', channelCount: 0, guideCount: 0 }], undefined],
    ['resets everywhere', [
      { directoryId: 1, status: 'failed', channelCount: 0, guideCount: 0, reason: 'rate-limited', retryAtMs: 9_000 },
      { directoryId: 2, status: 'failed', channelCount: 0, guideCount: 0, reason: 'rate-limited', retryAtMs: 12_000 },
    ], { retryAtMs: 12_000 }],
    ['one reset missing', [
      { directoryId: 1, status: 'failed', channelCount: 0, guideCount: 0, reason: 'rate-limited', retryAtMs: 9_000 },
      { directoryId: 2, status: 'failed', channelCount: 0, guideCount: 0, reason: 'rate-limited' },
    ], { retryAtMs: null }],
  ])('summarises %s', (_case, outcomes, expected) => {
    expect(rateLimitSummary(outcomes)).toEqual(expected);
  });

  it.each<[string, readonly number[], { query: string; region?: unknown }, () => number]>([
    ['21 directories', Array.from({ length: 21 }, (_, i) => i + 1), { query: '' }, () => 1],
    ['a repeated directory', [1, 1], { query: '' }, () => 1],
    ['a zero identifier', [0], { query: '' }, () => 1],
    ['a query over 256 bytes', [1], { query: 'é'.repeat(129) }, () => 1],
    ['a control character', [1], { query: 'news\u0007' }, () => 1],
    ['an invalid region', [1], { query: '', region: { country: 'USA', origin: 'manual' } }, () => 1],
    ['a clock before the epoch', [1], { query: '' }, () => -5],
    ['a clock that is not a number', [1], { query: '' }, () => Number.NaN],
  ])('refuses a scope with %s', async (_case, ids, scope, now) => {
    const discovery = createOnlineSourceDiscovery({ index: fakeIndex({ 1: { readme: [] } }), directoryIds: ids, now });
    await expect(discovery.start(scope)).rejects.toThrow(SCOPE_INVALID);
  });

  it('keeps the validated region and the query in its result', async () => {
    const discovery = createOnlineSourceDiscovery({ index: fakeIndex({ 1: { readme: [], lowerReadme: [], tree: [] } }), directoryIds: [1], now: () => 5 });
    const result = await discovery.start({ query: 'news', region: { country: 'de', origin: 'ip' } });
    expect(result).toMatchObject({ query: 'news', region: { country: 'DE', origin: 'ip' }, outcomes: [{ status: 'none' }] });
  });

  it('reports progress at most once a second after the first, and the last directory always', async () => {
    let clock = 10_000;
    const seen: DiscoveryProgress[] = [];
    const directories = Object.fromEntries([1, 2, 3, 4].map((id) => [id, { readme: playlists(`p${id}-`, 1), guides: [] }]));
    const index = fakeIndex(directories);
    const discovery = createOnlineSourceDiscovery({
      index: () => {
        const inner = index();
        return { ...inner, repository: async (id, signal) => ((clock += 400), inner.repository(id, signal)) };
      },
      directoryIds: [1, 2, 3, 4],
      now: () => clock,
      onProgress: (progress) => seen.push(progress),
    });
    await discovery.start({ query: '' });
    expect(seen).toEqual([
      { checkedDirectories: 3, totalDirectories: 4, channelSources: 3, guideSources: 0, elapsedMilliseconds: 1_200 },
      { checkedDirectories: 4, totalDirectories: 4, channelSources: 4, guideSources: 0, elapsedMilliseconds: 1_600 },
    ]);
  });

  it('runs once at a time, ends with an abort error when canceled, and closes', async () => {
    let started: () => void = () => undefined;
    const begun = new Promise<void>((resolve) => (started = resolve));
    const slow: () => SourceIndex = () => ({
      repository: (_id, signal) => new Promise((_resolve, reject) => {
        started();
        signal?.addEventListener('abort', () => reject(signal.reason));
      }),
      openRepository: async () => [],
      publishedLinks: async () => [],
      dispose: () => undefined,
    });
    const discovery = createOnlineSourceDiscovery({ index: slow, directoryIds: [1], now: () => 1 });
    const first = discovery.start({ query: '' });
    await begun;
    await expect(discovery.start({ query: '' })).rejects.toThrow(DISCOVERY_BUSY);
    discovery.cancel();
    await expect(first).rejects.toMatchObject({ name: 'AbortError', message: 'Online source discovery canceled.' });
    discovery.dispose();
    await expect(discovery.start({ query: '' })).rejects.toThrow(DISCOVERY_CLOSED);
  });
});

describe('discovered sources', () => {
  it('counts distinct locations of one document once', () => {
    const sources = new DiscoveredSources();
    expect(sources.add([link('https://cdn.test/a.m3u'), link('https://cdn.test/a.m3u')], 1)).toEqual({ added: true, channels: 1, guides: 0 });
    expect(sources.channelCount).toBe(1);
  });
});
