// The application context as an area's controllers see it: the saved state they read, the
// stores and owners the application hands them, and the application's actions they call. The
// application's own context (app/types.ts) extends it, so no area depends on the application.
import type { CatalogDocument, ParseResult } from './catalog_document';
import type { CloseOwners } from './close_owners';
import type { JoinedJobs } from './joined_jobs';
import type { PreferencesStore } from './preferences';
import type { RecordsClient } from './records_client';

export type ContentLibrary = 'live' | 'zorvtra';

export type PrimaryPageId = 'watch' | 'guide';

export interface LibraryState {
  contentLibrary: ContentLibrary;
  libraryIntent: number;
  liveLibraryScroll: number;
  archiveStorageEpoch: number;
  liveBrowseSuspended: boolean;
  /** The live list's reads in flight; leaving the live library aborts them and waits for them. */
  readonly liveBrowseJobs: JoinedJobs;
}

export interface PageState {
  primaryPage: PrimaryPageId;
  primaryIntent: number;
  primaryTransitions: Promise<void>;
  guideOpenedFrom: 'watch' | 'channels';
}

/** The source scan as the application's background sees it. */
export interface SourceScanLifecycle {
  /** Stops running work, saving what it confirmed; resolves once it has stopped. */
  suspend(): Promise<void>;
  /** Takes up what `suspend` stopped; resolves when that work ends, rejects when it cannot start. */
  resume(): Promise<void>;
}

/** The part of the LAN sharing bridge that cleanup needs. */
export interface SharingBridge {
  stop(): Promise<void>;
}

export interface AreaContext {
  readonly element: (id: string) => HTMLElement;
  readonly notice: (text: string) => void;
  readonly friendlyError: (failure: unknown) => string;
  readonly records: RecordsClient;
  readonly preferences: PreferencesStore;
  /** Where every owner the page starts registers its disposal for the close protocol. */
  readonly closeOwners: CloseOwners;
  catalog: CatalogDocument;
  catalogRevision: number;
  persistedCatalogRevision: string;
  catalogBrowseReady: boolean;
  catalogBrowseViewRevision: number;
  catalogWrites: Promise<unknown>;
  applicationClosing: boolean;
  /** The LAN sharing bridge while one is installed; stopped when saved channels change under it. */
  sharingBridge?: SharingBridge;
  transferBusy: boolean;
  importRunning: boolean;
  /** Source imports and refreshes in flight; closing aborts them and waits for them. */
  readonly importJobs: JoinedJobs;
  /** A scan is adding channels. */
  addingChannels: boolean;
  /** Parses one playlist in its own background worker (the import and refresh controllers' parse). */
  /** `text` is the playlist, or a chosen file that is read where it is parsed. */
  readonly parsePlaylist: (text: string | Blob, sourceId: string, signal?: AbortSignal) => Promise<ParseResult>;
  nativeViewingForeground: boolean;
  backgroundSuspension: Promise<void> | undefined;
  foregroundGeneration: number;
  /** Set by the scan controller once mounted, so that the background puts the scan away with the rest. */
  sourceScan: SourceScanLifecycle | undefined;
  readonly libraryQueries: Record<ContentLibrary, string>;
  readonly library: LibraryState;
  readonly pageState: PageState;
  readonly ready: boolean;
  readonly privatePlayback: (selection: { id: string; onDemand?: boolean } | null | undefined) => boolean;
  readonly mutateCatalog: <T>(work: () => Promise<T>) => Promise<T>;
  readonly applySettings: () => void;
  /** Redraws the saved catalog's views; `list: false` leaves the channel list as it is. */
  readonly renderCatalog: (options?: { list?: boolean }) => void;
}
