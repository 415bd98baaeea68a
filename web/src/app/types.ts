// The shape of the application context as the shell's controllers see it: what the areas see
// (records/area_context.ts) and what only the application uses. Names follow the context's
// accessor list; controllers of later parts of the front end join it as they are built.
import type { AreaContext, ContentLibrary, PrimaryPageId } from '../records/area_context';
import type { Preferences } from '../records/preferences';
import type { PagedParserHandle } from '../sources/paged_parser';
import type { OpenInput } from '../sources/paged_source';
import type { BootstrapBoundary, StartupAttempt, StartupObserver } from './bootstrap';
import type { PrimaryPages } from './views';
import type { GuideHost } from '../guide/guide_host';

export type { ContentLibrary, LibraryState, PageState, SourceScanLifecycle } from '../records/area_context';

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

export interface Disposable {
  dispose(): void | Promise<void>;
}

export interface AppContext extends AreaContext {
  readonly DEVICE_KIND_KEY: string;
  readonly bootstrapBoundary: BootstrapBoundary;
  readonly startupObserver: StartupObserver;
  readonly startupJobs: Map<StartupAttempt, AbortController>;
  readonly rendererRecoveryPolicy: RendererRecoveryPolicy;
  storageRecovery: Disposable | undefined;
  /** The pages of the primary view the views registered, by id. */
  readonly pages: PrimaryPages;
  /** Opens one source for reading page by page in a long-lived worker (the snapshot refresh's reader). */
  readonly openPagedParser: (input: OpenInput, signal?: AbortSignal) => Promise<PagedParserHandle>;
  readonly foregroundPlaybackAllowed: boolean;
  readonly admitForegroundPlayback: () => void;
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
  /** The guide host, once the guide area started. */
  readonly guideHost?: GuideHost | undefined;
  /** Wakes the daily guide refresh (free and Paid TV), once the guide area started. */
  readonly wakeDailyRefresh: () => Promise<void>;
  /** Runs guide settings work with the automatic guide work suspended, waking it after. */
  readonly withPausedGuideUpdates: <T>(work: () => Promise<T>) => Promise<T>;
}
