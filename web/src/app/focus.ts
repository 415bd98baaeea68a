// Using the page without a pointer: which control takes the focus for each arrow key, and how
// a text field reached by arrows stays in navigation until the user starts typing, so that an
// on-screen keyboard does not open on the way past it.
import { openDialogs } from './navigation';
import type { AppContext, RemoteEditMode } from './types';

export type Direction = 'up' | 'down' | 'left' | 'right';

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

const centre = (box: Box) => ({ x: box.left + box.width / 2, y: box.top + box.height / 2 });

/**
 * The spatial rule: among candidates lying in the arrow's direction, the lowest score of the
 * distance along the axis plus three times the cross distance. For Up and Down, candidates on
 * the same row (vertical overlap above half the smaller height) are skipped. -1 when none.
 */
export function pickSpatial(from: Box, candidates: readonly Box[], direction: Direction): number {
  const origin = centre(from);
  let best = -1;
  let bestScore = Infinity;
  candidates.forEach((box, index) => {
    const point = centre(box);
    const along = { up: origin.y - point.y, down: point.y - origin.y, left: origin.x - point.x, right: point.x - origin.x }[direction];
    if (along <= 1) return;
    let cross: number;
    if (direction === 'up' || direction === 'down') {
      const overlap = Math.min(from.top + from.height, box.top + box.height) - Math.max(from.top, box.top);
      if (overlap > Math.min(from.height, box.height) / 2) return;
      cross = Math.max(0, box.left - (from.left + from.width), from.left - (box.left + box.width));
    } else {
      cross = Math.abs(point.y - origin.y);
    }
    const score = along + 3 * cross;
    if (score < bestScore) {
      bestScore = score;
      best = index;
    }
  });
  return best;
}

const FOCUSABLE = 'button,input,textarea,select,summary,[contenteditable="true"],[tabindex="0"]';
const EXCLUDED = '[inert],[hidden],dialog:not([open]),details:not([open]) > :not(summary)';
const TEXT_TYPES = new Set(['', 'text', 'search', 'url', 'email', 'tel', 'password', 'number']);

export const isTextField = (element: Element | null): element is HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement =>
  element instanceof HTMLTextAreaElement ||
  element instanceof HTMLSelectElement ||
  (element instanceof HTMLInputElement && TEXT_TYPES.has(element.type));

export function isUsableControl(element: Element | null): element is HTMLElement {
  if (!(element instanceof HTMLElement) || !element.isConnected || !element.matches(FOCUSABLE)) return false;
  if ((element as HTMLButtonElement).disabled || element.getAttribute('aria-disabled') === 'true') return false;
  if (element.closest(EXCLUDED)) return false;
  const box = element.getBoundingClientRect();
  if (box.width === 0 || box.height === 0) return false;
  const style = getComputedStyle(element);
  return style.visibility !== 'hidden' && style.display !== 'none';
}

/** The last open modal dialog that is not a primary page, else the whole document. */
function navigationScope(): ParentNode {
  const dialogs = openDialogs().filter((dialog) => dialog.matches(':modal'));
  return dialogs.sort((a, b) => Number(a.dataset['openedAt'] ?? 0) - Number(b.dataset['openedAt'] ?? 0)).at(-1) ?? document;
}

export function createRemoteEditMode(): RemoteEditMode {
  let target: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement | undefined;
  let saved: { readOnly: boolean; inputMode: string | null } | undefined;
  let editing = false;
  const restore = () => {
    if (target && saved && !(target instanceof HTMLSelectElement)) {
      target.readOnly = saved.readOnly;
      if (saved.inputMode === null) target.removeAttribute('inputmode');
      else target.setAttribute('inputmode', saved.inputMode);
    }
    saved = undefined;
  };
  const mode: RemoteEditMode = {
    navigate(field) {
      mode.clear();
      if (!isTextField(field)) return;
      target = field;
      editing = false;
      if (!(field instanceof HTMLSelectElement)) {
        saved = { readOnly: field.readOnly, inputMode: field.getAttribute('inputmode') };
        field.readOnly = true;
        field.setAttribute('inputmode', 'none');
      }
    },
    begin(field) {
      if (field !== target) return;
      const wasReadOnly = saved?.readOnly ?? false;
      restore();
      editing = true;
      if (!wasReadOnly) {
        // Focusing again lets the platform open its keyboard for the now writable field.
        field.blur();
        field.focus();
      }
    },
    isNavigation: (field) => !!target && field === target && !editing,
    isEditing: (field) => isTextField(field) && !(field === target && !editing),
    ownedEditingSession: (field) => !!target && field === target && editing,
    exit() {
      if (target && document.activeElement === target && editing && !(target instanceof HTMLSelectElement)) {
        const field = target;
        mode.navigate(field);
        return true;
      }
      mode.clear();
      return false;
    },
    clear() {
      restore();
      target = undefined;
      editing = false;
    },
  };
  return mode;
}

const ARROWS: Record<string, Direction> = { ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right' };

/** The document-level key handler of remote navigation; returns its disposal. */
export function attachRemoteNavigation(context: AppContext): () => void {
  const edit = context.remoteEditMode;
  let lastFocused: Element | null = null;
  let restoring = false;
  const beforeDialog = new WeakMap<HTMLDialogElement, Element | null>();
  const app = () => context.element('app');
  const television = () => app().dataset['deviceKind'] === 'tv';

  const controls = (scope: ParentNode) => [...scope.querySelectorAll(FOCUSABLE)].filter(isUsableControl);
  const move = (to: HTMLElement | undefined): boolean => {
    if (!to) return false;
    if (isTextField(to) && !(to instanceof HTMLSelectElement)) edit.navigate(to);
    restoring = true;
    to.focus();
    restoring = false;
    to.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    return true;
  };
  const first = (ids: string[]) =>
    ids.map((id) => document.getElementById(id)).find((element): element is HTMLElement => isUsableControl(element));

  // Fixed routes between the regions of the shell, tried before the spatial rule.
  const route = (current: HTMLElement, direction: Direction, scope: ParentNode): HTMLElement | undefined => {
    const settings = document.getElementById('settings-dialog');
    if (scope === settings && settings) {
      const selector = document.getElementById('settings-section');
      const close = settings.querySelector<HTMLElement>('.dialog-close');
      const panel = settings.querySelector<HTMLElement>('[data-settings-panel]:not([hidden])');
      if (current === close && direction === 'down') return isUsableControl(selector) ? selector : undefined;
      if (current === selector && direction === 'up') return close ?? undefined;
      if (current === selector && direction === 'down' && panel) return controls(panel)[0];
      return undefined;
    }
    if (scope !== document) return undefined;
    const inList = current.closest('#channel-list');
    const inPlayer = current.closest('#view');
    if (inList && direction === 'up') {
      return [...document.querySelectorAll<HTMLElement>('#list-header button, .row-filter')].reverse().find(isUsableControl);
    }
    if (current.id === 'divider') {
      if (direction === 'up') return first(['search']);
      if (direction === 'down' || direction === 'right') return controls(context.element('view'))[0];
    }
    if (inPlayer && direction === 'left' && controls(context.element('view'))[0] === current) {
      return first(['divider']) ?? controls(context.element('browser')).at(-1);
    }
    if (television() && !app().classList.contains('viewing-fullscreen')) {
      if (current.id === 'search' && direction === 'up') {
        return first(['live-tv-button']) ?? controls(context.element('topbar'))[0];
      }
      if (current.closest('#topbar') && direction === 'down') return first(['search']);
    }
    return undefined;
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    const focused = document.activeElement as HTMLElement | null;
    if (event.key === 'Tab') {
      edit.clear();
      return;
    }
    if (event.key === 'Enter' && event.repeat && !(focused instanceof HTMLTextAreaElement && edit.isEditing(focused))) {
      event.preventDefault();
      return;
    }
    if (focused && edit.isNavigation(focused) && (event.key === 'Enter' || event.key.length === 1)) {
      edit.begin(focused);
      if (event.key === 'Enter') event.preventDefault();
      return;
    }
    if (event.key === 'Enter' && focused instanceof HTMLInputElement && (focused.type === 'checkbox' || focused.type === 'radio')) {
      event.preventDefault();
      focused.click();
      return;
    }
    const direction = ARROWS[event.key];
    if (!direction) return;
    if (focused?.closest('.in-app-select-menu')) return; // the in-app list moves within itself
    if (focused?.closest('[data-popup-menu]') && (direction === 'up' || direction === 'down')) return; // so does a popup menu
    if (focused?.closest('#channel-rows') && (direction === 'up' || direction === 'down')) return; // the list moves among its rows
    if (focused?.closest('[data-own-arrows]')) return; // an area that moves within itself (the archive library's lists)
    if (focused?.closest('.zv-timeline') && !focused.closest('.zv-timeline-detail')) return; // the timeline moves within itself
    if (focused && isTextField(focused) && edit.isEditing(focused)) return;
    if (focused instanceof HTMLInputElement && focused.type === 'range' && (direction === 'left' || direction === 'right')) return;
    if (focused?.isContentEditable) return;
    if (focused?.id === 'divider' && (direction === 'left' || direction === 'right')) return; // resizes the panel
    const scope = navigationScope();
    const candidates = controls(scope);
    let target: HTMLElement | undefined;
    if (!focused || focused === document.body || !candidates.includes(focused)) {
      // Start from the control nearest to the last focus, else the first of the scope.
      const anchor = lastFocused instanceof HTMLElement && lastFocused.isConnected ? lastFocused : undefined;
      target = anchor
        ? candidates[pickNearest(anchor.getBoundingClientRect(), candidates.map((c) => c.getBoundingClientRect()))]
        : candidates[0];
    } else {
      target = route(focused, direction, scope);
      if (!target) {
        const others = candidates.filter((candidate) => candidate !== focused);
        const index = pickSpatial(focused.getBoundingClientRect(), others.map((c) => c.getBoundingClientRect()), direction);
        target = others[index];
      }
    }
    if (move(target) || television()) event.preventDefault();
  };

  const onFocusIn = (event: FocusEvent) => {
    if (!restoring && event.target !== document.activeElement) return;
    lastFocused = event.target as Element;
  };
  const onFocusOut = (event: FocusEvent) => {
    if (!restoring && edit.isNavigation(event.target as Element)) edit.clear();
  };
  const onPointer = () => edit.clear();

  // A dialog that closes gives the focus back to the control that had it before it opened.
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      const dialog = record.target;
      if (!(dialog instanceof HTMLDialogElement)) continue;
      if (dialog.open) beforeDialog.set(dialog, lastFocused);
      else if (!isUsableControl(document.activeElement)) {
        const previous = beforeDialog.get(dialog);
        if (isUsableControl(previous ?? null)) (previous as HTMLElement).focus();
      }
    }
  });
  observer.observe(document.body, { subtree: true, attributes: true, attributeFilter: ['open'] });

  document.addEventListener('keydown', onKeyDown, true);
  document.addEventListener('focusin', onFocusIn);
  document.addEventListener('focusout', onFocusOut);
  document.addEventListener('pointerdown', onPointer, true);
  return () => {
    observer.disconnect();
    document.removeEventListener('keydown', onKeyDown, true);
    document.removeEventListener('focusin', onFocusIn);
    document.removeEventListener('focusout', onFocusOut);
    document.removeEventListener('pointerdown', onPointer, true);
    edit.clear();
  };
}

/** The candidate whose centre is nearest, vertical distance counted twice. */
export function pickNearest(from: Box, candidates: readonly Box[]): number {
  const origin = centre(from);
  let best = -1;
  let bestDistance = Infinity;
  candidates.forEach((box, index) => {
    const point = centre(box);
    const distance = Math.hypot(point.x - origin.x, 2 * (point.y - origin.y));
    if (distance < bestDistance) {
      bestDistance = distance;
      best = index;
    }
  });
  return best;
}
