// The Free TV / Paid TV switch of the live library and its account picker. Paid TV waits for the
// saved accounts, then shows the account shown now, else the one chosen last, else the first one
// whose sign-in is usable; with no usable sign-in it opens Settings at the accounts. The picker
// above the list names every saved account (one that needs a sign-in is marked and cannot be
// chosen) and shows while Paid TV shows more than one account. Free TV shows the free library. A
// reload lets go of the shown account (stopping its channel) once it is gone, needs a sign-in or
// has another revision. The guide button names the guide of the library shown.
import type { AccountMetadata } from '../native/account_replies';
import { Store } from '../records/store';

export interface AccountPickerElements {
  free: HTMLButtonElement;
  paid: HTMLButtonElement;
  holder: HTMLElement;
  select: HTMLSelectElement;
  /** The list's guide button, named for the library shown. */
  guide?: HTMLElement;
}

export interface AccountPickerNeeds {
  available(): boolean;
  list(): Promise<AccountMetadata[]>;
  /** Shows `account`'s channels, or the free library for null. */
  choose(account: AccountMetadata | null): Promise<void>;
  /** The account shown now, or null in the free library. */
  shown(): AccountMetadata | null;
  notice(text: string): void;
  /** Brings the live library forward when another one shows. */
  enterLive?(): void;
  /** Opens Settings at its sources, where accounts are added and signed in again. */
  openAccountSettings?(): void;
  /** Stops the account's channel when it is the one playing. */
  stopPlayback?(account: AccountMetadata): Promise<void>;
}

export interface AccountPicker {
  /** Reads the saved accounts again (one was added, changed or removed). */
  reload(): Promise<void>;
  /** Shows the account's channels (Settings' "Watch channels"). */
  browse(accountId: string): Promise<void>;
  dispose(): void;
}

/**
 * How Settings reaches the live library's picker: `changes` counts up when a saved account was
 * added, changed or removed (the picker reads the accounts again), and `browse` is the picker's
 * "show this account's channels" while the list is mounted. Settings offers `openSources`, its
 * opening at the sources section, while it is mounted.
 */
export interface AccountLibraryLink {
  changes: number;
  browse: ((accountId: string) => Promise<void>) | null;
  openSources: (() => void) | null;
}
export const accountLibraryLink = new Store<AccountLibraryLink>({ changes: 0, browse: null, openSources: null });

const LIST_FAILED = 'Saved accounts could not be read. Open Settings and try again.';
export const SIGN_IN_AGAIN = ' · Sign in again';

const usable = (account: AccountMetadata): boolean => !account.requiresSignIn;

/** The account Paid TV shows: the shown one, else the last chosen one, else the first usable one. */
export function paidTvAccount(accounts: readonly AccountMetadata[], shown: string | null, last: string | null): AccountMetadata | null {
  const choices = accounts.filter(usable);
  return choices.find((account) => account.id === shown) ?? choices.find((account) => account.id === last) ?? choices[0] ?? null;
}

/** Whether a reload lets go of the shown account: gone, signed out or changed. */
export function releasesShown(accounts: readonly AccountMetadata[], shown: AccountMetadata): boolean {
  const now = accounts.find((account) => account.id === shown.id);
  return now === undefined || now.requiresSignIn || now.revision !== shown.revision;
}

export function mountAccountPicker(elements: AccountPickerElements, needs: AccountPickerNeeds): AccountPicker {
  let accounts: AccountMetadata[] = [];
  let ticket = 0;
  let lastShown: string | null = null;
  // The reading of the list in progress, or the last one; Paid TV waits for it.
  let listing: Promise<void> | null = null;
  const present = (): void => {
    const shown = needs.shown();
    if (shown !== null) lastShown = shown.id;
    elements.paid.hidden = false;
    elements.holder.hidden = shown === null || accounts.length <= 1;
    elements.paid.setAttribute('aria-pressed', String(shown !== null));
    if (shown !== null) elements.free.setAttribute('aria-pressed', 'false');
    if (elements.guide) {
      elements.guide.setAttribute('aria-label', shown === null ? 'Free TV guide' : 'Paid TV guide');
      elements.guide.dataset['library'] = shown === null ? 'free' : 'paid';
    }
    const options = accounts.map((account) => {
      const option = document.createElement('option');
      option.value = account.id;
      option.textContent = account.requiresSignIn ? `${account.name}${SIGN_IN_AGAIN}` : account.name;
      option.disabled = account.requiresSignIn;
      option.selected = account.id === shown?.id;
      return option;
    });
    elements.select.replaceChildren(...options);
  };
  const choose = (account: AccountMetadata | null): Promise<void> =>
    needs.choose(account).then(present, (error: unknown) => {
      present();
      if (!(error instanceof DOMException && error.name === 'AbortError')) needs.notice(error instanceof Error ? error.message : LIST_FAILED);
    });
  const read = async (): Promise<void> => {
    if (!needs.available()) return;
    const own = ++ticket;
    let listed: AccountMetadata[];
    try {
      listed = await needs.list();
    } catch {
      if (own === ticket) needs.notice(LIST_FAILED);
      return;
    }
    if (own !== ticket) return;
    accounts = listed;
    const shown = needs.shown();
    if (shown !== null && releasesShown(accounts, shown)) {
      await needs.stopPlayback?.(shown).catch(() => undefined);
      await choose(null);
    }
    present();
  };
  const reload = (): Promise<void> => {
    const reading = read();
    listing = reading;
    return reading;
  };
  const onPaid = async (): Promise<void> => {
    await (listing ?? reload());
    const account = paidTvAccount(accounts, needs.shown()?.id ?? null, lastShown);
    if (account === null) {
      needs.openAccountSettings?.();
      return;
    }
    needs.enterLive?.();
    await choose(account);
  };
  const onPaidClick = (): void => void onPaid();
  const onFree = (): void => {
    if (needs.shown() !== null) void choose(null);
  };
  const onSelect = (): void => {
    const account = accounts.find((candidate) => candidate.id === elements.select.value);
    if (account && usable(account)) void choose(account);
  };
  elements.paid.addEventListener('click', onPaidClick);
  elements.free.addEventListener('click', onFree);
  elements.select.addEventListener('change', onSelect);
  present();
  return {
    reload,
    async browse(accountId) {
      if (!accounts.some((account) => account.id === accountId)) await reload();
      const account = accounts.find((candidate) => candidate.id === accountId);
      if (!account) throw new Error(LIST_FAILED);
      await needs.choose(account);
      present();
    },
    dispose() {
      ticket += 1;
      elements.paid.removeEventListener('click', onPaidClick);
      elements.free.removeEventListener('click', onFree);
      elements.select.removeEventListener('change', onSelect);
    },
  };
}
