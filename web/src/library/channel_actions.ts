// The channel actions dialog ("Manage"): a category of the user's own for the channel (or back
// to the source's), retesting its stream, or removing it. One action at a time; reopening the
// dialog makes the results of the earlier opening void.

export const BUILT_IN_CATEGORIES = [
  'Sports', 'News', 'Movies', 'Action', 'Drama', 'Comedy', 'Mystery', 'Sci-Fi', 'Kids', 'Cartoons', 'Documentary', 'Music',
  'Entertainment', 'Lifestyle', 'Education', 'Religious',
] as const;

export const CATEGORY_NOT_SAVED = 'The category could not be saved. Try again.';
export const NOT_REMOVED = 'The channel could not be removed. Try again.';
export const STREAM_NOT_STARTED = 'This stream could not start. Try again.';
export const APP_CLOSING = 'The app is closing.';

export interface ChannelCategory {
  name: string;
  /** The category the channel's source gives it. */
  sourceCategory: string;
  /** The user's own category, or null when the source's is shown. */
  current: string | null;
}

export interface ChannelActionsHost {
  category(id: string): ChannelCategory | undefined;
  saveCategory(id: string, category: string | null): Promise<void>;
  removeChannel(id: string): Promise<void>;
  tryStream?(id: string): Promise<void>;
  /** Whether this channel's stream can be retested (all can when absent). */
  retestable?(id: string): boolean;
  notice(text: string): void;
  closing(): boolean;
  /** Where focus goes when the dialog closes: the channel's manage button, or the list. */
  returnFocus(id: string): void;
}

export interface CategoryChoice {
  label: string;
  value: string | null;
  pressed: boolean;
}

/** The category buttons in their order: the source's, the built-ins, then the current one. */
export function categoryChoices(category: ChannelCategory): CategoryChoice[] {
  const source = category.sourceCategory === '' ? 'Uncategorized' : category.sourceCategory;
  const choices: CategoryChoice[] = [{ label: `Use source category (${source})`, value: null, pressed: category.current === null }];
  const names: string[] = [...BUILT_IN_CATEGORIES];
  if (category.current !== null && !names.includes(category.current)) names.push(category.current);
  for (const name of names) choices.push({ label: name, value: name, pressed: name === category.current });
  return choices;
}

export class ChannelActionsDialog {
  private dialog: HTMLDialogElement | undefined;
  private opening = 0;
  private busy = false;
  private channel: string | null = null;

  constructor(
    private readonly host: ChannelActionsHost,
    private readonly parent: HTMLElement = document.body,
  ) {}

  open(id: string): void {
    const category = this.host.category(id);
    if (!category) return;
    const opening = ++this.opening;
    this.busy = false;
    this.channel = id;
    const dialog = this.element();
    const heading = document.createElement('h2');
    heading.id = 'channel-actions-title';
    heading.textContent = category.name;
    const prompt = document.createElement('p');
    prompt.className = 'channel-actions-prompt';
    const retest = this.host.tryStream !== undefined && (this.host.retestable?.(id) ?? true);
    prompt.textContent = retest ? 'Choose a category or retest this stream.' : 'Choose a category for this channel.';
    const group = document.createElement('div');
    group.className = 'channel-actions-categories';
    group.setAttribute('role', 'group');
    group.setAttribute('aria-label', 'Category');
    let focus: HTMLButtonElement | undefined;
    for (const choice of categoryChoices(category)) {
      const button = this.button(choice.label, () => this.saveCategory(opening, id, choice.value));
      button.classList.add('channel-category-choice');
      button.setAttribute('aria-pressed', String(choice.pressed));
      if (choice.pressed) focus = button;
      group.append(button);
    }
    const actions = document.createElement('div');
    actions.className = 'dialog-foot channel-actions-foot';
    if (retest) actions.append(this.button('Retest this stream', () => this.retest(opening, id)));
    const remove = this.button('Remove channel', () => this.remove(opening, id));
    remove.classList.add('channel-actions-remove');
    actions.append(remove, this.button('Cancel', () => this.close()));
    dialog.replaceChildren(heading, prompt, group, actions);
    if (!dialog.open) {
      if (typeof dialog.showModal === 'function') dialog.showModal();
      else dialog.setAttribute('open', '');
    }
    focus?.focus();
  }

  get isOpen(): boolean {
    return this.dialog?.open === true || this.dialog?.hasAttribute('open') === true;
  }

  close(): void {
    if (!this.dialog || !this.isOpen) return;
    this.opening += 1;
    if (typeof this.dialog.close === 'function') this.dialog.close();
    else this.dialog.removeAttribute('open');
    const id = this.channel;
    this.channel = null;
    if (id !== null) this.host.returnFocus(id);
  }

  dispose(): void {
    this.opening += 1;
    this.dialog?.remove();
    this.dialog = undefined;
  }

  private element(): HTMLDialogElement {
    if (this.dialog) return this.dialog;
    const dialog = document.createElement('dialog');
    dialog.id = 'channel-actions-dialog';
    dialog.className = 'channel-actions-dialog';
    dialog.setAttribute('aria-labelledby', 'channel-actions-title');
    dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      this.close();
    });
    this.parent.append(dialog);
    this.dialog = dialog;
    return dialog;
  }

  private button(label: string, action: () => Promise<void> | void): HTMLButtonElement {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = label;
    button.addEventListener('click', () => void action());
    return button;
  }

  /** Runs one action; a second one while it runs is ignored, a result after reopening dropped. */
  private async run(opening: number, work: () => Promise<void>, failure: () => string): Promise<void> {
    if (this.busy || opening !== this.opening) return;
    this.busy = true;
    this.dialog?.setAttribute('aria-busy', 'true');
    try {
      await work();
      if (opening === this.opening) this.close();
    } catch {
      if (opening === this.opening) this.host.notice(failure());
    } finally {
      if (opening === this.opening || !this.isOpen) {
        this.busy = false;
        this.dialog?.removeAttribute('aria-busy');
      }
    }
  }

  private saveCategory(opening: number, id: string, value: string | null): Promise<void> {
    return this.run(opening, () => this.host.saveCategory(id, value), () => CATEGORY_NOT_SAVED);
  }

  private remove(opening: number, id: string): Promise<void> {
    return this.run(opening, () => this.host.removeChannel(id), () => NOT_REMOVED);
  }

  private retest(opening: number, id: string): Promise<void> {
    const tryStream = this.host.tryStream;
    if (!tryStream) return Promise.resolve();
    return this.run(opening, () => tryStream(id), () => (this.host.closing() ? APP_CLOSING : STREAM_NOT_STARTED));
  }
}
