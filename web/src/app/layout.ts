// How the page lays itself out for the space it has: the resizable channel panel, one pane at a
// time in small windows, the phone layout, and keeping an edited field above an on-screen
// keyboard. The style sheet draws; this module sets classes, data attributes and properties.
import { MAX_PANEL_WIDTH, MIN_PANEL_WIDTH } from '../records/preferences';
import { showDialog } from '../native/page';
import type { AppContext } from './types';

export interface PhoneLayoutInput {
  deviceKind: string | undefined;
  width: number;
  height: number;
  guideOpen: boolean;
  keyboardOpen: boolean;
  rememberedHeight: number;
  shortLandscape: boolean; // (min-width: 500px) and (max-width: 1100px) and (max-height: 540px)
}

export function phoneLayoutActive(input: PhoneLayoutInput): boolean {
  if (input.deviceKind === 'tv') return false;
  if (input.guideOpen && input.width > 650) return false;
  const portrait = input.height > input.width || (input.keyboardOpen && input.rememberedHeight > input.width);
  return (input.width <= 650 && portrait) || input.shortLandscape;
}

export interface ImeInsets {
  schemaVersion: 1;
  visible: boolean;
  bottomPx: number;
  overlapPx: number;
  webViewHeightPx: number;
  sequence: number;
}

/** A valid insets record, or undefined; the caller ignores sequences it has already seen. */
export function checkImeInsets(value: unknown): ImeInsets | undefined {
  if (typeof value !== 'object' || value === null) return undefined;
  const record = value as Record<string, unknown>;
  const counts = ['bottomPx', 'overlapPx', 'webViewHeightPx', 'sequence'];
  if (record['schemaVersion'] !== 1 || typeof record['visible'] !== 'boolean') return undefined;
  if (!counts.every((key) => Number.isSafeInteger(record[key]) && (record[key] as number) >= 0)) return undefined;
  const insets = record as unknown as ImeInsets;
  if (insets.webViewHeightPx === 0 || insets.webViewHeightPx > 1_000_000) return undefined;
  if (insets.overlapPx > insets.webViewHeightPx || insets.bottomPx > 1_000_000 || insets.sequence === 0) return undefined;
  return insets;
}

/** The height left above a native keyboard, in CSS pixels, and the keyboard's own height. */
export function visibleHeightWithInsets(
  insets: ImeInsets,
  devicePixelRatio: number,
  viewportTop: number,
  viewportHeight: number,
): { visibleHeight: number; imeHeight: number } {
  if (!insets.visible) return { visibleHeight: viewportHeight, imeHeight: 0 };
  const visible = (insets.webViewHeightPx - insets.overlapPx) / devicePixelRatio - viewportTop;
  return {
    visibleHeight: Math.min(viewportHeight, Math.max(1, visible)),
    imeHeight: insets.bottomPx / devicePixelRatio,
  };
}

const clampWidth = (width: number) => Math.min(MAX_PANEL_WIDTH, Math.max(MIN_PANEL_WIDTH, Math.round(width)));

export function createViewportLayout(context: AppContext) {
  const app = context.element('app');
  const root = document.documentElement;
  const divider = context.element('divider');
  const disposers: Array<() => void> = [];
  const on = <K extends keyof WindowEventMap>(target: Window, type: K, handler: (event: WindowEventMap[K]) => void) => {
    target.addEventListener(type, handler);
    disposers.push(() => target.removeEventListener(type, handler));
  };

  // The channel panel's width: dragged or moved with the keys, saved when settled.
  const showWidth = (width: number) => {
    app.style.setProperty('--sidebar', `${width}px`);
    divider.setAttribute('aria-valuenow', String(width));
  };
  const saveWidth = (width: number) => {
    showWidth(width);
    void context.saveSettings((draft) => void (draft.panelWidth = width));
  };
  let dragging = false;
  divider.addEventListener('pointerdown', (event) => {
    dragging = true;
    divider.setPointerCapture(event.pointerId);
  });
  divider.addEventListener('pointermove', (event) => {
    if (dragging) showWidth(clampWidth(event.clientX));
  });
  divider.addEventListener('pointerup', (event) => {
    if (!dragging) return;
    dragging = false;
    saveWidth(clampWidth(event.clientX));
  });
  divider.addEventListener('pointercancel', () => {
    dragging = false;
    showWidth(context.preferences.snapshot().panelWidth);
  });
  divider.addEventListener('keydown', (event) => {
    const width = context.preferences.snapshot().panelWidth;
    const next =
      event.key === 'ArrowLeft' ? width - 20
      : event.key === 'ArrowRight' ? width + 20
      : event.key === 'Home' ? MIN_PANEL_WIDTH
      : event.key === 'End' ? MAX_PANEL_WIDTH
      : undefined;
    if (next === undefined) return;
    event.preventDefault();
    saveWidth(clampWidth(next));
  });

  // The phone layout's own controls, built once and placed while the layout is active.
  const button = (id: string, text: string, label?: string) => {
    const node = document.createElement('button');
    node.type = 'button';
    node.id = id;
    node.textContent = text;
    if (label) node.setAttribute('aria-label', label);
    return node;
  };
  const browseBar = document.createElement('div');
  browseBar.className = 'phone-browse-bar';
  browseBar.id = 'phone-browse-bar';
  const filterButton = button('phone-filter-button', 'Search & Filters');
  filterButton.setAttribute('aria-haspopup', 'dialog');
  const summary = document.createElement('p');
  summary.id = 'phone-filter-summary';
  const watchRow = document.createElement('div');
  watchRow.className = 'phone-watch-row';
  const watchButton = button('phone-watch-button', 'Watch');
  const browseButton = button('phone-browse-button', 'Back to channels');
  // Clearing narrows nothing any more: no search text, every category, not only favourites.
  const clearFilters = button('phone-clear-filters', 'Clear', 'Clear filters');
  clearFilters.addEventListener('click', () => {
    const search = context.element('search') as HTMLInputElement;
    if (search.value !== '') context.element('clear-search').click();
    const compact = context.element('compact-filter') as HTMLSelectElement;
    compact.value = 'all';
    compact.dispatchEvent(new Event('change'));
    updateSummary();
  });
  watchRow.append(watchButton);
  browseBar.append(filterButton, clearFilters, watchRow, summary);
  // The watch view's own row: back to the list, and the dock's Pause and Stop within thumb reach.
  const pauseMirror = button('phone-pause-button', 'Pause');
  const stopMirror = button('phone-stop-button', 'Stop');
  const viewBar = document.createElement('div');
  viewBar.className = 'phone-watch-row';
  viewBar.append(browseButton, pauseMirror, stopMirror);
  const mirrors: Array<[HTMLButtonElement, string]> = [[pauseMirror, 'pause-button'], [stopMirror, 'vod-stop']];
  const mirror = () => {
    for (const [copy, id] of mirrors) {
      const original = context.element(id) as HTMLButtonElement;
      copy.textContent = original.textContent;
      copy.disabled = original.disabled;
      copy.hidden = original.hidden;
      if (original.dataset['icon'] === undefined) delete copy.dataset['icon'];
      else copy.dataset['icon'] = original.dataset['icon'];
    }
  };
  for (const [copy, id] of mirrors) {
    // The original hears that the click came from its copy (where focus returns after Stop, say).
    copy.dataset['mirrors'] = id;
    copy.addEventListener('click', () => context.element(id).click());
  }
  const mirrorObserver = new MutationObserver(mirror);
  for (const [, id] of mirrors) {
    mirrorObserver.observe(context.element(id), { attributes: true, childList: true, characterData: true, subtree: true });
  }
  mirror();

  const filterDialog = document.createElement('dialog');
  filterDialog.id = 'phone-filter-dialog';
  filterDialog.setAttribute('aria-labelledby', 'phone-filter-title');
  const dialogHead = document.createElement('div');
  dialogHead.className = 'dialog-head';
  const dialogTitle = document.createElement('h2');
  dialogTitle.id = 'phone-filter-title';
  dialogTitle.textContent = 'Search & Filters';
  const closeFilters = button('phone-filter-close', 'Show channels');
  dialogHead.append(dialogTitle, closeFilters);
  const help = document.createElement('p');
  help.textContent = 'Programme names are searched only in connected, saved guides.';
  const dialogBody = document.createElement('div');
  dialogBody.className = 'dialog-body';
  filterDialog.append(dialogHead, dialogBody);

  // Elements moved into the dialog, with the place each came from.
  const moved: Array<{ node: HTMLElement; parent: Node; next: Node | null }> = [];
  const openFilters = () => {
    for (const id of ['search-controls', 'browse-options', 'source-actions']) {
      const node = context.element(id);
      moved.push({ node, parent: node.parentNode!, next: node.nextSibling });
      dialogBody.append(node);
    }
    dialogBody.insertBefore(help, dialogBody.children[1] ?? null);
    showDialog(filterDialog);
  };
  const restoreMoved = () => {
    for (const { node, parent, next } of moved.splice(0).reverse()) parent.insertBefore(node, next);
    help.remove();
  };
  filterDialog.addEventListener('close', () => {
    restoreMoved();
    updateSummary();
    if (phoneActive) filterButton.focus();
  });
  filterButton.addEventListener('click', openFilters);
  closeFilters.addEventListener('click', () => filterDialog.close());
  context.element('search').addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && filterDialog.open) filterDialog.close();
  });

  const updateSummary = () => {
    const query = (context.element('search') as HTMLInputElement).value.trim();
    const parts: string[] = [];
    if (query) parts.push(`“${query.length > 48 ? `${query.slice(0, 48)}…` : query}”`);
    const pressed = context.element('filter-bar').querySelector('[aria-pressed="true"]');
    parts.push((pressed?.getAttribute('aria-label') ?? pressed?.textContent ?? 'All').replace(' channels', ''));
    summary.textContent = parts.join(' · ');
  };

  let phoneActive = false;
  let focusedBeforeWatch: Element | null = null;
  const setPhoneView = (view: 'browse' | 'watch') => {
    app.dataset['phoneView'] = view;
  };
  watchButton.addEventListener('click', () => {
    focusedBeforeWatch = document.activeElement;
    setPhoneView('watch');
    browseButton.focus();
  });
  browseButton.addEventListener('click', () => {
    setPhoneView('browse');
    if (focusedBeforeWatch instanceof HTMLElement && focusedBeforeWatch.isConnected) focusedBeforeWatch.focus();
    else filterButton.focus();
  });

  const activatePhone = (active: boolean) => {
    if (active === phoneActive) return;
    phoneActive = active;
    if (active) {
      app.dataset['phonePortrait'] = 'true';
      setPhoneView('browse');
      context.element('browser').prepend(browseBar);
      context.element('view').prepend(viewBar);
      document.body.append(filterDialog);
      updateSummary();
    } else {
      if (filterDialog.open) filterDialog.close();
      browseBar.remove();
      viewBar.remove();
      filterDialog.remove();
      delete app.dataset['phonePortrait'];
      delete app.dataset['phoneView'];
    }
  };

  // Phone Back: the filter dialog first, then from the watch view back to browsing.
  const onBackRequested = (event: Event) => {
    if (!phoneActive) return;
    if (filterDialog.open) {
      filterDialog.close();
      event.preventDefault();
    } else if (app.dataset['phoneView'] === 'watch' && app.dataset['guidePanel'] !== 'open') {
      browseButton.click();
      event.preventDefault();
    }
  };
  window.addEventListener('native-back-requested', onBackRequested, true);
  disposers.push(() => window.removeEventListener('native-back-requested', onBackRequested, true));

  // Compact content: one pane at a time when the panes do not fit side by side.
  const compactFits = () => {
    const viewport = window.visualViewport?.height ?? window.innerHeight;
    const available = viewport - context.element('topbar').offsetHeight;
    const browser = context.element('browser');
    const fixed = [...browser.children]
      .filter((child) => child.id !== 'channel-list')
      .reduce((sum, child) => sum + (child as HTMLElement).offsetHeight, 0);
    if (window.innerHeight >= window.innerWidth) return fixed + 24 + 72 <= available;
    return fixed + 24 + 48 <= available;
  };
  const setCompact = (on: boolean) => {
    const was = app.classList.contains('compact-content');
    app.classList.toggle('compact-content', on);
    if (on && !was) {
      const focused = document.activeElement;
      const view = focused?.closest('#view') ? 'watch' : focused?.closest('#browser') ? 'channels' : undefined;
      const select = context.element('compact-view') as HTMLSelectElement;
      if (view) select.value = view;
      app.dataset['compactView'] = select.value;
    }
  };
  context.element('compact-view').addEventListener('change', (event) => {
    app.dataset['compactView'] = (event.target as HTMLSelectElement).value;
  });

  // The on-screen keyboard.
  let rememberedHeight = Math.max(window.innerHeight, window.visualViewport?.height ?? 0);
  let rememberedWidth = window.innerWidth;
  let insets = checkImeInsets((window as unknown as { __zorvImeInsets?: unknown }).__zorvImeInsets);
  let lastSequence = insets?.sequence ?? 0;
  let keyboardOpen = false;
  const textFocused = () => {
    const element = document.activeElement;
    return (
      element instanceof HTMLTextAreaElement ||
      (element instanceof HTMLInputElement && ['', 'text', 'search', 'url', 'email', 'tel', 'password', 'number'].includes(element.type))
    );
  };
  const modalFocus = () => !!document.activeElement?.closest('dialog[open]');
  const updateKeyboard = () => {
    const viewport = window.visualViewport;
    const viewportHeight = viewport?.height ?? window.innerHeight;
    const top = viewport?.offsetTop ?? 0;
    if (window.innerWidth !== rememberedWidth || (!textFocused() && !keyboardOpen)) {
      rememberedWidth = window.innerWidth;
      rememberedHeight = Math.max(window.innerHeight, viewportHeight);
    }
    const native = insets?.visible === true && insets.overlapPx > 0;
    keyboardOpen =
      (rememberedHeight - viewportHeight > 100 && (textFocused() || keyboardOpen)) ||
      (native && (textFocused() || keyboardOpen || modalFocus()));
    const { visibleHeight, imeHeight } = insets
      ? visibleHeightWithInsets(insets, window.devicePixelRatio || 1, top, viewportHeight)
      : { visibleHeight: viewportHeight, imeHeight: 0 };
    const mainOpen = keyboardOpen && !modalFocus();
    app.classList.toggle('keyboard-open', mainOpen);
    root.classList.toggle('viewport-keyboard-open', keyboardOpen);
    for (const target of [app, root]) {
      target.style.setProperty('--viewport-top', `${top}px`);
      target.style.setProperty('--visible-viewport-height', `${mainOpen ? visibleHeight : viewportHeight}px`);
      target.style.setProperty('--modal-viewport-top', `${top}px`);
      target.style.setProperty('--modal-visible-viewport-height', `${modalFocus() ? visibleHeight : viewportHeight}px`);
      target.style.setProperty('--native-ime-height', `${imeHeight}px`);
    }
  };
  const onInsets = (event: Event) => {
    const next = checkImeInsets((event as CustomEvent).detail);
    if (!next || next.sequence <= lastSequence) return;
    lastSequence = next.sequence;
    insets = next;
    schedule();
  };
  window.addEventListener('native-ime-insets', onInsets);
  disposers.push(() => window.removeEventListener('native-ime-insets', onInsets));
  context.element('search').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') (event.target as HTMLInputElement).blur();
  });

  const sync = () => {
    updateKeyboard();
    const active = phoneLayoutActive({
      deviceKind: app.dataset['deviceKind'],
      width: window.innerWidth,
      height: window.innerHeight,
      guideOpen: app.dataset['guidePanel'] === 'open',
      keyboardOpen,
      rememberedHeight,
      shortLandscape: window.matchMedia('(min-width: 500px) and (max-width: 1100px) and (max-height: 540px)').matches,
    });
    activatePhone(active);
    if (active || window.innerWidth > 650) setCompact(false);
    else {
      setCompact(false);
      setCompact(!compactFits());
    }
  };
  let frame = 0;
  const schedule = () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      sync();
    });
  };
  on(window, 'resize', schedule);
  window.visualViewport?.addEventListener('resize', schedule);
  window.visualViewport?.addEventListener('scroll', schedule);
  document.addEventListener('focusin', schedule);
  document.addEventListener('focusout', schedule);
  const attributes = new MutationObserver(schedule);
  attributes.observe(app, { attributes: true, attributeFilter: ['data-guide-panel', 'data-device-kind', 'data-content-library'] });
  disposers.push(() => {
    attributes.disconnect();
    mirrorObserver.disconnect();
    window.visualViewport?.removeEventListener('resize', schedule);
    window.visualViewport?.removeEventListener('scroll', schedule);
    document.removeEventListener('focusin', schedule);
    document.removeEventListener('focusout', schedule);
  });
  sync();

  return {
    sync,
    showWidth,
    updateSummary,
    dispose() {
      disposers.forEach((dispose) => dispose());
      activatePhone(false);
      setCompact(false);
      app.classList.remove('keyboard-open');
      root.classList.remove('viewport-keyboard-open');
    },
  };
}
