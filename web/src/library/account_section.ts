// The account management section of Settings without its elements: one request at a time, the
// status sentence of each step, and what the list shows afterwards. Its view draws the snapshot
// it is handed and reports the user's choices back.
import { FORM_TEXT, saveRequest, type FormValues } from './account_form';
import {
  AccountRequestError,
  CHANNELS_NOT_INSTALLED,
  SIGN_IN_NOT_INSTALLED,
  type AccountMetadata, type AccountRefreshReceipt, type AccountsClient } from './accounts_client';
import type { BufferProfile } from '../native/commands';

export const SECTION_TEXT = {
  heading: 'Your IPTV accounts',
  intro: 'Keep your sign-in on this device. Add an Xtream login or a private playlist link, then refresh its channels.',
  loading: 'Loading saved accounts…',
  loaded: 'Saved sign-ins are stored on this device. Refresh channels when you are ready.',
  pickerStale: 'Saved accounts changed. Reload accounts to update the channel picker.',
  loadFailed: 'Saved accounts could not be loaded. Reload accounts and try again.',
  empty: 'No saved accounts. Add your provider sign-in or private playlist link.',
  removeQuestion: 'Remove this saved sign-in? Existing channels remain in your library.',
  removing: 'Removing saved sign-in…',
  removed: 'Sign-in removed. Existing channels remain in your library.',
  removedCleanup: 'Sign-in removed. Device cleanup will finish later. Existing channels remain in your library.',
  removeFailed: 'The saved sign-in could not be removed. Reload accounts and try again.',
  refreshing: 'Importing this account’s channels… You can close Settings; the import continues.',
  refreshed: 'Channel refresh finished.',
  refreshedNotice: ': channels imported.',
  refreshFailedNotice: ': channels could not be imported. Try Refresh again.',
  review: 'Review its results in your channel library.',
  refreshFailed: 'Channels could not be refreshed. Check your sign-in and network, then try again.',
  // Accounts reach public addresses only; checking the sign-in or network would not help.
  refreshDestinationRefused: 'Channels could not be refreshed. The provider’s address points to a private or local network, so Zorvex will not connect to it.',
  opening: 'Opening this account’s channels…',
  opened: 'Account channels are ready to browse.',
  openFailed: 'Account channels could not be opened. Refresh channels or sign in again, then try again.',
  closed: 'Request closed. Reload accounts to review saved sign-ins.',
  bufferSaving: 'Saving…',
  bufferSaved: 'Saved. Applies from the next channel you start.',
  bufferFailed: 'This could not be saved.',
} as const;

export const BUFFER_CHOICES: ReadonlyArray<[BufferProfile, string]> = [
  ['fast', 'Fast start (quick channel changes)'],
  ['balanced', 'Balanced (default)'],
  ['smooth', 'Extra smooth (unsteady connections)'],
];

/** The line under an account's name. */
export function accountSummary(account: AccountMetadata): string {
  const kind = account.kind === 'xtream' ? 'Xtream login' : 'Private playlist';
  const sign = account.requiresSignIn ? 'Sign-in needed on this device' : 'Sign-in saved on this device';
  return `${kind} · ${sign}${account.allowHttp ? ' · Unencrypted HTTP' : ''}`;
}

/** " 1 unusable entry was left out." for a refresh that skipped entries; empty otherwise. */
/** The status of a failed refresh: the address policy's refusal says so, anything else the general text. */
export function refreshFailureText(error: unknown): string {
  const refused = error instanceof AccountRequestError && error.code?.includes('account-destination-refused') === true;
  return refused ? SECTION_TEXT.refreshDestinationRefused : SECTION_TEXT.refreshFailed;
}

export function skippedText(skipped: number | undefined, locale?: string): string {
  if (!skipped) return '';
  return ` ${skipped.toLocaleString(locale)} unusable ${skipped === 1 ? 'entry was' : 'entries were'} left out.`;
}

/** Where focus goes when a request ends: a control of one account, or a button of the section. */
export type FocusTarget = { account: string; control: 'edit' | 'refresh' | 'watch' | 'remove' | 'buffer' } | 'add' | 'reload';

export type RequestKind = 'load' | 'save' | 'remove' | 'refresh' | 'watch';

export interface SectionSnapshot {
  accounts: readonly AccountMetadata[];
  loaded: boolean;
  busy: RequestKind | undefined;
  status: string;
  buffers: Readonly<Record<string, { value: BufferProfile; status: string; saving: boolean }>>;
}

export interface SectionView {
  draw(snapshot: SectionSnapshot): void;
  focus(target: FocusTarget): void;
}

export interface SectionNeeds {
  vault: AccountsClient;
  /** The installed application, ready and not closing. */
  available: () => boolean;
  /** Reloads the live library's account list. */
  changed: () => Promise<void>;
  notice: (text: string) => void;
  /** The client's refresh, then the account reselected when it is the one browsed. */
  refresh: (account: AccountMetadata, signal: AbortSignal) => Promise<AccountRefreshReceipt>;
  /** Shows the account's channels in the live library and closes Settings. */
  browse?: (account: AccountMetadata) => Promise<void>;
  /** Whether the Settings dialog is showing (a refresh finished while closed reports as a notice). */
  settingsOpen: () => boolean;
  buffer: {
    get: (accountId: string) => BufferProfile;
    set: (accountId: string, buffer: BufferProfile) => Promise<void>;
  };
}

interface Running {
  kind: RequestKind;
  controller: AbortController;
}

export class AccountSection {
  private accounts: AccountMetadata[] = [];
  private loaded = false;
  private status = '';
  private running: Running | undefined;
  private readonly buffers = new Map<string, { value: BufferProfile; status: string; saving: boolean }>();
  private disposed = false;

  constructor(private readonly needs: SectionNeeds, private readonly view: SectionView) {}

  get busy(): boolean {
    return this.running !== undefined;
  }

  snapshot(): SectionSnapshot {
    const buffers: Record<string, { value: BufferProfile; status: string; saving: boolean }> = {};
    for (const account of this.accounts) {
      buffers[account.id] = this.buffers.get(account.id) ?? { value: this.needs.buffer.get(account.id), status: '', saving: false };
    }
    return { accounts: this.accounts, loaded: this.loaded, busy: this.running?.kind, status: this.status, buffers };
  }

  /** Loads the saved accounts again (at start and on "Reload accounts"). */
  update(): Promise<void> {
    return this.request('load', SECTION_TEXT.loading, 'reload', async (signal) => {
      const accounts = await this.needs.vault.list(signal);
      this.accounts = accounts;
      this.loaded = true;
      this.show(SECTION_TEXT.loaded);
      await this.needs.changed().catch(() => this.show(SECTION_TEXT.pickerStale));
    }, () => SECTION_TEXT.loadFailed);
  }

  /** Saves the form's values: a new account, or the sign-in of `account`. */
  save(values: FormValues, account: AccountMetadata | undefined): Promise<void> {
    const request = saveRequest(values, account);
    return this.request('save', FORM_TEXT.saving, 'add', async (signal) => {
      const receipt = await this.needs.vault.save(request, signal);
      const saved = receipt.metadata;
      const at = this.accounts.findIndex((known) => known.id === saved.id);
      this.accounts = at < 0 ? [...this.accounts, saved] : this.accounts.map((known, index) => (index === at ? saved : known));
      this.show(receipt.cleanupPending ? FORM_TEXT.savedCleanup : FORM_TEXT.saved);
      void this.needs.changed().catch(() => undefined);
      return { account: saved.id, control: 'refresh' } as const;
    }, (error) => (error instanceof AccountRequestError || !(error instanceof Error) ? FORM_TEXT.failed : error.message));
  }

  /** Removes the sign-in of `account` (the view asked first). */
  remove(account: AccountMetadata): Promise<void> {
    return this.request('remove', SECTION_TEXT.removing, 'add', async (signal) => {
      const receipt = await this.needs.vault.remove({ accountId: account.id, expectedRevision: account.revision }, signal);
      this.accounts = this.accounts.filter((known) => known.id !== account.id);
      this.buffers.delete(account.id);
      this.show(receipt.cleanupPending ? SECTION_TEXT.removedCleanup : SECTION_TEXT.removed);
      void this.needs.changed().catch(() => undefined);
    }, () => SECTION_TEXT.removeFailed);
  }

  /** Imports the account's channels; it continues while Settings is closed. */
  refresh(account: AccountMetadata): Promise<void> {
    return this.request('refresh', SECTION_TEXT.refreshing, { account: account.id, control: 'refresh' }, async (signal) => {
      let receipt: AccountRefreshReceipt;
      try {
        receipt = await this.needs.refresh(account, signal);
      } catch (error) {
        if (!this.needs.settingsOpen() && !signal.aborted) this.needs.notice(`${account.name}${SECTION_TEXT.refreshFailedNotice}`);
        throw error;
      }
      const skipped = skippedText(receipt.skipped);
      if (!this.needs.settingsOpen()) this.needs.notice(`${account.name}${SECTION_TEXT.refreshedNotice}${skipped}`);
      this.show(`${SECTION_TEXT.refreshed} ${SECTION_TEXT.review}${skipped}`);
    }, refreshFailureText);
  }

  /** Opens the account's channels in the live library. */
  watch(account: AccountMetadata): Promise<void> {
    return this.request('watch', SECTION_TEXT.opening, { account: account.id, control: 'watch' }, async () => {
      if (!this.needs.browse) throw new Error(SECTION_TEXT.openFailed);
      await this.needs.browse(account);
      this.show(SECTION_TEXT.opened);
    }, () => SECTION_TEXT.openFailed);
  }

  /** Saves an account's live buffer; the old value comes back when the write fails. */
  async setBuffer(account: AccountMetadata, buffer: BufferProfile): Promise<void> {
    const before = this.buffers.get(account.id)?.value ?? this.needs.buffer.get(account.id);
    this.buffers.set(account.id, { value: buffer, status: SECTION_TEXT.bufferSaving, saving: true });
    this.draw();
    try {
      await this.needs.buffer.set(account.id, buffer);
      this.buffers.set(account.id, { value: buffer, status: SECTION_TEXT.bufferSaved, saving: false });
    } catch (error) {
      const message = error instanceof Error && error.message ? error.message : SECTION_TEXT.bufferFailed;
      this.buffers.set(account.id, { value: before, status: message, saving: false });
    }
    this.draw();
  }

  /** Settings closed or the page hid: the request in flight is abandoned, except a refresh. */
  suspend(): void {
    if (this.running?.kind !== 'refresh') this.cancel();
  }

  /** "Cancel request": abandons whatever runs. */
  cancel(): void {
    const running = this.running;
    if (!running) return;
    this.running = undefined;
    running.controller.abort();
    this.show(SECTION_TEXT.closed);
    this.draw();
  }

  dispose(): void {
    this.disposed = true;
    this.running?.controller.abort();
    this.running = undefined;
  }

  private show(text: string): void {
    this.status = text;
  }

  private draw(): void {
    if (!this.disposed) this.view.draw(this.snapshot());
  }

  private async request(
    kind: RequestKind,
    progress: string,
    focus: FocusTarget,
    work: (signal: AbortSignal) => Promise<FocusTarget | void>,
    failure: (error: unknown) => string,
  ): Promise<void> {
    if (this.running || this.disposed) return;
    if (!this.needs.available()) {
      this.show(kind === 'refresh' || kind === 'watch' ? CHANNELS_NOT_INSTALLED : SIGN_IN_NOT_INSTALLED);
      this.draw();
      return;
    }
    const running: Running = { kind, controller: new AbortController() };
    this.running = running;
    this.show(progress);
    this.draw();
    let target: FocusTarget = focus;
    try {
      target = (await work(running.controller.signal)) ?? focus;
    } catch (error) {
      if (this.running === running) this.show(failure(error));
    }
    // An abandoned request leaves the section as its suspension drew it.
    if (this.running !== running) return;
    this.running = undefined;
    this.draw();
    this.view.focus(target);
  }
}
