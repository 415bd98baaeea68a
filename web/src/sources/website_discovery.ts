// The "Find sources" dialog: the user names one web page, the page input lists its links and
// media references, and the one the user picks is reviewed as a draft address source in the
// source scan. Only that page is read; nothing it links to is fetched here. The dialog never
// changes saved channels.
import type { CatalogSource } from '../records/catalog_document';
import type { PageCandidate } from './page_references';
import { WebsiteScanError, type PageInput } from './page_input';

export const WEBSITE_CANDIDATE_PAGE = 50;

export const WEBSITE_STATUS = {
  idle: 'Scan this page to find possible sources.',
  reading: 'Reading this page…',
  failed: 'Scan failed.',
  canceled: 'Scan canceled.',
  reviewed: 'Source draft opened for channel review.',
  background: 'Website operation canceled while the app was in the background. Reviewed sources retained; retry when ready.',
} as const;

export const WEBSITE_ALERTS = {
  unsafe: 'The website could not be scanned safely. Check the URL, HTTP permission or page access; an explicit source URL may be needed.',
  importRunning: 'Wait for the current import to finish.',
  reviewFailed: 'The selected source could not be opened for review.',
  choose: 'Choose a possible source to review.',
  http: 'Allow unencrypted HTTP explicitly for this website first.',
} as const;

const foundStatus = (count: number) => `${count} possible sources found. Choose one to review.`;

/** The count line: how many candidates and which page of them, or that none are known yet. */
export function candidateCountText(total: number, page: number, size = WEBSITE_CANDIDATE_PAGE): string {
  if (total === 0) return 'No sources found yet';
  const pages = Math.ceil(total / size);
  return `${total} possible sources · Page ${Math.min(Math.max(page, 0), pages - 1) + 1} of ${pages}`;
}

const hostOf = (address: string) => new URL(address).host;

/** What one candidate's row shows: its label (or host), then host and kind. */
export function candidateRow(candidate: Pick<PageCandidate, 'url' | 'role' | 'label'>): { title: string; detail: string } {
  const host = hostOf(candidate.url);
  return {
    title: candidate.label.trim() === '' ? host : candidate.label,
    detail: `${host} · ${candidate.role === 'link' ? 'Link' : 'Media reference'}`,
  };
}

/** The address source a chosen candidate is reviewed as. */
export function draftSource(candidate: Pick<PageCandidate, 'url' | 'label'>, allowHttp: boolean, saved: readonly CatalogSource[]): CatalogSource {
  const existing = saved.find((source) => source.kind === 'url' && source.location === candidate.url);
  const label = candidate.label.trim().slice(0, 512);
  return { id: existing?.id ?? crypto.randomUUID(), name: label === '' ? hostOf(candidate.url) : label, location: candidate.url, kind: 'url', allowHttp };
}

export type WebsiteState = 'setup' | 'scanning' | 'list' | 'reviewing';

export interface WebsiteDiscoveryOptions {
  element: (id: string) => HTMLElement;
  pageInput: PageInput;
  savedSources: () => readonly CatalogSource[];
  /** True while an import or a scan runs: reviewing then waits. */
  importRunning: () => boolean;
  /** Opens the source scan with the draft; throws when it cannot. */
  review: (source: CatalogSource) => void;
  open: (dialog: HTMLDialogElement) => void;
}

export function createWebsiteDiscovery(options: WebsiteDiscoveryOptions) {
  const { element, pageInput } = options;
  const dialog = element('website-discovery-dialog') as HTMLDialogElement;
  const address = element('website-url') as HTMLInputElement;
  const allowHttp = element('website-allow-http') as HTMLInputElement;
  const list = element('website-candidates');
  const action = element('website-action') as HTMLSelectElement;
  let state: WebsiteState = 'setup';
  let candidates: PageCandidate[] = [];
  let page = 0;
  let chosen: string | undefined;
  let scan: AbortController | undefined;
  let generation = 0;

  const show = (status: string, alert = '') => {
    element('website-status').textContent = status;
    const shown = element('website-alert');
    shown.textContent = alert;
    shown.hidden = alert === '';
  };

  function render(): void {
    const scanning = state === 'scanning';
    dialog.dataset['websiteState'] = state;
    const pages = Math.max(1, Math.ceil(candidates.length / WEBSITE_CANDIDATE_PAGE));
    page = Math.min(page, pages - 1);
    element('website-count').textContent = candidateCountText(candidates.length, page);
    address.disabled = allowHttp.disabled = scanning;
    (element('website-scan') as HTMLButtonElement).disabled = scanning;
    (element('website-review') as HTMLButtonElement).disabled = scanning || chosen === undefined;
    const enabled: Record<string, boolean> = {
      close: true,
      previous: !scanning && page > 0,
      next: !scanning && page < pages - 1,
      cancel: scanning,
      change: !scanning && state !== 'setup',
    };
    for (const option of Array.from(action.options)) option.disabled = !enabled[option.value];
    if (action.selectedOptions[0]?.disabled) action.value = 'close';
    const first = page * WEBSITE_CANDIDATE_PAGE;
    list.replaceChildren(...candidates.slice(first, first + WEBSITE_CANDIDATE_PAGE).map((candidate) => {
      const { title, detail } = candidateRow(candidate);
      const item = document.createElement('li');
      const label = document.createElement('label');
      const radio = document.createElement('input');
      radio.type = 'radio';
      radio.name = 'website-candidate';
      radio.value = candidate.key;
      radio.checked = candidate.key === chosen;
      radio.disabled = scanning;
      radio.setAttribute('aria-label', `Select source ${title}`);
      const name = document.createElement('span');
      name.className = 'website-candidate-title';
      name.textContent = title;
      const where = document.createElement('span');
      where.className = 'website-candidate-detail';
      where.textContent = detail;
      label.append(radio, name, where);
      item.append(label);
      return item;
    }));
  }

  /** Drops the listed candidates and enters `next` with `status`. */
  const forget = (next: WebsiteState, status: string) => {
    candidates = [];
    chosen = undefined;
    page = 0;
    state = next;
    show(status);
    render();
  };

  const stop = (status: string) => {
    if (!scan) return;
    scan.abort();
    scan = undefined;
    generation += 1;
    pageInput.cancel();
    state = candidates.length > 0 ? 'list' : 'setup';
    show(status);
    render();
  };

  const onScan = async () => {
    if (state === 'scanning') return;
    const started = ++generation;
    const controller = new AbortController();
    scan = controller;
    forget('scanning', WEBSITE_STATUS.reading);
    try {
      const result = await pageInput.inspect(address.value, allowHttp.checked, controller.signal);
      if (started !== generation) return;
      candidates = result.candidates;
      state = 'list';
      show(foundStatus(candidates.length), result.unsupportedReason ?? '');
    } catch (error) {
      if (started !== generation) return;
      state = candidates.length > 0 ? 'list' : 'setup';
      if (controller.signal.aborted) show(WEBSITE_STATUS.canceled);
      else show(WEBSITE_STATUS.failed, error instanceof WebsiteScanError ? error.message : WEBSITE_ALERTS.unsafe);
    } finally {
      if (scan === controller) scan = undefined;
    }
    render();
  };

  const onReview = () => {
    const candidate = candidates.find((entry) => entry.key === chosen);
    if (state === 'scanning' || !candidate) {
      show(element('website-status').textContent ?? '', WEBSITE_ALERTS.choose);
      return;
    }
    if (options.importRunning()) {
      show(element('website-status').textContent ?? '', WEBSITE_ALERTS.importRunning);
      return;
    }
    if (new URL(candidate.url).protocol === 'http:' && !allowHttp.checked) {
      show(element('website-status').textContent ?? '', WEBSITE_ALERTS.http);
      return;
    }
    state = 'reviewing';
    show(WEBSITE_STATUS.reviewed);
    render();
    dialog.close();
    try {
      options.review(draftSource(candidate, allowHttp.checked, options.savedSources()));
    } catch {
      state = 'list';
      show(foundStatus(candidates.length), WEBSITE_ALERTS.reviewFailed);
      render();
      options.open(dialog);
    }
  };

  const close = () => {
    stop(WEBSITE_STATUS.canceled);
    if (dialog.open) dialog.close();
  };

  const changeWebsite = () => {
    forget('setup', WEBSITE_STATUS.idle);
    address.focus();
    address.select();
  };

  const onAction = () => {
    switch (action.value) {
      case 'previous':
        page = Math.max(0, page - 1);
        return render();
      case 'next':
        page += 1;
        return render();
      case 'cancel':
        return stop(WEBSITE_STATUS.canceled);
      case 'change':
        return changeWebsite();
      default:
        return close();
    }
  };

  const onChoose = (event: Event) => {
    const target = event.target as HTMLInputElement | null;
    if (target?.name === 'website-candidate' && target.checked) {
      chosen = target.value;
      render();
    }
  };
  const onCancelEvent = (event: Event) => {
    event.preventDefault();
    close();
  };
  // Leaving the app stops a running read; what was already listed stays.
  const onHidden = () => {
    if (document.hidden) stop(WEBSITE_STATUS.background);
  };

  const listeners: Array<[EventTarget, string, (event: Event) => void]> = [
    [element('website-form'), 'submit', (event) => (event.preventDefault(), void onScan())],
    [element('website-scan'), 'click', () => void onScan()],
    [element('website-review'), 'click', onReview],
    [element('website-close'), 'click', close],
    [element('website-action-run'), 'click', onAction],
    [list, 'change', onChoose],
    [dialog, 'cancel', onCancelEvent],
    [document, 'visibilitychange', onHidden],
    [window, 'native-app-background', () => stop(WEBSITE_STATUS.background)],
  ];
  for (const [target, type, listener] of listeners) target.addEventListener(type, listener);

  return {
    /** Opens the dialog with `text` in the address field; a running scan keeps running. */
    open(text = ''): void {
      if (state !== 'scanning') {
        address.value = text;
        forget('setup', WEBSITE_STATUS.idle);
      } else render();
      options.open(dialog);
      address.focus();
    },
    state: () => state,
    dispose(): void {
      for (const [target, type, listener] of listeners) target.removeEventListener(type, listener);
      stop(WEBSITE_STATUS.canceled);
      if (dialog.open) dialog.close();
    },
  };
}
