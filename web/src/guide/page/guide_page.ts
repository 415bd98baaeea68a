// The programme guide the user opens: the timeline of the channels, the seven-day programme
// search, the guide sources (add a link or file, preview, review the counts, save or discard)
// and the mapping of a channel to a guide channel. Every guide call goes through the guide host;
// one action runs at a time under its own abort controller, and a preview is never left owed.
import type { GuideMapping, GuideSource, PreviewReceipt } from '../../native/guide_replies';
import { CHANNEL_GONE, type GuideHost, type HostChannel } from '../guide_host';
import { coreCode, freshId, isAbortError } from '../guide_call';
import { GuideTimeline, type TimelineLogos } from '../timeline/timeline';
import { listedCountText } from '../timeline/listed_model';
import { pageAgendaWidth } from '../timeline/agenda_model';
import { HORIZON_MS, PAGE_SIZE, type Listing, type TimelineChannel } from '../timeline/timeline_model';
import type { DiscoveredGuide, GuideLinks } from '../build_inputs';
import type { SportsScope } from '../../library/sports_vocabulary';
import type { InventoryProgress, WatchedScope } from '../listed_channels';
import { AUTOMATIC_FAILED, automaticText, FINDING, plausibleProgress, replacesFeedback } from './automatic_texts';
import {
  CURRENT_NEXT_UNSETTLED, CURRENT_NEXT_UNSETTLED_AFTER_VIEW, freshnessText, GUIDE_NOT_LOADED, pageLineText,
} from './current_next';
import { selectedGuideOwner } from '../summaries';
import type { SummarySnapshot } from '../summary_owner';
import type { GuideSummary } from '../../native/guide_replies';
import { coverageText, WATCH_FAILED } from '../timeline/detail_model';
import { listingConfirmed, ListingDetail } from './listing_detail';
import { DAY_MS, WINDOW_MS } from '../timeline/timeline_model';
import { GuideDropdown } from './guide_dropdown';
import { showDialog } from '../../native/page';
import { grabberExportControl } from '../grabber_export';
import {
  findRunsBuild, isSourceAction, looserSearchOf, mappingSearchOf, mappingSourceChosenForUser, offeredViews, setupAfter, SourceManager, SOURCE_MISSING, SOURCE_REMOVED,
  type GuideView, type SetupEvent,
} from './setup_mode';

export const CONFIGURATION_UNAVAILABLE = 'Guide configuration unavailable';
export const ACTION_FAILED = 'Guide action failed. Previous schedule retained; retry or review the source and mapping.';
/**
 * What a failed action says: the core's own sentence when it answered one (the guide reader's
 * refusal of a file, say), before the note that nothing saved was lost; a bare code or a failure
 * of the page's own says only that note.
 */
export function actionFailedText(error: unknown): string {
  const said = coreCode(error);
  if (said === undefined || !/^\p{Lu}[^\n]{0,510}[.!?]$/u.test(said) || !said.includes(' ')) return ACTION_FAILED;
  return `${said} Previous schedule retained; retry or review the source and mapping.`;
}
export const ACTION_CANCELED = 'Operation canceled. Saved source configuration and previous schedule are retained.';
export const QUERY_CHANGED = 'Guide query changed. Return to First programs before continuing.';
export const OWNERSHIP_MISMATCH = 'Guide query ownership mismatch';
export const LOAD_FAILED = 'Guide could not load. Retry Now or review the source and mapping; previous saved data is retained.';
export const NO_PREVIEW = 'No schedule preview. Choose Add source or Manage sources to prepare one.';
export const NAME_REQUIRED = 'Name required';
export const STILL_SETTLING = 'Guide publication is still settling.';
export const CLEANUP_UNCONFIRMED = 'Guide activity cleanup could not be confirmed.';
export const PAUSED = 'Guide activity paused in the background. Retry when ready.';
export const TIMELINE_CLEANUP_FAILED = 'Guide timeline cleanup could not finish. Close Guide and retry.';
export const DISCOVERY_LIMIT = 'Guide discovery limit';
export const MAPPED_CLEANUP_UNCONFIRMED = 'Guide connection saved. Schedule cleanup could not be confirmed. Retry closing.';
const MAX_LISTED = 50;
const MAX_CANDIDATES = 1_000;
const MAX_OUTCOMES = 100;

/** The status of a link discovery: how many guides it found and how many playlists it could not read. */
export function discoveryText(links: GuideLinks): string {
  const failed = links.outcomes.filter((o) => o.status === 'failed').length;
  const note = failed > 0 ? ` ${failed} playlists could not be checked.` : '';
  return links.candidates.length > 0
    ? `${links.candidates.length} possible program guides found.${note} Choose one to preview.`
    : `Your saved playlists did not include a program-guide link.${note} You can add a guide link or file below.`;
}

export type { GuideView } from './setup_mode';
/** The tasks of the setup view: add a source, manage the saved ones, review the preview. */
export type SourceTask = 'add' | 'manage' | 'preview';

export const DAYS = 7;
/** "Today", "Tomorrow", then "Day 3" to "Day 7". */
export const dayLabel = (day: number) => (day === 0 ? 'Today' : day === 1 ? 'Tomorrow' : `Day ${day + 1}`);

/**
 * The window of a day of the channel view: from the instant moved on by whole days, one day long
 * but never past seven days from the instant.
 */
export function dayWindow(instant: number, day: number): { startMs: number; endMs: number } {
  const startMs = instant + day * DAY_MS;
  return { startMs, endMs: Math.min(startMs + DAY_MS, instant + HORIZON_MS) };
}

/** Listings of a page that overlap another: one starting before the latest stop of those before it. */
export function overlapping(programs: readonly Listing[]): Set<Listing> {
  const sorted = [...programs].filter((p) => p.stopMs !== null).sort((a, b) => a.startMs - b.startMs || a.stopMs! - b.stopMs!);
  const found = new Set<Listing>();
  let latest: Listing | null = null;
  for (const program of sorted) {
    if (latest !== null && program.startMs < latest.stopMs!) {
      found.add(program);
      found.add(latest);
    }
    if (latest === null || program.stopMs! > latest.stopMs!) latest = program;
  }
  return found;
}

/** A row of the programme list: start, channel (searching), title, overlap, and its state (as of the snapshot unless live). */
export function programmeLabel(row: {
  program: Listing; channelName?: string; conflict: boolean; live: boolean; snapshotMs: number; nowMs: number;
}, format: (ms: number) => string): string {
  const parts = [format(row.program.startMs), ...(row.channelName !== undefined ? [row.channelName] : []), row.program.title];
  const state = row.live ? programmeState(row.program, row.nowMs) : `As of ${format(row.snapshotMs)} · ${programmeState(row.program, row.snapshotMs)}`;
  return `${parts.join(' · ')} · ${row.conflict ? 'Overlap observed on this page · ' : ''}${state}`;
}

export interface GuidePageHost {
  guide: GuideHost;
  channels(): readonly HostChannel[];
  now(): number;
  /** The channel the player has selected, or null; the host's own when not given. */
  selectedChannel?(): { id: string; sourceId: string } | null;
  watch?(channel: { id: string; sourceId: string }): Promise<void>;
  opened?(): void;
  closed?(): void;
  /** The guide page's logo loader. */
  logos?: TimelineLogos;
}

const mappingKey = (sourceId: string, channelId: string) => JSON.stringify([sourceId, channelId]);
const sameChannel = (a: { id: string; sourceId: string } | null, b: { id: string; sourceId: string }) =>
  a !== null && a.id === b.id && a.sourceId === b.sourceId;

/** A list item of one choice button: its text, class and data, its pressed state when it has one, and its action. */
function choiceItem(choice: { text: string; className?: string; pressed?: boolean; data?: Readonly<Record<string, string>> },
  chosen: (button: HTMLButtonElement) => void): HTMLLIElement {
  const item = document.createElement('li');
  const button = document.createElement('button');
  button.type = 'button';
  if (choice.className !== undefined) button.className = choice.className;
  Object.assign(button.dataset, choice.data ?? {});
  button.textContent = choice.text;
  if (choice.pressed !== undefined) button.setAttribute('aria-pressed', String(choice.pressed));
  button.addEventListener('click', () => chosen(button));
  item.append(button);
  return item;
}

/** The timeline's channels: each linked through its single mapping whose guide source still exists. */
export function linkChannels(channels: readonly HostChannel[], mappings: readonly GuideMapping[], sources: readonly GuideSource[]): TimelineChannel[] {
  const revisions = new Map(sources.map((s) => [s.id, s.revision]));
  const byChannel = new Map<string, GuideMapping[]>();
  for (const mapping of mappings) {
    if (!revisions.has(mapping.guideSourceId)) continue;
    const key = mappingKey(mapping.catalogSourceId, mapping.appChannelId);
    byChannel.set(key, [...(byChannel.get(key) ?? []), mapping]);
  }
  return channels.map((channel) => {
    const base: TimelineChannel = {
      id: channel.id, sourceId: channel.sourceId, name: channel.name, category: channel.category,
      originalCategory: channel.originalCategory, favorite: channel.favorite,
    };
    const found = byChannel.get(mappingKey(channel.sourceId, channel.id));
    if (found?.length !== 1) return base;
    const mapping = found[0]!;
    return { ...base, guideSourceId: mapping.guideSourceId, xmltvChannelId: mapping.xmltvChannelId, guideRevision: revisions.get(mapping.guideSourceId)! };
  });
}

export function previewSummary(receipt: PreviewReceipt | null, formatTime: (ms: number) => string): string {
  if (receipt === null) return NO_PREVIEW;
  const counts = `${receipt.channels} guide channels · ${receipt.programs} programs. `;
  if (receipt.firstStartMs === null || receipt.lastKnownStopMs === null) return `${counts}Coverage unknown.`;
  return `${counts}${formatTime(receipt.firstStartMs)} – ${formatTime(receipt.lastKnownStopMs)}.`;
}

/** A listing's place in time as a row of the programme list shows it. */
export function programmeState(listing: Listing, nowMs: number): string {
  if (listing.stopMs === null) return 'End unknown';
  if (listing.stopMs <= nowMs) return 'Earlier listing';
  if (listing.startMs <= nowMs) return 'Scheduled now';
  return 'Upcoming';
}

function isGuideMapping(value: unknown): value is GuideMapping {
  if (typeof value !== 'object' || value === null) return false;
  const m = value as Record<string, unknown>;
  return ['catalogSourceId', 'appChannelId', 'guideSourceId', 'xmltvChannelId'].every((k) => typeof m[k] === 'string');
}

interface SearchAnchor {
  signature: string;
  instant: number;
  cursor: unknown;
}

export class GuidePage {
  readonly dialog: HTMLDialogElement;
  readonly timeline: GuideTimeline;
  readonly #host: GuidePageHost;
  readonly #viewList: GuideDropdown;
  readonly #taskList: GuideDropdown;
  readonly #actionList: GuideDropdown;
  readonly #manager = new SourceManager();
  #view: GuideView = 'channel';
  /** Setup mode: the sources and the mapping are offered, and Find lists the found guide links. */
  #setup = false;
  /** How the open dialog is shown: as the primary view's page, or as a modal dialog over the app. */
  #presentation: 'page' | 'modal' | null = null;
  /** Where the dialog lives as a page; a modal is shown from outside the (possibly hidden) page host. */
  #home: { parent: Node; next: Node | null } | null = null;
  #action: AbortController | null = null;
  #committing = false;
  #preview: PreviewReceipt | null = null;
  #channels: readonly TimelineChannel[] = [];
  #sources: readonly GuideSource[] = [];
  #mappings: readonly GuideMapping[] = [];
  /** The channel view's read of the sources and mappings; null until the timeline needs its links. */
  #links: Promise<boolean> | null = null;
  /** The latest `show`: an earlier one still reading gives way to it. */
  #showing = 0;
  #mappingChannel: TimelineChannel | null = null;
  #mappingChoice: string | null = null;
  #mappingCursor: unknown = null;
  #search: SearchAnchor | null = null;
  #day = 0;
  #dayChannel: TimelineChannel | null = null;
  #dayAnchor: SearchAnchor | null = null;
  #returnFocus: HTMLElement | null = null;
  #open = false;
  /** The openings and closings asked for, in order: each runs once the one before it settled. */
  #turns: Promise<unknown> = Promise.resolve();
  #unfollow: () => void = () => undefined;
  #background = false;
  #chosen: TimelineChannel | null = null;
  #lines = new AbortController();
  /** The chosen channel's current and next programme, asked again when one ends or the next starts. */
  readonly #selection: ReturnType<typeof selectedGuideOwner>;
  #selectionGeneration = 0;
  /** Whether the line speaks of now (the live view); otherwise it names the page's snapshot. */
  #liveLine = false;
  /** The live rows of the day list, labelled again with each new summary. */
  #liveRows: Array<{ button: HTMLButtonElement; label: (nowMs: number) => string }> = [];
  /** The day list shows today's first page, whose rows speak of now. */
  #dayLive = false;
  /** The view changed since the last summary that settled: a failure to settle is then the view's to retry. */
  #viewChangedSinceUnsettled = false;
  #catalogKey = '';
  /** The guide grabber's channel list export of the setup view. */
  readonly #grabber: { dispose(): void };
  /** The open listing detail of a programme list. */
  #detail: ListingDetail | null = null;

  constructor(dialog: HTMLDialogElement, host: GuidePageHost) {
    this.dialog = dialog;
    this.#host = host;
    const guide = host.guide;
    this.timeline = new GuideTimeline({
      now: () => host.now(),
      channels: () => this.#channels,
      linkedChannels: () => this.#linkedChannels(),
      query: (query, signal) => guide.query(query, signal),
      formatTime: (ms) => guide.formatTime(ms),
      channelActivate: host.watch ? (channel) => this.#watch(channel) : undefined,
      mapChannel: (channel) => void this.openMapping(channel),
      agendaWidth: () => pageAgendaWidth(window.innerWidth),
      catalogRevision: () => guide.options.catalogRevision(),
      summary: (channel, atMs, signal) =>
        guide.summary({ catalogSourceId: channel.sourceId, appChannelId: channel.id, atMs, requestId: freshId(guide.transport) }, signal),
      channelCoverage: (query, signal) => guide.channelCoverage(query, signal),
      channelChosen: (channel) => {
        this.#chosen = channel;
        void this.#drawLines();
      },
      // Only the channels with saved listings in the window show; a search stays inside the
      // window and "Next match" looks further ahead.
      ...(guide.options.enableTimeline() ? {
        listedChannels: (start: number, end: number, signal: AbortSignal, search: string, ppv: boolean, sports?: SportsScope,
          history?: WatchedScope, progress?: InventoryProgress) =>
          guide.listedChannels(start, end, signal, search === '' ? undefined : search, ppv, sports, history, progress),
        listedCount: (count: number | null, start: number, end: number, failed?: boolean, tooMany?: boolean) =>
          this.#listedCount(count, start, end, failed, tooMany),
      } : {}),
      searchVisibleWindow: true,
      browseScope: () => guide.options.browseScope(),
      ...(host.logos !== undefined ? { logos: host.logos } : {}),
    });
    this.#el('guide-channel-view').append(this.timeline.root);
    this.#selection = selectedGuideOwner({
      requestId: () => freshId(guide.transport),
      isCurrent: (scope) => this.#open && scope.selectionGeneration === this.#selectionGeneration &&
        scope.catalogRevision === guide.options.catalogRevision(),
      summary: (request, signal) => guide.summary(request, signal),
      cancel: (requestId) => guide.cancelSummary(requestId),
    });
    this.#selection.subscribe((snapshot) => this.#summaryPublished(snapshot));
    this.#viewList = new GuideDropdown(this.#el('guide-view'));
    this.#viewList.root.addEventListener('change', () => void this.show(this.#viewList.value as GuideView));
    this.#taskList = new GuideDropdown(this.#el('guide-source-task'));
    this.#taskList.root.addEventListener('change', () => this.showTask(this.#taskList.value as SourceTask));
    this.showTask('add');
    this.#actionList = new GuideDropdown(this.#el('guide-source-action'));
    this.#input('guide-source-search').addEventListener('input', () => {
      this.#manager.setFilter(this.#input('guide-source-search').value);
      this.#drawSourceList();
    });
    this.#button('guide-source-run').addEventListener('click', () => void this.runSourceAction());
    this.#setSetup(false);
    this.#button('guide-close').addEventListener('click', () => void this.close());
    this.#button('guide-cancel').addEventListener('click', () => this.#action?.abort());
    this.dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      if (this.#detail?.open) this.#detail.close();
      else if (!this.timeline.closeDetails()) void this.close();
    });
    this.#button('guide-search-run').addEventListener('click', () => void this.searchPrograms(false));
    this.#input('guide-search').addEventListener('keydown', (event) => {
      if (event.key === 'Enter') void this.searchPrograms(false);
    });
    this.#button('guide-first').addEventListener('click', () => void this.searchPrograms(false));
    this.#button('guide-more').addEventListener('click', () => void this.searchPrograms(true));
    this.#button('guide-source-preview').addEventListener('click', () => void this.previewNewSource());
    this.#button('guide-source-file').addEventListener('click', () => void this.chooseFile());
    this.#button('guide-preview-save').addEventListener('click', () => void this.savePreview());
    this.#button('guide-preview-discard').addEventListener('click', () => void this.discardPreview());
    this.#input('guide-mapping-channel-search').addEventListener('input', () => this.#listMappingChannels());
    this.#select('guide-mapping-source').addEventListener('change', () => void this.findGuideChannels(false));
    this.#button('guide-mapping-find').addEventListener('click', () => void this.findGuideChannels(false));
    this.#button('guide-mapping-more').addEventListener('click', () => void this.findGuideChannels(true));
    this.#button('guide-mapping-save').addEventListener('click', () => void this.saveMapping());
    this.#button('guide-mapping-back').addEventListener('click', () => void this.goBack());
    this.#button('guide-find').addEventListener('click', () => void this.findGuides());
    this.#input('guide-choose-search').addEventListener('input', () => this.#listDayChannels());
    this.#button('guide-day-now').addEventListener('click', () => void this.chooseDay(0));
    this.#button('guide-day-first').addEventListener('click', () => void this.showDay(false));
    this.#button('guide-day-more').addEventListener('click', () => void this.showDay(true));
    this.#el('guide-days').replaceChildren(...Array.from({ length: DAYS }, (_, day) => {
      const choice = document.createElement('button');
      choice.type = 'button';
      choice.className = 'guide-day';
      choice.dataset['day'] = String(day);
      choice.textContent = dayLabel(day);
      choice.addEventListener('click', () => void this.chooseDay(day));
      return choice;
    }));
    const build = guide.build;
    if (build !== undefined) this.#unfollow = build.follow((progress) => this.#automatic(progress));
    this.#grabber = grabberExportControl(guide.transport, this.#button('export-guide-grabber'), this.#el('guide-grabber-status'));
  }

  /** A report of the automatic build, shown only while the page is open in the foreground. */
  #automatic(progress: Parameters<Parameters<NonNullable<GuideHost['build']>['follow']>[0]>[0]): void {
    if (!this.#open || document.hidden || !replacesFeedback(progress, this.#el('guide-feedback').textContent ?? '')) return;
    if (progress === null) this.#feedback(AUTOMATIC_FAILED);
    else if (plausibleProgress(progress)) this.#feedback(automaticText(progress));
  }

  // --- elements ---------------------------------------------------------------------------------

  #el(id: string): HTMLElement {
    const found = this.dialog.querySelector<HTMLElement>(`#${id}`);
    if (found === null) throw new Error(`The guide page has no element "${id}".`);
    return found;
  }
  #button = (id: string) => this.#el(id) as HTMLButtonElement;
  #input = (id: string) => this.#el(id) as HTMLInputElement;
  #select = (id: string) => this.#el(id) as HTMLSelectElement;
  #status(text: string): void {
    this.#el('guide-status').textContent = text;
  }
  #feedback(text: string, error?: unknown): void {
    const feedback = this.#el('guide-feedback');
    feedback.textContent = text;
    if (error === undefined) delete feedback.dataset['error'];
    else feedback.dataset['error'] = error instanceof Error ? error.message : String(error);
  }
  get view(): GuideView {
    return this.#view;
  }
  get preview(): PreviewReceipt | null {
    return this.#preview;
  }
  get task(): SourceTask {
    return this.#taskList.value as SourceTask;
  }
  get setup(): boolean {
    return this.#setup;
  }

  /** Enters or leaves setup mode: the view list offers the setup views only in it. */
  #setSetup(on: boolean): void {
    this.#setup = on;
    const offered = offeredViews(on);
    for (const option of this.#el('guide-view-choices').querySelectorAll<HTMLElement>('[role="option"]')) {
      option.hidden = !offered.includes(option.dataset['value'] as GuideView);
    }
  }

  #enter(event: SetupEvent): void {
    this.#setSetup(setupAfter(event));
  }

  /** Shows the part of the setup view that serves a task. */
  showTask(task: SourceTask): void {
    this.#taskList.value = task;
    for (const part of this.dialog.querySelectorAll<HTMLElement>('[data-guide-task]')) part.hidden = part.dataset['guideTask'] !== task;
  }

  // --- opening and closing ----------------------------------------------------------------------

  /**
   * Shows the dialog: as the primary view's page (not modal), or as a modal dialog over the app.
   * An open page stays the page; an open modal becomes the page when the page is asked for.
   */
  #present(presentation: 'page' | 'modal'): void {
    if (this.dialog.open && (presentation === 'modal' || this.#presentation === 'page')) return;
    if (this.dialog.open) {
      // The page asked for while the modal is shown: the dialog moves into the page host.
      this.dialog.close();
      this.#returnHome();
    } else {
      this.#returnFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    }
    this.#open = true;
    this.#presentation = presentation;
    if (presentation === 'page') {
      this.dialog.dataset['primaryPage'] = 'guide';
      this.dialog.show();
      this.#host.opened?.();
      return;
    }
    delete this.dialog.dataset['primaryPage'];
    // The page host is hidden while the player shows, and a modal in a hidden element is not drawn.
    const parent = this.dialog.parentNode;
    const root = document.getElementById('app') ?? document.body;
    if (parent !== null && parent !== root) {
      this.#home = { parent, next: this.dialog.nextSibling };
      root.append(this.dialog);
    }
    // Remembered among the modal dialogs, so Back closes it in its turn.
    showDialog(this.dialog);
  }

  /** The closed modal dialog goes back to its place in the page host. */
  #returnHome(): void {
    const home = this.#home;
    this.#home = null;
    if (home !== null && home.parent.isConnected) home.parent.insertBefore(this.dialog, home.next?.parentNode === home.parent ? home.next : null);
  }

  /**
   * Runs an opening or a closing after the ones asked before it: an opening asked while a slow
   * close settles would otherwise be closed by that close's end.
   */
  #inTurn<T>(request: () => Promise<T>): Promise<T> {
    const turn = this.#turns.then(request);
    this.#turns = turn.catch(() => undefined);
    return turn;
  }

  /** Whether the dialog is open as the primary view's page (not as a modal dialog over the app). */
  get shownAsPage(): boolean {
    return this.#presentation === 'page';
  }

  /** Shows the page (inside the primary host, not modal) at the channel view, or the search with a text; it leaves setup mode. */
  open(search = ''): Promise<void> {
    return this.#inTurn(() => this.#openPage(search));
  }

  async #openPage(search: string): Promise<void> {
    this.#present('page');
    this.#enter('open');
    if (search !== '') {
      this.#input('guide-search').value = search.slice(0, 256);
      await this.show('search');
      await this.searchPrograms(false);
    } else {
      await this.show('channel');
    }
    // The page was shown before its rows loaded: a scroll made meanwhile stays where it is.
    this.timeline.firstChannelControl()?.focus({ preventScroll: true });
  }

  /** Opens the mapping view for one channel ("Map guide"), outside setup mode; a closed page opens as a modal dialog. */
  openMapping(channel: TimelineChannel): Promise<void> {
    return this.#inTurn(async () => {
      this.#present('modal');
      this.#enter('open-mapping');
      await this.#mapChannel(channel);
    });
  }

  async #mapChannel(channel: TimelineChannel): Promise<void> {
    this.#mappingChannel = channel;
    this.#input('guide-mapping-search').value = mappingSearchOf(channel.name);
    await this.show('mapping');
  }

  /**
   * The page in setup mode at the add-source task (Settings' "Program guide settings"): a closed
   * page opens as a modal dialog, an open one turns to setup where it is shown.
   */
  openAdvanced(): Promise<void> {
    return this.#inTurn(async () => {
      this.#present('modal');
      this.#enter('open-advanced');
      this.showTask('add');
      await this.show('sources');
      this.#input('guide-source-name').focus();
    });
  }

  /** "Go back to Guide": leaves setup mode for the channel view. */
  async goBack(): Promise<void> {
    this.#enter('back');
    await this.show('channel');
  }

  /** Refused while a save is committing; otherwise stops every piece of work and discards the preview. */
  close(): Promise<boolean> {
    return this.#inTurn(() => this.#closeNow());
  }

  async #closeNow(): Promise<boolean> {
    if (this.#committing) {
      this.#feedback(STILL_SETTLING);
      return false;
    }
    this.#action?.abort();
    this.#stopLines();
    this.#detail?.close();
    try {
      await this.timeline.suspend();
      await this.#discardCurrent();
      await this.#host.guide.settleMappingHydration();
    } catch (error) {
      this.#feedback(CLEANUP_UNCONFIRMED, error);
      return false;
    }
    this.#open = false;
    const presentation = this.#presentation;
    this.#presentation = null;
    this.dialog.close();
    this.#returnHome();
    if (presentation === 'page') this.#host.closed?.();
    // Once: a close asked again after this one finds the dialog closed and moves no focus.
    const focus = this.#returnFocus;
    this.#returnFocus = null;
    focus?.focus();
    return true;
  }

  async dispose(): Promise<void> {
    this.#unfollow();
    await this.close();
    this.#grabber.dispose();
    await this.#selection.dispose();
    await this.timeline.dispose();
  }

  /**
   * The page in the background stops its work (not a save that is committing) and says so; back
   * in the foreground it reloads.
   */
  async setForeground(on: boolean): Promise<void> {
    if (!this.#open) return;
    if (on) {
      if (!this.#background) return;
      this.#background = false;
      this.#feedback('');
      await this.show(this.#view);
      return;
    }
    if (this.#background) return;
    this.#background = true;
    if (!this.#committing) this.#action?.abort();
    this.#stopLines();
    this.#detail?.close();
    try {
      await this.timeline.suspend();
    } catch (error) {
      this.#feedback(TIMELINE_CLEANUP_FAILED, error);
      return;
    }
    try {
      await this.#host.guide.settleMappingHydration();
    } catch (error) {
      this.#feedback(CLEANUP_UNCONFIRMED, error);
      return;
    }
    this.#feedback(PAUSED);
  }

  /** The chosen channel (the browsed one, else the player's), as the timeline links it; null for none. */
  #lineChannel(): TimelineChannel | null {
    const pick = (this.#detail?.open === true ? this.#detail.channel : null) ?? this.#chosen ?? this.#host.selectedChannel?.() ??
      this.#host.guide.options.selectedChannel();
    if (pick === null) return null;
    return this.#channels.find((c) => c.id === pick.id && c.sourceId === pick.sourceId) ?? null;
  }

  /** The line speaks of now in the channel view, on the first page of today, and while a listing detail is open. */
  #lineIsLive(): boolean {
    if (!this.#open || this.#background) return false;
    if (this.#detail?.open === true || this.#view === 'channel') return true;
    return this.#view === 'choose' && this.#dayLive;
  }

  /** The player selected another channel: the line follows it unless the user browses one. */
  selectedChannelChanged(): void {
    if (this.#open && !this.#background && this.#chosen === null) void this.#drawLines();
  }

  /** A summary snapshot of the chosen channel: the line, the live rows' labels and the guide's freshness. */
  #summaryPublished(snapshot: SummarySnapshot<GuideSummary>): void {
    if (!this.#liveLine) return;
    const channel = this.#lineChannel();
    const format = (ms: number) => this.#host.guide.formatTime(ms);
    this.#el('guide-current-next').textContent = channel === null
      ? GUIDE_NOT_LOADED : `${channel.name} · ${pageLineText(snapshot.status, snapshot.summary, format)}`;
    if (snapshot.status !== 'ready') return;
    this.#viewChangedSinceUnsettled = false;
    const nowMs = this.#host.now();
    for (const row of this.#liveRows) if (row.button.isConnected) row.button.textContent = row.label(nowMs);
    if (channel !== null) void this.#drawFreshness(channel);
  }

  /** The summary work could not settle (a cancellation the core did not confirm). */
  #unsettled(): void {
    this.#el('guide-current-next').textContent = this.#viewChangedSinceUnsettled ? CURRENT_NEXT_UNSETTLED_AFTER_VIEW : CURRENT_NEXT_UNSETTLED;
  }

  /** Points the summary at the chosen channel while the line is live; names the snapshot instant otherwise. */
  async #drawLines(): Promise<void> {
    this.#lines.abort();
    this.#lines = new AbortController();
    const line = this.#el('guide-current-next');
    const freshness = this.#el('guide-freshness');
    const channel = this.#lineChannel();
    const revision = this.#host.guide.options.catalogRevision();
    this.#selectionGeneration += 1;
    this.#liveLine = this.#lineIsLive() && channel !== null && revision !== null;
    if (!this.#liveLine) {
      this.#setSelection(null);
      freshness.textContent = '';
      // Another day or a later page speaks of the instant it was read at, not of now.
      const instant = this.#view === 'choose' ? this.#dayAnchor?.instant : this.#view === 'search' ? this.#search?.instant : undefined;
      line.textContent = channel === null || !this.#open || instant === undefined ? GUIDE_NOT_LOADED
        : `Schedule snapshot as of ${this.#host.guide.formatTime(instant)}. Current / next is not summarized for this page.`;
      return;
    }
    this.#setSelection({
      catalogSourceId: channel!.sourceId, appChannelId: channel!.id, catalogRevision: revision!, selectionGeneration: this.#selectionGeneration,
    });
  }

  #setSelection(scope: Parameters<ReturnType<typeof selectedGuideOwner>['setSelection']>[0]): void {
    try {
      void this.#selection.setSelection(scope).catch(() => this.#unsettled());
      if (scope !== null) void this.#selection.setForeground(true).catch(() => this.#unsettled());
    } catch {
      // A closed owner (the page was disposed) or a channel whose ids cannot be asked about.
      if (scope !== null) this.#el('guide-current-next').textContent = pageLineText('unavailable', null, String);
    }
  }

  /** How fresh the chosen channel's guide is and whether it spans the timeline's window. */
  async #drawFreshness(channel: TimelineChannel): Promise<void> {
    const work = this.#lines;
    const freshness = this.#el('guide-freshness');
    const guide = this.#host.guide;
    const format = (ms: number) => guide.formatTime(ms);
    if (channel.guideSourceId === undefined || channel.guideRevision === undefined || channel.xmltvChannelId === undefined) {
      freshness.textContent = '';
      return;
    }
    try {
      const start = this.timeline.windowStart;
      const end = start + WINDOW_MS;
      const [coverage, own] = await Promise.all([
        guide.coverage(channel.guideSourceId, work.signal),
        guide.channelCoverage({
          schemaVersion: 1, sourceId: channel.guideSourceId, xmltvChannelId: channel.xmltvChannelId, startMs: start, endMs: end,
          expectedSourceRevision: channel.guideRevision, expectedPublishedRevision: channel.guideRevision,
        }, work.signal).then((c) => coverageText(c, format), () => undefined),
      ]);
      if (work.signal.aborted) return;
      freshness.textContent = freshnessText({
        sourceRevision: channel.guideRevision, coverage, windowStartMs: start, windowEndMs: end, nowMs: this.#host.now(),
        ...(own !== undefined ? { channelCoverage: own } : {}),
      }, format);
    } catch {
      if (!work.signal.aborted) freshness.textContent = '';
    }
  }

  #stopLines(): void {
    this.#lines.abort();
    this.#liveLine = false;
    try {
      this.#selection.suspend();
    } catch {
      // A closed owner has nothing left to stop.
    }
  }

  #currentCatalogKey(channels: readonly HostChannel[] = this.#host.channels()): string {
    const shown = channels.map((c) => [c.sourceId, c.id, c.name, c.category, c.favorite]);
    return JSON.stringify([this.#host.guide.options.catalogRevision(), this.#host.guide.locationScopeKey, shown]);
  }

  /** The catalog changed: the open page reloads when its view depended on what changed (or when forced). */
  async catalogChanged(force = false): Promise<void> {
    // A closed or background page has nothing to reload: its key (every channel's fields) is not
    // built for each catalog change, which a large save makes once a window.
    if (!this.#open || this.#background) return;
    const key = this.#currentCatalogKey();
    if (!force && key === this.#catalogKey) return;
    if (this.#committing || this.#action !== null) return;
    await this.show(this.#view);
  }

  // --- views ------------------------------------------------------------------------------------

  async show(view: GuideView): Promise<void> {
    // A view chosen while an earlier one still reads replaces it: the earlier one stops where it
    // stands rather than, say, suspending the timeline the later one shows.
    const turn = ++this.#showing;
    this.#detail?.close();
    if (view !== this.#view) {
      this.#feedback('');
      this.#viewChangedSinceUnsettled = true;
    }
    this.#view = view;
    this.#viewList.value = view;
    for (const section of this.dialog.querySelectorAll<HTMLElement>('[data-guide-view]')) {
      section.hidden = section.dataset['guideView'] !== view;
    }
    const catalog = this.#host.channels();
    this.#catalogKey = this.#currentCatalogKey(catalog);
    if (view === 'channel' && this.#host.guide.options.enableTimeline()) {
      // The listed timeline draws its first screen from the inventory's own links: the sources
      // and mappings (a large reply with many channels) are read when it asks for them.
      this.#links = null;
      // The catalog's channels as they are, without links: the rows take the inventory's.
      this.#channels = catalog;
      await this.#showTimeline();
      const read = await this.#linksRead();
      if (turn !== this.#showing) return;
      if (!read) {
        this.#status(CONFIGURATION_UNAVAILABLE);
        return;
      }
    } else if (!(await this.#readConfiguration()) || turn !== this.#showing) {
      return;
    }
    if (view === 'channel') {
      if (!this.#host.guide.options.enableTimeline()) await this.#showTimeline();
      void this.#drawLines();
    } else {
      this.#stopLines();
      // The saved-listings count speaks of the timeline only.
      this.#status('');
      this.#el('guide-status').title = '';
      await this.timeline.suspend();
    }
    if (view === 'sources') this.#drawSources();
    if (view === 'mapping') this.#drawMapping();
    if (view === 'choose') {
      this.#listDayChannels();
      await this.showDay(false);
    }
  }

  /** The shown channel view's read of the sources and mappings, started on its first use. */
  #linksRead(): Promise<boolean> {
    this.#links ??= this.#readConfiguration();
    return this.#links;
  }

  async #linkedChannels(): Promise<readonly TimelineChannel[]> {
    if (!(await this.#linksRead())) throw new Error(CONFIGURATION_UNAVAILABLE);
    return this.#channels;
  }

  async #readConfiguration(): Promise<boolean> {
    try {
      const [sources, mappings] = await Promise.all([this.#host.guide.sources(), this.#host.guide.mappings()]);
      this.#sources = sources;
      this.#mappings = mappings.filter(isGuideMapping);
      this.#channels = linkChannels(this.#host.channels(), this.#mappings, this.#sources);
      return true;
    } catch (error) {
      this.#status(CONFIGURATION_UNAVAILABLE);
      this.#feedback('', error);
      return false;
    }
  }

  async #showTimeline(): Promise<void> {
    const linked = this.#channels.filter((c) => c.guideSourceId !== undefined).length;
    if (this.#host.guide.options.enableTimeline()) this.#status('Checking saved listings…');
    else {
      this.#status(linked === 0 ? 'No program guide connected yet.'
        : `${linked} of ${this.#channels.length} channels linked to program guides. Links do not confirm available schedules.`);
    }
    this.#el('guide-status').title = '';
    // The saved listings may have changed with the guide while the view was away: read them again.
    await this.timeline.refresh();
  }

  /** The timeline's count of channels with saved listings in its window. */
  #listedCount(count: number | null, start: number, end: number, failed = false, tooMany = false): void {
    if (!this.#open || this.#view !== 'channel') return;
    const status = this.#el('guide-status');
    status.textContent = listedCountText(count, failed, tooMany);
    const format = (ms: number) => this.#host.guide.formatTime(ms);
    status.title = count === null ? '' : `${count} saved channels have listings from ${format(start)} to ${format(end)}. This counts saved listings for the selected time.`;
  }

  /** New logos arrived: the timeline's cards take them. */
  refreshArtwork(): void {
    this.timeline.refreshArtwork();
  }

  // --- programme search -------------------------------------------------------------------------

  async searchPrograms(more: boolean): Promise<void> {
    const text = this.#input('guide-search').value.trim().slice(0, 256);
    const source = this.#select('guide-search-source').value;
    const signature = JSON.stringify([text, source]);
    const list = this.#el('guide-programs');
    if (more && (this.#search === null || this.#search.signature !== signature)) {
      this.#status(QUERY_CHANGED);
      return;
    }
    if (this.#mappings.length === 0) {
      this.#status('No guide channels mapped. Map a catalog channel before searching programs.');
      list.replaceChildren();
      return;
    }
    const instant = more ? this.#search!.instant : this.#host.now();
    const cursor = more ? this.#search!.cursor : null;
    const end = instant + HORIZON_MS;
    await this.#run(async (signal) => {
      this.#status(`Schedule: ${this.#host.guide.formatTime(instant)} – ${this.#host.guide.formatTime(end)}`);
      let page: Readonly<Record<string, unknown>>;
      try {
        page = await this.#host.guide.query({
          guideSourceId: source, appChannelIds: [], windowStartMs: instant, windowEndMs: end, search: text, pageSize: PAGE_SIZE, cursor,
        }, signal);
      } catch (error) {
        if (signal.aborted) throw error;
        this.#status(LOAD_FAILED);
        this.#feedback('', error);
        return;
      }
      const programs = (page['programs'] ?? []) as Listing[];
      const mapped = new Set(this.#mappings.map((m) => JSON.stringify([m.catalogSourceId, m.appChannelId, m.guideSourceId, m.xmltvChannelId])));
      const owned = programs.length <= PAGE_SIZE && programs.every((p) =>
        mapped.has(JSON.stringify([p.catalogSourceId, p.appChannelId, p.guideSourceId, p.xmltvChannelId])) &&
        (source === '' || p.guideSourceId === source));
      if (!owned) {
        this.#status(OWNERSHIP_MISMATCH);
        list.replaceChildren();
        return;
      }
      this.#search = { signature, instant, cursor: page['nextCursor'] ?? null };
      this.#button('guide-more').disabled = this.#search.cursor === null;
      this.#drawProgrammes(list, programs, { instant, searching: true, live: false });
      this.#feedback('Searching all configured guides. Feed freshness and time coverage may differ; a seven-day search does not guarantee complete listings or stream availability.'
        .replace('all configured guides', source === '' ? 'all configured guides' : 'the selected guide'));
    });
  }

  #drawProgrammes(list: HTMLElement, programs: readonly Listing[], view: { instant: number; searching: boolean; live: boolean }): void {
    this.#detail?.close();
    const names = new Map(this.#channels.map((c) => [mappingKey(c.sourceId, c.id), c]));
    const format = (ms: number) => this.#host.guide.formatTime(ms);
    const conflicts = overlapping(programs);
    const live: Array<{ button: HTMLButtonElement; label: (nowMs: number) => string }> = [];
    const rows = programs.flatMap((program) => {
      const channel = names.get(mappingKey(program.catalogSourceId, program.appChannelId));
      if (channel === undefined) return [];
      const label = (nowMs: number) => programmeLabel({
        program, conflict: conflicts.has(program), live: view.live, snapshotMs: view.instant, nowMs,
        ...(view.searching ? { channelName: channel.name } : {}),
      }, format);
      const item = choiceItem({ text: label(this.#host.now()), className: 'guide-program', data: { channel: channel.id } },
        (choice) => this.#openListing(list, choice, channel, program));
      if (view.live) live.push({ button: item.querySelector('button')!, label });
      return [item];
    });
    this.#liveRows = live;
    if (rows.length === 0) {
      const empty = document.createElement('li');
      empty.className = 'guide-empty';
      empty.textContent = 'No schedule for this period.';
      rows.push(empty);
    }
    list.replaceChildren(...rows);
  }

  /** A listing's detail in place of its list; closing it returns to the list at its row. */
  #openListing(list: HTMLElement, row: HTMLElement, channel: TimelineChannel, listing: Listing): void {
    this.#detail?.close();
    const guide = this.#host.guide;
    const watch = this.#host.watch;
    const detail = new ListingDetail({
      now: () => this.#host.now(),
      formatTime: (ms) => guide.formatTime(ms),
      confirm: async (shown, shownListing, signal) => {
        try {
          const nowMs = this.#host.now();
          const summary = await guide.summary({
            catalogSourceId: shown.sourceId, appChannelId: shown.id, atMs: nowMs, requestId: freshId(guide.transport),
          }, signal);
          const current = this.#channels.find((c) => c.id === shown.id && c.sourceId === shown.sourceId);
          return current !== undefined &&
            listingConfirmed(summary, { catalogRevision: guide.options.catalogRevision(), channel: current, listing: shownListing, nowMs });
        } catch {
          return false;
        }
      },
      ...(watch !== undefined ? { watch: (shown: TimelineChannel) => this.#watch(shown) } : {}),
      closed: () => {
        list.hidden = false;
        if (this.#detail === detail) {
          this.#detail = null;
          void this.#drawLines();
        }
        if (row.isConnected) row.focus();
      },
    }, channel, listing);
    this.#detail = detail;
    list.hidden = true;
    list.after(detail.root);
    void this.#drawLines();
  }

  /** Watches a channel; one that is gone, or fails to start, says so in the feedback line. */
  async #watch(channel: { id: string; sourceId: string }): Promise<void> {
    try {
      await this.#host.watch?.(channel);
    } catch (error) {
      if (isAbortError(error)) return;
      this.#feedback(error instanceof Error && error.message === CHANNEL_GONE ? CHANNEL_GONE : WATCH_FAILED, error);
    }
  }

  // --- channel and day -------------------------------------------------------------------------

  #listDayChannels(): void {
    this.#listChannels('guide-choose-search', 'guide-choose-channels', this.#dayChannel ?? this.#chosen, 'guide-choose-channel',
      (channel) => void this.chooseChannel(channel));
  }

  /** At most 50 channels whose name holds a field's text (case-insensitive), the chosen one pressed. */
  #listChannels(field: string, list: string, chosen: TimelineChannel | null, className: string | undefined,
    choose: (channel: TimelineChannel) => void): void {
    const text = this.#input(field).value.trim().toLowerCase();
    const matches = this.#channels.filter((c) => text === '' || c.name.toLowerCase().includes(text)).slice(0, MAX_LISTED);
    this.#el(list).replaceChildren(...matches.map((channel) => choiceItem({
      text: channel.name, pressed: sameChannel(chosen, channel), ...(className !== undefined ? { className } : {}),
    }, () => choose(channel))));
  }

  /** Browses a channel's schedule day by day, from its first page. */
  async chooseChannel(channel: TimelineChannel): Promise<void> {
    this.#dayChannel = channel;
    this.#chosen = channel;
    this.#listDayChannels();
    if (this.#view !== 'choose') await this.show('choose');
    else await this.showDay(false);
  }

  async chooseDay(day: number): Promise<void> {
    this.#day = Math.max(0, Math.min(DAYS - 1, Math.trunc(day)));
    await this.showDay(false);
  }

  /** The chosen channel's programmes of the chosen day, a page at a time. */
  async showDay(more: boolean): Promise<void> {
    for (const choice of this.#el('guide-days').querySelectorAll<HTMLButtonElement>('button')) {
      choice.setAttribute('aria-pressed', String(Number(choice.dataset['day']) === this.#day));
    }
    const status = this.#el('guide-day-status');
    const list = this.#el('guide-day-programs');
    const title = this.#el('guide-day-title');
    const pick = this.#dayChannel ?? this.#chosen;
    const channel = pick === null ? null : this.#channels.find((c) => c.id === pick.id && c.sourceId === pick.sourceId) ?? null;
    this.#button('guide-day-more').disabled = true;
    const stop = (text: string) => {
      status.textContent = text;
      list.replaceChildren();
      this.#dayAnchor = null;
    };
    title.textContent = channel === null ? '' : `${channel.name} · Program guide`;
    if (this.#sources.length === 0) return stop('No program guide saved yet.');
    if (channel === null) return stop('Choose a channel to browse its guide.');
    const mapped = this.#mappings.filter((m) => m.catalogSourceId === channel.sourceId && m.appChannelId === channel.id);
    if (mapped.length === 0) return stop('No program guide is connected to this channel yet.');
    if (mapped.length > 1) return stop('Channel mapping is ambiguous. Review its guide source.');
    const mapping = mapped[0]!;
    if (!this.#sources.some((s) => s.id === mapping.guideSourceId)) return stop('Mapped guide source is unavailable. Mapping retained.');
    const signature = JSON.stringify(['day', channel.sourceId, channel.id, this.#day, mapping]);
    if (more && (this.#dayAnchor === null || this.#dayAnchor.signature !== signature)) {
      status.textContent = QUERY_CHANGED;
      return;
    }
    const instant = more ? this.#dayAnchor!.instant : this.#host.now();
    const cursor = more ? this.#dayAnchor!.cursor : null;
    const { startMs, endMs } = dayWindow(instant, this.#day);
    const format = (ms: number) => this.#host.guide.formatTime(ms);
    const live = this.#day === 0 && !more;
    await this.#run(async (signal) => {
      status.textContent = `Schedule: ${format(startMs)} – ${format(endMs)}`;
      let page: Readonly<Record<string, unknown>>;
      try {
        page = await this.#host.guide.query({
          guideSourceId: mapping.guideSourceId, appChannelIds: [channel.id], windowStartMs: startMs, windowEndMs: endMs,
          ...(this.#day === 0 ? { contextAtMs: instant } : {}), search: '', pageSize: PAGE_SIZE, cursor,
        }, signal);
      } catch (error) {
        if (signal.aborted) throw error;
        stop(LOAD_FAILED);
        this.#feedback('', error);
        return;
      }
      const programs = (page['programs'] ?? []) as Listing[];
      const owned = programs.length <= PAGE_SIZE && programs.every((p) => p.catalogSourceId === channel.sourceId &&
        p.appChannelId === channel.id && p.guideSourceId === mapping.guideSourceId && p.xmltvChannelId === mapping.xmltvChannelId);
      if (!owned) return stop(OWNERSHIP_MISMATCH);
      this.#dayAnchor = { signature, instant, cursor: page['nextCursor'] ?? null };
      this.#button('guide-day-more').disabled = this.#dayAnchor.cursor === null;
      this.#drawProgrammes(list, programs, { instant, searching: false, live });
      this.#dayLive = live;
      void this.#drawLines();
    });
  }

  // --- sources and previews ---------------------------------------------------------------------

  async #run(work: (signal: AbortSignal) => Promise<void>): Promise<void> {
    this.#action?.abort();
    const action = new AbortController();
    this.#action = action;
    this.#button('guide-cancel').hidden = false;
    try {
      await work(action.signal);
    } catch (error) {
      this.#feedback(action.signal.aborted ? ACTION_CANCELED : actionFailedText(error), error);
    } finally {
      if (this.#action === action) {
        this.#action = null;
        this.#button('guide-cancel').hidden = true;
      }
    }
  }

  async chooseFile(): Promise<void> {
    await this.#run(async (signal) => {
      const picked = await this.#host.guide.pickFile(signal);
      if (picked === null) return;
      this.#pickedFile = picked;
      this.#input('guide-source-name').value = picked.name;
      this.#feedback('Guide file selected. Preview it before saving schedule data.');
    });
  }

  #pickedFile: { name: string; location: string } | null = null;

  async previewNewSource(): Promise<void> {
    const name = this.#input('guide-source-name').value.trim();
    if (name === '') {
      this.#feedback(NAME_REQUIRED);
      return;
    }
    const file = this.#pickedFile;
    const location = this.#input('guide-source-url').value.trim();
    const allowHttp = this.#input('guide-source-http').checked;
    await this.#run(async (signal) => {
      await this.#discardCurrent();
      this.#pickedFile = null;
      const receipt = await this.#host.guide.preview(file !== null
        ? { name, location: file.location, kind: 'file', allowHttp: false }
        : { name, location, kind: 'url', allowHttp }, signal);
      if (!this.#open || signal.aborted) {
        await this.#host.guide.discardPreview(receipt.ticket);
        return;
      }
      this.#preview = receipt;
      this.showTask('preview');
      await this.#readConfiguration();
      this.#drawSources();
    });
  }

  async savePreview(): Promise<void> {
    const receipt = this.#preview;
    if (receipt === null) {
      this.#feedback('Missing receipt');
      return;
    }
    await this.#run(async (signal) => {
      this.#committing = true;
      try {
        const saved = await this.#host.guide.commitPreview(receipt.ticket, signal);
        this.#preview = null;
        this.#drawSources();
        this.#feedback(`Programs saved. ${saved.matched} channels connected; ${saved.unmatched} still need a guide.`);
      } finally {
        this.#committing = false;
      }
      await this.#readConfiguration();
      this.#drawSources();
    });
  }

  async discardPreview(): Promise<void> {
    await this.#run(async () => {
      try {
        await this.#discardCurrent();
      } catch (error) {
        this.#feedback('Guide preview cleanup could not be confirmed.', error);
        return;
      }
      this.#feedback('Schedule preview discarded. Saved source configuration retained.');
      this.#drawSources();
    });
  }

  async #discardCurrent(): Promise<void> {
    const receipt = this.#preview;
    if (receipt === null) return;
    await this.#host.guide.discardPreview(receipt.ticket);
    this.#preview = null;
  }

  /** Previews the saved source again (a file source asks for its file); saving it is the user's review. */
  async refreshSource(id: string): Promise<void> {
    await this.#run(async (signal) => {
      await this.#discardCurrent();
      const receipt = await this.#host.guide.preview({ sourceId: id }, signal);
      if (!this.#open || signal.aborted) {
        await this.#host.guide.discardPreview(receipt.ticket);
        return;
      }
      this.#preview = receipt;
      this.showTask('preview');
      await this.#readConfiguration();
      this.#drawSources();
    });
  }

  async removeSource(id: string): Promise<void> {
    await this.#run(async (signal) => {
      await this.#host.guide.removeSource(id, signal);
      this.#feedback(SOURCE_REMOVED);
      await this.#readConfiguration();
      this.#drawSources();
    });
  }

  #drawSources(): void {
    this.#el('guide-preview-summary').textContent = previewSummary(this.#preview, (ms) => this.#host.guide.formatTime(ms));
    this.#button('guide-preview-save').disabled = this.#preview === null;
    this.#button('guide-preview-discard').disabled = this.#preview === null;
    this.#manager.setSources(this.#sources);
    this.#drawSourceList();
    for (const select of [this.#select('guide-search-source'), this.#select('guide-mapping-source')]) {
      const kept = select.value;
      const first = select.options[0]!;
      select.replaceChildren(first, ...this.#sources.map((s) => new Option(s.name, s.id)));
      select.value = this.#sources.some((s) => s.id === kept) ? kept : '';
    }
  }

  /** The Manage task's list: the sources the filter finds (at most 50), the chosen one pressed. */
  #drawSourceList(): void {
    const { shown, line } = this.#manager.listing;
    this.#el('guide-source-count').textContent = line;
    this.#el('guide-source-list').replaceChildren(...shown.map((source) => choiceItem({
      text: `${source.name} · ${source.kind === 'url' ? source.location : 'guide file'}`, className: 'guide-source-choice',
      data: { guideSource: source.id }, pressed: source.id === this.#manager.chosen,
    }, () => {
      this.#manager.choose(source.id);
      this.#drawSourceList();
      this.#button('guide-source-run').focus();
    })));
  }

  /** "Run source action": the chosen action on the chosen source. */
  async runSourceAction(): Promise<void> {
    const action = this.#actionList.value;
    if (!isSourceAction(action)) return;
    const run = this.#manager.run(action);
    if (run.kind === 'missing') this.#feedback(SOURCE_MISSING);
    else if (run.kind === 'remove') await this.removeSource(run.sourceId);
    else await this.refreshSource(run.sourceId);
  }

  // --- finding guides ---------------------------------------------------------------------------

  /** Outside setup the automatic build finds and connects guides; in setup the links are listed to choose from. */
  async findGuides(): Promise<void> {
    const build = this.#host.guide.build;
    if (findRunsBuild(this.#setup, build !== undefined) && build !== undefined) {
      await this.#run(async (signal) => {
        this.#feedback(FINDING);
        let result: Awaited<ReturnType<typeof build.run>>;
        try {
          result = await build.run(signal);
        } catch (error) {
          if (signal.aborted) throw error;
          this.#feedback(AUTOMATIC_FAILED, error);
          return;
        }
        this.#feedback(automaticText(result));
        if (!result.deferred) await this.show(this.#view);
      });
      return;
    }
    await this.#run(async (signal) => {
      const links = await this.#host.guide.options.discover(signal);
      if (links.candidates.length > MAX_CANDIDATES || links.outcomes.length > MAX_OUTCOMES) throw new Error(DISCOVERY_LIMIT);
      this.#drawCandidates(links.candidates);
      this.#feedback(discoveryText(links));
    });
  }

  #drawCandidates(candidates: readonly DiscoveredGuide[]): void {
    this.#el('guide-found').hidden = false;
    this.#el('guide-candidates').replaceChildren(...candidates.map((candidate) => {
      const item = choiceItem({ text: `${candidate.name} · ${candidate.playlistNames.join(', ')}`, className: 'guide-candidate' },
        () => void this.chooseCandidate(candidate));
      if (candidate.limitations !== undefined) {
        const limits = document.createElement('p');
        limits.className = 'guide-note';
        limits.textContent = candidate.limitations;
        item.append(limits);
      }
      return item;
    }));
  }

  /** Fills the source form with a found link; one that needs HTTP waits for the user's permission in setup. */
  async chooseCandidate(candidate: DiscoveredGuide): Promise<void> {
    this.#pickedFile = null;
    this.#input('guide-source-name').value = candidate.name.slice(0, 512);
    this.#input('guide-source-url').value = candidate.location;
    this.#input('guide-source-http').checked = false;
    this.showTask('add');
    if (candidate.requiresHttpPermission) {
      this.#enter('http-link-chosen');
      await this.show('sources');
      this.#feedback('Guide link selected. This link requires your explicit HTTP permission before preview.');
      return;
    }
    // Outside setup the link is previewed at once; its counts show in the setup view all the same.
    const setup = this.#setup;
    if (this.#view !== 'sources') await this.show('sources');
    this.#feedback('Guide link selected. Preview it, review the counts, then save its programs.');
    if (!setup) await this.previewNewSource();
  }

  // --- mapping ----------------------------------------------------------------------------------

  #drawMapping(): void {
    this.#drawSources();
    const channel = this.#mappingChannel;
    this.#el('guide-mapping-title').textContent = `Map guide for ${channel?.name ?? 'your channel'}`;
    this.#listMappingChannels();
    // Outside setup, one source is chosen by itself and the chosen channel's lookup runs at once.
    const sources = this.#select('guide-mapping-source');
    if (mappingSourceChosenForUser(this.#setup, this.#sources.length)) {
      sources.value = this.#sources[0]!.id;
      if (channel !== null) void this.findGuideChannels(false);
    }
  }

  #listMappingChannels(): void {
    this.#listChannels('guide-mapping-channel-search', 'guide-mapping-channels', this.#mappingChannel, undefined,
      (channel) => void this.#mapChannel(channel));
  }

  async findGuideChannels(more: boolean): Promise<void> {
    const sourceId = this.#select('guide-mapping-source').value;
    if (sourceId === '') return;
    const search = this.#input('guide-mapping-search').value.trim();
    const status = this.#el('guide-mapping-status');
    const options = this.#el('guide-mapping-options');
    await this.#run(async (signal) => {
      let page: Readonly<Record<string, unknown>>;
      try {
        page = await this.#host.guide.guideChannels(sourceId, search, more ? this.#mappingCursor : null, signal);
      } catch (error) {
        if (signal.aborted) throw error;
        status.textContent = 'Guide channels unavailable. Refresh this source or choose another.';
        return;
      }
      const channels = (page['channels'] ?? []) as Array<{ id: string; names: string[] }>;
      if (channels.length > MAX_LISTED) throw new Error('Guide channel page limit');
      this.#mappingCursor = page['nextCursor'] ?? null;
      this.#button('guide-mapping-more').disabled = this.#mappingCursor === null;
      if (!more) this.#mappingChoice = null;
      const drawn = channels.map((channel) => choiceItem({
        text: channel.names.length ? channel.names.join(' · ') : channel.id, className: 'guide-channel-option',
        data: { guideChannel: channel.id }, pressed: false,
      }, (choice) => {
        this.#mappingChoice = channel.id;
        for (const other of options.querySelectorAll('button')) other.setAttribute('aria-pressed', String(other === choice));
        this.#button('guide-mapping-save').disabled = this.#mappingChannel === null;
      }));
      if (more) options.append(...drawn);
      else options.replaceChildren(...drawn);
      const shown = options.querySelectorAll('button').length;
      // Nothing for the search as typed: a looser form of it is tried once, and shown in the field.
      const looser = !more && shown === 0 ? looserSearchOf(search) : undefined;
      if (looser !== undefined) {
        this.#input('guide-mapping-search').value = looser;
        queueMicrotask(() => void this.findGuideChannels(false));
        return;
      }
      status.textContent = shown === 0
        ? 'No matching schedule found in this guide. Try the station name or another guide source.'
        : `${shown} guide channels shown${this.#mappingCursor !== null ? '; more available' : ''}. Match the station and region before saving.`;
    });
  }

  async saveMapping(): Promise<void> {
    const channel = this.#mappingChannel;
    const guideSourceId = this.#select('guide-mapping-source').value;
    const xmltvChannelId = this.#mappingChoice;
    if (channel === null || guideSourceId === '' || xmltvChannelId === null) {
      this.#feedback('Mapping missing');
      return;
    }
    const mapping: GuideMapping = { catalogSourceId: channel.sourceId, appChannelId: channel.id, guideSourceId, xmltvChannelId };
    await this.#run(async (signal) => {
      let saved = false;
      let outcome: Awaited<ReturnType<GuideHost['mapAndHydrate']>>;
      try {
        outcome = await this.#host.guide.mapAndHydrate(mapping, signal, () => {
          saved = true;
          this.#feedback('Guide connection saved. Checking its schedule…');
        });
      } catch (error) {
        // The mapping is saved; only its schedule's clean-up is in doubt, which closing retries.
        if (!saved) throw error;
        this.#feedback(MAPPED_CLEANUP_UNCONFIRMED, error);
        await this.#readConfiguration();
        return;
      }
      this.#feedback(outcome.message);
      await this.#readConfiguration();
      this.#mappingChannel = this.#channels.find((c) => c.id === channel.id && c.sourceId === channel.sourceId) ?? null;
    });
  }
}


