// The one-channel layout of the guide for narrow windows: when it applies, when its controls fold
// away, what its lines say, and the channel chooser's window of options and its keys.
import type { Listing } from './timeline_model';

/** Below this width the timeline shows one channel at a time, unless the host says otherwise. */
export const DEFAULT_AGENDA_WIDTH = 650;
export const CHOOSER_VISIBLE = 8;
const COMPACT_HEIGHT = 500;
const COMPACT_WATCH_WIDTH = 420;
const COMPACT_WATCH_FONT = 24;

export type TimelineLayout = 'timeline' | 'agenda';

/** The width the pages ask for: 650 in a window of at most 700 px, else 480. */
export const pageAgendaWidth = (windowWidth: number): number => (windowWidth <= 700 ? 650 : 480);

export function layoutFor(width: number, agendaWidth = DEFAULT_AGENDA_WIDTH): TimelineLayout {
  // A root that is not laid out yet has no width; the grid is the layout until it has one.
  return width > 0 && width < agendaWidth ? 'agenda' : 'timeline';
}

/** The agenda's controls fold behind a toggle on a short screen, or on a small large-print one that offers watching. */
export function compactAgenda(view: { viewportHeight: number; width: number; fontSize: number; watching: boolean }): boolean {
  return view.viewportHeight < COMPACT_HEIGHT ||
    (view.watching && view.width <= COMPACT_WATCH_WIDTH && view.fontSize >= COMPACT_WATCH_FONT);
}

/** A listing's time in the agenda: its start and stop, or its start and that its end is unknown. */
export function agendaTime(listing: Pick<Listing, 'startMs' | 'stopMs'>, format: (ms: number) => string): string {
  return listing.stopMs === null ? `${format(listing.startMs)} · End time unknown` : `${format(listing.startMs)} – ${format(listing.stopMs)}`;
}

export function agendaStatus(shown: number, name: string, more: boolean): string {
  return `${shown} listings shown for ${name}${more ? ' · More listings available' : ''}.`;
}

/** The chooser's row height: 44 px at least, or room for two and a half lines of the font. */
export const chooserRowHeight = (fontSize: number): number => Math.max(44, 2.5 * fontSize + 16);

/** The first option drawn so that `index` is among the eight in view, moving the window as little as possible. */
export function chooserWindow(index: number, first: number, count: number): number {
  const last = Math.max(0, count - CHOOSER_VISIBLE);
  let start = Math.min(Math.max(0, first), last);
  if (index < start) start = index;
  else if (index >= start + CHOOSER_VISIBLE) start = index - CHOOSER_VISIBLE + 1;
  return Math.min(Math.max(0, start), last);
}

/** The option a key moves to, or null for a key the chooser leaves alone. */
export function chooserKey(key: string, index: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case 'Home': return 0;
    case 'End': return count - 1;
    case 'ArrowDown': return Math.min(count - 1, index + 1);
    case 'ArrowUp': return Math.max(0, index - 1);
    case 'PageDown': return Math.min(count - 1, index + CHOOSER_VISIBLE);
    case 'PageUp': return Math.max(0, index - CHOOSER_VISIBLE);
    default: return null;
  }
}

/** The channel beside the shown one, wrapping at both ends. */
export const stepChannel = (index: number, step: -1 | 1, count: number): number => (count === 0 ? 0 : (index + step + count) % count);
