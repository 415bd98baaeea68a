// The "Share Favorites" panel of the send-app dialog: send this device's Free TV favourites to a
// nearby receiver (found by discovery or typed as an address), receive a list, or move it through
// "zorv-favorites.json". One transfer runs at a time; starting another, cancelling, closing the
// dialog or the page leaving the foreground ends it and stops its core session.
import { installed, invoke } from '../../native/bridge';
import type { FavoritesPeer } from '../../native/favorites_replies';
import type { AreaContext } from '../../records/area_context';
import {
  FAVORITES_FILE_NAME,
  MAX_LIST_BYTES,
  MAX_LIST_CHANNELS,
  appliedSummary,
  buildFavoritesList,
  captureFavorites,
  indexCatalog,
  matchFavorites,
  parseFavoritesList,
  previewSummary,
  type FavoriteEntry,
} from './favorites_list';
import { SESSION_TEXTS, followSession, pairingText, transferErrorText, type SessionCore } from './favorites_session';

const TEXTS = {
  preparing: 'Preparing shareable favorites…',
  none: 'There are no shareable Free TV favorites.',
  looking: 'Looking for devices that opened Receive favorites…',
  choose: 'Choose a nearby device.',
  noDevices: 'No devices found. Open Receive favorites on the other device, or enter its address.',
  chooseOne: 'Choose at least one favorite to send.',
  connecting: 'Connecting to the receiving device…',
  opening: 'Opening a local receiving session…',
  matching: 'Matching favorites to channels on this device…',
  saving: 'Saving favorites…',
  notReady: 'Wait for your saved channels to finish opening.',
  busy: 'Finish the current channel import first.',
  catalogChanged: 'Saved channels changed. Reopen the favorites list to review it.',
  favoritesChanged: 'Saved favorites changed. Reopen the list to review it.',
  whereToSave: 'Choose where to save the favorites file.',
  exportCanceled: 'Export canceled.',
  fileTooLarge: 'This favorites file exceeds 1 MiB.',
} as const;

const core: SessionCore = {
  status: (id) => invoke('favorites_status', { id }),
  take: (id) => invoke('favorites_take', { id }),
};

interface Transfer {
  readonly controller: AbortController;
  session?: string | undefined;
  saving: boolean;
}

interface Preview {
  readonly entries: FavoriteEntry[];
  readonly revision: number;
  readonly reviewed: Set<string>;
}

/** The panel inside `dialog`, whose closing ends a running transfer without a word. */
export function mountFavoritesTransfer(context: AreaContext, dialog: HTMLDialogElement): { dispose(): Promise<void> } {
  const element = context.element;
  const status = element('favorites-status');
  const buttons = ['favorites-send', 'favorites-receive', 'favorites-export', 'favorites-import'].map(
    (id) => element(id) as HTMLButtonElement,
  );
  const [sendButton, receiveButton, exportButton, importButton] = buttons;
  const workspace = element('favorites-workspace');
  const choose = element('favorites-choose');
  const chooseTitle = element('favorites-choose-title');
  const choices = element('favorites-choices');
  const devices = element('favorites-devices');
  const findButton = element('favorites-find') as HTMLButtonElement;
  const address = element('favorites-address') as HTMLInputElement;
  const codeLine = element('favorites-code');
  const matchButton = element('favorites-match') as HTMLButtonElement;
  const review = element('favorites-review');
  const reviewList = element('favorites-review-list');
  const addButton = element('favorites-add') as HTMLButtonElement;
  const file = element('favorites-file') as HTMLInputElement;
  receiveButton.hidden = !installed();

  let transfer: Transfer | undefined;
  let captured: FavoriteEntry[] = [];
  let preview: Preview | undefined;
  let approvedCode = '';
  let shownCode = '';

  const say = (text: string) => void (status.textContent = text);
  const clearWorkspace = () => {
    workspace.hidden = true;
    choose.hidden = true;
    review.hidden = true;
    codeLine.hidden = true;
    matchButton.hidden = true;
    addButton.hidden = true;
    choices.replaceChildren();
    devices.replaceChildren();
    reviewList.replaceChildren();
    captured = [];
    preview = undefined;
    approvedCode = '';
    shownCode = '';
  };

  /** Ends the running transfer: its core session stops, the workspace clears, the buttons return. */
  const end = (text?: string) => {
    const ending = transfer;
    transfer = undefined;
    if (ending) {
      ending.controller.abort();
      if (ending.session) void invoke('favorites_stop', { id: ending.session }).catch(() => undefined);
    }
    clearWorkspace();
    for (const button of buttons) button.disabled = false;
    if (text !== undefined) say(text);
  };

  const begin = (): Transfer => {
    end();
    const started: Transfer = { controller: new AbortController(), saving: false };
    transfer = started;
    for (const button of buttons) button.disabled = true;
    workspace.hidden = false;
    return started;
  };
  const current = (started: Transfer) => transfer === started && !started.controller.signal.aborted;

  const follow = async (started: Transfer, id: string) => {
    const ended = await followSession(core, id, {
      code(code) {
        shownCode = code;
        codeLine.textContent = pairingText(code);
        codeLine.hidden = false;
        matchButton.hidden = false;
        matchButton.disabled = false;
        matchButton.focus();
      },
      confirmed() {
        matchButton.hidden = true;
      },
      status: say,
    }, started.controller.signal);
    if (!current(started)) return;
    if (ended.kind === 'sent') return end(SESSION_TEXTS.sent);
    if (ended.kind === 'ended') return end(ended.text);
    void invoke('favorites_stop', { id }).catch(() => undefined);
    started.session = undefined;
    if (ended.list === null) return end(SESSION_TEXTS.takenNothing);
    codeLine.hidden = true;
    matchButton.hidden = true;
    await showPreview(started, ended.list);
  };

  matchButton.addEventListener('click', () => {
    const id = transfer?.session;
    if (!id || shownCode === '' || approvedCode === shownCode) return;
    approvedCode = shownCode;
    matchButton.disabled = true;
    say(SESSION_TEXTS.waitingOther);
    invoke('favorites_approve', { id, code: shownCode }).catch((failure: unknown) => end(transferErrorText(failure)));
  });

  const selectedEntries = (): FavoriteEntry[] =>
    Array.from(choices.querySelectorAll<HTMLInputElement>('input[type=checkbox]'))
      .filter((box) => box.checked)
      .map((box) => captured[Number(box.dataset['index'])]);

  const sendTo = async (started: Transfer, receiver: string) => {
    const chosen = selectedEntries();
    if (chosen.length === 0) return say(TEXTS.chooseOne);
    let payload: string;
    try {
      payload = buildFavoritesList(chosen);
    } catch (failure) {
      return say(failure instanceof Error ? failure.message : transferErrorText(failure));
    }
    say(TEXTS.connecting);
    choose.hidden = true;
    const id = crypto.randomUUID();
    try {
      await invoke('favorites_send', { id, address: receiver, payload });
    } catch (failure) {
      if (current(started)) end(transferErrorText(failure));
      return;
    }
    if (!current(started)) return void invoke('favorites_stop', { id }).catch(() => undefined);
    started.session = id;
    await follow(started, id);
  };

  const find = async (started: Transfer) => {
    findButton.disabled = true;
    devices.replaceChildren();
    say(TEXTS.looking);
    let peers: FavoritesPeer[];
    try {
      peers = await invoke('favorites_discover');
    } catch (failure) {
      if (current(started)) {
        findButton.disabled = false;
        say(transferErrorText(failure));
      }
      return;
    }
    if (!current(started)) return;
    findButton.disabled = false;
    for (const peer of peers) {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = peer.name;
      button.title = peer.address;
      button.addEventListener('click', () => void sendTo(started, peer.address));
      item.append(button);
      devices.append(item);
    }
    say(peers.length > 0 ? TEXTS.choose : TEXTS.noDevices);
  };

  const capture = async (started: Transfer) => {
    const preferences = context.preferences.snapshot();
    return captureFavorites(context.catalog.document.channels, preferences.favorites, preferences.removedChannels,
      started.controller.signal);
  };

  sendButton.addEventListener('click', () => {
    const started = begin();
    say(TEXTS.preparing);
    void (async () => {
      const { items } = await capture(started);
      if (!current(started)) return;
      if (items.length === 0) return end(TEXTS.none);
      captured = items.slice(0, MAX_LIST_CHANNELS);
      chooseTitle.textContent = items.length > MAX_LIST_CHANNELS
        ? `Choose channels to send (${MAX_LIST_CHANNELS} of ${items.length})`
        : `Choose channels to send (${items.length})`;
      choices.replaceChildren(...captured.map((entry, index) => {
        const item = document.createElement('li');
        const label = document.createElement('label');
        const box = document.createElement('input');
        box.type = 'checkbox';
        box.checked = true;
        box.dataset['index'] = String(index);
        label.append(box, ` ${entry.name}`);
        item.append(label);
        return item;
      }));
      choose.hidden = false;
      await find(started);
    })().catch((failure: unknown) => current(started) && end(transferErrorText(failure)));
  });

  element('favorites-select-all').addEventListener('click', () => {
    for (const box of choices.querySelectorAll<HTMLInputElement>('input[type=checkbox]')) box.checked = true;
  });
  element('favorites-clear').addEventListener('click', () => {
    for (const box of choices.querySelectorAll<HTMLInputElement>('input[type=checkbox]')) box.checked = false;
  });
  findButton.addEventListener('click', () => transfer && void find(transfer));
  element('favorites-connect').addEventListener('click', () => {
    if (transfer) void sendTo(transfer, address.value.trim());
  });

  receiveButton.addEventListener('click', () => {
    const started = begin();
    say(TEXTS.opening);
    const id = crypto.randomUUID();
    void (async () => {
      const peer = await invoke('favorites_receive', { id });
      if (!current(started)) return void invoke('favorites_stop', { id }).catch(() => undefined);
      started.session = id;
      say(`Waiting as ${peer.name}. On the sending device, find it nearby or enter ${peer.address}.`);
      await follow(started, id);
    })().catch((failure: unknown) => current(started) && end(transferErrorText(failure)));
  });

  const showPreview = async (started: Transfer, text: string) => {
    if (!context.ready || context.activity.get().closing) return end(TEXTS.notReady);
    say(TEXTS.matching);
    let entries: FavoriteEntry[];
    try {
      entries = parseFavoritesList(text);
    } catch (failure) {
      return end(failure instanceof Error ? failure.message : transferErrorText(failure));
    }
    const revision = context.catalog.revision;
    const channels = context.catalog.document.channels;
    const index = await indexCatalog(channels, entries, started.controller.signal);
    if (!current(started)) return;
    const preferences = context.preferences.snapshot();
    const match = matchFavorites(entries, index, preferences.favorites, preferences.removedChannels);
    const names = new Map(channels.map((channel) => [channel.id, channel.name]));
    preview = { entries, revision, reviewed: new Set(match.matched) };
    reviewList.replaceChildren(...match.matched.map((id) => {
      const item = document.createElement('li');
      item.textContent = names.get(id) ?? id;
      return item;
    }));
    review.hidden = false;
    addButton.hidden = match.matched.length === 0;
    say(previewSummary(match));
    if (!addButton.hidden) addButton.focus();
  };

  addButton.addEventListener('click', () => {
    const started = transfer;
    const held = preview;
    if (!started || !held) return;
    const activity = context.activity.get();
    if (activity.importRunning || activity.transferBusy) return say(TEXTS.busy);
    addButton.disabled = true;
    say(TEXTS.saving);
    const guides = context.automaticGuides;
    void (async () => {
      // Guide work pauses and the catalog writes already queued land before the list is applied.
      await guides?.preparePlayback();
      await context.catalog.writes.catch(() => undefined);
      if (context.catalog.revision !== held.revision) return end(TEXTS.catalogChanged);
      const index = await indexCatalog(context.catalog.document.channels, held.entries, started.controller.signal);
      let outcome = { added: 0, unmatched: 0, previouslyRemoved: 0 };
      await context.preferences.update((draft) => {
        const match = matchFavorites(held.entries, index, draft.favorites, draft.removedChannels);
        if (match.matched.some((id) => !held.reviewed.has(id))) throw new Error(TEXTS.favoritesChanged);
        draft.favorites.push(...match.matched);
        outcome = { added: match.matched.length, unmatched: match.unmatched, previouslyRemoved: match.previouslyRemoved };
      }, () => current(started));
      if (outcome.added > 0) {
        context.catalog.moveBrowseView();
        context.renderCatalog();
        context.applySettings();
      }
      if (current(started)) end(appliedSummary(outcome.added, outcome.unmatched, outcome.previouslyRemoved));
    })().catch((failure: unknown) => {
      if (current(started)) end(failure instanceof Error && failure.message === TEXTS.favoritesChanged ? failure.message : transferErrorText(failure));
    }).finally(() => void guides?.wake());
  });

  const download = (text: string) => {
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
    link.download = FAVORITES_FILE_NAME;
    link.click();
    const href = link.href;
    setTimeout(() => URL.revokeObjectURL(href), 1_000);
  };

  exportButton.addEventListener('click', () => {
    const started = begin();
    say(TEXTS.preparing);
    void (async () => {
      const { items, skipped } = await capture(started);
      if (!current(started)) return;
      if (items.length === 0) return end(TEXTS.none);
      const text = buildFavoritesList(items.slice(0, MAX_LIST_CHANNELS));
      say(TEXTS.whereToSave);
      started.saving = true;
      if (installed()) {
        const path = await invoke('plugin:dialog|save', {
          title: 'Export favorites', defaultPath: FAVORITES_FILE_NAME, filters: [{ name: 'Zorv favorites', extensions: ['json'] }],
        });
        if (!current(started)) return;
        if (typeof path !== 'string' || path === '') return end(TEXTS.exportCanceled);
        await invoke('plugin:fs|write_text_file', { path, contents: text });
      } else {
        download(text);
      }
      if (!current(started)) return;
      end(`Exported ${items.length} favorite(s).${skipped ? ` Skipped ${skipped} unavailable, duplicate or private entries.` : ''}`);
    })().catch((failure: unknown) => current(started) && end(failure instanceof Error && /^Choose/.test(failure.message) ? failure.message : transferErrorText(failure)));
  });

  importButton.addEventListener('click', () => {
    file.value = '';
    file.click();
  });
  file.addEventListener('change', () => {
    const chosen = file.files?.[0];
    if (!chosen) return;
    const started = begin();
    if (chosen.size > MAX_LIST_BYTES) return end(TEXTS.fileTooLarge);
    void chosen.text().then(async (text) => {
      if (current(started)) await showPreview(started, text);
    })
      .catch((failure: unknown) => current(started) && end(transferErrorText(failure)));
  });

  element('favorites-cancel').addEventListener('click', () => end(SESSION_TEXTS.canceled));
  const onVisibility = () => {
    if (document.visibilityState === 'hidden' && transfer && !transfer.saving) end(SESSION_TEXTS.background);
  };
  document.addEventListener('visibilitychange', onVisibility);
  const stopViewing = context.viewing.subscribe((viewing) => {
    if (!viewing.nativeForeground && transfer && !transfer.saving) end(SESSION_TEXTS.background);
  });

  // Closing the dialog ends the transfer without a word, and leaves no half-done status behind.
  const onClose = () => void (transfer && end(''));
  dialog.addEventListener('close', onClose);
  const dispose = async () => {
    end();
    dialog.removeEventListener('close', onClose);
    document.removeEventListener('visibilitychange', onVisibility);
    stopViewing();
  };
  context.closeOwners.register('favorites-transfer', dispose);
  return { dispose };
}
