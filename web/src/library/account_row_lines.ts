// The programme lines beside the channel rows when both libraries can show: the free rows keep
// the guide area's lines, the rows of the selected account take what its now-playing feed found.
// The list reports its visible rows once; each side hears only its own.
import type { GuideLines, GuideRowSummary, RowGuide } from '../records/area_context';
import { NowPlayingFeed, type NowPlayingHooks, type NowPlayingRow, type VisibleRow } from './account_now_playing';
import { replayNote } from './replay_notes';
import { channelKey } from '../sources/identity';

const ACCOUNT_SOURCE = /^account-[0-9a-f]{32}$/;

export const isAccountSource = (sourceId: string) => ACCOUNT_SOURCE.test(sourceId);

/** What an account row shows of the programme airing on its channel. */
export function accountRowGuide(row: NowPlayingRow, atMs: number, locale?: string): RowGuide {
  const note = replayNote({ ...row, description: row.description ?? null }, row.gameDate, locale) ?? null;
  const times = row.stopMs !== null && row.stopMs > row.startMs ? { startMs: row.startMs, stopMs: row.stopMs, atMs } : undefined;
  return {
    programme: row.title, current: `Now: ${row.title}`, next: note,
    ...(note !== null ? { note } : {}), ...(times !== undefined ? { times } : {}),
  };
}

export interface AccountRowLinesHooks extends Omit<NowPlayingHooks, 'publish'> {
  /** The guide area's lines of the free rows, once it started. */
  free(): GuideLines | undefined;
  /** Whether the rows can be seen now: the feed reads nothing while they cannot. */
  shown(): boolean;
  locale?: string;
}

export class AccountRowLines implements GuideLines {
  readonly #feed: NowPlayingFeed;
  readonly #hooks: AccountRowLinesHooks;
  #lines = new Map<string, RowGuide>();
  #rows: readonly NowPlayingRow[] = [];
  readonly #listeners = new Set<() => void>();

  constructor(hooks: AccountRowLinesHooks) {
    this.#hooks = hooks;
    this.#feed = new NowPlayingFeed({
      ...hooks,
      account: () => (hooks.shown() ? hooks.account() : null),
      publish: (rows) => this.#publish(rows),
    });
  }

  visible(rows: readonly VisibleRow[]): void {
    const account = rows.filter((row) => isAccountSource(row.catalogSourceId));
    this.#hooks.free()?.visible(rows.filter((row) => !isAccountSource(row.catalogSourceId)));
    void this.#feed.setScope(this.#hooks.shown() ? account : []);
  }

  line(catalogSourceId: string, appChannelId: string): RowGuide | null {
    if (!isAccountSource(catalogSourceId)) return this.#hooks.free()?.line(catalogSourceId, appChannelId) ?? null;
    return this.#lines.get(channelKey(catalogSourceId, appChannelId)) ?? null;
  }

  onChange(changed: () => void): () => void {
    this.#listeners.add(changed);
    const free = this.#hooks.free()?.onChange(changed);
    return () => {
      this.#listeners.delete(changed);
      free?.();
    };
  }

  /** Calls `changed` after every change of the saved free guides. */
  onScheduleChange(changed: () => void): () => void {
    return this.#hooks.free()?.onScheduleChange?.(changed) ?? (() => undefined);
  }

  /** Reads the visible account rows again (the account's guide was downloaded anew). */
  refresh(): Promise<void> {
    return this.#feed.refresh();
  }

  dispose(): void {
    this.#feed.dispose();
    this.#lines.clear();
    this.#rows = [];
    this.#listeners.clear();
  }

  /** What the feed last found airing on the visible account rows. */
  nowPlaying(): readonly NowPlayingRow[] {
    return this.#rows;
  }

  /** The guide rows of the free rows, as the guide area last drew them. */
  guideRows(): readonly GuideRowSummary[] {
    return this.#hooks.free()?.rows?.() ?? [];
  }

  #publish(rows: readonly NowPlayingRow[]): void {
    this.#rows = rows;
    const now = (this.#hooks.clock ?? { now: () => Date.now() }).now();
    this.#lines = new Map(rows.map((row) => [channelKey(row.catalogSourceId, row.appChannelId), accountRowGuide(row, now, this.#hooks.locale)]));
    for (const changed of [...this.#listeners]) changed();
  }
}
