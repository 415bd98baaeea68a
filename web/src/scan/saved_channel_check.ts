// The background checker of saved channels: while the application is idle it re-checks the
// channels whose last check is old (failing ones first), records the verdicts as the core's
// check marks and hands every new set of marks to the channel list. It never fails the user's
// work: it yields to playback and scans through the idle test and `poke`, and a failed round
// only backs off.
import type { Evidence, Verdict } from '../records/health_record';
import { responded, verdictOf } from '../records/health_record';
import { CHECK_BATCH_LIMIT, type ChannelCheckObservation, type ChannelChecksClient, type CheckMark, type CheckMarks } from './channel_checks';

export interface SavedChannel {
  id: string;
  urls: readonly string[];
  allowHttp: boolean;
}

export interface SavedChannelCheckOptions {
  startDelayMs: number;
  dueAfterMs: number;
  batch: number;
  concurrency: number;
  restMs: number;
  gapMs: number;
  sleepMs: number;
}

export const SAVED_CHECK_DEFAULTS: SavedChannelCheckOptions = {
  startDelayMs: 90_000,
  dueAfterMs: 72_000_000,
  batch: 12,
  concurrency: 1,
  restMs: 15_000,
  gapMs: 3_000,
  sleepMs: 1_800_000,
};

const CHECK_BUDGET_MS = 20_000;

export interface SavedChannelCheckDeps {
  client: Pick<ChannelChecksClient, 'read' | 'record'>;
  /** The saved channels the user kept, each with at least one address. */
  channels: () => readonly SavedChannel[];
  idle: () => boolean;
  probe: (address: string, allowHttp: boolean, signal: AbortSignal, budgetMs: number) => Promise<Evidence>;
  onMarks: (marks: CheckMarks) => void;
  options?: Partial<SavedChannelCheckOptions>;
}

export interface SavedChannelCheck {
  start(): void;
  /** Cuts the current wait short and, when the application is busy, abandons the running batch. */
  poke(): void;
  played(channelId: string): void;
  snapshot(): CheckMarks | undefined;
  dispose(): Promise<void>;
}

interface Group {
  allowHttp: boolean;
  urls: readonly string[];
  channels: SavedChannel[];
}

const undecided = (verdict: Verdict) => verdict === 'Canceled' || verdict === 'NotChecked';

/** The channels to check now: never checked or checked `dueAfterMs` ago; failing ones first. */
export function dueChannels(channels: readonly SavedChannel[], marks: readonly CheckMark[], nowMs: number, options: Pick<SavedChannelCheckOptions, 'dueAfterMs' | 'batch'>): SavedChannel[] {
  const byId = new Map(marks.map((mark) => [mark.channelId, mark]));
  const rank = (mark: CheckMark | undefined) => (mark === undefined ? 1 : mark.firstFailMs !== null ? 0 : 2);
  return channels
    .filter((channel) => {
      const mark = byId.get(channel.id);
      return channel.urls.length > 0 && (mark === undefined || nowMs - mark.checkedMs >= options.dueAfterMs);
    })
    .map((channel, index) => ({ channel, index, mark: byId.get(channel.id) }))
    .sort((a, b) => rank(a.mark) - rank(b.mark) || (a.mark?.checkedMs ?? 0) - (b.mark?.checkedMs ?? 0) || a.index - b.index)
    .slice(0, options.batch)
    .map((entry) => entry.channel);
}

/** Channels with identical grants and addresses, checked once for all of them. */
export function groupChannels(channels: readonly SavedChannel[]): Group[] {
  const groups = new Map<string, Group>();
  for (const channel of channels) {
    const key = JSON.stringify([channel.allowHttp, channel.urls[0], channel.urls.slice(1)]);
    const group = groups.get(key);
    if (group) group.channels.push(channel);
    else groups.set(key, { allowHttp: channel.allowHttp, urls: channel.urls, channels: [channel] });
  }
  return [...groups.values()];
}

export function createSavedChannelCheck(deps: SavedChannelCheckDeps): SavedChannelCheck {
  const options = { ...SAVED_CHECK_DEFAULTS, ...deps.options };
  if (!Number.isInteger(options.batch) || options.batch < 1 || options.batch > CHECK_BATCH_LIMIT) {
    throw new Error('Saved channel check batch must be an integer from 1 to 200.');
  }
  const life = new AbortController();
  let marks: CheckMarks | undefined;
  let batch: AbortController | undefined;
  const wakers = new Set<() => void>();
  // A wake-up between two waits is kept for the next one, so a played channel is never left
  // waiting for a whole sleep.
  let woken = false;
  const wakeAll = () => {
    woken = wakers.size === 0;
    for (const wake of [...wakers]) wake();
  };
  let loop: Promise<void> | undefined;
  const queued = new Set<string>();

  const wait = (ms: number) => new Promise<void>((resolve) => {
    if (woken) {
      woken = false;
      resolve();
      return;
    }
    const done = () => {
      clearTimeout(timer);
      life.signal.removeEventListener('abort', done);
      wakers.delete(done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    life.signal.addEventListener('abort', done, { once: true });
    wakers.add(done);
  });

  const readMarks = async () => {
    marks = await deps.client.read(life.signal);
    deps.onMarks(marks);
    return marks;
  };

  const record = async (observations: ChannelCheckObservation[]) => {
    for (let at = 0; at < observations.length; at += CHECK_BATCH_LIMIT) {
      await deps.client.record(observations.slice(at, at + CHECK_BATCH_LIMIT), life.signal);
    }
  };

  const flushPlayed = async () => {
    const ids = [...queued];
    if (ids.length === 0) return;
    await record(ids.map((channelId) => ({ channelId, verdict: 'PlayedHere' })));
    for (const id of ids) queued.delete(id);
  };

  // One address at a time, the others only after the first failed; "not checked" anywhere
  // leaves the group undecided, so a half-run check never marks a channel.
  const checkGroup = async (group: Group, signal: AbortSignal): Promise<Verdict> => {
    const verdictAt = async (address: string) => verdictOf(await deps.probe(address, group.allowHttp, signal, CHECK_BUDGET_MS));
    const first = await verdictAt(group.urls[0]!);
    if (responded(first) || undecided(first)) return first;
    let notChecked = false;
    for (const address of group.urls.slice(1)) {
      const verdict = await verdictAt(address);
      if (responded(verdict) || verdict === 'Canceled') return verdict;
      if (verdict === 'NotChecked') notChecked = true;
    }
    return notChecked ? 'NotChecked' : first;
  };

  const observationsOf = (group: Group, verdict: Verdict): ChannelCheckObservation[] =>
    undecided(verdict) ? [] : group.channels.map((channel) => ({
      channelId: channel.id,
      verdict,
      ...(!responded(verdict) && channel.urls.length > 1 ? { checkedUrls: [...channel.urls] } : {}),
    }));

  const runBatch = async (due: SavedChannel[], current: CheckMarks): Promise<ChannelCheckObservation[]> => {
    const controller = new AbortController();
    batch = controller;
    const signal = AbortSignal.any([controller.signal, life.signal]);
    const groups = groupChannels(due);
    const results: ChannelCheckObservation[] = [];
    let next = 0;
    const runner = async () => {
      while (next < groups.length && !signal.aborted && deps.idle()) {
        const group = groups[next++]!;
        results.push(...observationsOf(group, await checkGroup(group, signal)));
        if (next < groups.length) await wait(options.gapMs);
      }
    };
    try {
      await Promise.all(Array.from({ length: options.concurrency }, runner));
    } finally {
      batch = undefined;
    }
    if (signal.aborted) return results.filter((result) => responded(result.verdict));
    if (results.length === 0 || results.some((result) => responded(result.verdict))) return results;
    // Every channel failed: either they all did, or the connection is down. The channel that
    // answered most recently decides which.
    const inBatch = new Set(due.map((channel) => channel.id));
    const okAt = new Map(current.checks.map((mark) => [mark.channelId, mark.okMs]));
    const witness = deps.channels()
      .filter((channel) => !inBatch.has(channel.id) && channel.urls.length > 0 && (okAt.get(channel.id) ?? null) !== null)
      .sort((a, b) => okAt.get(b.id)! - okAt.get(a.id)!)[0];
    if (!witness) return results;
    const group = groupChannels([witness])[0]!;
    const verdict = await checkGroup(group, signal);
    return responded(verdict) ? [...results, ...observationsOf(group, verdict)] : [];
  };

  const round = async () => {
    await flushPlayed();
    const current = await readMarks();
    if (!deps.idle()) return wait(options.restMs);
    const due = dueChannels(deps.channels(), current.checks, current.nowMs, options);
    if (due.length === 0) return wait(options.sleepMs);
    const results = await runBatch(due, current);
    if (results.length > 0) await record(results);
    await readMarks();
    return wait(options.restMs);
  };

  const run = async () => {
    await readMarks().catch(() => undefined);
    await wait(options.startDelayMs);
    while (!life.signal.aborted) {
      try {
        await round();
      } catch {
        if (life.signal.aborted) return;
        await wait(options.sleepMs / 6);
      }
    }
  };

  return {
    start() {
      if (!loop && !life.signal.aborted) loop = run();
    },
    poke() {
      if (!deps.idle()) batch?.abort();
      wakeAll();
    },
    played(channelId) {
      const mark = marks?.checks.find((entry) => entry.channelId === channelId);
      if (queued.size === 0 && mark?.verdict === 'PlayedHere' && mark.firstFailMs === null) return;
      queued.add(channelId);
      wakeAll();
    },
    snapshot: () => marks,
    async dispose() {
      life.abort();
      await loop;
    },
  };
}
