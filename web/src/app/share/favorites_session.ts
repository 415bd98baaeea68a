// Following one favourites exchange session of the core: the status every 250 ms, the pairing
// code shown once per new code, and the end of the session as the text the user reads. The
// session's id is a fresh random UUID; the caller stops the session when it is done with it.
import type { FavoritesStatus } from '../../native/favorites_replies';

export const POLL_MS = 250;

export const SESSION_TEXTS = {
  compare: 'Compare the codes on both devices, then choose Codes match on each.',
  waitingOther: 'Waiting for the other device to confirm…',
  waitingBoth: 'Waiting for both devices to confirm…',
  sent: 'Favorites sent. On the receiving device, review the list and choose Add favorites.',
  takenNothing: 'The receiving session ended. Start a new transfer.',
  canceled: 'Favorites transfer canceled.',
  background: 'Favorites transfer ended when the app left the foreground.',
} as const;

const REASON_TEXTS: Record<string, string> = {
  'favorites-session-expired': 'Pairing timed out. Start a new transfer.',
  'favorites-invalid-address': 'Enter the local address and port shown on the receiving device.',
  'favorites-disconnected': 'The devices could not finish connecting. Try again or use a favorites file.',
  'favorites-network-unavailable': 'Nearby sharing is unavailable on this network. You can use a favorites file.',
  'favorites-list-too-large': 'Choose a smaller set of favorites to share.',
  'favorites-session-active': 'A favorites transfer is still active. Try again in a moment.',
};
const FALLBACK = 'Favorites could not be transferred. Try again or use a favorites file.';

/** The text of a transfer's failure: a known code's sentence, a plain short sentence as it is, else the fallback. */
export function transferErrorText(failure: unknown): string {
  const message = typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : '';
  if (Object.prototype.hasOwnProperty.call(REASON_TEXTS, message)) return REASON_TEXTS[message];
  // A plain sentence: a capital and 3 to 31 letters and spaces, then a space; no address.
  if (message.length <= 160 && !message.includes('://') && /^[A-Z][A-Za-z ]{2,30} /.test(message)) return message;
  return FALLBACK;
}

/** "Pairing code 1234 5678". */
export const pairingText = (code: string): string => `Pairing code ${code.slice(0, 4)} ${code.slice(4)}`;

export type SessionEnd = { kind: 'sent' } | { kind: 'received'; list: string | null } | { kind: 'ended'; text: string };

export interface SessionCore {
  status(id: string): Promise<FavoritesStatus>;
  take(id: string): Promise<string | null>;
}

export interface SessionView {
  /** A new pairing code: show it with the focused "Codes match" button. */
  code(code: string): void;
  /** The local user confirmed, or the core moved on: hide the button. */
  confirmed(): void;
  status(text: string): void;
}

const pause = (ms: number, signal: AbortSignal) =>
  new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, ms);
    signal.addEventListener('abort', () => {
      clearTimeout(timer);
      resolve();
    }, { once: true });
  });

/** Polls until the session ends; an aborted signal ends it as canceled. */
export async function followSession(core: SessionCore, id: string, view: SessionView, signal: AbortSignal): Promise<SessionEnd> {
  let shownCode = '';
  while (!signal.aborted) {
    let status: FavoritesStatus;
    try {
      status = await core.status(id);
    } catch (failure) {
      return { kind: 'ended', text: transferErrorText(failure) };
    }
    if (signal.aborted) break;
    switch (status.phase) {
      case 'pairing':
        if (status.code !== shownCode) {
          shownCode = status.code;
          view.code(status.code);
          view.status(SESSION_TEXTS.compare);
        }
        break;
      case 'transferring':
        view.confirmed();
        view.status(SESSION_TEXTS.waitingBoth);
        break;
      case 'sent':
        return { kind: 'sent' };
      case 'received':
        try {
          return { kind: 'received', list: await core.take(id) };
        } catch (failure) {
          return { kind: 'ended', text: transferErrorText(failure) };
        }
      case 'failed':
        return { kind: 'ended', text: transferErrorText(status.reason) };
      case 'idle':
        return { kind: 'ended', text: transferErrorText('favorites-disconnected') };
      default:
        break;
    }
    await pause(POLL_MS, signal);
  }
  return { kind: 'ended', text: SESSION_TEXTS.canceled };
}
