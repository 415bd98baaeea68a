// The provider account the Paid TV library presents now, if any: the Paid TV host sets it, and
// the on-demand browser, the Paid TV guide and its automatic refresh follow it. The key changes
// with the account and with its revision.
export interface PresentedAccount {
  id: string;
  name: string;
  revision: string;
  /** The revision of the account's imported channels and titles, once a page of them was read. */
  mediaRevision?: string;
}

export class PaidPresentation {
  #account: PresentedAccount | null = null;
  readonly #listeners = new Set<() => void>();
  readonly #guideListeners = new Set<() => void>();

  current(): PresentedAccount | null {
    return this.#account;
  }

  /** The key of the shown account: it changes whenever another account or revision is shown. */
  identity(): string | null {
    const account = this.#account;
    return account === null ? null : JSON.stringify([account.id, account.revision]);
  }

  /** Shows an account (or none); listeners hear of another account or revision, not of a media revision learnt. */
  present(account: PresentedAccount | null): void {
    const before = this.identity();
    this.#account = account === null ? null : { ...account };
    if (this.identity() !== before) this.#changed();
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  /** The shown account's guide was downloaded anew: what the rows show now is read again. */
  guideChanged(): void {
    for (const listener of [...this.#guideListeners]) listener();
  }

  subscribeGuide(listener: () => void): () => void {
    this.#guideListeners.add(listener);
    return () => this.#guideListeners.delete(listener);
  }

  #changed(): void {
    for (const listener of [...this.#listeners]) listener();
  }
}

/** The page's one presentation. */
export const paidPresentation = new PaidPresentation();
