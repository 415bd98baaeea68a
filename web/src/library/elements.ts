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
