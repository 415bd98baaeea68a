// Moving between the libraries and the primary pages without leaving half-finished work
// behind, unwinding Back one layer at a time, fullscreen, and the application's background.
import { assign } from '../records/shared_state';
import { installed, invoke } from '../native/bridge';
import { createBackgroundOwner } from './background';
import { bump } from './context';
import { paidPresentation } from '../library/paid_presentation';
import type { PrimaryPageId } from '../records/area_context';
import type { AppContext, ContentLibrary, FullscreenOwner } from './types';


/** Open dialogs of the page, last opened last; primary pages are not dialogs of this kind. */
export function openDialogs(): HTMLDialogElement[] {
  return [...document.querySelectorAll('dialog[open]')].filter(
    (dialog): dialog is HTMLDialogElement => dialog instanceof HTMLDialogElement && !dialog.closest('#primary-view-host'),
  );
}

function lastOpened(dialogs: HTMLDialogElement[]): HTMLDialogElement | undefined {
  // Modal dialogs sit in the top layer in opening order; the one drawn on top opened last.
  return dialogs.sort((a, b) => Number(a.dataset['openedAt'] ?? 0) - Number(b.dataset['openedAt'] ?? 0)).at(-1);
}

const isTextField = (element: Element | null) =>
  element instanceof HTMLTextAreaElement ||
  element instanceof HTMLSelectElement ||
  (element instanceof HTMLInputElement && ['', 'text', 'search', 'url', 'email', 'tel', 'password', 'number'].includes(element.type));

export function createFullscreenOwner(context: AppContext, present: (on: boolean) => void): FullscreenOwner {
  let on = false;
  let closed = false;
  let queue: Promise<void> = Promise.resolve();
  let pending = 0;
  let pageFallback = !installed();
  const apply = async (enabled: boolean) => {
    if (!pageFallback) {
      try {
        await invoke('set_fullscreen', { enabled });
        return;
      } catch (error) {
        if (error !== 'not-implemented' && error !== 'fullscreen-unavailable') throw error;
        // No window of ours to switch (the browser bridge's tab owns its fullscreen): the page's
        // own fullscreen serves, and fails with the same sentence when the browser refuses it.
        pageFallback = true;
      }
    }
    if (enabled && !document.fullscreenElement) await document.documentElement.requestFullscreen();
    if (!enabled && document.fullscreenElement) await document.exitFullscreen();
  };
  const owner: FullscreenOwner = {
    active: () => on,
    busy: () => pending > 0,
    set(target, forced = false) {
      pending += 1;
      const step = queue.then(async () => {
        if (target && closed) throw new Error('Full screen changes are closed.');
        if (target === on && !forced) return;
        await apply(target).catch((error: unknown) => {
          if (target) throw error;
        });
        on = target;
        present(on);
      });
      queue = step.catch(() => undefined).finally(() => void (pending -= 1));
      return step;
    },
    async toggle() {
      await owner.set(!on).catch(() => context.notice('Full screen is unavailable in this environment.'));
    },
    nativeExited() {
      on = false;
      present(false);
    },
    async close() {
      closed = true;
      await owner.set(false, true);
    },
    dispose() {
      closed = true;
    },
  };
  document.addEventListener('fullscreenchange', () => {
    if (!document.fullscreenElement && on) owner.nativeExited();
  });
  window.addEventListener('native-fullscreen-exited', () => owner.nativeExited());
  return owner;
}

/** The visual fullscreen mode of the player. */
export function presentFullscreen(context: AppContext, on: boolean): void {
  const app = context.element('app');
  app.classList.toggle('viewing-fullscreen', on);
  const button = context.element('fullscreen-button');
  button.textContent = on ? 'Exit full screen' : 'Full screen';
  button.setAttribute('aria-pressed', String(on));
  const focused = document.activeElement;
  if (on && (!focused || focused === document.body || focused.closest('[hidden],[inert]'))) button.focus();
}

export function createNavigation(context: AppContext) {
  const app = () => context.element('app');
  const primarySnapshot = {
    schemaVersion: 1, revision: 0, stage: 'idle', reason: 'none', activeIntent: 0, requestedIntent: 0,
    pending: 0, queued: 0, errorCount: 0,
  };
  const libraryButtons: Record<ContentLibrary, string> = { live: 'live-tv-button', zorvtra: 'zorvtra-button' };

  function presentLibrary(): void {
    const library = context.library.get().contentLibrary;
    app().dataset['contentLibrary'] = library;
    const archive = library === 'zorvtra';
    // Folded into the category menu, the chips show only while that menu is open.
    const filters = context.element('filter-bar');
    if (archive) filters.hidden = true;
    else if (!filters.classList.contains('category-menu')) filters.hidden = false;
    document.getElementById('category-button')?.toggleAttribute('hidden', archive);
    const search = context.element('search') as HTMLInputElement;
    search.setAttribute('aria-label', archive ? 'Search saved Zorvtra shows and movies' : 'Search channels and programs');
    search.placeholder = archive ? 'Search shows and movies' : 'Search channels or programs';
    context.element('overlay-title').textContent = archive ? 'Your next favorite show.' : 'Your next favorite channel.';
    context.element('overlay-message').textContent = archive
      ? 'Browse a decade, or search for shows and movies.'
      : 'Choose a channel, or use channel search to discover more.';
    // Free TV is the live library without a provider account shown; Paid TV marks itself.
    const paid = paidPresentation.current() !== null;
    for (const [name, id] of Object.entries(libraryButtons)) {
      const shown = name === library && context.pageState.get().primaryPage === 'watch' && !(name === 'live' && paid);
      context.element(id).setAttribute('aria-pressed', String(shown));
    }
  }
  const unsubscribePaid = paidPresentation.subscribe(presentLibrary);

  function presentPrimaryPage(page: PrimaryPageId): void {
    const state = context.pageState;
    const wasGuide = state.get().primaryPage === 'guide';
    assign(state, { primaryPage: page });
    context.element('primary-view-host').hidden = page === 'watch';
    app().dataset['guidePanel'] = page === 'guide' ? 'open' : 'closed';
    const compact = context.element('compact-view') as HTMLSelectElement;
    if (page === 'guide' && !wasGuide) {
      assign(state, { guideOpenedFrom: app().classList.contains('compact-content') ? (compact.value as 'watch' | 'channels') : 'channels' });
      setCompactView('watch');
    } else if (page === 'watch' && wasGuide) {
      setCompactView(state.get().guideOpenedFrom);
    }
    const guide = context.element('guide-button');
    guide.setAttribute('aria-pressed', String(page === 'guide'));
    (guide as HTMLButtonElement).disabled = context.library.get().contentLibrary === 'zorvtra';
    presentLibrary();
  }

  function setCompactView(view: 'watch' | 'channels'): void {
    (context.element('compact-view') as HTMLSelectElement).value = view;
    app().dataset['compactView'] = view;
  }

  const chain = (work: () => Promise<void>) => {
    const step = context.pageState.get().primaryTransitions.then(work);
    assign(context.pageState, { primaryTransitions: step.catch(() => undefined) });
    return step;
  };

  async function switchPrimaryPage(page: PrimaryPageId, argument = ''): Promise<void> {
    const state = context.pageState;
    const intent = bump(state.get().primaryIntent);
    assign(state, { primaryIntent: intent });
    primarySnapshot.requestedIntent = intent;
    primarySnapshot.pending += 1;
    if (primarySnapshot.stage === 'idle' || primarySnapshot.stage === 'completed') primarySnapshot.stage = 'queued';
    const stage = (name: string, reason = 'none') => {
      primarySnapshot.stage = name;
      primarySnapshot.reason = reason;
      primarySnapshot.revision = bump(primarySnapshot.revision);
    };
    try {
      await chain(async () => {
        primarySnapshot.activeIntent = intent;
        if (context.activity.get().closing) return stage('refused', 'application-closing');
        stage('closing-guide');
        if (state.get().primaryPage === 'guide' && page !== 'guide') await context.pages.get('guide')?.close();
        stage('closing-search');
        const refusal =
          intent !== state.get().primaryIntent ? 'superseded'
          : context.activity.get().closing ? 'application-closing'
          : document.hidden ? 'document-hidden'
          : !context.viewing.get().nativeForeground ? 'native-background'
          : undefined;
        if (refusal) return stage('refused', refusal);
        stage('opening');
        const target = context.pages.get(page);
        if (page === 'guide' && !target) return stage('refused', 'operation-failed');
        await target?.open(argument);
        presentPrimaryPage(page);
        if (page === 'watch') {
          const guide = context.element('guide-button');
          if (!guide.hidden) guide.focus();
        }
        stage('completed');
      });
    } catch (error) {
      primarySnapshot.errorCount = bump(primarySnapshot.errorCount);
      stage('failed', 'operation-failed');
      throw error;
    } finally {
      primarySnapshot.pending -= 1;
    }
  }

  async function switchLibrary(target: ContentLibrary, savePreference = true, restoreFocus = true): Promise<void> {
    const library = context.library;
    if (target === library.get().contentLibrary && context.pageState.get().primaryPage === 'watch' && context.ready) return;
    const intent = bump(library.get().libraryIntent);
    assign(library, { libraryIntent: intent });
    const previous = library.get().contentLibrary;
    const focused = document.activeElement;
    assign(context.pageState, { primaryIntent: bump(context.pageState.get().primaryIntent) });
    const transition = libraryTransition;
    const stage = (name: string) => {
      transition.stage = name;
      transition.generation = library.get().libraryIntent;
      transition.revision = bump(transition.revision);
    };
    transition.pending += 1;
    if (!transition.active) stage('queued');
    await chain(async () => {
      transition.active = true;
      transition.activeIntent = intent;
      if (context.activity.get().closing || !context.ready || intent !== library.get().libraryIntent) return stage('refused');
      try {
        stage('draining');
        assign(context.libraryQueries, { [previous]: (context.element('search') as HTMLInputElement).value });
        if (previous === 'live') assign(library, { liveLibraryScroll: context.element('channel-list').scrollTop });
        await drainAll([
          ['guide', () => context.pages.get('guide')?.close()],
          ['live-browse', () => context.liveBrowseJobs.join()],
          ['archive-search', () => (previous === 'zorvtra' ? context.archiveLibrary?.suspend() : undefined)],
        ]);
        stage('opening');
        assign(library, { contentLibrary: target });
        presentPrimaryPage('watch');
        const search = context.element('search') as HTMLInputElement;
        search.value = context.libraryQueries.get()[target];
        context.element('clear-search').hidden = search.value === '';
        if (target === 'live') {
          context.renderCatalog();
          context.element('channel-list').scrollTop = library.get().liveLibraryScroll;
        } else await context.archiveLibrary?.resume(search.value);
        stage('completed');
      } catch {
        stage('restoring');
        assign(library, { contentLibrary: previous });
        presentLibrary();
        transition.errorCount = bump(transition.errorCount);
        stage('failed');
        throw new Error(
          'The library switch could not finish. Your previous library is available; select the tab again to retry.',
        );
      }
    }).finally(() => {
      transition.pending -= 1;
      transition.active = false;
    });
    if (savePreference) {
      const epoch = library.get().archiveStorageEpoch;
      const saved = await context
        .saveSettings(
          (draft) => void (draft.contentLibrary = target),
          () => intent === library.get().libraryIntent && epoch === library.get().archiveStorageEpoch && !context.activity.get().transferBusy,
        )
        .catch(() => false);
      if (!saved && intent === library.get().libraryIntent && !context.activity.get().closing) {
        context.notice('Your library choice wasn’t saved. Both tabs remain available; switch tabs to retry saving.');
      }
    }
    if (restoreFocus && document.activeElement === focused) context.element(libraryButtons[target]).focus();
  }

  const libraryTransition = {
    schemaVersion: 1, generation: 0, revision: 0, stage: 'idle', active: false, activeIntent: 0, pending: 0, errorCount: 0,
  };
  // What a library switch waits for before the other library opens, by name for the snapshot.
  type DrainName = 'guide' | 'live-browse' | 'archive-search';
  const pendingDrains = new Set<DrainName>();
  const failedDrains = new Set<DrainName>();
  /** Runs the drains together and waits for all of them; the first failure fails the switch. */
  async function drainAll(drains: Array<[DrainName, () => unknown]>): Promise<void> {
    const outcomes = await Promise.allSettled(drains.map(async ([name, work]) => {
      pendingDrains.add(name);
      try {
        await work();
        failedDrains.delete(name);
      } catch (error) {
        failedDrains.add(name);
        throw error;
      } finally {
        pendingDrains.delete(name);
      }
    }));
    const failure = outcomes.find((outcome) => outcome.status === 'rejected');
    if (failure) throw (failure as PromiseRejectedResult).reason;
  }

  function setExpanded(on: boolean): void {
    app().classList.toggle('expanded', on);
    const button = context.element('expand-button');
    button.textContent = on ? 'Show channels' : 'Expand';
    button.setAttribute('aria-pressed', String(on));
  }

  // Popups that close before any dialog does: the settings section choices.
  const openPopup = () =>
    [...document.querySelectorAll<HTMLElement>('[data-popup-menu]')].find((menu) => !menu.hidden && menu.isConnected);

  // The dock's menus close through their hosts' events; the player owns them.
  const dockMenus = [
    ['audio-tracks', 'audioTracksOpen', 'audio-tracks-close'],
    ['video-quality', 'videoQualityOpen', 'video-quality-close'],
  ] as const;
  const openDockMenu = () =>
    dockMenus.map(([id, flag, event]) => ({ host: document.getElementById(id), flag, event }))
      .find(({ host, flag }) => host?.dataset[flag] === 'true');

  /** One step of the back order; true when something was closed or changed. */
  async function handleBack(): Promise<boolean> {
    if (context.remoteEditMode.exit()) return true;
    const menu = openDockMenu();
    if (menu) {
      menu.host!.dispatchEvent(new Event(menu.event));
      return true;
    }
    const popup = openPopup();
    if (popup) {
      popup.dispatchEvent(new Event('close'));
      return true;
    }
    // A running instant replay is shown by its transport; Back returns it to live.
    const replay = document.getElementById('replay-transport');
    if (replay && !replay.hidden && openDialogs().length === 0) {
      replay.dispatchEvent(new Event('replay-back'));
      return true;
    }
    const dialog = lastOpened(openDialogs());
    if (!dialog && context.pageState.get().primaryPage === 'guide' && (context.fullscreenOwner.active() || context.fullscreenOwner.busy())) {
      await context.fullscreenOwner.set(false);
      return true;
    }
    if (dialog) {
      if (dialog.dispatchEvent(new Event('cancel', { cancelable: true }))) dialog.close();
      return true;
    }
    if (context.pageState.get().primaryPage !== 'watch') {
      await switchPrimaryPage('watch');
      return true;
    }
    return playerBack();
  }

  /** The watch page's layers, one a Back: the expanded player, the on-demand browser, the archive library's. */
  async function playerBack(): Promise<boolean> {
    const fullscreen = context.fullscreenOwner;
    const leaveFullscreen = async () => {
      await fullscreen.set(false);
      return true;
    };
    // The expanded player leaves full screen first, then collapses.
    if (app().classList.contains('expanded')) {
      if (fullscreen.active()) return leaveFullscreen();
      setExpanded(false);
      return true;
    }
    // The on-demand browser closes its series, grid, gallery and itself, one step at a time.
    const onDemand = document.querySelector('.vod-panel:not([hidden])');
    if (onDemand && fullscreen.active()) return leaveFullscreen();
    if (onDemand) {
      const back = new Event('vod-back', { cancelable: true });
      onDemand.dispatchEvent(back);
      if (back.defaultPrevented) return true;
    }
    const archive = context.library.get().contentLibrary === 'zorvtra' ? context.archiveLibrary : undefined;
    if (archive?.dismissFilters()) return true;
    if (fullscreen.active()) return leaveFullscreen();
    return (archive?.dismissEpisodes() ?? false) || dismissTeamBrowse();
  }

  /** Closes the followed teams' results area above the channel list, when it is open. */
  function dismissTeamBrowse(): boolean {
    const area = document.querySelector('#my-teams-results:not([hidden])');
    if (!area) return false;
    const back = new Event('team-browse-back', { cancelable: true });
    area.dispatchEvent(back);
    return back.defaultPrevented;
  }

  function onKey(event: KeyboardEvent): void {
    if (event.key !== 'Escape' || event.defaultPrevented) return;
    const dialogs = openDialogs();
    const editing = isTextField(document.activeElement) && context.remoteEditMode.isEditing(document.activeElement);
    const expandedWatch =
      context.pageState.get().primaryPage === 'watch' && app().classList.contains('expanded') && dialogs.length === 0 && !editing;
    const otherPage = context.pageState.get().primaryPage !== 'watch' && dialogs.length === 0;
    const owned = context.remoteEditMode.ownedEditingSession(document.activeElement);
    if (dialogs.length > 0 || openPopup() || expandedWatch || otherPage || owned) {
      // Back closes one layer; the browser's own Escape handling would close dialogs in groups.
      event.preventDefault();
      event.stopPropagation();
      handleBack().catch(() => context.notice('Closing could not finish.'));
    } else if (context.fullscreenOwner.active() || context.fullscreenOwner.busy()) {
      event.preventDefault();
      context.fullscreenOwner.set(false).catch(() => context.notice('Leaving full screen could not finish.'));
    } else if (dismissTeamBrowse()) {
      event.preventDefault();
    }
  }

  async function onBackRequested(event: Event): Promise<void> {
    const requestId = (event as CustomEvent<unknown>).detail as { requestId?: unknown } | null;
    const id = requestId?.requestId;
    if (installed() && typeof id === 'string' && /^back-[0-9]{1,20}$/.test(id)) {
      await invoke('acknowledge_back', { requestId: id }).catch((error: unknown) => {
        if (error !== 'not-implemented') context.notice('The Back request could not be acknowledged.');
      });
    }
    if (event.defaultPrevented) return;
    await handleBack().catch(() => context.notice('Closing could not finish.'));
  }

  // Background and foreground notices of the window shell, and the page's own visibility.
  const backgroundOwner = createBackgroundOwner(context);
  const onBackground = (event: Event) => backgroundOwner.background((event as CustomEvent).detail);
  const onForeground = (event: Event) => backgroundOwner.foreground((event as CustomEvent).detail);
  const onVisibility = () => backgroundOwner.visibility();
  const onBack = (event: Event) => void onBackRequested(event);

  document.addEventListener('keydown', onKey);
  window.addEventListener('native-back-requested', onBack);
  window.addEventListener('native-app-background', onBackground);
  window.addEventListener('native-app-foreground', onForeground);
  document.addEventListener('visibilitychange', onVisibility);

  return {
    presentLibrary,
    presentPrimaryPage,
    switchPrimaryPage,
    switchLibrary,
    setExpanded,
    handleBack,
    primarySnapshot: () => ({ ...primarySnapshot }),
    librarySnapshot: () => ({
      ...libraryTransition, generation: context.library.get().libraryIntent, pendingDrains: [...pendingDrains], failedDrains: [...failedDrains],
    }),
    dispose() {
      unsubscribePaid();
      document.removeEventListener('keydown', onKey);
      window.removeEventListener('native-back-requested', onBack);
      window.removeEventListener('native-app-background', onBackground);
      window.removeEventListener('native-app-foreground', onForeground);
      document.removeEventListener('visibilitychange', onVisibility);
    },
  };
}
