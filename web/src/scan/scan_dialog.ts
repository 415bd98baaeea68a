// The scan review dialog: where the user names a playlist address (or scans the configured
// sources), watches collection and checks, reviews the candidates page by page and saves the
// responding ones. It only draws the engine's state and forwards the user's choices to it.
import { channelCountText } from '../records/channel_count';
import type { CatalogSource } from '../records/catalog_document';
import type { SourceScan } from './scan_engine';
import type { Verdict } from '../records/health_record';
import { evidenceDescription, platformLabel } from './check_texts';
import { createSavedChecksView, type SavedCheckReader } from './saved_checks_view';
import { guideMatchesText } from './guide_suggestions';

export const SCAN_PAGE_SIZE = 50;

const VERDICT_LABELS: Record<Verdict, string> = {
  Reachable: 'Responded',
  PlayedHere: 'Played on this device',
  NotChecked: 'Not checked',
  TimedOut: 'Did not respond in time',
  AccessDenied: 'Access denied',
  UnsupportedHere: 'Unsupported on this device',
  TemporaryUnavailable: 'Temporarily unavailable',
  Canceled: 'Check canceled',
};

export function verdictLabel(verdict: string | undefined): string {
  return verdict !== undefined && Object.hasOwn(VERDICT_LABELS, verdict) ? VERDICT_LABELS[verdict as Verdict] : 'Not checked';
}

/** The first and last row numbers (1-based) of `page`, or zeros when there is nothing to show. */
export function pageBounds(total: number, page: number, size = SCAN_PAGE_SIZE): { first: number; last: number; page: number } {
  if (total === 0) return { first: 0, last: 0, page: 0 };
  const last = Math.max(0, Math.ceil(total / size) - 1);
  const at = Math.min(Math.max(0, page), last);
  return { first: at * size + 1, last: Math.min(total, (at + 1) * size), page: at };
}

/** A source's warnings as shown: the first three and the last, then how many were left out. */
export function warningSummary(messages: readonly string[], count: number): string {
  const shown = messages.length > 4 ? [...messages.slice(0, 3), messages[messages.length - 1]!] : [...messages];
  const omitted = count - shown.length;
  return [`${count} source warnings.`, ...shown, ...(omitted > 0 ? [`${omitted} additional warnings.`] : [])].join(' ');
}

const INVALID_ADDRESS = 'Enter a complete HTTP or HTTPS source URL and allow HTTP if needed.';

/** The address source for what the user typed; throws the dialog's sentence when it is not one. */
export function addressSource(text: string, allowHttp: boolean, saved: readonly CatalogSource[]): CatalogSource {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    throw new Error(INVALID_ADDRESS);
  }
  const scheme = url.protocol === 'https:' || (url.protocol === 'http:' && allowHttp);
  if (!scheme || url.username !== '' || url.password !== '' || url.hostname === '') throw new Error(INVALID_ADDRESS);
  const location = url.href;
  const existing = saved.find((source) => source.kind === 'url' && source.location === location);
  return { id: existing?.id ?? crypto.randomUUID(), name: url.host, location, kind: 'url', allowHttp };
}

/** The file source for a chosen file: the saved file playlist it updates, or a new one. */
export function fileSource(targetId: string, fileName: string, allowHttp: boolean, saved: readonly CatalogSource[]): CatalogSource {
  const name = fileName.trim() === '' ? 'Playlist file' : fileName.trim().slice(0, 160);
  if (targetId === '') {
    const id = crypto.randomUUID();
    return { id, name, location: `import:${id}`, kind: 'file', allowHttp };
  }
  const existing = saved.find((source) => source.id === targetId);
  if (!existing) throw new Error('The selected playlist was removed. Choose it again.');
  if (existing.kind !== 'file') throw new Error('Choose a saved file playlist to update.');
  return { id: existing.id, name, location: existing.location, kind: 'file', allowHttp };
}

const fold = (text: string) => text.normalize('NFKC').toLowerCase();

/** The Scan button: what it reads and whether it can be pressed. */
export function scanButtonState(state: { busy: boolean; saving: boolean; reviewed: boolean; fileReview: boolean; phase: string }): {
  disabled: boolean;
  text: string;
} {
  return {
    // A file review waiting for its save has nothing to scan again; once its save failed, a new
    // scan is the way on.
    disabled: state.busy || (state.fileReview && state.phase !== 'failed'),
    // While a save runs the button says so instead of only greying out.
    text: state.saving ? 'Saving…' : state.reviewed && !state.fileReview ? 'Rescan' : 'Scan',
  };
}

export type ScanAction =
  | 'select-all' | 'clear' | 'cancel' | 'close' | 'previous' | 'next' | 'rescan' | 'options' | 'saved' | 'check' | 'guides';

/**
 * The dialog's action selector: every action the footer and header offer, in one list that a
 * remote can reach, and the one chosen after work settles.
 */
export function scanActions(state: { savedChecks: boolean; savedView: boolean; checks: boolean; guides: boolean; selected: number }): {
  actions: Array<{ value: ScanAction; label: string }>;
  preferred: ScanAction;
} {
  const actions: Array<{ value: ScanAction; label: string }> = [
    { value: 'select-all', label: 'Select all matching results' },
    { value: 'clear', label: 'Clear selection' },
    { value: 'cancel', label: 'Cancel operation' },
    { value: 'close', label: 'Close scan review' },
    { value: 'previous', label: 'Previous results' },
    { value: 'next', label: 'Next results' },
    { value: 'rescan', label: 'Scan configured sources' },
    { value: 'options', label: 'Scan/check options' },
  ];
  if (state.savedChecks) actions.push({ value: 'saved', label: state.savedView ? 'Return to scan review' : 'Saved checks' });
  if (state.checks) actions.push({ value: 'check', label: 'Check selected channels' });
  if (state.guides) actions.push({ value: 'guides', label: 'Find guide suggestions for selected channels' });
  const preferred: ScanAction = state.savedView && state.savedChecks ? 'saved'
    : state.checks && state.selected > 0 ? 'check'
    : 'select-all';
  return { actions, preferred };
}

/** A candidate's check, folded away until asked for. */
function checkDetails(text: string): HTMLDetailsElement {
  const details = document.createElement('details');
  details.className = 'check-details';
  const title = document.createElement('summary');
  title.textContent = 'Check details';
  details.append(title, text);
  return details;
}

export interface ScanDialogOptions {
  engine: SourceScan;
  element: (id: string) => HTMLElement;
  savedSources: () => readonly CatalogSource[];
  /** Saved channels per source, for the file targets' labels. */
  channelCounts?: () => ReadonlyMap<string, number>;
  open: (dialog: HTMLDialogElement) => void;
  /** Reads a page of the saved checks; without it the dialog offers no saved checks view. */
  savedChecks?: SavedCheckReader;
  /** Opens "Find sources" for a web page, with what the address field holds. */
  findSources?: (address: string) => void;
  /** Whether streams can be checked here (the installed application). */
  checksAvailable: () => boolean;
  /** Shows a short notice outside the dialog (that a save goes on once the dialog closed). */
  notice?: (text: string) => void;
}

export const SAVE_GOES_ON = 'The save goes on after the review closes. Saved channels join the list as they are saved; Add channels shows its progress.';

export function createScanDialog(options: ScanDialogOptions) {
  const { engine, element } = options;
  const dialog = element('scan-dialog') as HTMLDialogElement;
  const address = element('scan-address') as HTMLInputElement;
  const allowHttp = element('allow-http') as HTMLInputElement;
  const checkTime = element('scan-check-time') as HTMLSelectElement;
  const showAll = element('scan-show-all') as HTMLInputElement;
  const search = element('scan-search') as HTMLInputElement;
  const results = element('scan-results');
  const body = dialog.querySelector<HTMLElement>('.dialog-body')!;
  const file = element('playlist-file') as HTMLInputElement;
  const target = element('playlist-file-target') as HTMLSelectElement;
  const query = element('scan-query') as HTMLInputElement;
  const actionSelect = element('scan-action') as HTMLSelectElement;
  let page = 0;
  // The file of the file review shown, read again when the user allows HTTP for it.
  let lastFile: { source: CatalogSource; file: Blob } | undefined;
  let closeAfterWork = false;
  let wasBusy = false;
  // The saved checks view replaces the review while it is shown; the review stays as it was.
  let savedView = false;
  const saved = options.savedChecks ? createSavedChecksView(options.savedChecks, () => render()) : undefined;
  const savedButton = element('scan-saved-checks') as HTMLButtonElement;
  savedButton.hidden = !saved;
  // Offered only once the host named a guide (see learnGuides).
  const guideButton = document.createElement('button');
  guideButton.type = 'button';
  guideButton.id = 'scan-guide-suggestions';
  guideButton.textContent = 'Find guide suggestions for selected channels';
  guideButton.hidden = true;
  savedButton.after(guideButton);

  const matching = () => {
    const review = engine.review;
    if (!review) return [];
    const query = fold(search.value.trim());
    const onlyResponding = !showAll.checked && !engine.fileReview;
    // Every candidate matches: the review's own list, not a copy of up to 100,000 of them per redraw.
    if (query === '' && !onlyResponding) return review.candidates;
    return review.candidates.filter((candidate) => {
      const verdict = engine.health.get(candidate.key)?.verdict;
      if (onlyResponding && verdict !== 'Reachable' && verdict !== 'PlayedHere') return false;
      return query === '' || fold(`${candidate.channel.name} ${candidate.channel.category}`).includes(query);
    });
  };

  function render(): void {
    const snapshot = engine.snapshot();
    const review = engine.review;
    const { busy, saving } = snapshot;
    savedButton.disabled = busy;
    guideButton.hidden = savedView || !review || !engine.guideSuggestionsOffered;
    guideButton.disabled = busy || engine.selection.size === 0;
    savedButton.textContent = savedView ? 'Return to scan review' : 'Saved checks';
    results.setAttribute('aria-label', savedView ? 'Saved checks' : 'Candidate channels');
    // A file review lists every channel anyway.
    showAll.closest('label')!.hidden = savedView || engine.fileReview;
    renderActions(busy);
    if (savedView && saved) {
      renderSaved(saved, busy);
      return;
    }
    // An automatic scan shown here only reports its progress; its channels are published, not reviewed.
    const automatic = engine.automatic;
    dialog.dataset['scanState'] = review && !automatic ? 'results' : 'start';
    body.hidden = automatic;
    dialog.dataset['scanPhase'] = snapshot.phase;
    element('scan-title').textContent = busy && !saving ? 'Scanning' : review ? 'Channels' : 'Find channels';
    element('scan-status').textContent = snapshot.status;
    const alert = element('scan-alert');
    alert.textContent = snapshot.error;
    alert.hidden = snapshot.error === '';
    (element('scan-cancel') as HTMLButtonElement).disabled = !busy || saving;
    const run = element('scan-run') as HTMLButtonElement;
    const scanButton = scanButtonState({ busy, saving, reviewed: !!review, fileReview: engine.fileReview, phase: snapshot.phase });
    run.disabled = scanButton.disabled;
    run.textContent = scanButton.text;
    const allowFileHttp = element('scan-allow-http-file') as HTMLButtonElement;
    allowFileHttp.hidden = busy || !lastFile || engine.httpRefused === 0;
    for (const control of [address, allowHttp, query, checkTime, showAll, search, file, target]) control.disabled = busy;
    (element('scan-find-sources') as HTMLButtonElement).disabled = busy;
    const complete = !!review && (engine.fileReview || review.candidates.every((candidate) => engine.health.has(candidate.key)));
    (element('scan-save') as HTMLButtonElement).disabled = busy || !complete || engine.selection.size === 0;
    // A manual review with checks can check its selection again; a file review has no checks.
    const checkSelected = element('scan-check-selected') as HTMLButtonElement;
    checkSelected.hidden = !review || engine.fileReview || engine.automatic || !options.checksAvailable();
    checkSelected.disabled = busy || engine.selection.size === 0;

    const rows = matching();
    const bounds = pageBounds(rows.length, page);
    page = bounds.page;
    (element('scan-previous') as HTMLButtonElement).disabled = busy || page === 0;
    (element('scan-next') as HTMLButtonElement).disabled = busy || bounds.last >= rows.length;
    const count = element('scan-count');
    count.textContent = review
      ? `${rows.length} ${showAll.checked || engine.fileReview ? 'matches' : 'responded'}. ${engine.selection.size} selected. Showing ${bounds.first}–${bounds.last}.`
      : '';
    const labels = new Map(review?.sources.map((source) => [source.sourceId, source.label]));
    results.replaceChildren(
      ...rows.slice(Math.max(0, bounds.first - 1), bounds.last).map((candidate) => {
        const item = document.createElement('li');
        const box = document.createElement('input');
        box.type = 'checkbox';
        box.checked = engine.selection.has(candidate.key);
        box.disabled = busy;
        box.setAttribute('aria-label', `Select ${candidate.channel.name}`);
        box.addEventListener('change', () => engine.setSelected(candidate.key, box.checked));
        const text = document.createElement('span');
        const verdict = verdictLabel(engine.health.get(candidate.key)?.verdict);
        text.textContent = [candidate.channel.name, candidate.channel.category || 'Uncategorized', labels.get(candidate.sourceId) ?? 'Source', verdict].join(' · ');
        item.append(box, text);
        const observation = engine.health.get(candidate.key);
        if (observation) item.append(checkDetails(`${platformLabel(observation.platform)} · ${new Date(observation.observedAt).toLocaleString()} · ${evidenceDescription(observation.evidence)}`));
        const suggestions = engine.suggestions.get(candidate.key);
        if (suggestions && suggestions.length > 0) {
          const matches = document.createElement('p');
          matches.className = 'guide-matches';
          matches.textContent = guideMatchesText(suggestions);
          item.append(matches);
        }
        item.dataset['verdict'] = engine.health.get(candidate.key)?.verdict ?? 'NotChecked';
        return item;
      }),
    );
    const outcomes = element('scan-source-outcomes');
    outcomes.replaceChildren(
      ...(review?.sources ?? []).map((source) => {
        const line = document.createElement('li');
        let text = `${source.label}: ${source.status} · ${source.matched} matches`;
        if (source.status === 'failed') text += ` · ${source.reason ? `${source.reason} ` : ''}Previous channels retained.`;
        if (source.warnings > 0) text += ` · ${warningSummary(source.warningMessages ?? [], source.warnings)}`;
        line.textContent = text;
        return line;
      }),
    );
    if (closeAfterWork && !busy) {
      closeAfterWork = false;
      dialog.close();
    }
  }

  // The selector lists what fits now; when work settles it moves to the next useful action.
  function renderActions(busy: boolean): void {
    const { actions, preferred } = scanActions({
      savedChecks: saved !== undefined,
      savedView,
      checks: !!engine.review && !engine.fileReview && !engine.automatic && options.checksAvailable(),
      guides: !savedView && !!engine.review && engine.guideSuggestionsOffered,
      selected: engine.selection.size,
    });
    const chosen = actionSelect.value;
    const same = actionSelect.options.length === actions.length &&
      actions.every((action, index) => actionSelect.options[index]!.value === action.value && actionSelect.options[index]!.text === action.label);
    if (!same) actionSelect.replaceChildren(...actions.map((action) => new Option(action.label, action.value)));
    const settled = wasBusy && !busy;
    wasBusy = busy;
    actionSelect.value = settled || !actions.some((action) => action.value === chosen) ? preferred : chosen;
  }

  function runAction(): void {
    const value = actionSelect.value as ScanAction;
    const press = (button: HTMLElement) => {
      if (!(button as HTMLButtonElement).disabled && !button.hidden) button.click();
    };
    switch (value) {
      case 'select-all':
        engine.selectKeys(matching().map((candidate) => candidate.key), true);
        return;
      case 'clear':
        engine.selectKeys([...engine.selection], false);
        return;
      case 'options':
        query.focus();
        return;
      case 'guides':
        return press(guideButton);
      default: {
        const ids: Record<string, string> = {
          cancel: 'scan-cancel', close: 'scan-close', previous: 'scan-previous', next: 'scan-next', rescan: 'scan-run',
          saved: 'scan-saved-checks', check: 'scan-check-selected',
        };
        const id = ids[value];
        if (id) press(element(id));
      }
    }
  }

  function renderSaved(view: NonNullable<typeof saved>, busy: boolean): void {
    dialog.dataset['scanState'] = 'results';
    element('scan-title').textContent = 'Saved checks';
    element('scan-status').textContent = view.loading ? 'Reading saved checks…' : '';
    const alert = element('scan-alert');
    alert.textContent = view.error;
    alert.hidden = view.error === '';
    (element('scan-cancel') as HTMLButtonElement).disabled = true;
    (element('scan-run') as HTMLButtonElement).disabled = true;
    (element('scan-check-selected') as HTMLButtonElement).hidden = true;
    (element('scan-save') as HTMLButtonElement).disabled = true;
    search.disabled = busy;
    (element('scan-previous') as HTMLButtonElement).disabled = busy || view.loading || !view.canPrevious();
    (element('scan-next') as HTMLButtonElement).disabled = busy || view.loading || !view.canNext();
    element('scan-count').textContent = view.count();
    results.replaceChildren(...view.rows());
    element('scan-source-outcomes').replaceChildren();
  }

  const toggleSaved = () => {
    if (!saved || engine.snapshot().busy) return;
    savedView = !savedView;
    search.value = '';
    if (savedView) void saved.search('');
    else {
      saved.close();
      page = 0;
    }
    render();
  };
  const onSearch = () => {
    if (savedView) void saved?.search(search.value);
    else ((page = 0), render());
  };
  const onStep = (step: 1 | -1) => () => {
    if (savedView) void saved?.move(search.value, step);
    else ((page += step), render());
  };

  const importStatus = element('import-status');
  const onRun = () => {
    importStatus.textContent = '';
    let entries: CatalogSource[] | undefined;
    if (address.value.trim() !== '') {
      try {
        entries = [addressSource(address.value, allowHttp.checked, options.savedSources())];
      } catch (error) {
        importStatus.textContent = error instanceof Error ? error.message : INVALID_ADDRESS;
        return;
      }
    }
    page = 0;
    lastFile = undefined;
    void engine.scan(entries, { budgetMs: Number(checkTime.value), query: query.value.trim() }).catch(() => undefined);
  };
  // The saved file playlists a chosen file may update, or a separate new one.
  const fileSources = () => options.savedSources().filter((source) => source.kind === 'file');
  const renderTargets = () => {
    const saved = fileSources();
    const counts = options.channelCounts?.() ?? new Map<string, number>();
    target.replaceChildren(new Option('Add a separate playlist', ''), ...saved.map((source, index) =>
      new Option(`Update ${source.name} (${channelCountText(counts.get(source.id) ?? 0)}, playlist ${index + 1})`, source.id)));
    target.hidden = saved.length === 0;
  };
  const onTarget = () => {
    const chosen = fileSources().find((source) => source.id === target.value);
    if (chosen) allowHttp.checked = chosen.allowHttp === true;
  };
  const reviewChosenFile = (source: CatalogSource, chosen: Blob) => {
    page = 0;
    lastFile = { source, file: chosen };
    void engine.reviewFile(source, chosen).catch((error: unknown) => {
      importStatus.textContent = error instanceof Error ? error.message : 'Playlist file could not be read. Choose a valid playlist file.';
    });
  };
  // The review found plain HTTP streams the file may not use: the same permission the setup's
  // box gives, asked where the need shows, and the file read again with it.
  const onAllowFileHttp = () => {
    if (!lastFile || engine.snapshot().busy || !engine.fileReview) return;
    allowHttp.checked = true;
    reviewChosenFile({ ...lastFile.source, allowHttp: true }, lastFile.file);
  };
  const onFile = () => {
    const chosen = file.files?.[0];
    if (!chosen) return;
    importStatus.textContent = '';
    try {
      const source = fileSource(target.value, chosen.name, allowHttp.checked, options.savedSources());
      reviewChosenFile(source, chosen);
    } catch (error) {
      importStatus.textContent = error instanceof Error ? error.message : 'Playlist file could not be read. Choose a valid playlist file.';
    } finally {
      file.value = '';
    }
  };
  // Closing during a save closes at once and says that the save goes on: the channels are being
  // written and a save is never cut short. Other running work is aborted and the dialog closes
  // once it settled, so nothing keeps drawing into a closed dialog. An automatic scan keeps
  // running: closing only stops showing it here.
  const requestClose = () => {
    const { busy, saving } = engine.snapshot();
    if (saving) {
      dialog.close();
      options.notice?.(SAVE_GOES_ON);
      return;
    }
    if (busy && !engine.automatic) {
      closeAfterWork = true;
      engine.cancel();
      return;
    }
    dialog.close();
  };
  const onCancelEvent = (event: Event) => {
    event.preventDefault();
    requestClose();
  };
  const listeners: Array<[EventTarget, string, (event: Event) => void]> = [
    [element('scan-run'), 'click', onRun],
    [element('scan-save'), 'click', () => void engine.save().catch(() => undefined)],
    [element('scan-check-selected'), 'click', () => void engine.checkSelection().catch(() => undefined)],
    [element('scan-cancel'), 'click', () => engine.cancel()],
    [element('scan-close'), 'click', requestClose],
    [dialog, 'cancel', onCancelEvent],
    [element('scan-previous'), 'click', onStep(-1)],
    [element('scan-next'), 'click', onStep(1)],
    [showAll, 'change', () => ((page = 0), render())],
    [search, 'input', onSearch],
    [savedButton, 'click', toggleSaved],
    [guideButton, 'click', () => void engine.suggestGuides().catch(() => undefined)],
    [element('scan-action-run'), 'click', runAction],
    [element('scan-source-form'), 'submit', (event) => (event.preventDefault(), onRun())],
    [file, 'change', onFile],
    [target, 'change', onTarget],
    [element('scan-allow-http-file'), 'click', onAllowFileHttp],
    [element('scan-find-sources'), 'click', () => {
      if (engine.snapshot().busy) return;
      dialog.close();
      options.findSources?.(address.value.trim());
    }],
  ];
  for (const [target, type, listener] of listeners) target.addEventListener(type, listener);

  return {
    render,
    open(): void {
      if (savedView) toggleSaved();
      if (!engine.snapshot().busy) {
        engine.clear();
        lastFile = undefined;
        address.value = '';
        // A permission given to an earlier source is not carried to the next one unasked.
        allowHttp.checked = false;
        query.value = '';
        importStatus.textContent = '';
        page = 0;
        renderTargets();
      }
      render();
      options.open(dialog);
      address.focus();
      void engine.learnGuides();
    },
    /** Shows the running automatic scan that asked to be presented as a dialog. */
    presentAutomatic(): void {
      if (savedView) toggleSaved();
      render();
      if (!dialog.open) options.open(dialog);
    },
    /** Opens the dialog on one draft source and scans it; throws while other work runs. */
    review(source: CatalogSource): void {
      if (engine.snapshot().busy) throw new Error('Wait for the current import to finish.');
      engine.clear();
      lastFile = undefined;
      address.value = source.location;
      allowHttp.checked = source.allowHttp === true;
      importStatus.textContent = '';
      page = 0;
      renderTargets();
      options.open(dialog);
      void engine.scan([source], { budgetMs: Number(checkTime.value) }).catch(() => undefined);
    },
    dispose(): void {
      for (const [target, type, listener] of listeners) target.removeEventListener(type, listener);
      guideButton.remove();
      if (dialog.open) dialog.close();
    },
  };
}
