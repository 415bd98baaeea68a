// Builds the page: the application context over the page's shared state, then every
// controller in a fixed order, each under its bootstrap stage, and finally start-up.
import { friendlyFailureText, installed, watchNativeConnection } from '../native/bridge';
import { CatalogStore } from '../records/catalog_store';
import { indexedRecordStore } from '../records/indexed_store';
import { defaultPanelWidth, PreferencesStore } from '../records/preferences';
import { browserRecordsClient, nativeRecordsClient, type RecordsClient } from '../records/records_client';
import { DEVICE_KIND_KEY, pageSettings } from '../records/settings_store';
import { assign, foregroundViewing, idleActivity } from '../records/shared_state';
import { Store } from '../records/store';
import { openPagedParser } from '../sources/paged_parser';
import { parsePlaylistInWorker } from '../sources/parse_launcher';
import { diagnosticsStore } from '../native/events';
import { playbackTrace } from '../player/trace';
import { createCloseBridge } from './close_bridge';
import { CloseOwners } from '../records/close_owners';
import { showConnectionLost } from './connection_lost';
import { attachStartupStatusView, createBootstrapBoundary, createStartupObserver, type StartupAttempt } from './bootstrap';
import { exposeDebugGetter } from '../native/page';
import { makeContext } from './context';
import type { PrimaryPages, ShellComposer } from './views';
import { attachRemoteNavigation, createRemoteEditMode } from './focus';
import { attachCategoryMenu } from './category_menu';
import { attachFloatingScanPanel } from './floating_scan';
import { attachFullscreenDock } from './fullscreen_dock';
import { createViewportLayout } from './layout';
import { importJobs as createImportJobs, liveBrowseJobs } from '../records/joined_jobs';
import { createFullscreenOwner, createNavigation, presentFullscreen } from './navigation';
import { createNotices, createSettings } from './settings/settings';
import { createRendererRecoveryPolicy, createStartup } from './startup';
import { createTelevisionSelects } from './television_selects';
import type { AppContext, ContentLibrary, Disposable, LibraryState, PageState, SourceScanLifecycle } from './types';
import type { ArchiveLibraryControl } from '../records/area_context';
import { startGuideArea, type GuideArea } from '../guide/guide_area';
import { savedGuideInputs } from './guide_inputs';

const ARCHIVE_ID = /^archive-[0-9a-f]{64}$/;
const ACCOUNT_ID = /^account-[0-9a-f]{32}-[0-9a-f]{64}$/;

export function startApplication(views: ShellComposer & PrimaryPages): AppContext {
  // First the gate, the context and the controllers that only need the context: the rest are
  // built from them.
  const bootstrapBoundary = createBootstrapBoundary();
  const rendererRecoveryPolicy = createRendererRecoveryPolicy();
  const startupObserver = createStartupObserver();
  exposeDebugGetter('__ZORV_BOOTSTRAP__', () => bootstrapBoundary.snapshot());
  exposeDebugGetter('__ZORV_STARTUP__', () => startupObserver.snapshot());

  const appElement = document.getElementById('app')!;
  const element = (id: string): HTMLElement => {
    const found = id === 'app' ? appElement : document.getElementById(id);
    if (!found) throw new Error(`The page has no element "${id}".`);
    return found;
  };
  const records: RecordsClient = installed() ? nativeRecordsClient() : browserRecordsClient(indexedRecordStore);
  const preferences = new PreferencesStore(
    {
      read: () => records.readRecord('preferences'),
      write: async (text) => void (await records.writeRecord('preferences', text)),
    },
    defaultPanelWidth(window.innerWidth),
  );
  const notices = createNotices(() => element('notice'));

  const catalog = new CatalogStore();
  const activity = new Store(idleActivity());
  const viewing = new Store(foregroundViewing());
  const closing = () => activity.get().closing;
  const startClosing = () => assign(activity, { closing: true });
  let sourceScan: SourceScanLifecycle | undefined;
  let archiveLibrary: ArchiveLibraryControl | undefined;
  let channelFavorites: AppContext['channelFavorites'];
  let sharingBridge: AppContext['sharingBridge'];
  let installSharing: AppContext['installSharing'];
  let openCasting: AppContext['openCasting'];
  let storageRecovery: Disposable | undefined;
  const startupJobs = new Map<StartupAttempt, AbortController>();
  const importJobs = createImportJobs();
  const libraryQueries = new Store<Readonly<Record<ContentLibrary, string>>>({ live: '', zorvtra: '' });
  const library = new Store<LibraryState>({
    contentLibrary: 'live', libraryIntent: 0, liveLibraryScroll: 0, archiveStorageEpoch: 0, liveBrowseSuspended: false,
  });
  const liveBrowse = liveBrowseJobs();
  const pageState = new Store<PageState>({
    primaryPage: 'watch', primaryIntent: 0, primaryTransitions: Promise.resolve(), guideOpenedFrom: 'channels',
  });
  const closeOwners = new CloseOwners();
  // The event history, then the playback diagnostics: flushed after the owners that report to them.
  const flushDiagnostics = async () => {
    await diagnosticsStore().dispose();
    await playbackTrace().dispose();
  };
  // The live list's reads end before the page's imports and refreshes are joined.
  closeOwners.register('live-browse', () => liveBrowse.join());
  closeOwners.register('source-activity', () => importJobs.join());
  const remoteEditMode = createRemoteEditMode();

  // Controllers built below; the context reads them at use time.
  let settings: ReturnType<typeof createSettings> | undefined;
  let navigation: ReturnType<typeof createNavigation> | undefined;
  let fullscreenOwner: ReturnType<typeof createFullscreenOwner> | undefined;
  let startup: ReturnType<typeof createStartup> | undefined;
  let closeBridge: ReturnType<typeof createCloseBridge> | undefined;
  let televisionSelects: ReturnType<typeof createTelevisionSelects> | undefined;
  let guideArea: GuideArea | undefined;

  const ready = () => appElement.dataset['ready'] === 'true';
  // The watch page is marked idle whenever nothing plays (before the shell is laid, nothing does).
  const playerActive = () => document.getElementById('watch-page')?.hasAttribute('data-player-idle') === false;
  const foregroundPlaybackAllowed = () =>
    !closing() && !document.hidden && viewing.get().nativeForeground && !viewing.get().suspension;

  const context: AppContext = makeContext<AppContext>(
    {
      DEVICE_KIND_KEY: () => DEVICE_KIND_KEY,
      bootstrapBoundary: () => bootstrapBoundary,
      startupObserver: () => startupObserver,
      startupJobs: () => startupJobs,
      importJobs: () => importJobs,
      rendererRecoveryPolicy: () => rendererRecoveryPolicy,
      storageRecovery: () => storageRecovery,
      element: () => element,
      notice: () => notices.notice,
      friendlyError: () => friendlyFailureText,
      records: () => records,
      preferences: () => preferences,
      pages: () => views,
      closeOwners: () => closeOwners,
      catalog: () => catalog,
      settingsStore: () => pageSettings,
      activity: () => activity,
      parsePlaylist: () => parsePlaylistInWorker,
      openPagedParser: () => openPagedParser,
      viewing: () => viewing,
      sourceScan: () => sourceScan,
      archiveLibrary: () => archiveLibrary,
      channelFavorites: () => channelFavorites,
      sharingBridge: () => sharingBridge,
      installSharing: () => installSharing,
      openCasting: () => openCasting,
      libraryQueries: () => libraryQueries,
      library: () => library,
      pageState: () => pageState,
      liveBrowseJobs: () => liveBrowse,
      ready,
      foregroundPlaybackAllowed,
      admitForegroundPlayback: () => () => {
        if (!foregroundPlaybackAllowed()) throw new DOMException('Playback is paused in the background.', 'AbortError');
      },
      privatePlayback: () => (selection) =>
        !!selection && (selection.onDemand === true || ARCHIVE_ID.test(selection.id) || ACCOUNT_ID.test(selection.id)),
      mutateCatalog: () => (work) => catalog.mutate(work),
      applySettings: () => () => settings?.applySettings(),
      renderCatalog: () => (options) => settings?.renderCatalog(options),
      saveSettings: () => (change, stillAuthorized) => settings?.saveSettings(change, stillAuthorized) ?? Promise.resolve(false),
      switchLibrary: () => (target, save, focus) => navigation!.switchLibrary(target, save, focus),
      switchPrimaryPage: () => (page, argument) => navigation!.switchPrimaryPage(page, argument),
      presentPrimaryPage: () => (page) => navigation!.presentPrimaryPage(page),
      presentLibrary: () => () => navigation!.presentLibrary(),
      handleBack: () => () => navigation!.handleBack(),
      fullscreenOwner: () => fullscreenOwner!,
      setExpanded: () => (on) => navigation!.setExpanded(on),
      remoteEditMode: () => remoteEditMode,
      installCloseBridge: () => (attempt) => closeBridge?.install(attempt) ?? Promise.resolve(),
      initialize: () => (retry) => startup!.initialize(retry),
      guideLines: () => guideArea?.guideLines,
      automaticGuides: () => guideArea?.automaticGuides,
      guideHost: () => guideArea?.guideHost,
      wakeDailyRefresh: () => () => guideArea?.wakeDailyRefresh() ?? Promise.resolve(),
      withPausedGuideUpdates: () => (work) => (guideArea ? guideArea.withPausedGuideUpdates(work) : work()),
    },
    {
      storageRecovery: (value) => void (storageRecovery = value),
      sourceScan: (value) => void (sourceScan = value),
      archiveLibrary: (value) => void (archiveLibrary = value),
      channelFavorites: (value) => void (channelFavorites = value),
      sharingBridge: (value) => void (sharingBridge = value),
      installSharing: (value) => void (installSharing = value),
      openCasting: (value) => void (openCasting = value),
    },
  );
  startup = createStartup(context);
  closeOwners.register('startup', () => startup!.settled());
  // The guide's owners start before the views that show their lines.
  guideArea = startGuideArea(context, {
    automaticWorkAllowed: () => rendererRecoveryPolicy.allowAutomaticWork(),
    playing: playerActive,
    inputs: savedGuideInputs(records),
  });

  const disposers: Array<() => void | Promise<void>> = [];
  // Stage "shell": the template with the views' markup, and the television layout before the
  // first paint.
  bootstrapBoundary.run('shell', () => {
    const template = document.getElementById('shell-template');
    if (!(template instanceof HTMLTemplateElement)) throw new Error('The shell template is missing.');
    appElement.replaceChildren(template.content.cloneNode(true));
    views.compose(appElement);
    if (installed()) {
      // No saved kind: the device capabilities decide during start-up.
      const kind = pageSettings.deviceKind();
      if (kind) appElement.dataset['deviceKind'] = kind;
    }
    attachStartupStatusView(startupObserver, appElement);
    disposers.push(attachFloatingScanPanel(appElement, element('inline-source-scan'), element('screen'), element('watch-page')));
  });

  bootstrapBoundary.run('viewing-controls', () => {
    fullscreenOwner = createFullscreenOwner(context, (on) => presentFullscreen(context, on));
    closeOwners.register('fullscreen', () => fullscreenOwner!.close());
    disposers.push(attachFullscreenDock({
      app: appElement,
      screen: element('screen'),
      dock: element('player-dock'),
      fallbackFocus: () => element('fullscreen-button'),
      playing: playerActive,
      toggle: () => void fullscreenOwner!.toggle(),
    }));
    const compact = element('compact-view') as HTMLSelectElement;
    compact.value = 'watch';
  });
  bootstrapBoundary.run('settings', () => {
    settings = createSettings(context);
    disposers.push(() => settings?.dispose());
  });
  appElement.inert = true; // until start-up is ready
  bootstrapBoundary.run('viewport', () => {
    const categories = attachCategoryMenu({
      filterBar: element('filter-bar'),
      compactSelect: element('compact-filter'),
      header: element('list-header'),
      count: element('channel-count'),
      app: appElement,
    });
    const layout = createViewportLayout(context);
    const detachRemote = attachRemoteNavigation(context);
    // The in-app select lists exist only while the device is a television.
    const syncTelevision = () => {
      const television = appElement.dataset['deviceKind'] === 'tv' && !closing();
      if (television && !televisionSelects) televisionSelects = createTelevisionSelects(appElement);
      if (!television && televisionSelects) {
        televisionSelects.dispose();
        televisionSelects = undefined;
      }
      categories.sync(); // the compact select is drawn differently now
    };
    const kindObserver = new MutationObserver(syncTelevision);
    kindObserver.observe(appElement, { attributes: true, attributeFilter: ['data-device-kind'] });
    syncTelevision();
    disposers.push(() => categories.dispose(), () => layout.dispose(), detachRemote, () => kindObserver.disconnect(), () => televisionSelects?.dispose());
  });
  bootstrapBoundary.run('playback', () => {
    navigation = createNavigation(context);
    closeOwners.register('page-transitions', () => pageState.get().primaryTransitions);
    disposers.push(() => navigation?.dispose());
    exposeDebugGetter('__ZORV_PRIMARY_TRANSITION__', () => ({
      ...navigation!.primarySnapshot(),
      nativeForeground: viewing.get().nativeForeground,
      documentHidden: document.hidden,
      closing: closing(),
    }));
    exposeDebugGetter('__ZORV_LIBRARY_TRANSITION__', () => navigation!.librarySnapshot());
    element('expand-button').addEventListener('click', () =>
      navigation!.setExpanded(!appElement.classList.contains('expanded')),
    );
    element('fullscreen-button').addEventListener('click', () => void fullscreenOwner!.toggle());
    // Stop leaves full screen and the expanded player: the list it gives the focus back to shows again.
    element('vod-stop').addEventListener('click', () => {
      navigation!.setExpanded(false);
      void fullscreenOwner!.set(false).catch(() => undefined);
    });
    element('live-tv-button').addEventListener('click', () =>
      navigation!.switchLibrary('live').catch((error: unknown) => notices.notice(friendlyFailureText(error))),
    );
    element('zorvtra-button').addEventListener('click', () =>
      navigation!.switchLibrary('zorvtra').catch((error: unknown) => notices.notice(friendlyFailureText(error))),
    );
    element('search').addEventListener('input', (event) => {
      const value = (event.target as HTMLInputElement).value;
      assign(libraryQueries, { [library.get().contentLibrary]: value });
      element('clear-search').hidden = value === '';
    });
    element('clear-search').addEventListener('click', () => {
      const search = element('search') as HTMLInputElement;
      search.value = '';
      assign(libraryQueries, { [library.get().contentLibrary]: '' });
      element('clear-search').hidden = true;
      search.focus();
    });
    for (const filter of element('filter-bar').querySelectorAll<HTMLButtonElement>('.row-filter')) {
      filter.addEventListener('click', () => {
        for (const other of element('filter-bar').querySelectorAll('.row-filter')) {
          other.setAttribute('aria-pressed', String(other === filter));
        }
        (element('compact-filter') as HTMLSelectElement).value = filter.dataset['filter']!;
      });
    }
  });

  // Close protocol: the freeze, then every owner registered with `closeOwners`.
  bootstrapBoundary.run('initialization', () => {
    closeBridge = createCloseBridge({
      freeze() {
        // The archive player lets go of its stream first; its close owner joins this stop.
        void context.archiveLibrary?.stopForClose().catch(() => undefined);
        startClosing();
        assign(library, { libraryIntent: library.get().libraryIntent + 1 });
        assign(pageState, { primaryIntent: pageState.get().primaryIntent + 1 });
        televisionSelects?.dispose();
        televisionSelects = undefined;
        void fullscreenOwner?.close().catch(() => undefined);
        for (const controller of startupJobs.values()) controller.abort();
        storageRecovery?.dispose();
        storageRecovery = undefined;
        appElement.inert = false;
        for (const id of ['topbar', 'workspace']) element(id).inert = true;
        for (const dialog of document.querySelectorAll('dialog')) {
          if (dialog.id !== 'close-dialog') dialog.inert = true;
        }
      },
      owners: closeOwners,
      finalization: {
        catalogWrites: async () => void (await catalog.writes),
        preferences: async () => void (await preferences.settledSnapshot()),
        eventHistory: () => diagnosticsStore().dispose(),
        diagnostics: () => playbackTrace().dispose(),
      },
    });
  });

  // Page hide: everything is disposed without waiting.
  window.addEventListener('pagehide', () => {
    startClosing();
    assign(library, { libraryIntent: library.get().libraryIntent + 1 });
    closeOwners.hide();
    void flushDiagnostics().catch(() => undefined);
    for (const dispose of disposers) {
      try {
        void Promise.resolve(dispose()).catch(() => undefined);
      } catch {
        // Unloading goes on whatever a disposal does.
      }
    }
  });

  // Without its program the page can do nothing more: stop its work and say what happened.
  if (installed()) {
    watchNativeConnection((loss) => {
      startClosing();
      for (const controller of startupJobs.values()) controller.abort();
      storageRecovery?.dispose();
      storageRecovery = undefined;
      showConnectionLost(loss);
    });
  }

  bootstrapBoundary.mounted();
  startup.initialize().catch(() => undefined); // the recovery dialog reports it
  return context;
}
