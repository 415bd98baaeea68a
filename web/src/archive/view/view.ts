// The Zorvtra library's views: the library panel in the channel list's place and the selected
// title's detail pane above the player. Only the installed application shows them: the archive
// lives in the core.
import './archive_library.css';
import libraryMarkup from './archive_library.html?raw';
import detailsMarkup from './archive_details.html?raw';
import { installed, listen, shellBridge, type NativeBridge } from '../../native/bridge';
import type { AreaContext } from '../../records/area_context';
import type { View } from '../../records/view';
import type { MountedPlayer } from '../../player';
import { archiveCatalog, type ContentType, type LanguageMode } from '../catalog_client';
import { DiscoveryRunner } from '../discovery';
import { DownloadController } from '../download_controller';
import { downloadsClient, type ListenFor } from '../downloads_client';
import { ArchiveLibraryView, WAITING_TEXT, firstPlayableFile } from '../library_view';
import { ArchivePlayer, archiveSelectionId, startFailureValues, type ArchiveSelection } from '../archive_player';
import { isArchiveText } from '../../native/archive_catalog_replies';
import type { ArchiveBackground } from '../../player/view';
import { GUIDE_WAKE_FAILED, playbackIntents } from '../playback_intent';
import { ProviderWarnings } from '../provider_warnings';
import { lookupSeries } from '../series';
import { playbackTrace } from '../../player/trace';
import { diagnosticsStore } from '../../native/events';
import { ArchivePlaybackClient, BookmarkClient } from '../playback_client';
import { chooseResume } from '../resume_dialog';
import { ArchiveLibraryState } from '../library_state';

export interface ArchiveViewContext {
  readonly app: AreaContext;
  readonly mounted: { readonly player?: MountedPlayer | undefined };
}

/** The way to the core, and its events: the shell's, or a page's stand-in when it sets one. */
export interface ArchiveCore {
  bridge: NativeBridge;
  listen: ListenFor;
}

declare global {
  interface Window {
    /** In the browser preview, a test's stand-in that answers the archive commands (screenshots). */
    __ZORV_ARCHIVE_CORE__?: ArchiveCore;
  }
}

function archiveCore(): ArchiveCore | undefined {
  if (installed()) return { bridge: shellBridge, listen: (event, handler) => listen(event, handler) };
  // Only the browser preview takes a stand-in; the installed application never reroutes.
  return window.__ZORV_ARCHIVE_CORE__;
}

const decadeLabel = (decade: number | null) => (decade === null ? 'All years' : decade === 2020 ? '20s+' : `${String(decade).slice(2)}s`);

export const archiveLibraryView: View<ArchiveViewContext> = {
  id: 'archive-library',
  region: 'browser',
  markup: libraryMarkup,
  mount({ app, mounted }) {
    const core = archiveCore();
    if (!core) return;
    const byId = <T extends HTMLElement>(id: string) => app.element(id) as T;
    const kind = byId<HTMLSelectElement>('zorvtra-kind-select');
    const decadeSelect = byId<HTMLSelectElement>('zorvtra-decade-select');
    const language = byId<HTMLSelectElement>('zorvtra-language');
    const runtimeScope = () =>
      app.ready && !app.activity.get().closing ? `archive-storage-${app.library.get().archiveStorageEpoch}` : null;
    const activeScope = () => (app.library.get().contentLibrary === 'zorvtra' ? runtimeScope() : null);
    const browseOptions = () => {
      const chosen = kind.value;
      const decade = decadeSelect.value === 'all' ? null : Number(decadeSelect.value);
      return {
        decade,
        favoritesOnly: chosen === 'favorites',
        contentType: (chosen === 'favorites' ? 'all' : chosen) as ContentType,
        languageMode: language.value as LanguageMode,
      };
    };

    const catalog = archiveCatalog(core.bridge);
    const state = new ArchiveLibraryState();
    // Each start-up attempt opens the storage anew: the revision and the resume choice of the old one go.
    let epoch = app.library.get().archiveStorageEpoch;
    const unwatchStorage = app.library.subscribe((library) => {
      if (library.archiveStorageEpoch === epoch) return;
      epoch = library.archiveStorageEpoch;
      state.storageChanged();
    });
    const downloads = new DownloadController(downloadsClient(core.bridge, core.listen), {
      readyScope: runtimeScope,
      // The saved copy stops playing, and is forgotten as a resume choice, before it goes.
      beforeRemove: async (downloadRef) => {
        if (state.resumeChoice?.downloadRef === downloadRef) state.setResumeChoice(undefined);
        if (player?.selection?.downloadRef === downloadRef) await player.forget();
      },
    });
    const providerWarnings = new ProviderWarnings();
    const discovery = new DiscoveryRunner({
      catalog, readyScope: runtimeScope, publicStep: true,
      committed: (step) => state.recordRevision(step.revision),
      publicCommitted(step) {
        state.recordRevision(step.revision);
        for (const code of providerWarnings.observe(step)) void diagnosticsStore().emit({ operation: 'application', level: 'warning', code });
      },
    });
    let view: ArchiveLibraryView | undefined;
    const intents = playbackIntents({
      guides: () => app.automaticGuides,
      playing: () => document.getElementById('app')?.hasAttribute('data-player-idle') === false,
      wakeFailed() {
        void diagnosticsStore().emit({ operation: 'guide', level: 'warning', code: 'guide-failed', reason: 'background-wake' });
        app.notice(GUIDE_WAKE_FAILED);
      },
    });
    const onDemand = mounted.player?.onDemand;
    const player = onDemand
      ? new ArchivePlayer({
          decoder: onDemand,
          playback: new ArchivePlaybackClient(core.bridge),
          bookmarks: new BookmarkClient(core.bridge),
          readyScope: runtimeScope,
          catalogRevision: () => state.revision,
          beginPlaybackIntent: () => intents.begin(),
          beforeStart: () => onDemand.stopOthers(),
          chooseResume,
          confirmedDead(reply) {
            state.recordRevision(reply.revision);
            app.notice('The selected Archive file is no longer available and was removed from playable results.');
          },
          startFailed: (phase, error) => playbackTrace().observe('zorvtra', 'error', startFailureValues(phase, error)),
          bookmarkFailed: (text) => app.notice(text),
          failed: (text) => app.notice(text),
        })
      : undefined;

    // In the compact layout the details and the player sit on the watch view.
    const showWatch = () => {
      const phoneWatch = document.getElementById('phone-watch-button');
      if (phoneWatch && phoneWatch.offsetParent !== null) return phoneWatch.click();
      const compact = document.getElementById('compact-view') as HTMLSelectElement | null;
      if (compact && document.getElementById('app')?.classList.contains('compact-content') && compact.value !== 'watch') {
        compact.value = 'watch';
        compact.dispatchEvent(new Event('change'));
      }
    };
    // A choice of the library's (or of a share card's) replaces a pending resume choice.
    const play = async (selection: ArchiveSelection, signal?: AbortSignal) => {
      if (!player) throw new Error('Archive playback requires the installed application.');
      state.setResumeChoice(undefined);
      await player.select(selection, signal);
    };
    const search = byId<HTMLInputElement>('search');
    view = new ArchiveLibraryView({
      input: search,
      catalog,
      index: state,
      readyScope: activeScope,
      browseOptions,
      discovery,
      downloads,
      onSelect: play,
      onPlaySaved: async (entry, revision, signal) => {
        if (!player) throw new Error('Archive playback requires the installed application.');
        state.setResumeChoice(undefined);
        await player.selectSaved(entry, revision, signal);
      },
      onTitleSelected: showWatch,
      runtimeScope,
      clearFilters() {
        decadeSelect.value = 'all';
        language.value = 'english-first';
        setSearch('');
        filtersChanged(false);
      },
      seriesLookup: (query, signal) => lookupSeries(core.bridge, query, signal),
      // Discovery stops and a streamed title inside the removed scope stops before the core removes it.
      beforeRemove: async (target) => {
        await discovery.suspend();
        const inScope = (chosen: ArchiveSelection) => target.kind === 'library' ||
          (chosen.titleRef === target.titleRef && (target.kind === 'title' || chosen.fileRef === target.fileRef));
        if (state.resumeChoice && inScope(state.resumeChoice)) state.setResumeChoice(undefined);
        const playing = player?.selection;
        if (!playing || playing.downloadRef !== undefined) return;
        if (inScope(playing)) await player!.forget();
      },
    }, {
      panel: byId('zorvtra-panel'),
      results: byId('zorvtra-results'),
      spacer: byId('zorvtra-rows'),
      status: byId('zorvtra-status'),
      cancel: byId('zorvtra-cancel'),
      loaded: byId('zorvtra-loaded'),
      progress: byId('zorvtra-discovery-progress'),
      explore: byId('zorvtra-explore'),
      exploreSummary: byId('zorvtra-explore-summary'),
      exploreList: byId('zorvtra-explore-list'),
      downloads: byId('zorvtra-downloads'),
      downloadsSummary: byId('zorvtra-downloads-summary'),
      downloadsBody: byId('zorvtra-downloads-body'),
      details: byId('archive-details'),
      onlineSearch: byId('zorvtra-online-search'),
      filters: byId('zorvtra-filter-details'),
      footer: byId('zorvtra-footer'),
      emptyActions: byId('zorvtra-empty-actions'),
      series: byId('zorvtra-series'),
      management: byId('settings-body').querySelector<HTMLElement>('[data-settings-panel="sources"]') ?? undefined,
    });
    const shownView = view;
    // The search box's own input handlers keep the library's text and run its search.
    function setSearch(text: string): void {
      search.value = text;
      search.dispatchEvent(new Event('input', { bubbles: true }));
    }

    const status = byId('zorvtra-filter-status');
    function filtersChanged(requery = true): void {
      const options = browseOptions();
      status.textContent = `${decadeLabel(options.decade)}${options.favoritesOnly ? ' · Favorites' : ''} · Source-listed years`;
      if (!requery || app.library.get().contentLibrary !== 'zorvtra') return;
      void discovery.suspend().then(() => shownView.query(search.value));
    }
    for (const select of [kind, decadeSelect, language]) select.addEventListener('change', () => filtersChanged());

    // A title that played when the page went to the background; Resume opens it again.
    const background: ArchiveBackground = {
      title: () => state.resumeChoice?.fileTitle ?? null,
      async resume() {
        const choice = state.resumeChoice;
        state.setResumeChoice(undefined);
        if (choice && player) await player.select(choice);
      },
      forget: () => state.setResumeChoice(undefined),
      subscribe: (listener) => state.subscribe(listener),
    };
    // The close starts stopping the player at its freeze; the owner waits for that same stop.
    let closingStop: Promise<void> | undefined;
    const stopForClose = () => (closingStop ??= player?.stop() ?? Promise.resolve());
    app.archiveLibrary = {
      resume: (text) => shownView.resume(text),
      suspend: () => shownView.suspend(),
      async stopPlayback() {
        state.background(player);
        await player?.stop();
      },
      stopForClose,
      dismissFilters: () => shownView.dismissFilters(),
      dismissEpisodes: () => shownView.dismissEpisodes(),
      playingTitle() {
        const playing = player?.selection;
        return playing && { name: playing.title, titleRef: playing.titleRef, selectionId: archiveSelectionId(playing.fileRef) };
      },
      async playableFile(titleRef, name) {
        const revision = state.revision;
        if (revision === null) return undefined;
        const file = await firstPlayableFile(catalog, titleRef, revision);
        // The link's name is the sender's: it names the title only where the library's texts allow it.
        return file && { titleRef, fileRef: file.fileRef, expectedRevision: revision, title: isArchiveText(name, 512) ? name : file.title, fileTitle: file.title };
      },
      // A shared title plays where it can be seen.
      play(file) {
        showWatch();
        return play({ ...file });
      },
      async addFavorite(titleRef) {
        const revision = state.revision;
        if (revision === null) throw new Error(WAITING_TEXT);
        const receipt = await catalog.setFavorite(titleRef, revision, true);
        state.recordRevision(receipt.revision);
        await shownView.query(search.value, true);
      },
      search: setSearch,
    };
    byId('zorvtra-button').hidden = false;
    if (player && mounted.player) {
      const detach = mounted.player.attachArchive({
        get engaged() {
          return player.engaged;
        },
        handoff: (action, signal) => player.handoff(action, signal),
        allowsHttp: (url) => player.allowsHttp(url),
        allowsRequest: (url) => player.allowsRequest(url),
        background,
        async stop(returnFocus) {
          const stopped = player.selection ?? state.resumeChoice;
          state.setResumeChoice(undefined);
          await player.forget();
          if (returnFocus && stopped) shownView.focusSelection(stopped);
        },
        async restart() {
          const last = state.resumeChoice ?? player.lastSelection;
          state.setResumeChoice(undefined);
          if (!last) return false;
          await player.select(last);
          return true;
        },
      });
      app.closeOwners.register('archive-player-stop', () => stopForClose());
      app.closeOwners.register('archive-player', () => player.dispose().finally(detach));
    }
    shownView.attachKeyboard();
    app.closeOwners.register('archive-keyboard', () => shownView.detachKeyboard());
    app.closeOwners.register('archive-search', () => {
      unwatchStorage();
      shownView.dispose();
    });
    app.closeOwners.register('archive-discovery', () => discovery.dispose());
    app.closeOwners.register('archive-downloads', () => downloads.dispose());
    Object.defineProperty(window, '__ZORV_ARCHIVE_ARTWORK__', {
      configurable: true, enumerable: false, get: () => Object.freeze(shownView.artworkSnapshot()),
    });
    Object.defineProperty(window, '__ZORV_ARCHIVE_LIBRARY__', {
      configurable: true, enumerable: false, get: () => Object.freeze({ ...shownView.counts(), downloads: downloads.snapshot() }),
    });
    if (player) {
      Object.defineProperty(window, '__ZORV_ARCHIVE_RELEASE__', { configurable: true, enumerable: false, get: () => player.releaseTimings() });
    }
  },
};

/** The detail pane is markup only; the library view fills it. */
export const archiveDetailsView: View<ArchiveViewContext> = {
  id: 'archive-details',
  region: 'player',
  markup: detailsMarkup,
};
