// Row artwork: a verified logo in place of the monogram, and the set of rows actually on screen
// that the logo cache may ask the core about.

import type { ChannelRow } from './catalog_query';
import type { LogoRow } from './logo_cache';
import type { RowGuide } from '../records/area_context';
import { rowTime } from './row_time';
import { factsOf, isPpvRow, matchUp as matchUpOf } from './sports_vocabulary';

export interface RowLogos {
  get(row: LogoRow): string | null;
  visible(rows: readonly LogoRow[]): void;
  rejected(row: LogoRow): void;
}

/** Puts the cached logo into the artwork; a logo that fails to draw gives the monogram back. */
export function showLogo(art: HTMLElement, row: ChannelRow, logos: RowLogos, redraw: () => void): void {
  const url = logos.get(row);
  if (url === null) return;
  const letters = art.textContent ?? '';
  const image = document.createElement('img');
  image.className = 'channel-logo-image';
  image.alt = '';
  image.decoding = 'async';
  let failed = false;
  const fail = (): void => {
    if (failed) return;
    failed = true;
    logos.rejected(row);
    image.remove();
    art.textContent = letters;
    delete art.dataset['artwork'];
    redraw();
  };
  image.addEventListener('error', fail, { once: true });
  image.src = url;
  art.dataset['artwork'] = 'logo';
  art.replaceChildren(image);
}

/**
 * Puts `wanted` in `rows` in place of the rows drawn before, keeping each drawn row that reads the
 * same at the same index. A redraw after a page read or a small scroll then leaves those rows as
 * they are: a press on one of their buttons still ends on the element it began on, so the click is
 * not lost, and they are not styled, laid out and painted again. The rows end in `wanted`'s order.
 */
export function keepUnchangedRows(rows: HTMLElement, wanted: readonly HTMLElement[]): void {
  const drawn = new Map<string, Element>();
  for (const row of rows.children) if (row instanceof HTMLElement) drawn.set(row.dataset['index'] ?? '', row);
  const next = wanted.map((row) => {
    const before = drawn.get(row.dataset['index'] ?? '');
    return before !== undefined && before.isEqualNode(row) ? before : row;
  });
  const kept = new Set<Element>(next);
  for (const row of [...rows.children]) if (!kept.has(row)) row.remove();
  let cursor = rows.firstElementChild;
  for (const row of next) {
    if (row === cursor) cursor = cursor.nextElementSibling;
    else rows.insertBefore(row, cursor);
  }
}

function intersects(a: DOMRect, b: { top: number; bottom: number; left: number; right: number }): boolean {
  return a.bottom > b.top && a.top < b.bottom && a.right > b.left && a.left < b.right;
}

/** Rows whose elements meet both the list's box and the window; none while the list is not laid out. */
export function rowsOnScreen(
  list: HTMLElement, rows: HTMLElement, rowAt: (index: number) => ChannelRow | undefined,
): ChannelRow[] {
  const box = list.getBoundingClientRect();
  if (box.width === 0 || box.height === 0) return [];
  const viewport = { top: 0, left: 0, bottom: globalThis.innerHeight, right: globalThis.innerWidth };
  const found: ChannelRow[] = [];
  for (const element of rows.children) {
    if (!(element instanceof HTMLElement) || !element.classList.contains('channel-row')) continue;
    const rect = element.getBoundingClientRect();
    if (!intersects(rect, box) || !intersects(rect, viewport)) continue;
    const row = rowAt(Number(element.dataset['index']));
    if (row) found.push(row);
  }
  return found;
}

/** The logo identities of the rows on screen. */
export function visibleLogoRows(
  list: HTMLElement, rows: HTMLElement, rowAt: (index: number) => ChannelRow | undefined,
): LogoRow[] {
  return rowsOnScreen(list, rows, rowAt).map((row) => ({ id: row.id, ...(row.providerId !== undefined ? { providerId: row.providerId } : {}) }));
}

// A name that reads like a fixture even when its clubs are not known: "A v B", "A at B", "A @ B".
const EVENT_WORDS = /(?:^|\s)(?:v|vs|vs\.|versus|at)(?:\s|$)|@/i;

export interface RowDisplay {
  /** Declared pay-per-view, or so by its words. */
  ppv: boolean;
  /** The name with both clubs in full, when it names a known match-up. */
  matchUp?: string;
  /** The title is drawn as an event. */
  eventTitle: boolean;
}

/** What a row shows beyond its own fields: its PPV flag and its match-up, read from name and categories. */
export function rowDisplay(row: Pick<ChannelRow, 'name' | 'category' | 'originalCategory' | 'ppv'>): RowDisplay {
  const facts = factsOf([row.name, row.category, row.originalCategory ?? '']);
  const matchUp = matchUpOf(row.name, facts);
  return { ppv: isPpvRow(row), ...(matchUp !== undefined ? { matchUp } : {}), eventTitle: matchUp !== undefined || EVENT_WORDS.test(row.name) };
}

/** Remembers rowDisplay per channel while its name, categories and PPV flag stay the same. */
export class RowDisplayCache {
  private readonly entries = new Map<string, { key: string; display: RowDisplay }>();

  get(row: ChannelRow): RowDisplay {
    const key = JSON.stringify([row.name, row.category, row.originalCategory ?? null, row.ppv ?? null]);
    const held = this.entries.get(row.id);
    if (held?.key === key) return held.display;
    // The list draws a few dozen rows at a time; a long scroll should not keep every row it passed.
    if (this.entries.size >= 1_000) this.entries.clear();
    const display = rowDisplay(row);
    this.entries.set(row.id, { key, display });
    return display;
  }
}

/**
 * The row's guide details, hidden from view but read by assistive technology and the title: the
 * current and next texts and, for a running programme with a stop, its times and how far it ran.
 */
export function guideDetails(guide: RowGuide, nowMs: number): HTMLElement {
  const details = document.createElement('span');
  details.className = 'channel-guide-details';
  details.hidden = true;
  const current = document.createElement('span');
  current.className = 'channel-guide-current';
  current.textContent = guide.current;
  details.append(current);
  if (guide.next !== null) {
    const next = document.createElement('span');
    next.className = 'channel-guide-next';
    next.textContent = guide.next;
    details.append(next);
  }
  const times = guide.times;
  if (times !== undefined) {
    const time = document.createElement('span');
    time.className = 'channel-program-time';
    time.textContent = `${rowTime(times.startMs, nowMs)} – ${rowTime(times.stopMs, nowMs)}`;
    const progress = document.createElement('progress');
    progress.className = 'channel-program-progress';
    progress.max = 1;
    progress.value = programmeProgress(times);
    progress.setAttribute('aria-label', 'Current program progress');
    details.append(time, progress);
  }
  return details;
}

/** The share of the programme run at the summary's instant, 0 to 1. */
export function programmeProgress(times: { startMs: number; stopMs: number; atMs: number }): number {
  return Math.min(1, Math.max(0, (times.atMs - times.startMs) / (times.stopMs - times.startMs)));
}
