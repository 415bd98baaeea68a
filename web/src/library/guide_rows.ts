// What the guide and the account now-playing feed tell the channel list about the rows in view:
// the guide rows (each with its summary), the now-playing entries, and the programmes they make
// known per channel, which count for the list's programme matches in memory.
import type { GuideRowSummary } from '../records/area_context';
import { channelKey } from '../sources/identity';
import type { Programme } from './sports_vocabulary';

export const GUIDE_VIEWPORT_LIMIT = 64;
export const VIEWPORT_EXCEEDED = 'Guide viewport limit exceeded.';
export const GUIDE_ROW_MISMATCH = 'Guide row identity did not match.';
export const NOW_PLAYING_INVALID = 'Now playing row is invalid.';

/** A row in view with what the guide settled for it. */
export type ListGuideRow = GuideRowSummary;

export interface NowPlayingEntry {
  catalogSourceId: string;
  appChannelId: string;
  title: string;
  startMs: number;
  stopMs: number;
  description?: string;
}

/** A programme a channel is known to show, with its times (no stop: open ended). */
export interface KnownProgramme extends Programme {
  startMs: number;
  stopMs: number | null;
}

/**
 * The guide rows as the list takes them: at most 64, unless every one only says the view holds
 * too many rows; each summary about its own row. Throws the refusal's text.
 */
export function checkGuideRows(rows: readonly ListGuideRow[]): ListGuideRow[] {
  if (rows.length > GUIDE_VIEWPORT_LIMIT && !rows.every((row) => row.status === 'capacity' && row.summary === null)) {
    throw new Error(VIEWPORT_EXCEEDED);
  }
  for (const row of rows) {
    const summary = row.summary;
    if (summary !== null && (summary.catalogSourceId !== row.catalogSourceId || summary.appChannelId !== row.appChannelId)) {
      throw new Error(GUIDE_ROW_MISMATCH);
    }
  }
  return rows.map((row) => ({ ...row }));
}

/** The now-playing entries: at most 64, each with a title and a stop after its start. Throws the refusal's text. */
export function checkNowPlaying(rows: ReadonlyArray<Omit<NowPlayingEntry, 'stopMs'> & { stopMs: number | null }>): NowPlayingEntry[] {
  if (rows.length > GUIDE_VIEWPORT_LIMIT) throw new Error(VIEWPORT_EXCEEDED);
  return rows.map((row) => {
    const { title, startMs, stopMs } = row;
    const valid = typeof title === 'string' && title.trim() !== '' && [...title].length <= 1024 &&
      Number.isSafeInteger(startMs) && stopMs !== null && Number.isSafeInteger(stopMs) && stopMs > startMs;
    if (!valid) throw new Error(NOW_PLAYING_INVALID);
    return {
      catalogSourceId: row.catalogSourceId, appChannelId: row.appChannelId, title, startMs, stopMs: stopMs!,
      ...(row.description !== undefined ? { description: row.description } : {}),
    };
  });
}

const key = channelKey;

/** The programmes known per channel from the guide rows (current and next) and the now-playing entries. */
export class ProgrammeMembership {
  #guide = new Map<string, KnownProgramme[]>();
  #playing = new Map<string, KnownProgramme[]>();
  #epoch = 0;

  /** Increases whenever what is known changes. */
  get epoch(): number {
    return this.#epoch;
  }

  /** Takes the guide rows; true when the known programmes changed. */
  guideRows(rows: readonly ListGuideRow[]): boolean {
    const next = new Map<string, KnownProgramme[]>();
    for (const row of rows) {
      if (row.status !== 'ready' || row.summary === null) continue;
      const programmes = [row.summary.current, row.summary.next].flatMap((programme) =>
        programme ? [{ title: programme.title, categories: [], startMs: programme.startMs, stopMs: programme.stopMs }] : []);
      if (programmes.length > 0) next.set(key(row.catalogSourceId, row.appChannelId), programmes);
    }
    return this.#replace('guide', next);
  }

  /** Takes the now-playing entries; true when the known programmes changed. */
  nowPlaying(rows: readonly NowPlayingEntry[]): boolean {
    const next = new Map<string, KnownProgramme[]>();
    for (const row of rows) {
      next.set(key(row.catalogSourceId, row.appChannelId), [{
        title: row.title, categories: [], startMs: row.startMs, stopMs: row.stopMs,
        ...(row.description !== undefined ? { description: row.description } : {}),
      }]);
    }
    return this.#replace('playing', next);
  }

  /** What one channel is known to show. */
  programmes(sourceId: string, channelId: string): KnownProgramme[] {
    const id = key(sourceId, channelId);
    return [...(this.#guide.get(id) ?? []), ...(this.#playing.get(id) ?? [])];
  }

  clear(): void {
    if (this.#guide.size > 0 || this.#playing.size > 0) this.#epoch += 1;
    this.#guide = new Map();
    this.#playing = new Map();
  }

  #replace(which: 'guide' | 'playing', next: Map<string, KnownProgramme[]>): boolean {
    const current = which === 'guide' ? this.#guide : this.#playing;
    if (JSON.stringify([...current]) === JSON.stringify([...next])) return false;
    if (which === 'guide') this.#guide = next;
    else this.#playing = next;
    this.#epoch += 1;
    return true;
  }
}
