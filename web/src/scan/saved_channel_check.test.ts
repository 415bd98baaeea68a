import { describe, expect, it, vi } from 'vitest';
import type { ChannelCheckObservation, CheckMark, CheckMarks } from './channel_checks';
import type { Evidence } from '../records/health_record';
import { createSavedChannelCheck, dueChannels, type SavedChannel, type SavedChannelCheckDeps } from './saved_channel_check';

const DAY = 86_400_000;
const NOW = 10 * DAY;
const OK: Evidence = { kind: 'http', status: 200, contentRecognized: true };
const DOWN: Evidence = { kind: 'network-failure' };

const saved = (id: string, urls = [`https://${id}.test/live.m3u8`], allowHttp = false): SavedChannel => ({ id, urls, allowHttp });
const markOf = (channelId: string, change: Partial<CheckMark> = {}): CheckMark => ({
  channelId, checkedMs: NOW - DAY, okMs: NOW - DAY, firstFailMs: null, lastFailMs: null, verdict: 'Reachable', notResponding: false, ...change,
});

describe('due channels', () => {
  const options = { dueAfterMs: 72_000_000, batch: 12 };

  it('takes failing channels first, then unchecked ones, then the rest, each oldest first', () => {
    const channels = ['fresh', 'old', 'older', 'new1', 'failing', 'failing-older', 'new2', 'no-address'].map((id) => saved(id));
    channels[7] = { ...channels[7]!, urls: [] };
    const marks = [
      markOf('fresh', { checkedMs: NOW - 72_000_000 + 1 }),
      markOf('old', { checkedMs: NOW - 72_000_000 }),
      markOf('older', { checkedMs: NOW - 3 * DAY }),
      markOf('failing', { checkedMs: NOW - DAY, firstFailMs: NOW - 2 * DAY }),
      markOf('failing-older', { checkedMs: NOW - 2 * DAY, firstFailMs: NOW - 2 * DAY }),
    ];
    expect(dueChannels(channels, marks, NOW, options).map((c) => c.id)).toEqual(['failing-older', 'failing', 'new1', 'new2', 'older', 'old']);
    expect(dueChannels(channels, marks, NOW, { ...options, batch: 3 }).map((c) => c.id)).toEqual(['failing-older', 'failing', 'new1']);
  });
});

// The core's check marks as a stand-in keeps them: reads answer the marks, records are kept.
function harness(channels: SavedChannel[], marks: CheckMark[], answers: Record<string, Evidence>, change: Partial<SavedChannelCheckDeps> = {}) {
  const recorded: ChannelCheckObservation[][] = [];
  const probed: string[] = [];
  const published: CheckMarks[] = [];
  let reads = 0;
  const deps: SavedChannelCheckDeps = {
    client: {
      read: async () => {
        reads += 1;
        return { nowMs: NOW, checks: marks, slowChannels: [] };
      },
      record: async (observations) => {
        recorded.push(observations.map((entry) => ({ ...entry })));
        return observations.length;
      },
    },
    channels: () => channels,
    idle: () => true,
    probe: async (address) => {
      probed.push(address);
      return answers[address] ?? DOWN;
    },
    onMarks: (value) => published.push(value),
    options: { startDelayMs: 0, restMs: 3_600_000, sleepMs: 3_600_000, gapMs: 0 },
    ...change,
  };
  const checker = createSavedChannelCheck(deps);
  return { checker, recorded, probed, published, reads: () => reads };
}

// One round has ended when the marks were read a third time (start, round, after the batch).
async function oneRound(h: ReturnType<typeof harness>) {
  h.checker.start();
  await vi.waitFor(() => expect(h.reads()).toBeGreaterThanOrEqual(3));
  await h.checker.dispose();
}

describe('background checker', () => {
  it('checks two channels with the same addresses once and marks both', async () => {
    const h = harness([saved('a', ['https://same.test/1']), saved('b', ['https://same.test/1'])], [], { 'https://same.test/1': OK });
    await oneRound(h);
    expect(h.probed).toEqual(['https://same.test/1']);
    expect(h.recorded).toEqual([[{ channelId: 'a', verdict: 'Reachable' }, { channelId: 'b', verdict: 'Reachable' }]]);
    expect(h.published.length).toBeGreaterThanOrEqual(3);
  });

  it.each<[string, Record<string, Evidence>, ChannelCheckObservation[][], string[]]>([
    ['a backup that answers', { 'https://b.test/2': OK }, [[{ channelId: 'a', verdict: 'Reachable' }]], ['https://a.test/1', 'https://b.test/2']],
    ['no address answering', { 'https://a.test/1': { kind: 'http', status: 403 } },
      [[{ channelId: 'a', verdict: 'AccessDenied', checkedUrls: ['https://a.test/1', 'https://b.test/2', 'https://c.test/3'] }]],
      ['https://a.test/1', 'https://b.test/2', 'https://c.test/3', 'https://w.test/1']],
    ['a backup left unchecked', { 'https://b.test/2': { kind: 'not-checked' } }, [], ['https://a.test/1', 'https://b.test/2', 'https://c.test/3']],
    ['a first address left unchecked', { 'https://a.test/1': { kind: 'local-network-unavailable' } }, [], ['https://a.test/1']],
  ])('tries the backups of a failing channel: %s', async (_, answers, recorded, probed) => {
    // "w" answered before and is not due, so it can confirm that the connection is up.
    const h = harness([saved('a', ['https://a.test/1', 'https://b.test/2', 'https://c.test/3']), saved('w', ['https://w.test/1'])],
      [markOf('w', { checkedMs: NOW, okMs: NOW })], { ...answers, 'https://w.test/1': OK });
    await oneRound(h);
    expect(h.recorded.map((batch) => batch.filter((entry) => entry.channelId !== 'w'))).toEqual(recorded);
    expect(h.probed).toEqual(probed);
  });

  it('discards a batch of twelve failures when the last good channel fails too', async () => {
    const channels = Array.from({ length: 12 }, (_, i) => saved(`c${i}`));
    const marks = [markOf('good', { checkedMs: NOW, okMs: NOW - 10 }), markOf('older-good', { checkedMs: NOW, okMs: NOW - 1000 })];
    const h = harness([...channels, saved('older-good'), saved('good')], marks, {});
    await oneRound(h);
    expect(h.recorded).toEqual([]);
    expect(h.probed.slice(12)).toEqual(['https://good.test/live.m3u8']);
  });

  it('records a batch of failures once the last good channel still answers', async () => {
    const h = harness([saved('c0'), saved('c1'), saved('good')], [markOf('good', { checkedMs: NOW })], { 'https://good.test/live.m3u8': OK });
    await oneRound(h);
    expect(h.recorded).toEqual([[
      { channelId: 'c0', verdict: 'TemporaryUnavailable' }, { channelId: 'c1', verdict: 'TemporaryUnavailable' }, { channelId: 'good', verdict: 'Reachable' },
    ]]);
  });

  it('checks nothing while the application is busy', async () => {
    const h = harness([saved('a')], [], { 'https://a.test/live.m3u8': OK }, { idle: () => false });
    h.checker.start();
    await vi.waitFor(() => expect(h.reads()).toBe(2));
    h.checker.poke();
    await vi.waitFor(() => expect(h.reads()).toBe(3));
    await h.checker.dispose();
    expect([h.probed, h.recorded]).toEqual([[], []]);
  });

  it('keeps only the answers of a batch abandoned for the user', async () => {
    let idle = true;
    let release: (() => void) | undefined;
    const h = harness([saved('a'), saved('b'), saved('c')], [], {}, {
      idle: () => idle,
      probe: (address, _allow, signal) => {
        if (address.includes('a.test')) return Promise.resolve(OK);
        if (address.includes('b.test')) return Promise.resolve(DOWN);
        return new Promise<Evidence>((resolve) => {
          release = () => resolve({ kind: 'canceled' });
          signal.addEventListener('abort', release, { once: true });
        });
      },
    });
    h.checker.start();
    await vi.waitFor(() => expect(release).toBeDefined());
    idle = false;
    h.checker.poke();
    await vi.waitFor(() => expect(h.reads()).toBeGreaterThanOrEqual(3));
    await h.checker.dispose();
    expect(h.recorded).toEqual([[{ channelId: 'a', verdict: 'Reachable' }]]);
  });

  it('queues a played channel once, unless it is already marked played without failure', async () => {
    const marks = [markOf('p', { verdict: 'PlayedHere', checkedMs: NOW }), markOf('q', { checkedMs: NOW }), markOf('r', { checkedMs: NOW })];
    const h = harness([saved('p'), saved('q'), saved('r')], marks, {}, { options: { startDelayMs: 3_600_000, restMs: 3_600_000, sleepMs: 3_600_000 } });
    h.checker.start();
    await vi.waitFor(() => expect(h.reads()).toBe(1));
    h.checker.played('p');
    h.checker.played('q');
    h.checker.played('q');
    h.checker.played('p');
    await vi.waitFor(() => expect(h.reads()).toBe(2));
    await h.checker.dispose();
    // "p" alone was skipped; once "q" waited, a later "p" is recorded with it.
    expect(h.recorded).toEqual([[{ channelId: 'q', verdict: 'PlayedHere' }, { channelId: 'p', verdict: 'PlayedHere' }]]);
    expect(h.probed).toEqual([]);
  });

  it('backs off after a failed round and ends with dispose', async () => {
    let reads = 0;
    const h = harness([saved('a')], [], {}, {
      client: {
        read: async () => {
          reads += 1;
          throw new Error('Saved channel checks could not be read.');
        },
        record: async () => 0,
      },
      options: { startDelayMs: 0, sleepMs: 60 },
    });
    h.checker.start();
    await vi.waitFor(() => expect(reads).toBeGreaterThanOrEqual(3));
    await h.checker.dispose();
    expect([h.probed, h.checker.snapshot()]).toEqual([[], undefined]);
  });
});
