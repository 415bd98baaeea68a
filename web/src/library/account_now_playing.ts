// What is on now in the visible rows of an account's channel list: for each of at most 64 rows
// with a guide id, the programme airing now from the account guide. A new scope publishes an
// empty list at once; while rows are visible the feed refreshes every minute, and a round that
// was overtaken (newer round, other account or revision, other rows) publishes nothing.
import type { AccountGuideClient, AccountGuideProgram, GuideAccount } from './account_guide_client';
import type { GuideCategory } from '../native/guide_categories';
import type { AccountGuideReplay } from '../native/account_guide_replies';
import { WALL_CLOCK_TIMERS, type FeedClock } from './feed_clock';

export const NOW_PLAYING_ROWS = 64;
export const NOW_PLAYING_EVERY_MS = 60_000;
const AHEAD_MS = 21_600_000;
const READ_LIMIT = 3;
const DATED_KEPT = 4 * NOW_PLAYING_ROWS;

export interface VisibleRow {
  catalogSourceId: string;
  appChannelId: string;
}

export interface NowPlayingRow extends VisibleRow {
  title: string;
  startMs: number;
  stopMs: number | null;
  description?: string;
  replay?: AccountGuideReplay;
  categories?: readonly GuideCategory[];
  gameDate?: string;
}

/** What the account browser knows of a row's channel. */
export interface RowChannel {
  epgId: string | null;
  ppv: boolean;
}

export interface NowPlayingHooks {
  guide: Pick<AccountGuideClient, 'programs'>;
  /** The selected account, or none. */
  account(): GuideAccount | null;
  channel(row: VisibleRow): RowChannel | undefined;
  publish(rows: readonly NowPlayingRow[]): void;
  /** Game dates of replayed games, by channel id; absent where none is looked up. */
  gameDates?(rows: readonly NowPlayingRow[], signal: AbortSignal): Promise<ReadonlyMap<string, string>>;
  clock?: FeedClock;
}

/** The programme airing at `now`: started at or before it and stopping after it. */
export function airingNow(programs: readonly AccountGuideProgram[], now: number): AccountGuideProgram | undefined {
  return programs.find((p) => p.startMs <= now && p.stopMs !== null && p.stopMs > now);
}

export class NowPlayingFeed {
  readonly #hooks: NowPlayingHooks;
  readonly #clock: FeedClock;
  #scope: VisibleRow[] = [];
  #round = new AbortController();
  #timer: unknown;
  #published = '[]';
  // The game dates found for the programmes last seen airing, by source and channel.
  readonly #dated = new Map<string, { title: string; startMs: number; gameDate: string }>();
  #disposed = false;

  constructor(hooks: NowPlayingHooks) {
    this.#hooks = hooks;
    this.#clock = hooks.clock ?? WALL_CLOCK_TIMERS;
  }

  /** The rows the list shows now. */
  setScope(rows: readonly VisibleRow[]): Promise<void> {
    if (this.#disposed) return Promise.resolve();
    const next = rows.map((row) => ({ catalogSourceId: row.catalogSourceId, appChannelId: row.appChannelId }));
    if (JSON.stringify(next) === JSON.stringify(this.#scope)) return Promise.resolve();
    this.#scope = next;
    this.#emit([]);
    this.#clock.clearInterval(this.#timer);
    this.#timer = undefined;
    if (next.length > 0) this.#timer = this.#clock.setInterval(() => void this.refresh(), NOW_PLAYING_EVERY_MS);
    return this.refresh();
  }

  async refresh(): Promise<void> {
    this.#round.abort();
    const round = new AbortController();
    this.#round = round;
    const account = this.#hooks.account();
    if (account === null || this.#disposed) return;
    const scope = this.#scope;
    const current = () => !round.signal.aborted && this.#round === round && this.#scope === scope &&
      this.#hooks.account()?.id === account.id && this.#hooks.account()?.revision === account.revision;
    const source = `account-${account.id}`;
    const now = this.#clock.now();
    const rows = scope.filter((row) => row.catalogSourceId === source).slice(0, NOW_PLAYING_ROWS);
    const found = await Promise.all(rows.map(async (row): Promise<NowPlayingRow | undefined> => {
      const channel = this.#hooks.channel(row);
      if (!channel?.epgId) return undefined;
      try {
        const page = await this.#hooks.guide.programs(account, {
          epgId: channel.epgId, fromMs: now, toMs: now + AHEAD_MS, limit: READ_LIMIT,
          ...(channel.ppv ? { ppv: true } : {}), channelId: row.appChannelId,
        }, round.signal);
        const program = airingNow(page.programs, now);
        return program === undefined ? undefined : rowOf(row, program);
      } catch {
        return undefined;
      }
    }));
    if (!current()) return;
    // A programme still airing keeps the game date found for it, so the minute's refresh does not
    // take its note away until the look-up answers again.
    const published = found.filter((row): row is NowPlayingRow => row !== undefined).map((row) => {
      const before = this.#dated.get(datedKey(row));
      return before !== undefined && before.title === row.title && before.startMs === row.startMs ? { ...row, gameDate: before.gameDate } : row;
    });
    this.#emit(published);
    if (!this.#hooks.gameDates || published.length === 0) return;
    const dates = await this.#hooks.gameDates(published, round.signal).catch(() => new Map<string, string>());
    if (!current() || dates.size === 0) return;
    this.#emit(published.map((row) => {
      const gameDate = dates.get(row.appChannelId);
      if (gameDate === undefined) return row;
      this.#dated.delete(datedKey(row));
      this.#dated.set(datedKey(row), { title: row.title, startMs: row.startMs, gameDate });
      if (this.#dated.size > DATED_KEPT) this.#dated.delete(this.#dated.keys().next().value!);
      return { ...row, gameDate };
    }));
  }

  dispose(): void {
    this.#disposed = true;
    this.#round.abort();
    this.#clock.clearInterval(this.#timer);
    this.#timer = undefined;
  }

  #emit(rows: readonly NowPlayingRow[]): void {
    const text = JSON.stringify(rows);
    if (text === this.#published) return;
    this.#published = text;
    this.#hooks.publish(rows);
  }
}

const datedKey = (row: VisibleRow) => JSON.stringify([row.catalogSourceId, row.appChannelId]);

function rowOf(row: VisibleRow, program: AccountGuideProgram): NowPlayingRow {
  return {
    ...row, title: program.title, startMs: program.startMs, stopMs: program.stopMs,
    ...(program.description !== null ? { description: program.description } : {}),
    ...(program.replay ? { replay: program.replay } : {}),
    ...(program.categories.length > 0 ? { categories: program.categories } : {}),
  };
}
