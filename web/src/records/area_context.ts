// The application context as an area's controllers see it: the saved state they read, the
// stores and owners the application hands them, and the application's actions they call. The
// application's own context (app/types.ts) extends it, so no area depends on the application.
import type { GuideSummary } from '../native/guide_replies';
import type { ParseResult } from './catalog_document';
import type { CatalogStore } from './catalog_store';
import type { CloseOwners } from './close_owners';
import type { JoinedJobs } from './joined_jobs';
import type { PreferencesStore } from './preferences';
import type { RecordsClient } from './records_client';
import type { SettingsStore } from './settings_store';
import type { ActivityStore, ViewingStore } from './shared_state';
import type { Store } from './store';

export type ContentLibrary = 'live' | 'zorvtra';

export type PrimaryPageId = 'watch' | 'guide';

export interface LibraryState {
  readonly contentLibrary: ContentLibrary;
  readonly libraryIntent: number;
  readonly liveLibraryScroll: number;
  readonly archiveStorageEpoch: number;
  readonly liveBrowseSuspended: boolean;
}

export interface PageState {
  readonly primaryPage: PrimaryPageId;
  readonly primaryIntent: number;
  /** The tail of the chain of page and library switches: each waits for the one before. */
  readonly primaryTransitions: Promise<void>;
  readonly guideOpenedFrom: 'watch' | 'channels';
}

/** The source scan as the application's background sees it. */
export interface SourceScanLifecycle {
  /** Stops running work, saving what it confirmed; resolves once it has stopped. */
  suspend(): Promise<void>;
  /** Takes up what `suspend` stopped; resolves when that work ends, rejects when it cannot start. */
  resume(): Promise<void>;
}

/** A file of an archive title, as the archive player takes it (the archive index revision it was read under). */
export interface ArchiveFileChoice {
  readonly titleRef: string;
  readonly fileRef: string;
  readonly expectedRevision: string;
  readonly title: string;
  readonly fileTitle: string;
}

/** The archive title the archive player plays, and the id of its file on the page's player. */
export interface PlayingArchiveTitle {
  readonly name: string;
  readonly titleRef: string;
  readonly selectionId: string;
}

/** The archive library as the navigation shows and hides it, and as share links reach it. */
export interface ArchiveLibraryControl {
  /** Shows the library with its own search text and reads it. */
  resume(text: string): Promise<void>;
  /** Hides it and stops its reads, discovery and downloads. */
  suspend(): Promise<void>;
  /** Stops archive playback (the page goes to the background). */
  stopPlayback(): Promise<void>;
  /** The close's stop: started once at the freeze, joined by its owner. */
  stopForClose(): Promise<void>;
  /** Back: closes the open "Filters" disclosure; false when there was none to close. */
  dismissFilters(): boolean;
  /** Back: closes the open title's videos; false when there were none. */
  dismissEpisodes(): boolean;
  /** The title the archive player holds now, or undefined. */
  playingTitle(): PlayingArchiveTitle | undefined;
  /**
   * The title's first file that can be played (first page of its files, neither dead nor marked
   * unplayable) under the archive index revision; undefined when the revision is not known yet,
   * or the library holds no such file of the title. `name` names the title when it plays.
   */
  playableFile(titleRef: string, name: string): Promise<ArchiveFileChoice | undefined>;
  /** Starts the archive player on `file`; rejects with the player's sentence. */
  play(file: ArchiveFileChoice): Promise<void>;
  /** Marks the title as a favourite under the archive index revision, then reads the library again. */
  addFavorite(titleRef: string): Promise<void>;
  /** Puts `text` in the search box and runs the library's search for it. */
  search(text: string): void;
}

/** The live library's favourite toggle, as the areas outside the list reach it. */
export interface ChannelFavorites {
  /** The state the stars show (saved, or being saved). */
  favorite(id: string): boolean;
  /** Whether a toggle of the channel is being saved. */
  pending(id: string): boolean;
  /** Starts (or joins) a toggle of the channel. */
  toggle(id: string): Promise<void>;
}

/** The part of the LAN sharing bridge that cleanup needs. */
export interface SharingBridge {
  stop(): Promise<void>;
}

/** The channel list's programme lines, which the guide area keeps current. */
/** A channel row's guide: the programme it shows, the current and next texts and the running programme's times. */
export interface RowGuide {
  /** The current programme's title ("Cached · " before it when the schedule is stale), or null. */
  programme: string | null;
  current: string;
  next: string | null;
  /** An account programme's replay note ("Previously aired · …"), shown beside the programme. */
  note?: string;
  /** The running programme's start and stop and the instant the summary speaks of; absent without a stop after its start. */
  times?: { startMs: number; stopMs: number; atMs: number };
}

/** One row in view as the guide last settled it, with its summary. */
export interface GuideRowSummary {
  catalogSourceId: string;
  appChannelId: string;
  status: 'loading' | 'ready' | 'error' | 'unavailable' | 'capacity';
  summary: GuideSummary | null;
}

export interface GuideLines {
  /** The rows the channel list shows now. */
  visible(rows: ReadonlyArray<{ catalogSourceId: string; appChannelId: string }>): void;
  /** What the guide says of one row now, or null while it has said nothing. */
  line(catalogSourceId: string, appChannelId: string): RowGuide | null;
  /** Calls `changed` whenever the lines change; answers the removal. */
  onChange(changed: () => void): () => void;
  /** The rows the guide last drew, with their summaries. */
  rows?(): readonly GuideRowSummary[];
  /** Calls `changed` after every change of the saved guides (sources, mappings, schedules); answers the removal. */
  onScheduleChange?(changed: () => void): () => void;
}

/** The automatic guide build as the other areas ask for it. */
export interface AutomaticGuidesControl {
  /** Asks for a full build after channels were saved. */
  request(): void;
  /** Stops guide work so that playback can start, keeping it wanted. */
  preparePlayback(): Promise<void>;
  /** Resumes wanted guide work. */
  wake(): Promise<void>;
}

export interface AreaContext {
  readonly element: (id: string) => HTMLElement;
  readonly notice: (text: string) => void;
  readonly friendlyError: (failure: unknown) => string;
  readonly records: RecordsClient;
  readonly preferences: PreferencesStore;
  /** Where every owner the page starts registers its disposal for the close protocol. */
  readonly closeOwners: CloseOwners;
  /** The saved catalog, its counters and its chain of writes. */
  readonly catalog: CatalogStore;
  /** The page's local storage, for the settings kept there. */
  readonly settingsStore: SettingsStore;
  /** What the application is busy with, closing included. */
  readonly activity: ActivityStore;
  /** The LAN sharing bridge while one is installed; stopped when saved channels change under it. */
  sharingBridge?: SharingBridge;
  /** Set by the LAN sharing view once mounted; start-up calls it on a platform with the share server. */
  installSharing?: (platform: 'windows' | 'linux') => void;
  /** Set by the casting dialog once mounted; the Cast button shows only where it is set. */
  openCasting?: () => void;
  /** Source imports and refreshes in flight; closing aborts them and waits for them. */
  readonly importJobs: JoinedJobs;
  /** Parses one playlist in its own background worker (the import and refresh controllers' parse). */
  /** `text` is the playlist, or a chosen file that is read where it is parsed. */
  readonly parsePlaylist: (text: string | Blob, sourceId: string, signal?: AbortSignal) => Promise<ParseResult>;
  /** Whether the page is in front of the user: foreground, background suspension, casting. */
  readonly viewing: ViewingStore;
  /** Set by the scan controller once mounted, so that the background puts the scan away with the rest. */
  sourceScan: SourceScanLifecycle | undefined;
  /** Set by the archive library once mounted (installed application only). */
  archiveLibrary?: ArchiveLibraryControl | undefined;
  /** Set by the channel library once mounted. */
  channelFavorites?: ChannelFavorites | undefined;
  /** The search text kept for each library. */
  readonly libraryQueries: Store<Readonly<Record<ContentLibrary, string>>>;
  readonly library: Store<LibraryState>;
  readonly pageState: Store<PageState>;
  /** The live list's reads in flight; leaving the live library aborts them and waits for them. */
  readonly liveBrowseJobs: JoinedJobs;
  readonly ready: boolean;
  readonly privatePlayback: (selection: { id: string; onDemand?: boolean } | null | undefined) => boolean;
  readonly mutateCatalog: <T>(work: () => Promise<T>) => Promise<T>;
  readonly applySettings: () => void;
  /** Redraws the saved catalog's views; `list: false` leaves the channel list as it is. */
  readonly renderCatalog: (options?: { list?: boolean }) => void;
  /** The programme lines beside the channel rows, once the guide area started. */
  readonly guideLines?: GuideLines | undefined;
  /** The automatic guide build, once the guide area started. */
  readonly automaticGuides?: AutomaticGuidesControl | undefined;
}
