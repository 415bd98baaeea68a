// A drop-down of the guide page: a button showing the chosen option opens a list box of option
// buttons. It is the page's own rather than a `select`, so that a remote moves through its
// options inside the page and the list draws the same on every platform. The markup holds the
// button, the list box and the options (each with its `data-value`); this wires them.

export const DROPDOWN_CLASS = 'guide-dropdown';

/** Where an arrow, Home or End moves among `count` options from `index` (wrapping); null for other keys. */
export function dropdownKey(key: string, index: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case 'ArrowDown':
    case 'ArrowRight':
      return (index + 1) % count;
    case 'ArrowUp':
    case 'ArrowLeft':
      return (index - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

export class GuideDropdown {
  readonly root: HTMLElement;
  readonly #button: HTMLButtonElement;
  readonly #list: HTMLElement;

  constructor(root: HTMLElement) {
    this.root = root;
    const button = root.querySelector<HTMLButtonElement>(':scope > button');
    const list = root.querySelector<HTMLElement>(':scope > [role="listbox"]');
    if (button === null || list === null) throw new Error(`The drop-down "${root.id}" has no button or list.`);
    this.#button = button;
    this.#list = list;
    button.setAttribute('aria-haspopup', 'listbox');
    button.setAttribute('aria-expanded', 'false');
    // The list moves within itself: the page's remote navigation leaves its arrows alone.
    list.dataset['ownArrows'] = 'true';
    // Back closes an open list before anything behind it, as it does the app's other popups.
    list.dataset['popupMenu'] = 'true';
    list.addEventListener('close', () => this.close());
    list.hidden = true;
    // The arrows move among the options; Tab leaves the control.
    for (const option of list.querySelectorAll<HTMLElement>('[role="option"]')) option.tabIndex = -1;
    button.addEventListener('click', () => (list.hidden ? this.open() : this.close()));
    list.addEventListener('click', (event) => {
      const option = (event.target as Element).closest<HTMLButtonElement>('[role="option"]');
      if (option !== null && list.contains(option)) this.#choose(option);
    });
    list.addEventListener('keydown', (event) => this.#onKey(event));
    // A press on an option keeps the focus where it is: where a click does not focus a button,
    // the focus would otherwise leave the control, closing it before the click lands.
    list.addEventListener('mousedown', (event) => event.preventDefault());
    window.addEventListener('resize', () => this.#place());
    root.addEventListener('focusout', (event) => {
      const next = event.relatedTarget;
      if (!(next instanceof Node) || !root.contains(next)) this.close(false);
    });
    this.value = root.dataset['value'] ?? this.#options()[0]?.dataset['value'] ?? '';
  }

  get value(): string {
    return this.root.dataset['value'] ?? '';
  }

  /**
   * Chooses an option without a change event, as setting a `select`'s value does. A hidden option
   * may be the value (a view shown without being offered); it is only not among the choices.
   */
  set value(value: string) {
    const all = [...this.#list.querySelectorAll<HTMLButtonElement>('[role="option"]')];
    const chosen = all.find((o) => o.dataset['value'] === value);
    if (chosen === undefined) return;
    this.root.dataset['value'] = value;
    for (const option of all) option.setAttribute('aria-selected', String(option === chosen));
    this.#button.textContent = chosen.textContent;
  }

  get isOpen(): boolean {
    return !this.#list.hidden;
  }

  /** Opens the list with the focus on the chosen option. */
  open(): void {
    this.#list.hidden = false;
    this.#button.setAttribute('aria-expanded', 'true');
    this.#place();
    const options = this.#options();
    (options.find((o) => o.dataset['value'] === this.value) ?? options[0])?.focus();
  }

  /** A list that would run past the window's right edge opens leftwards from the button's end. */
  #place(): void {
    if (this.#list.hidden) return;
    this.#list.classList.remove('guide-dropdown-leftward');
    if (this.#list.getBoundingClientRect().right > document.documentElement.clientWidth) this.#list.classList.add('guide-dropdown-leftward');
  }

  /** Closes the list; `focus` returns the focus to the button (not when the focus left the control). */
  close(focus = true): void {
    if (this.#list.hidden) return;
    this.#list.hidden = true;
    this.#button.setAttribute('aria-expanded', 'false');
    if (focus) this.#button.focus();
  }

  #options(): HTMLButtonElement[] {
    return [...this.#list.querySelectorAll<HTMLButtonElement>('[role="option"]')].filter((o) => !o.hidden);
  }

  #choose(option: HTMLButtonElement): void {
    const value = option.dataset['value'] ?? '';
    const changed = value !== this.value;
    this.value = value;
    this.close();
    if (changed) this.root.dispatchEvent(new Event('change', { bubbles: true }));
  }

  #onKey(event: KeyboardEvent): void {
    if (event.key === 'Escape') {
      // Only the list closes, not the page behind it.
      event.preventDefault();
      event.stopPropagation();
      this.close();
      return;
    }
    const options = this.#options();
    const index = options.findIndex((o) => o === document.activeElement);
    const next = dropdownKey(event.key, index < 0 ? 0 : index, options.length);
    if (next === null) return;
    event.preventDefault();
    event.stopPropagation();
    options[next]!.focus();
  }
}
