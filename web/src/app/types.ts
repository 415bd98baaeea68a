// The shape of the application context as the shell's controllers see it. Names follow the
// context's accessor list; controllers of later parts of the front end join it as they are built.
import type { CatalogDocument } from '../records/catalog_document';
import type { PreferencesStore, Preferences } from '../records/preferences';
import type { RecordsClient } from '../records/records_client';
import type { PagedParserHandle } from '../sources/paged_parser';
import type { OpenInput } from '../sources/paged_source';
import type { ParseResult } from '../sources/playlist';
import type { SharingBridge } from '../sources/playback_cleanup';
import type { BootstrapBoundary, StartupAttempt, StartupObserver } from './bootstrap';
import type { JoinedJobs } from './joined_jobs';
import type { CloseOwners } from './close_owners';
import type { PageRegistry, PrimaryPageId } from './context';

export type ContentLibrary = 'live' | 'zorvtra';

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

export interface RendererRecoveryPolicy {
  initialize(): Promise<void>;
  allowAutomaticWork(): boolean;
  authorize(kind: string): void;
  status(): 'pending' | 'recovered' | 'ordinary' | 'unavailable';
}

export interface FullscreenOwner {
  active(): boolean;
  busy(): boolean;
  set(on: boolean, forced?: boolean): Promise<void>;
  toggle(): Promise<void>;
  nativeExited(): void;
  close(): Promise<void>;
  dispose(): void;
}

export interface RemoteEditMode {
  navigate(field: HTMLElement): void;
  begin(field: HTMLElement): void;
  isNavigation(field: Element | null): boolean;
  isEditing(field: Element | null): boolean;
  /** True while `field` is the arrow-reached field and the user is typing in it. */
  ownedEditingSession(field: Element | null): boolean;
  exit(): boolean;
  clear(): void;
}

/** The source scan as the application's background sees it. */
export interface SourceScanLifecycle {
  /** Stops running work, saving what it confirmed; resolves once it has stopped. */
  suspend(): Promise<void>;
  /** Takes up what `suspend` stopped; resolves when that work ends, rejects when it cannot start. */
  resume(): Promise<void>;
}

export interface Disposable {
  dispose(): void | Promise<void>;
}

export interface AppContext {
  readonly DEVICE_KIND_KEY: string;
  readonly bootstrapBoundary: BootstrapBoundary;
  readonly startupObserver: StartupObserver;
  readonly startupJobs: Map<StartupAttempt, AbortController>;
  readonly rendererRecoveryPolicy: RendererRecoveryPolicy;
  storageRecovery: Disposable | undefined;
  readonly element: (id: string) => HTMLElement;
  readonly notice: (text: string) => void;
  readonly friendlyError: (failure: unknown) => string;
  readonly records: RecordsClient;
  readonly preferences: PreferencesStore;
  readonly pages: PageRegistry;
  /** Where every owner the page starts registers its disposal for the close protocol. */
  readonly closeOwners: CloseOwners;
  catalog: CatalogDocument;
  catalogRevision: number;
  persistedCatalogRevision: string;
  catalogBrowseReady: boolean;
  catalogBrowseViewRevision: number;
  catalogWrites: Promise<unknown>;
  applicationClosing: boolean;
  castingAvailable: boolean;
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
  /** Opens one source for reading page by page in a long-lived worker (the snapshot refresh's reader). */
  readonly openPagedParser: (input: OpenInput, signal?: AbortSignal) => Promise<PagedParserHandle>;
  nativeViewingForeground: boolean;
  backgroundSuspension: Promise<void> | undefined;
  foregroundGeneration: number;
  /** Set by the scan controller once mounted, so that the background puts the scan away with the rest. */
  sourceScan: SourceScanLifecycle | undefined;
  readonly libraryQueries: Record<ContentLibrary, string>;
  readonly library: LibraryState;
  readonly pageState: PageState;
  readonly ready: boolean;
  readonly foregroundPlaybackAllowed: boolean;
  readonly admitForegroundPlayback: () => void;
  readonly privatePlayback: (selection: { id: string; onDemand?: boolean } | null | undefined) => boolean;
  readonly mutateCatalog: <T>(work: () => Promise<T>) => Promise<T>;
  readonly applySettings: () => void;
  /** Redraws the saved catalog's views; `list: false` leaves the channel list as it is. */
  readonly renderCatalog: (options?: { list?: boolean }) => void;
  readonly saveSettings: (change: (draft: Preferences) => void, stillAuthorized?: () => boolean) => Promise<boolean>;
  readonly switchLibrary: (library: ContentLibrary, savePreference?: boolean, restoreFocus?: boolean) => Promise<void>;
  readonly switchPrimaryPage: (page: PrimaryPageId, argument?: string) => Promise<void>;
  readonly presentPrimaryPage: (page: PrimaryPageId) => void;
  readonly presentLibrary: () => void;
  readonly handleBack: () => Promise<boolean>;
  readonly fullscreenOwner: FullscreenOwner;
  readonly setExpanded: (on: boolean) => void;
  readonly remoteEditMode: RemoteEditMode;
  readonly installCloseBridge: (attempt?: StartupAttempt) => Promise<void>;
  readonly initialize: (retry?: boolean) => Promise<void>;
}
