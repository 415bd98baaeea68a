// The few element builders the library's panels and dialogs draw their rows with.

/** A new element with its text and class. */
export function make<K extends keyof HTMLElementTagNameMap>(tag: K, text?: string, className?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className !== undefined) node.className = className;
  return node;
}

/** A plain button (not a form's submit), with its accessible name when it differs from its text. */
export function button(text: string, label?: string, className?: string): HTMLButtonElement {
  const node = make('button', text, className);
  node.type = 'button';
  if (label !== undefined) node.setAttribute('aria-label', label);
  return node;
}

/** An address's host without a leading "www."; the text itself when it is no address. */
export function hostName(url: string): string {
  try {
    return new URL(url).hostname.replace(/^www\./, '');
  } catch {
    return url;
  }
}

/**
 * A hidden results area of the browse panel, placed above the channel list (after the search
 * controls): its head for a title and buttons, its status line and its list.
 */
export function browseArea(id: string, label: string, after: HTMLElement) {
  const area = make('section', undefined, 'game-search');
  area.id = id;
  area.setAttribute('aria-label', label);
  area.hidden = true;
  const head = make('div', undefined, 'game-search-head');
  const status = make('p', '', 'game-search-status');
  status.setAttribute('role', 'status');
  const list = make('div', undefined, 'game-search-list');
  area.append(head, status, list);
  after.after(area);
  return { area, head, status, list };
}
