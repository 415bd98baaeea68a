// The shape of the application context as the shell's controllers see it. Names follow the
// context's accessor list; controllers of later parts of the front end join it as they are built.
import type { CatalogStore } from '../records/catalog_store';
import type { PreferencesStore, Preferences } from '../records/preferences';
import type { RecordsClient } from '../records/records_client';
import type { SettingsStore } from '../records/settings_store';
import type { ActivityStore, ViewingStore } from '../records/shared_state';
import type { Store } from '../records/store';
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
  /** The saved catalog, its counters and its chain of writes. */
  readonly catalog: CatalogStore;
  /** The page's local storage, for the settings kept there. */
  readonly settingsStore: SettingsStore;
  /** What the application is busy with, closing included. */
  readonly activity: ActivityStore;
  /** The LAN sharing bridge while one is installed; stopped when saved channels change under it. */
  sharingBridge?: SharingBridge;
  /** Source imports and refreshes in flight; closing aborts them and waits for them. */
  readonly importJobs: JoinedJobs;
  /** Parses one playlist in its own background worker (the import and refresh controllers' parse). */
  /** `text` is the playlist, or a chosen file that is read where it is parsed. */
  readonly parsePlaylist: (text: string | Blob, sourceId: string, signal?: AbortSignal) => Promise<ParseResult>;
  /** Opens one source for reading page by page in a long-lived worker (the snapshot refresh's reader). */
  readonly openPagedParser: (input: OpenInput, signal?: AbortSignal) => Promise<PagedParserHandle>;
  /** Whether the page is in front of the user: foreground, background suspension, casting. */
  readonly viewing: ViewingStore;
  /** Set by the scan controller once mounted, so that the background puts the scan away with the rest. */
  sourceScan: SourceScanLifecycle | undefined;
  /** The search text kept for each library. */
  readonly libraryQueries: Store<Readonly<Record<ContentLibrary, string>>>;
  readonly library: Store<LibraryState>;
  readonly pageState: Store<PageState>;
  /** The live list's reads in flight; leaving the live library aborts them and waits for them. */
  readonly liveBrowseJobs: JoinedJobs;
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
