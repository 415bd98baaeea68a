// The send-app dialog: every way to pass the program on (its file through the share sheet, the
// install-on-television panel on phones, the nearby download served by this device, the
// favourites transfer, a download link, a QR code of the download page) and the nearby panel that
// follows the core's share: its QR code, address, counts and countdown.
import { installed, invoke, listen, type Unlisten } from '../../native/bridge';
import type { AppIdentity, NearbyStatus } from '../../native/commands';
import { showDialog } from '../../native/page';
import type { AppContext } from '../types';
import { mountFavoritesTransfer } from './favorites_panel';
import { qrSvg } from './qr_code';
import { PUBLIC_WATCH_HOST, shareFailureCode } from './share_links';
import { createTvPanel } from './tv_panel';

/** The program's public download page. */
export const DOWNLOAD_PAGE = `https://${PUBLIC_WATCH_HOST}/Zorvex/get/`;
export const LINK_TEXT = `Get Zorvex, a free TV app for Windows and Android: ${DOWNLOAD_PAGE}`;
const GUIDANCE = 'They save it, make it executable and open it.';
export const FILE_TEXT = `Zorvex, a free TV app. ${GUIDANCE}`;

const SHARE_TEXTS: Readonly<Record<string, string>> = {
  'share-no-target': 'No app on this device can send it. Copy the link instead.',
  'share-app-development': 'Sending the app itself works from official releases. Send the link or QR code instead.',
  'share-app-split': 'This copy was installed in several parts, so it cannot be sent as one file. Send the download link instead.',
  'share-app-unavailable': 'The app file could not be prepared. Send the download link instead.',
  'share-copy-refused': 'Copying is not available here. Select the link and copy it.',
  'share-background': '',
};

const NEARBY_TEXTS: Readonly<Record<string, string>> = {
  'nearby-no-network': 'Connect this device to Wi-Fi first. Friends join the same Wi-Fi to download it.',
  'share-app-development': 'Sharing the app itself works from official releases. Send the link or QR code instead.',
  'share-app-split': 'This copy was installed in several parts, so it cannot be shared as one file.',
  'share-app-unavailable': 'The app file could not be opened for sharing.',
  'application-closing': '',
};

export const ENDED_TEXTS = {
  guesses: 'Sharing stopped: someone kept trying wrong codes. Start again for a new code.',
  network: 'Sharing stopped because this device left the Wi-Fi network.',
} as const;

/** A failure as the code it carries: a rejected code, or a checked reply's error message. */
function failureCode(failure: unknown): string {
  return typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : '';
}

/** The text of a failed share action (empty: say nothing). */
export function shareActionText(failure: unknown): string {
  const code = shareFailureCode(new Error(failureCode(failure)));
  return SHARE_TEXTS[code] ?? 'Sharing is not available here. Copy the link instead.';
}

/** The text of a failed nearby start or stop (empty: say nothing). */
export function nearbyFailureText(failure: unknown): string {
  const code = failureCode(failure);
  const kept = /^(nearby|share)-[a-z-]{1,40}$/.test(code) || code === 'application-closing' ? code : '';
  return NEARBY_TEXTS[kept] ?? 'Sharing nearby could not start. Try again.';
}

/** "m:ss" of the time left, rounded up to the second. */
export function timeLeft(ms: number): string {
  const seconds = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

/** "<n> connected · <m> downloads · <m:ss> left". */
export function nearbyCounts(status: NearbyStatus, leftMs: number): string {
  const connected = `${status.visitors} connected`;
  const downloads = `${status.downloads} download${status.downloads === 1 ? '' : 's'}`;
  return `${connected} · ${downloads} · ${timeLeft(leftMs)} left`;
}

/** The cheer after completed downloads, or nothing. */
export function readyText(completed: number): string {
  if (completed <= 0) return '';
  return completed === 1 ? 'Totally tubular! 1 friend is ready to rock.' : `Totally tubular! ${completed} friends are ready to rock.`;
}

/** Whether this copy's file can be sent: not split, and a desktop copy or an official one. */
export function canSendFile(identity: AppIdentity): boolean {
  return !identity.split && (identity.platform === 'Windows' || identity.platform === 'Linux' || identity.official);
}

/** Whether the dialog activates the television panel: only a phone's copy has a television bridge. */
export function offersTelevision(identity: AppIdentity | undefined): identity is AppIdentity {
  return identity?.platform === 'Android';
}

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

/** The nearby panel: follows the core's share while the dialog lives. */
export function createNearbyPanel(context: AppContext) {
  const panel = context.element('nearby-panel');
  const toggle = context.element('nearby-toggle') as HTMLButtonElement;
  const active = context.element('nearby-active');
  const qr = context.element('nearby-qr');
  const typed = context.element('nearby-type');
  const address = context.element('nearby-address') as HTMLInputElement;
  const counts = context.element('nearby-counts');
  const ready = context.element('nearby-ready');
  const status = context.element('nearby-status');
  let current: NearbyStatus | undefined;
  let expiresAt = 0;
  let tick: ReturnType<typeof setInterval> | undefined;
  let busy = false;
  let unlisten: Promise<Unlisten | undefined> | undefined;
  let disposed = false;
  let shownUrl: string | null = null;

  const stopTicking = () => {
    if (tick !== undefined) clearInterval(tick);
    tick = undefined;
  };
  const drawCounts = () => {
    if (!current?.active) return;
    const left = expiresAt - Date.now();
    counts.textContent = nearbyCounts(current, left);
    if (left <= 0) {
      stopTicking();
      void refresh();
    }
  };
  const show = (next: NearbyStatus) => {
    const wasActive = current?.active === true;
    current = next;
    toggle.textContent = next.active ? 'Stop sharing' : 'Start sharing nearby';
    active.hidden = !next.active;
    if (!next.active) {
      stopTicking();
      shownUrl = null;
      qr.replaceChildren();
      address.value = '';
      counts.textContent = '';
      ready.hidden = true;
      if (next.ended) status.textContent = ENDED_TEXTS[next.ended];
      else if (wasActive) status.textContent = '';
      return;
    }
    status.textContent = '';
    if (shownUrl !== next.url) {
      shownUrl = next.url;
      try {
        qr.replaceChildren(qrSvg(next.url!, 'Code to download Zorvex nearby'));
      } catch {
        qr.replaceChildren();
      }
      typed.textContent = `Or type ${next.url!.slice('http://'.length)}`;
      address.value = next.url!;
    }
    expiresAt = Date.now() + next.expiresInMs;
    ready.textContent = readyText(next.completed);
    ready.hidden = next.completed <= 0;
    drawCounts();
    if (tick === undefined) tick = setInterval(drawCounts, 1000);
  };
  const refresh = async () => {
    try {
      const next = await invoke('nearby_status');
      if (!disposed) show(next);
    } catch {
      if (!disposed) show({ active: false, url: null, expiresInMs: 0, visitors: 0, downloads: 0, completed: 0, ended: null, checkIn: null });
    }
  };
  const onToggle = async () => {
    if (busy) return;
    busy = true;
    toggle.disabled = true;
    try {
      if (current?.active) {
        await invoke('nearby_stop');
        await refresh();
      } else {
        status.textContent = 'Starting…';
        show(await invoke('nearby_start'));
      }
    } catch (failure) {
      status.textContent = nearbyFailureText(failure);
    } finally {
      busy = false;
      toggle.disabled = false;
    }
  };
  const onClick = () => void onToggle();
  toggle.addEventListener('click', onClick);
  return {
    /** Shows the panel and starts following the core's share. */
    activate(canSend: boolean) {
      panel.hidden = !canSend || !installed();
      if (panel.hidden || unlisten) return;
      unlisten = listen('nearby-share-changed', () => void refresh()).catch(() => undefined);
      void refresh();
    },
    dispose() {
      disposed = true;
      stopTicking();
      toggle.removeEventListener('click', onClick);
      void unlisten?.then((remove) => remove?.()).catch(() => undefined);
    },
  };
}

/** The dialog with its triggers; answers its remover. */
export function createSendApp(context: AppContext, triggers: readonly HTMLElement[]) {
  const dialog = context.element('send-app-dialog') as HTMLDialogElement;
  const fileOption = context.element('send-app-file');
  const fileButton = context.element('send-app-file-button') as HTMLButtonElement;
  const linkButton = context.element('send-app-link') as HTMLButtonElement;
  const qrToggle = context.element('send-app-qr-toggle') as HTMLButtonElement;
  const qrBox = context.element('send-app-qr');
  const address = context.element('send-app-address') as HTMLInputElement;
  const copy = context.element('send-app-copy') as HTMLButtonElement;
  const status = context.element('send-app-status');
  const television = createTvPanel(context);
  const nearby = createNearbyPanel(context);
  const favorites = mountFavoritesTransfer(context, dialog);
  address.value = DOWNLOAD_PAGE;
  let decided: Promise<AppIdentity | undefined> | undefined;
  let running = false;

  // The identity is asked once per dialog; without it (the browser preview, a failed read) the
  // copy counts as one that cannot be sent.
  const decide = () => {
    decided ??= (installed() ? invoke('app_identity') : Promise.reject(new Error('browser'))).catch(() => undefined);
    return decided;
  };
  // One action at a time; success and a cancelled share clear the status, a failure says why.
  const act = async (waiting: string, action: () => Promise<unknown>) => {
    if (running) return;
    running = true;
    status.textContent = waiting;
    try {
      await action();
      status.textContent = '';
    } catch (failure) {
      status.textContent = shareActionText(failure);
    } finally {
      running = false;
    }
  };
  const open = () => {
    status.textContent = '';
    showDialog(dialog);
    linkButton.focus();
    void decide().then((identity) => {
      const canSend = identity !== undefined && canSendFile(identity);
      fileOption.hidden = !canSend;
      if (offersTelevision(identity)) television.activate(canSend);
      nearby.activate(canSend);
      if (canSend && (document.activeElement === linkButton || !dialog.contains(document.activeElement))) fileButton.focus();
    });
  };
  const onFile = () => void act('Opening the share sheet…', () => invoke('share_app_file', { title: 'Zorvex', text: FILE_TEXT }));
  const onLink = () => void act('Opening the share sheet…', async () => {
    if (!installed()) {
      if (!navigator.share) throw new Error('share-unavailable');
      await navigator.share({ title: 'Zorvex', text: LINK_TEXT }).catch((failure: unknown) => {
        if (!(failure instanceof DOMException && failure.name === 'AbortError')) throw new Error('share-unavailable');
      });
      return;
    }
    await invoke('share_text', { title: 'Zorvex', text: LINK_TEXT });
  });
  const onQr = () => {
    const showing = qrBox.hidden;
    if (showing && !qrBox.firstChild) qrBox.replaceChildren(qrSvg(DOWNLOAD_PAGE, 'Code to open the Zorvex download page'));
    qrBox.hidden = !showing;
    qrToggle.textContent = showing ? 'Hide QR code' : 'Show QR code';
    qrToggle.setAttribute('aria-expanded', String(showing));
  };
  const onCopy = async () => {
    if (await copyText(DOWNLOAD_PAGE)) {
      status.textContent = 'Link copied.';
      return;
    }
    status.textContent = SHARE_TEXTS['share-copy-refused']!;
    address.select();
  };
  const onCopyClick = () => void onCopy();
  for (const trigger of triggers) {
    trigger.hidden = false;
    trigger.addEventListener('click', open);
  }
  fileButton.addEventListener('click', onFile);
  linkButton.addEventListener('click', onLink);
  qrToggle.addEventListener('click', onQr);
  copy.addEventListener('click', onCopyClick);
  // The television run gives back its connection and the share it started with the nearby panel.
  const disposeShares = async () => {
    nearby.dispose();
    await television.dispose();
  };
  const unregister = context.closeOwners.register('nearby-share', disposeShares);
  return () => {
    for (const trigger of triggers) trigger.removeEventListener('click', open);
    fileButton.removeEventListener('click', onFile);
    linkButton.removeEventListener('click', onLink);
    qrToggle.removeEventListener('click', onQr);
    copy.removeEventListener('click', onCopyClick);
    void disposeShares();
    void favorites.dispose();
    unregister();
  };
}
