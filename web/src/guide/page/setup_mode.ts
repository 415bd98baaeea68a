// The guide page's setup mode and the management of its saved sources. Outside setup the page is
// for browsing: its view list offers the timeline, the day view and the search, and Find runs
// the automatic build. In setup (from Settings' "Program guide settings") the list also offers
// the sources and the mapping, and Find lists the guide links of the saved playlists instead.
import type { GuideSource } from '../../native/guide_replies';
import { Store } from '../../records/store';

export type GuideView = 'channel' | 'choose' | 'search' | 'sources' | 'mapping';

/** The views offered only in setup mode. */
export const SETUP_VIEWS: readonly GuideView[] = ['sources', 'mapping'];

/** The views the "Guide view" list offers in a mode, in the list's order. */
export function offeredViews(setup: boolean): GuideView[] {
  const all: GuideView[] = ['channel', 'choose', 'search', 'sources', 'mapping'];
  return setup ? all : all.filter((view) => !SETUP_VIEWS.includes(view));
}

/** What moves the page in or out of setup mode. */
export type SetupEvent =
  | 'open' // the Guide button, a search from the channel list
  | 'open-advanced' // Settings' "Program guide settings"
  | 'open-mapping' // "Map guide" of an unlinked channel
  | 'back' // "Go back to Guide"
  | 'http-link-chosen'; // a found link that needs the user's HTTP permission

/** The mode after an event: openings leave setup (but the advanced one), an HTTP link needs it. */
export function setupAfter(event: SetupEvent): boolean {
  return event === 'open-advanced' || event === 'http-link-chosen';
}

/** Find runs the automatic build outside setup when there is one; otherwise it lists the found links. */
export function findRunsBuild(setup: boolean, buildAvailable: boolean): boolean {
  return !setup && buildAvailable;
}

// Picture-quality and resolution tags that playlists add to channel names and guides never carry.
const QUALITY_TAG = /^(?:hd|fhd|uhd|sd|4k|8k|hevc|h265|60fps|30fps|50fps|[0-9]{3,4}[pi])$/i;
const words = (text: string) => text.normalize('NFKC').split(/\s+/u).filter(Boolean);

/**
 * The guide channel search a catalog channel's name starts the mapping with: its words without
 * bracketed notes and quality tags ("GB News (1080p)" searches "GB News"); the name itself when
 * nothing else is left. At most 256 characters.
 */
export function mappingSearchOf(name: string): string {
  const kept = words(name.replace(/[([{][^)\]}]*[)\]}]/gu, ' ')).filter((word) => !QUALITY_TAG.test(word));
  return (kept.length > 0 ? kept.join(' ') : name.trim()).slice(0, 256);
}

/**
 * A looser search for a lookup that found nothing: quality tags dropped and a number's letter
 * ending cut off, so that "Now 70s" finds the guide's "Now 70's" (the guide matches each word
 * within its names). Undefined when nothing would change.
 */
export function looserSearchOf(search: string): string | undefined {
  const looser = words(search).filter((word) => !QUALITY_TAG.test(word)).map((word) => word.replace(/^([0-9]+)\p{L}+$/u, '$1')).join(' ');
  return looser !== '' && looser !== words(search).join(' ') ? looser : undefined;
}

/** Outside setup a single guide source is chosen for the mapping by itself; in setup the user chooses. */
export function mappingSourceChosenForUser(setup: boolean, sourceCount: number): boolean {
  return !setup && sourceCount === 1;
}

export const GUIDE_SETTINGS_UNAVAILABLE = 'Program guide settings are unavailable.';

/**
 * How Settings reaches the guide page: `openAdvanced` opens it in setup mode at the add-source
 * task while the page is mounted (null without a guide).
 */
export interface GuideSetupLink {
  openAdvanced: (() => Promise<void>) | null;
}
export const guideSetupLink = new Store<GuideSetupLink>({ openAdvanced: null });

// --- managing the saved sources -------------------------------------------------------------------

export type SourceAction = 'refresh' | 'remove';
export const SOURCE_ACTIONS: readonly SourceAction[] = ['refresh', 'remove'];
export const SOURCE_MISSING = 'Source missing';
export const SOURCE_REMOVED = 'Guide source removed. Catalog channels retained.';
export const MAX_LISTED_SOURCES = 50;
const MAX_FILTER = 256;

export const isSourceAction = (value: string): value is SourceAction => (SOURCE_ACTIONS as readonly string[]).includes(value);

/** The sources whose name holds the filter (case-insensitive), at most 50, and the line above them. */
export function sourceMatches(sources: readonly GuideSource[], filter: string): { shown: GuideSource[]; line: string } {
  const text = filter.trim().slice(0, MAX_FILTER).toLowerCase();
  const matches = text === '' ? [...sources] : sources.filter((source) => source.name.toLowerCase().includes(text));
  return { shown: matches.slice(0, MAX_LISTED_SOURCES), line: `${matches.length} source matches; showing up to ${MAX_LISTED_SOURCES}.` };
}

/** What "Run source action" does: the action on the chosen source, or nothing without one. */
export type SourceActionRun = { readonly kind: 'missing' } | { readonly kind: SourceAction; readonly sourceId: string };

/**
 * The Manage task: the filtered list of saved sources, the one chosen from it, and the action to
 * run on it. A source is chosen only while it is listed: one the filter hides or that was removed
 * is no longer the one an action would touch.
 */
export class SourceManager {
  #sources: readonly GuideSource[] = [];
  #filter = '';
  #chosen: string | null = null;

  /** The saved sources as read again. */
  setSources(sources: readonly GuideSource[]): void {
    this.#sources = sources;
    this.#keepChosenListed();
  }

  setFilter(filter: string): void {
    this.#filter = filter;
    this.#keepChosenListed();
  }

  /** Chooses a listed source; an id not listed chooses none. */
  choose(id: string): void {
    this.#chosen = this.listing.shown.some((source) => source.id === id) ? id : null;
  }

  get chosen(): string | null {
    return this.#chosen;
  }

  get listing(): { shown: GuideSource[]; line: string } {
    return sourceMatches(this.#sources, this.#filter);
  }

  /** The run of an action on the chosen source (a removed one leaves the list when the sources are read again). */
  run(action: SourceAction): SourceActionRun {
    return this.#chosen === null ? { kind: 'missing' } : { kind: action, sourceId: this.#chosen };
  }

  #keepChosenListed(): void {
    if (this.#chosen !== null && !this.listing.shown.some((source) => source.id === this.#chosen)) this.#chosen = null;
  }
}
