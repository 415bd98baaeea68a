// Mounts the free-channel library on the shell's list elements: the query client over the
// core, one channel window and the list, driven by the search field and the filter chips, with
// the personal layer over it (favourites, own categories, removals: library_edits.ts).
// Only the installed application has the core's page query; the browser preview answers the
// same pages from the saved catalog in memory (local_channels.ts).

import { assign } from '../records/shared_state';
import { callNative, installed, requestNative, shellBridge } from '../native/bridge';
import { SpeechRecognizerClient, speechSearch } from './voice_search';
import type { AreaContext } from '../records/area_context';
import type { MountedPlayer } from '../player';
import { showWatchView } from '../player/watch_view';
import { BrowseStateStore, type BrowseState } from './browse_state';
import { createCatalogQueryClient, FILTERS, type CatalogPage, type ChannelRow, type Filter, type PageRequest } from './catalog_query';
import { baseRowHeightFor, ChannelList, type HistoryStatus } from './channel_list';
import { BROWSING_SUSPENDED, ChannelWindow } from './channel_window';
import { mountHideAdult } from './hide_adult';
import { provideLiveBrowseScope } from './live_browse_scope';
import { mountClearHistory } from './clear_history';
import { HistoryRecorder } from './history_recorder';
import { markedChannels, mountLibraryEdits, slowChannels } from './library_edits';
import { NOT_REMOVED } from './channel_actions';
import { mountDockActions } from './dock_actions';
import { localPager } from './local_channels';
import { LogoCache } from './logo_cache';
import { SortPanel, type CountrySummary } from './sort_panel';
import { mountSportsFilters } from './sports_filters';
import { ViewingSettingsClient } from './viewing_settings';
import { WatchHistoryStore, type HistoryScope } from './watch_history';
import { AccountChannelsClient, NOT_IMPORTED_TEXT } from './account_channels_client';
import { AccountBrowser } from './account_browser';
import { AccountsClient, type AccountMetadata } from './accounts_client';
import { LibraryTabs } from './library_tabs';
import { accountLibraryLink, mountAccountPicker } from './account_picker';
import { AccountPreferenceWriter } from './account_preference_writer';
import { paidPresentation } from './paid_presentation';
import { AccountGuideClient } from './account_guide_client';
import { AccountRowLines } from './account_row_lines';
import { GameDateLookup } from './game_dates';
import { readPublicListing } from './public_listing';
import { configuredAddress, NFL_GAME_CENTER_SETTING } from '../sources/service_addresses';
import { accountChannelActions, accountRestoreLink } from './account_edits';
import {
  CHANNELS_CHANGED, COUNTRY_ONLY, READ_FAILED as ACCOUNT_READ_FAILED, REQUEST_INVALID as ACCOUNT_REQUEST_INVALID, SELECT_ACCOUNT_FIRST,
} from './account_browser';

// The account browser's failures are sentences for the list itself.
const ACCOUNT_TEXTS: ReadonlySet<string> = new Set([
  NOT_IMPORTED_TEXT, CHANNELS_CHANGED, COUNTRY_ONLY, ACCOUNT_READ_FAILED, ACCOUNT_REQUEST_INVALID, SELECT_ACCOUNT_FIRST,
]);


export interface MountedLibrary {
  /** The saved catalog may have changed: re-read when its revision moved. */
  refresh(): void;
  /** Channel up (+1) and down (-1) while watching. */
  selectAdjacent(step: 1 | -1): Promise<void>;
  /** New saved channel check marks, read by the background checker. */
  showCheckMarks(reply: { checks: readonly unknown[]; slowChannels: readonly string[] }): void;
  dispose(): Promise<void>;
}

export function mountLibrary(context: AreaContext, player: MountedPlayer | undefined): MountedLibrary | undefined {
  const element = (id: string) => context.element(id);
  const client = createCatalogQueryClient(shellBridge.invoke, { available: installed });
  let list: ChannelList | undefined;
  const history = new WatchHistoryStore(() => context.settingsStore.ifAvailable());
  const FREE = { kind: 'free' } as const;
  let historyStatus: HistoryStatus = 'loading';
  // The saved channel checks' marks, read again whenever the saved catalog changes.
  let marks = { notResponding: new Set<string>(), slow: new Set<string>() };
  let marksTicket = 0;
  const readMarks = (): void => {
    const ticket = ++marksTicket;
    callNative(shellBridge, 'read_channel_checks', { requestId: crypto.randomUUID() }).then((reply) => {
      if (ticket === marksTicket) showMarks(reply);
    }, () => undefined); // rows simply show no marks
  };
  const showMarks = (reply: unknown): void => {
    marks = { notResponding: new Set(markedChannels(reply)), slow: new Set(slowChannels(reply)) };
    showUnresponsiveChoice();
    list?.redraw();
  };
  // The rows as last drawn, for the edits that start from one.
  const seen = new Map<string, ChannelRow>();
  // An account channel's category, removal and retest: its account's preferences (the writer
  // and the browser below exist before any of these runs).
  const accountActions = accountChannelActions({
    selectionFor: (id) => accountBrowser.selectionFor(id),
    // A write other than a favourite selects the account again: the list reads it anew.
    write: (mutation) => writer.writeAccountPreference(mutation).finally(() => refresh()),
    playing: () => player?.snapshot().selection?.id ?? null,
    stop: () => player?.stop() ?? Promise.resolve(),
    playExactly: (channel, fence) => (player ? player.playAccountChannel(channel, fence, { exact: true }) : Promise.reject(new Error(CHANNELS_CHANGED))),
    notice: (text) => context.notice(text),
  });
  const edits = mountLibraryEdits(context, player, client, {
    row: (id) => seen.get(id),
    redraw: () => {
      list?.redraw();
      dock?.draw();
    },
    reread: () => refresh(),
    // The core's pages carry an edit already; the pages from memory take it from the settings.
    readsSettings: () => list?.mode === 'local',
    settingsAdopted: () => {
      settingsEpoch += 1;
      refresh();
    },
    focusManage: (id) => {
      if (!list?.focusAction(id, 'manage')) context.element('channel-list').focus();
    },
  }, accountActions);
  // The share card adds a saved channel to the favourites through the same toggle as the stars.
  context.channelFavorites = {
    favorite: (id) => edits.favorites.shown(id),
    pending: (id) => edits.favorites.pendingChannelFavorite(id) !== undefined,
    toggle: (id) => edits.favorites.toggleChannelFavorite(id),
  };
  // The live library can be seen and used: its reads and logo fetches run only then.
  const browsing = (): boolean => {
    const library = context.library.get();
    return context.ready && !context.activity.get().closing && !library.liveBrowseSuspended && !document.hidden &&
      context.viewing.get().suspension === undefined && library.contentLibrary === 'live';
  };
  const indexedReady = (): boolean => browsing() && context.viewing.get().nativeForeground && context.catalog.browseReady;
  const logos = new LogoCache({
    readyScope() {
      if (!installed() || !browsing() || context.pageState.get().primaryPage !== 'watch') return null;
      const revision = context.catalog.persistedRevision;
      return { key: `${context.library.get().archiveStorageEpoch}:${revision}`, revision };
    },
    changed: () => list?.changed(),
    transport: (command, args, signal) =>
      requestNative(shellBridge, command, args, { signal, ignoreCancellationFailure: true }),
  });
  const removeLogoPause = context.liveBrowseJobs.onJoin(() => logos.suspend());
  // The paid side: an account's channels through the account browser, in the same list.
  const accountChannels = new AccountChannelsClient(installed() ? shellBridge : undefined);
  const accountBrowser = new AccountBrowser(accountChannels);
  // A favourite toggled on an account row shows its wanted state until the write settles.
  const accountFavorites = new Map<string, boolean>();
  // The tab's host functions are read only when the user switches, after everything is built.
  const tabs = new LibraryTabs({
    capture: () => browseState(),
    restore: (state) => {
      restoreBrowse(state);
      showUnresponsiveChoice();
    },
    select: (account) => accountBrowser.select(account),
  });
  const paid = (): AccountMetadata | null => (tabs.current === 'paid' ? tabs.selectedAccount : null);
  // The history shown and edited is the account's own while an account is shown.
  const historyScope = (): HistoryScope => {
    const account = paid();
    return account ? { kind: 'paid', accountId: account.id } : FREE;
  };
  // The on-demand browser and the Paid TV guide follow the account shown; a page read tells its media revision.
  const presentPaid = (): void => {
    const account = paid();
    const scope = account ? accountBrowser.preferenceScope() : null;
    offerRestore();
    paidPresentation.present(account === null ? null : {
      id: account.id, name: account.name, revision: account.revision,
      ...(scope && scope.accountId === account.id && scope.accountRevision === account.revision ? { mediaRevision: scope.mediaRevision } : {}),
    });
  };
  accountBrowser.subscribeSelection(() => {
    presentPaid();
    readAccountCountries();
  });
  // The days replayed NFL games were played, from the league's game pages (the installed application only).
  const gameDates = new GameDateLookup({
    readPage: readPublicListing,
    origin: () => (installed() ? configuredAddress(NFL_GAME_CENTER_SETTING, context.settingsStore.ifAvailable())?.origin : undefined),
  });
  // What airs now on the visible account rows, beside the free rows' guide lines.
  const rowLines = new AccountRowLines({
    guide: new AccountGuideClient(installed() ? shellBridge : undefined),
    account: () => paid(),
    channel: (row) => {
      const selection = accountBrowser.selectionFor(row.appChannelId);
      return selection ? { epgId: selection.channel.epgId, ppv: selection.ppv } : undefined;
    },
    free: () => context.guideLines,
    shown: () => browsing() && context.viewing.get().nativeForeground,
    gameDates: (rows, signal) => gameDates.dates(rows.map((row) => ({ ...row, description: row.description ?? null })), signal),
  });
  const window_ = new ChannelWindow({
    query: (request, signal) => {
      if (paid()) {
        if (!browsing()) return Promise.reject(new DOMException(BROWSING_SUSPENDED, 'AbortError'));
        return context.liveBrowseJobs.track(signal, (linked) => accountBrowser.query({ ...request, favoritesFirst: false }, linked))
          .then((page) => {
            presentPaid();
            return page;
          });
      }
      // Pages from memory have nothing to pause.
      if (list?.mode !== 'indexed') return Promise.resolve(previewPage(request));
      if (!indexedReady()) return Promise.reject(new DOMException(BROWSING_SUSPENDED, 'AbortError'));
      // Held until it settles, so that leaving the live library can abort it and wait for it.
      return context.liveBrowseJobs.track(signal, (linked) => client.queryPage({ ...request, favoritesFirst: true }, linked));
    },
    // The first reply fences the generation; a changed saved catalog starts a new one (identity).
    revision: () => (paid() ? accountBrowser.revision() : null),
    changed: () => {
      list?.changed();
      // A page read tells the dock whether the playing account channel is among them.
      if (paid()) dock?.draw();
    },
    captureAnchor: (reject) => list?.captureAnchor(reject) ?? null,
    restoreAnchor: (anchor, index, id) => list?.restoreAnchor(anchor, index, id),
  });
  const sportsControls = mountSportsFilters(element('sports-filters'), (facet) => list?.setSportsFacet(facet));
  list = new ChannelList(
    window_,
    { list: element('channel-list'), spacer: element('channel-spacer'), rows: element('channel-rows'), count: element('channel-count'), empty: element('list-empty') },
    {
      baseRowHeight: () => baseRowHeightFor(globalThis.innerWidth, globalThis.innerHeight, element('app').dataset['deviceKind'] === 'tv'),
      logos,
      failureText: (message) => (paid() && message !== null && ACCOUNT_TEXTS.has(message) ? message : null),
      libraryEmpty() {
        if (paid()) return null;
        const { sources, channels } = context.catalog.document;
        if (sources.length === 0) return 'no-sources';
        if (channels.length === 0) return 'empty-sources';
        const removed = removedChannels();
        return channels.every((channel) => removed.has(channel.id)) ? 'removed-channels' : null;
      },
      onSelect(id, row) {
        const start = paid() ? accountStart(id) : freeStart(id, row.name);
        if (start === undefined) return;
        // On a phone or in the compact window the player takes the screen as the channel connects.
        showWatchView();
        void start();
      },
      onFavorite: (id) => (paid() ? void accountFavorite(id) : void edits.favorites.toggleChannelFavorite(id)),
      onManage: (id) => edits.actions.open(id),
      favoriteShown: (id, row) => {
        if (paid()) return accountFavorites.get(id) ?? row.favorite;
        seen.set(id, row);
        return edits.favorites.shown(id);
      },
      pendingFavorite: (id) => (paid() ? accountFavorites.get(id) : edits.favorites.pendingChannelFavorite(id)),
      historyIds: () => history.ids(historyScope()),
      historyStatus: () => historyStatus,
      onHistoryRemove: (id) => void history.remove(historyScope(), id).catch(historyJobFailed),
      marks: (id) => ({ notResponding: marks.notResponding.has(id), slow: marks.slow.has(id) }),
      sportsControls,
      guideLines: () => rowLines,
      ...(installed() ? { indexedReady } : {}),
    },
  );
  const mounted = list;
  const clearHistory = mountClearHistory(element('list-header'), {
    store: history,
    scope: () => historyScope(),
    watched: () => mounted.browseState.filter === 'watched',
    ready: () => historyStatus === 'ready',
    failed: historyJobFailed,
    // An emptied history has no rows to focus: the History chip keeps the user in the list's controls.
    focusList: () => (element('channel-rows').querySelector<HTMLElement>('button.channel') ??
      bar.querySelector<HTMLElement>('.row-filter[data-filter="watched"]'))?.focus(),
  });
  const unsubscribeHistory = history.subscribe(() => {
    mounted.historyChanged();
    clearHistory.update();
  });
  const recorder = new HistoryRecorder(history, {
    freeChannel: (id) => context.catalog.document.channels.some((channel) => channel.id === id),
    currentId: () => player?.snapshot().selection?.id ?? null,
    notice: (text) => context.notice(text),
  });
  const unsubscribePlayer = player?.subscribe((snapshot) => recorder.observe(snapshot));
  const unsubscribeAccountGuide = paidPresentation.subscribeGuide(() => void rowLines.refresh());
  // New programme lines redraw the rows in view.
  // New programme lines redraw the rows in view; the programmes they name also decide the
  // programme matches of the channels in memory. Input the list refuses leaves its last rows.
  const unsubscribeGuideLines = rowLines.onChange(() => {
    try {
      list?.setGuideRows(rowLines.guideRows());
    } catch {
      // kept: the previous rows
    }
    try {
      // An entry without a stop cannot be placed in time.
      list?.setNowPlaying(rowLines.nowPlaying().filter((row) => row.stopMs !== null && row.stopMs > row.startMs));
    } catch {
      // kept: the previous entries
    }
    list?.redraw();
  });
  // A change of the saved guides changes which free channels match by their programmes.
  const unsubscribeSchedules = rowLines.onScheduleChange(() => {
    if (!paid()) list?.refreshProgrammeMembership();
  });
  // The guide works for the rows in view only while the page is in front of the user.
  const guideForeground = (): void =>
    list?.setGuideForeground(context.viewing.get().nativeForeground && !document.hidden && !context.activity.get().closing);
  const unsubscribeViewing = context.viewing.subscribe(guideForeground);
  const unsubscribeActivity = context.activity.subscribe(guideForeground);
  document.addEventListener('visibilitychange', guideForeground);
  // The dock's star and "Remove channel" act on the playing channel like its row's actions.
  // An account channel the pages read hold acts through its account's preferences.
  const accountRow = (id: string) => (accountActions.owns(id) ? accountBrowser.selectionFor(id) : null);
  const dock = player ? mountDockActions(player, {
    kept: (id) => accountRow(id) !== null || (context.catalog.document.channels.some((channel) => channel.id === id) &&
      !context.preferences.snapshot().removedChannels.includes(id)),
    favorite: (id) => {
      const row = accountRow(id);
      return row ? row.favorite : edits.favorites.shown(id);
    },
    pending: (id) => (accountRow(id) ? accountFavorites.get(id) : edits.favorites.pendingChannelFavorite(id)),
    toggle: (id) => (accountRow(id) ? void accountFavorite(id) : void edits.favorites.toggleChannelFavorite(id)),
    remove: (id) => (accountRow(id) ? accountActions.removeChannel(id) : edits.removeSavedChannel(id)),
    failed: () => context.notice(NOT_REMOVED),
  }) : undefined;
  // Channel up and down step through this list, and only while the live library is shown.
  const removeStepper = player?.setChannelStepper((step) =>
    context.library.get().contentLibrary === 'live' ? mounted.selectAdjacent(step) : Promise.resolve());
  // The "watched" view needs the history before its first read. A failed history job is said in
  // the list until the page is opened again: the store's copy can no longer be trusted.
  function historyFailed(): void {
    historyStatus = 'failed';
    mounted.historyChanged();
    clearHistory.update();
  }
  function historyJobFailed(failure: unknown): void {
    historyFailed();
    context.notice(context.friendlyError(failure));
  }
  void history.load().then(() => {
    if (historyStatus === 'loading') historyStatus = 'ready';
    mounted.historyChanged();
    clearHistory.update();
  }, historyFailed);
  const pager = localPager();
  const previewPage = (request: PageRequest): CatalogPage => pager({
    channels: context.catalog.document.channels,
    layer: context.preferences.snapshot(),
    notResponding: (id) => marks.notResponding.has(id),
    slow: (id) => marks.slow.has(id),
    marksKey: marks,
    revision: context.catalog.persistedRevision,
    programmes: (channel) => list?.programmes(channel.sourceId, channel.id) ?? [],
    programmesKey: list?.programmeEpoch,
  }, { ...request, favoritesFirst: true });
  const removedChannels = (): Set<string> => new Set(context.preferences.snapshot().removedChannels);
  const panel = new SortPanel(element('geography-controls'), element('location-sort-button') as HTMLButtonElement, {
    channels: () => {
      const removed = removedChannels();
      return context.catalog.document.channels.filter((channel) => !removed.has(channel.id));
    },
    apply: (filter, sort, registry) => mounted.setGeography(filter, sort, registry),
    summary: () => (paid() ? accountCountries.summary : undefined),
  }, () => context.preferences.snapshot().preferredRegion?.country ?? null);
  // The shown account's countries, read again for another account or selection and a new
  // hide-adult setting; an empty summary stands in while it loads or when it failed.
  const accountCountries = { key: '', summary: { total: 0, countries: [] } as CountrySummary, reading: new AbortController() };
  const readAccountCountries = (): void => {
    const account = paid();
    const key = account ? JSON.stringify([accountBrowser.identity(), mounted.hideAdult]) : '';
    if (key === accountCountries.key) return;
    accountCountries.key = key;
    accountCountries.reading.abort();
    accountCountries.summary = { total: 0, countries: [] };
    panel.update();
    if (!account) return;
    const reading = new AbortController();
    accountCountries.reading = reading;
    accountBrowser.countries(mounted.hideAdult, reading.signal).then((summary) => {
      if (reading.signal.aborted || accountCountries.key !== key) return;
      accountCountries.summary = summary;
      panel.update();
    }, () => undefined); // the panel keeps the empty summary; the list says what failed
  };
  const hideAdult = mountHideAdult(
    element('hide-adult-channels') as HTMLInputElement,
    new ViewingSettingsClient(shellBridge),
    (hide) => {
      mounted.setHideAdult(hide);
      readAccountCountries();
    },
    (text) => context.notice(text),
  );

  const search = element('search') as HTMLInputElement;
  const voice = speechSearch(element('speech-control') as HTMLButtonElement, search, {
    recognizer: new SpeechRecognizerClient(shellBridge),
    notice: (text) => context.notice(text),
  });
  const withdrawBrowseScope = provideLiveBrowseScope(() => {
    const { filter, favoritesOnly, sportsFacet } = mounted.browseState;
    return {
      filter, favoritesOnly, sportsFacet, query: liveQuery(), geography: mounted.geography, historyIds: history.ids(historyScope()),
      hideAdult: mounted.hideAdult,
    };
  });
  const onSearch = (): void => {
    if (context.library.get().contentLibrary === 'live') mounted.search(search.value);
  };
  const onClear = (): void => mounted.search('');
  const bar = element('filter-bar');
  const compact = element('compact-filter') as HTMLSelectElement;
  const chipFilter = (value: string | undefined): Filter | 'favorites-toggle' | undefined => {
    if (value === 'favorites') return 'favorites-toggle';
    if (value === 'not-responding') return 'unresponsive';
    return FILTERS.includes(value as Filter) ? (value as Filter) : undefined;
  };
  const pressChips = (): void => {
    const state = mounted.browseState;
    for (const chip of bar.querySelectorAll<HTMLButtonElement>('.row-filter')) {
      const value = chip.dataset['filter'];
      chip.setAttribute('aria-pressed', String(value === 'favorites' ? state.favoritesOnly : chipFilter(value) === state.filter));
    }
    compact.value = state.favoritesOnly && state.filter === 'all' ? 'favorites' : state.filter === 'unresponsive' ? 'not-responding' : state.filter;
    edits.showUnresponsive(state.filter === 'unresponsive');
    clearHistory.update();
  };
  // "Not responding" is offered only while some saved channel is marked so.
  const unresponsiveChip = bar.querySelector<HTMLButtonElement>('.row-filter[data-filter="not-responding"]');
  const unresponsiveOption = compact.querySelector<HTMLOptionElement>('option[value="not-responding"]');
  const showUnresponsiveChoice = (): void => {
    const removed = removedChannels();
    const count = paid() ? 0 : [...marks.notResponding].filter((id) => !removed.has(id)).length;
    if (unresponsiveChip) {
      unresponsiveChip.hidden = count === 0;
      unresponsiveChip.dataset['count'] = String(count);
    }
    if (unresponsiveOption) {
      unresponsiveOption.hidden = count === 0;
      unresponsiveOption.textContent = count === 0 ? 'Not responding' : `Not responding (${count})`;
    }
    if (count === 0 && mounted.browseState.filter === 'unresponsive') {
      mounted.setFilter('all');
      pressChips();
    }
  };
  showUnresponsiveChoice();
  const onChip = (event: Event): void => {
    const chip = (event.target as HTMLElement).closest<HTMLButtonElement>('.row-filter');
    const filter = chipFilter(chip?.dataset['filter']);
    if (!filter) return;
    mounted.setFilter(filter);
    pressChips();
    panel.showSort(mounted.browseState.favoritesOnly);
  };
  const onCompact = (): void => {
    const filter = chipFilter(compact.value);
    if (filter === 'favorites-toggle') {
      if (!mounted.browseState.favoritesOnly) mounted.setFilter('favorites-toggle');
      mounted.setFilter('all');
    } else if (filter) {
      if (mounted.browseState.favoritesOnly) mounted.setFilter('favorites-toggle');
      mounted.setFilter(filter);
    }
    pressChips();
    panel.showSort(mounted.browseState.favoritesOnly);
  };
  // The browse state is kept for the session when the live library or the page is left, and
  // taken back when the list first starts.
  const browseStore = new BrowseStateStore(() => {
    try { return globalThis.sessionStorage; } catch { return undefined; }
  });
  const liveQuery = (): string => (context.library.get().contentLibrary === 'live' ? search.value : context.libraryQueries.get().live);
  const browseState = (): BrowseState => {
    const { filter, favoritesOnly, sportsFacet } = mounted.browseState;
    const { sort, favoritesSort } = panel.sorts;
    return {
      filter,
      ...(favoritesOnly ? { favoritesOnly: true as const } : {}),
      query: liveQuery(),
      sportsFacet,
      geography: mounted.geography,
      sort,
      ...(favoritesSort !== 'source' ? { favoritesSort } : {}),
    };
  };
  const saveBrowse = (): void => {
    if (started) browseStore.save(browseState());
  };
  const restoreBrowse = (state: BrowseState): void => {
    mounted.restoreBrowseState(state);
    panel.restoreBrowse(state.geography, state.sort, state.favoritesSort ?? 'source', state.favoritesOnly === true);
    pressChips();
    assign(context.libraryQueries, { live: state.query });
    if (context.library.get().contentLibrary === 'live') {
      search.value = state.query;
      element('clear-search').hidden = state.query === '';
    }
  };
  const app = element('app');
  let shownLive = true;
  const onPageSwitch = (): void => {
    const live = app.dataset['contentLibrary'] !== 'zorvtra' && app.dataset['guidePanel'] !== 'open';
    if (shownLive && !live) saveBrowse();
    shownLive = live;
  };
  const pageSwitches = new MutationObserver(onPageSwitch);
  pageSwitches.observe(app, { attributes: true, attributeFilter: ['data-content-library', 'data-guide-panel'] });
  window.addEventListener('pagehide', saveBrowse);
  const stopListing = context.catalog.listing.subscribe(() => refresh());
  search.addEventListener('input', onSearch);
  element('clear-search').addEventListener('click', onClear);
  bar.addEventListener('click', onChip);
  compact.addEventListener('change', onCompact);

  const writer = new AccountPreferenceWriter({
    write: (request, signal) => accountChannels.writePreference(request, signal),
    browser: accountBrowser,
    open: () => !context.activity.get().closing,
    // The list and the player's controls show a write while it runs.
    changed: () => {
      list?.redraw();
      dock?.draw();
      offerRestore();
    },
    notice: (text) => context.notice(text),
  });
  // Settings' "Restore removed channels" restores the shown account's channels while one is shown.
  function offerRestore(): void {
    const account = paid() !== null;
    assign(accountRestoreLink, {
      account,
      ready: account && accountBrowser.preferenceScope() !== null && !writer.busy,
      restore: account ? restoreAccountChannels : null,
    });
  }
  function restoreAccountChannels(): Promise<string> {
    return accountActions.restoreAll();
  }
  async function accountFavorite(id: string): Promise<void> {
    const selection = accountBrowser.selectionFor(id);
    if (!selection || accountFavorites.has(id)) return;
    const favorite = !selection.favorite;
    accountFavorites.set(id, favorite);
    list?.redraw();
    dock?.draw();
    try {
      await writer.writeAccountPreference({ kind: 'favorite', channelId: id, favorite });
    } catch (error) {
      context.notice(context.friendlyError(error));
    } finally {
      accountFavorites.delete(id);
      dock?.draw();
      refresh();
    }
  }
  // What choosing a row starts, or none (with a notice) when it has nothing to play.
  function accountStart(id: string): (() => Promise<void>) | undefined {
    const selection = accountBrowser.selectionFor(id);
    if (!player || !selection) {
      context.notice(CHANNELS_CHANGED);
      return undefined;
    }
    return () => player.playAccountChannel(selection.channel, selection.fence).catch((error: unknown) => {
      if (!(error instanceof DOMException && error.name === 'AbortError')) context.notice(context.friendlyError(error));
    });
  }
  function freeStart(id: string, name: string): (() => Promise<void>) | undefined {
    const channel = context.catalog.document.channels.find((candidate) => candidate.id === id);
    const url = channel?.urls[0];
    if (!player || !url) {
      context.notice('This channel has no address to play. Choose another channel.');
      return undefined;
    }
    const allowHttp = context.catalog.document.sources.find((source) => source.id === channel.sourceId)?.allowHttp === true;
    return () => player.play({ id, name, url }, { alternates: channel.urls.slice(1), allowHttp })
      .then(() => undefined, () => undefined); // the player reports its own failures
  }
  const accounts = new AccountsClient(installed() ? shellBridge : undefined);
  const picker = mountAccountPicker({
    free: element('live-tv-button') as HTMLButtonElement,
    paid: element('paid-tv-button') as HTMLButtonElement,
    holder: element('account-scope'),
    select: element('account-picker') as HTMLSelectElement,
    guide: element('guide-button'),
  }, {
    available: () => installed() && context.ready && !context.activity.get().closing,
    list: () => accounts.list(),
    choose: async (account) => {
      try {
        await tabs.selectAccountScope(account);
      } finally {
        // The free library's source actions and marks have nothing to do with an account.
        element('app').dataset['liveTab'] = tabs.current;
        presentPaid();
        readAccountCountries();
        refresh();
      }
    },
    shown: () => paid(),
    notice: (text) => context.notice(text),
    enterLive: () => {
      if (context.library.get().contentLibrary !== 'live') element('live-tv-button').click();
    },
    openAccountSettings: () => accountLibraryLink.get().openSources?.(),
    stopPlayback: async (account) => {
      if (player?.snapshot().selection?.id.startsWith(`account-${account.id}-`)) await player.stop();
    },
  });
  const unsubscribeAccounts = accountLibraryLink.subscribe(({ changes }) => {
    if (changes !== accountChanges) void picker.reload();
    accountChanges = changes;
  });
  let accountChanges = accountLibraryLink.get().changes;
  const browseAccount = (accountId: string): Promise<void> => picker.browse(accountId);
  assign(accountLibraryLink, { browse: browseAccount });

  let started = false;
  const refresh = (): void => {
    if (!context.ready) return;
    if (!started) {
      started = true;
      const saved = browseStore.read();
      if (saved) restoreBrowse(saved);
      mounted.search(liveQuery());
      mounted.start();
    }
    // A group edit leaves the catalog revision alone and moves the view: both name the list.
    const identity = `${context.catalog.persistedRevision}:${context.catalog.browseViewRevision}:${settingsEpoch}`;
    // The preview reads its favourites from the saved settings, which a settings import or restore
    // may change without a new catalog revision.
    if (!installed() || context.catalog.persistedRevision !== lastCatalog) edits.favorites.forgetConfirmed();
    lastCatalog = context.catalog.persistedRevision;
    if (identity !== lastIdentity) readMarks();
    lastIdentity = identity;
    // Another account, or the other tab, is another list: it starts from the top.
    const shown = paid() ? accountBrowser.identity() : 'public';
    mounted.reload(paid() ? `${shown}/${accountBrowser.preferenceEpoch}` : identity, shown === lastShown);
    lastShown = shown;
    if (!accountsRead) {
      accountsRead = true;
      void picker.reload();
    }
  };
  let lastIdentity = '';
  let accountsRead = false;
  let lastShown = 'public';
  let settingsEpoch = 0;
  let lastCatalog = context.catalog.persistedRevision;
  refresh();
  return {
    refresh,
    selectAdjacent: (step) => mounted.selectAdjacent(step),
    showCheckMarks(reply) {
      marksTicket += 1; // a read still on its way is older
      showMarks(reply);
    },
    async dispose() {
      unsubscribeAccounts();
      assign(accountRestoreLink, { account: false, ready: false, restore: null });
      if (accountLibraryLink.get().browse === browseAccount) assign(accountLibraryLink, { browse: null });
      picker.dispose();
      accountBrowser.dispose();
      // The close owners dispose the list from the page-hide handler, ahead of the list's own
      // page-hide listener, so the browse state is kept here first.
      saveBrowse();
      withdrawBrowseScope();
      stopListing();
      search.removeEventListener('input', onSearch);
      await voice.dispose();
      element('clear-search').removeEventListener('click', onClear);
      bar.removeEventListener('click', onChip);
      compact.removeEventListener('change', onCompact);
      pageSwitches.disconnect();
      window.removeEventListener('pagehide', saveBrowse);
      unsubscribeHistory();
      unsubscribePlayer?.();
      unsubscribeGuideLines();
      unsubscribeSchedules();
      unsubscribeViewing();
      unsubscribeActivity();
      document.removeEventListener('visibilitychange', guideForeground);
      unsubscribeAccountGuide();
      rowLines.dispose();
      dock?.dispose();
      removeStepper?.();
      removeLogoPause();
      marksTicket += 1;
      accountCountries.reading.abort();
      context.channelFavorites = undefined;
      edits.dispose();
      panel.dispose();
      sportsControls.dispose();
      hideAdult.dispose();
      await logos.dispose();
      await clearHistory.dispose();
      await mounted.dispose();
    },
  };
}
