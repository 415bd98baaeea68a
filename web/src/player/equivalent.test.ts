import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Selection } from './controller';
import { createEquivalentResolver, type EquivalentChannel } from './equivalent';
import { ChannelHost } from './host';
import { refused, scriptedController } from './scripted_engine';

const NOW = 1_800_000_000_000;
const asked = { id: 'bbc-1', name: 'BBC One', url: 'https://a.example/1' };

/** A fake core that answers `equivalent_live_channels` with the given candidates. */
function fakeCore(reply: (query: { channelId: string; catalogRevision: string }) => unknown) {
  const queries: unknown[] = [];
  const send = async (command: string, args: Record<string, unknown>) => {
    if (command !== 'equivalent_live_channels') throw 'not-implemented';
    queries.push(args['query']);
    const answer = reply(args['query'] as { channelId: string; catalogRevision: string });
    if (answer instanceof Error || typeof answer === 'string') throw answer;
    return answer;
  };
  return { send, queries };
}

const set = (candidates: string[], validForMs = 60_000, overrides: Record<string, unknown> = {}) => ({
  channelId: 'bbc-1',
  catalogRevision: '42',
  candidates,
  validUntilMs: NOW + validForMs,
  ...overrides,
});

function resolverWith(
  reply: (query: { channelId: string; catalogRevision: string }) => unknown,
  channels: Record<string, EquivalentChannel>,
  rank: (urls: string[]) => string[] = (urls) => urls,
) {
  const core = fakeCore(reply);
  const reports: unknown[] = [];
  let revision = '42';
  const resolve = createEquivalentResolver({
    send: core.send,
    catalog: { revision: () => revision, channel: (id) => channels[id] },
    rank: (urls) => rank(urls),
    now: () => NOW,
    report: (selection, ...args) => reports.push([selection.id, ...args]),
  });
  return { resolve, core, reports, setRevision: (value: string) => void (revision = value) };
}

const channels: Record<string, EquivalentChannel> = {
  'bbc-1': { name: 'BBC One', urls: ['https://a.example/1', 'https://a.example/2'] },
  'bbc-1-hd': { name: 'BBC One HD', urls: ['https://a.example/2', 'https://hd.example/1'] },
};

describe('equivalent channel resolver', () => {
  it('asks with the channel and the persisted catalog revision', async () => {
    const { resolve, core } = resolverWith(() => set(['bbc-1']), channels);
    await resolve(asked);
    expect(core.queries).toEqual([{ channelId: 'bbc-1', catalogRevision: '42' }]);
  });

  it.each([
    ['a core without the command', () => 'not-implemented'],
    ['a lookup failure', () => 'equivalent-source-stale'],
    ['a reply for another channel', () => set(['bbc-1'], 60_000, { channelId: 'other' })],
    ['a reply for another revision', () => set(['bbc-1'], 60_000, { catalogRevision: '41' })],
    ['a reply whose first candidate is not the channel', () => set(['bbc-1-hd', 'bbc-1'])],
    ['repeated candidates', () => set(['bbc-1', 'bbc-1-hd', 'bbc-1-hd'])],
    ['an extra member', () => set(['bbc-1', 'bbc-1-hd'], 60_000, { extra: true })],
    ['a set valid for only 5 more seconds', () => set(['bbc-1', 'bbc-1-hd'], 5_000)],
    ['a set valid beyond 12 hours', () => set(['bbc-1', 'bbc-1-hd'], 43_200_001)],
  ])('keeps the selection on %s', async (_label, reply) => {
    const prefer = (urls: string[]) => [...urls].sort((a, b) => Number(b.includes('hd')) - Number(a.includes('hd')));
    const { resolve, reports } = resolverWith(reply, channels, prefer);
    const resolved = await resolve(asked);
    expect(resolved.selection).toEqual(asked);
    expect(resolved.urls).toEqual(['https://a.example/1', 'https://a.example/2']);
    expect(reports).toEqual([[asked.id, 0, false, 'equivalence-unavailable']]);
  });

  it('plays the best-ranked address among the candidates; a shared address counts once', async () => {
    const ranked: string[][] = [];
    const prefer = (urls: string[]) => {
      ranked.push(urls);
      return [...urls].sort((a, b) => Number(b.includes('hd')) - Number(a.includes('hd')));
    };
    const { resolve, reports } = resolverWith(() => set(['bbc-1', 'bbc-1-hd', 'gone']), channels, prefer);
    const resolved = await resolve(asked);
    // bbc-1-hd shares https://a.example/2 with the asked channel: only its own address is ranked.
    expect(ranked[1]).toEqual(['https://hd.example/1']);
    expect(resolved.selection).toMatchObject({ id: 'bbc-1-hd', name: 'BBC One HD', url: 'https://hd.example/1' });
    expect(resolved.urls).toEqual(['https://hd.example/1', 'https://a.example/2']);
    expect(reports).toEqual([[asked.id, 3, true, 'source-selected']]);
  });

  it('keeps the selection when the catalog changed during the lookup', async () => {
    let setRevision: (value: string) => void = () => undefined;
    const made = resolverWith(() => {
      setRevision('43');
      return set(['bbc-1', 'bbc-1-hd']);
    }, channels, (urls) => [...urls].reverse());
    setRevision = made.setRevision;
    expect((await made.resolve(asked)).selection).toEqual(asked);
  });
});

describe('channel host with equivalent channels', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function player() {
    const started: Selection[] = [];
    const controller = scriptedController((selection) => (selection.url.startsWith('https://a.') ? refused : { type: 'progress' }), started);
    return { controller, started: () => started.map((selection) => `${selection.id} ${selection.url}`) };
  }

  it.each([
    ['moves a failed channel to an equivalent one', true, ['bbc-1 https://a.example/1', 'bbc-1-hd https://hd.example/1'], 'playing'],
    ['plays the channel alone when the core offers no equivalents', false, ['bbc-1 https://a.example/1'], 'failed'],
  ])('%s', async (_label, offered, expected, state) => {
    const { controller, started } = player();
    const core = fakeCore(() => (offered ? set(['bbc-1', 'bbc-1-hd']) : 'not-implemented'));
    const catalog: Record<string, EquivalentChannel> = {
      'bbc-1': { name: 'BBC One', urls: ['https://a.example/1'] },
      'bbc-1-hd': { name: 'BBC One HD', urls: ['https://hd.example/1'] },
    };
    const resolve = createEquivalentResolver({
      send: core.send,
      catalog: { revision: () => '42', channel: (id) => catalog[id] },
      rank: (urls, selection) => controller.rankSources(urls, selection.performanceKey, selection.url),
      now: () => NOW,
    });
    const host = new ChannelHost(controller, () => Date.now(), () => true, resolve);
    await host.select(asked);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(started()).toEqual(expected);
    expect(controller.snapshot().state).toBe(state);
  });
});
