// The preference writer of account channels: favourites, removals and categories, one write at
// a time on the browser's fence. A second identical write joins the running one; any other waits
// its turn with a sentence. After the reply the browser either takes the favourite as confirmed
// or the account is selected again, so that the list re-reads from scratch.
import type { AccountPreferenceMutation, AccountPreferenceReceipt, AccountPreferenceWrite } from '../native/account_channel_replies';
import type { AccountBrowser } from './account_browser';

export const RELOAD_FIRST = 'Reload the account channel list before making changes.';
export const WAIT_FOR_CHANGE = 'Wait for the current channel change to finish.';
export const CLEANUP_RETRY = 'Channel changes were saved. Playback cleanup needs a retry.';

export interface PreferenceWriterHost {
  write(request: AccountPreferenceWrite, signal?: AbortSignal): Promise<AccountPreferenceReceipt>;
  browser: Pick<AccountBrowser, 'preferenceScope' | 'acknowledgeFavorite' | 'selectedAccount' | 'select'>;
  /** The application is open (not closing). */
  open(): boolean;
  /** Redraws the list (and the player's controls) while a write runs and after it. */
  changed(): void;
  notice(text: string): void;
}

export class AccountPreferenceWriter {
  private running: { key: string; done: Promise<AccountPreferenceReceipt> } | null = null;

  constructor(private readonly host: PreferenceWriterHost) {}

  /** The mutation being written now, if any. */
  get busy(): boolean {
    return this.running !== null;
  }

  writeAccountPreference(mutation: AccountPreferenceMutation, signal?: AbortSignal): Promise<AccountPreferenceReceipt> {
    const scope = this.host.browser.preferenceScope();
    if (!scope || !this.host.open()) return Promise.reject(new Error(RELOAD_FIRST));
    const request: AccountPreferenceWrite = {
      schemaVersion: 1, accountId: scope.accountId, expectedAccountRevision: scope.accountRevision,
      expectedMediaRevision: scope.mediaRevision, expectedPreferencesRevision: scope.preferencesRevision, mutation,
    };
    const key = JSON.stringify(request);
    if (this.running) {
      if (this.running.key === key) return this.running.done;
      return Promise.reject(new Error(WAIT_FOR_CHANGE));
    }
    const done = this.run(request, signal);
    this.running = { key, done };
    this.host.changed();
    const clear = () => {
      if (this.running?.done === done) this.running = null;
      this.host.changed();
    };
    done.then(clear, clear);
    return done;
  }

  private async run(request: AccountPreferenceWrite, signal?: AbortSignal): Promise<AccountPreferenceReceipt> {
    const receipt = await this.host.write(request, signal);
    const { browser } = this.host;
    const account = browser.selectedAccount;
    const same = account !== null && account.id === request.accountId && account.revision === request.expectedAccountRevision && this.host.open();
    const acknowledged = same && request.mutation.kind === 'favorite' && browser.acknowledgeFavorite(receipt);
    if (!acknowledged && account !== null && this.host.open()) await browser.select(account);
    if (receipt.cleanupPending) this.host.notice(CLEANUP_RETRY);
    return receipt;
  }
}
