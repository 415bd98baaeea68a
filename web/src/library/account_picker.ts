// The account picker of the live library: the Paid TV button shows once an account is saved, and
// the select above the list names the saved accounts. Choosing Paid TV (or an account in the
// select) shows that account's channels; Free TV shows the free library again. Paid TV comes
// back to the account it showed last (the first saved one until then, or once that is removed).
import type { AccountMetadata } from '../native/account_replies';
import { Store } from '../records/store';

export interface AccountPickerElements {
  free: HTMLButtonElement;
  paid: HTMLButtonElement;
  holder: HTMLElement;
  select: HTMLSelectElement;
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
 * "show this account's channels" while the list is mounted.
 */
export interface AccountLibraryLink {
  changes: number;
  browse: ((accountId: string) => Promise<void>) | null;
}
export const accountLibraryLink = new Store<AccountLibraryLink>({ changes: 0, browse: null });

const LIST_FAILED = 'Saved accounts could not be read. Open Settings and try again.';

export function mountAccountPicker(elements: AccountPickerElements, needs: AccountPickerNeeds): AccountPicker {
  let accounts: AccountMetadata[] = [];
  let ticket = 0;
  let lastShown: string | null = null;
  const present = (): void => {
    const shown = needs.shown();
    if (shown !== null) lastShown = shown.id;
    elements.paid.hidden = accounts.length === 0;
    elements.holder.hidden = shown === null;
    elements.paid.setAttribute('aria-pressed', String(shown !== null));
    if (shown !== null) elements.free.setAttribute('aria-pressed', 'false');
    const options = accounts.map((account) => {
      const option = document.createElement('option');
      option.value = account.id;
      option.textContent = account.name;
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
  const reload = async (): Promise<void> => {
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
    // The shown account was removed or changed: the free library, or the account at its new revision.
    if (shown !== null) {
      const now = accounts.find((account) => account.id === shown.id);
      if (!now) await choose(null);
      else if (now.revision !== shown.revision) await choose(now);
    }
    present();
  };
  const onPaid = (): void => {
    const wanted = needs.shown()?.id ?? lastShown;
    const account = accounts.find((candidate) => candidate.id === wanted) ?? accounts[0];
    if (!account) return;
    needs.enterLive?.();
    void choose(account);
  };
  const onFree = (): void => {
    if (needs.shown() !== null) void choose(null);
  };
  const onSelect = (): void => {
    const account = accounts.find((candidate) => candidate.id === elements.select.value);
    if (account) void choose(account);
  };
  elements.paid.addEventListener('click', onPaid);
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
      elements.paid.removeEventListener('click', onPaid);
      elements.free.removeEventListener('click', onFree);
      elements.select.removeEventListener('change', onSelect);
    },
  };
}
