// The category menu: where the compact category select is not shown, the filter chips fold into
// a drop-down that opens from one button in the list header, which names the chosen category
// and how many channels it holds.

/** "9,999", then "12.3K" from 10,000 and "123K" from 100,000. */
export function categoryCountText(count: number): string {
  if (count >= 100_000) return `${Math.floor(count / 1_000).toLocaleString('en-US')}K`;
  if (count >= 10_000) return `${(Math.floor(count / 100) / 10).toFixed(1)}K`;
  return count.toLocaleString('en-US');
}

/** The channel count written by the list ("1,234 channels"), or undefined while it is not known. */
export function readChannelCount(text: string): number | undefined {
  const match = /^([\d,]+) channels?$/.exec(text.trim());
  return match ? Number(match[1]!.replaceAll(',', '')) : undefined;
}

/** The chosen category's name: the pressed filter, or Favorites on its own, else All. */
export function categoryLabel(pressed: ReadonlyArray<{ filter: string; label: string }>): string {
  const category = pressed.find((chip) => chip.filter !== 'all' && chip.filter !== 'favorites');
  if (category) return category.label;
  return pressed.some((chip) => chip.filter === 'favorites') ? 'Favorites' : 'All';
}

export function attachCategoryMenu(options: {
  filterBar: HTMLElement;
  compactSelect: HTMLElement;
  header: HTMLElement;
  count: HTMLElement;
  /** The app element, whose layout classes and attributes decide whether the select shows. */
  app?: HTMLElement;
}): { sync(): void; dispose(): void } {
  const { filterBar, compactSelect, header, count } = options;
  const button = document.createElement('button');
  button.type = 'button';
  button.id = 'category-button';
  button.className = 'category-trigger';
  button.setAttribute('aria-haspopup', 'menu');
  button.setAttribute('aria-expanded', 'false');
  const name = document.createElement('span');
  name.className = 'category-name';
  const number = document.createElement('span');
  number.className = 'category-count';
  button.append(name, number);
  let active = false;

  const chips = () => [...filterBar.querySelectorAll<HTMLButtonElement>('.row-filter')];
  const draw = () => {
    if (!active) return;
    const pressed = chips()
      .filter((chip) => chip.getAttribute('aria-pressed') === 'true')
      .map((chip) => ({ filter: chip.dataset['filter'] ?? '', label: chip.getAttribute('aria-label') ?? chip.textContent ?? '' }));
    const label = categoryLabel(pressed);
    const total = readChannelCount(count.textContent ?? '');
    const text = total === undefined ? '' : categoryCountText(total);
    name.textContent = label;
    number.textContent = text;
    number.hidden = text === '';
    button.setAttribute('aria-label', text === '' ? `Channel category: ${label}` : `Channel category: ${label}, ${text}`);
    // The count gives way when the button has no room for it.
    if (!number.hidden && button.scrollWidth > button.clientWidth) number.hidden = true;
  };
  const open = (on: boolean) => {
    filterBar.hidden = active && !on;
    button.setAttribute('aria-expanded', String(on));
    if (on) (chips().find((chip) => chip.getAttribute('aria-pressed') === 'true' && !chip.hidden) ?? chips()[0])?.focus();
  };
  const close = (refocus: boolean) => {
    if (!active || filterBar.hidden) return;
    open(false);
    if (refocus) button.focus();
  };
  const sync = () => {
    // On a television the select is drawn by its in-app trigger, which follows it.
    const trigger = compactSelect.classList.contains('in-app-select-native') ? compactSelect.nextElementSibling : null;
    const shown = trigger instanceof HTMLElement ? trigger : compactSelect;
    const wanted = getComputedStyle(shown).display === 'none' || shown.getClientRects().length === 0;
    if (wanted === active) return draw();
    active = wanted;
    if (active) {
      header.prepend(button);
      filterBar.classList.add('category-menu');
      filterBar.setAttribute('role', 'menu');
      filterBar.dataset['popupMenu'] = 'true';
      filterBar.hidden = true;
      draw();
    } else {
      button.remove();
      filterBar.classList.remove('category-menu');
      filterBar.setAttribute('role', 'group');
      delete filterBar.dataset['popupMenu'];
      filterBar.hidden = false;
    }
  };

  const onButton = () => open(filterBar.hidden);
  // A chosen category closes the menu; the list applies it through the chip's own handler.
  const onChoose = (event: Event) => {
    if (active && (event.target as Element).closest('.row-filter')) close(true);
  };
  const onKey = (event: KeyboardEvent) => {
    if (active && event.key === 'Escape' && !filterBar.hidden) {
      event.preventDefault();
      event.stopPropagation();
      close(true);
    }
  };
  // The shell's Back closes an open popup through its "close" event.
  const onClose = () => close(true);
  const onOutside = (event: Event) => {
    const target = event.target as Node;
    if (active && !filterBar.hidden && !filterBar.contains(target) && !button.contains(target)) close(false);
  };
  button.addEventListener('click', onButton);
  filterBar.addEventListener('click', onChoose);
  filterBar.addEventListener('keydown', onKey);
  filterBar.addEventListener('close', onClose);
  document.addEventListener('pointerdown', onOutside, true);
  const changes = new MutationObserver(draw);
  changes.observe(filterBar, { attributes: true, subtree: true, attributeFilter: ['aria-pressed'] });
  changes.observe(count, { childList: true, characterData: true, subtree: true });
  window.addEventListener('resize', sync);
  // The style sheet shows the compact select in some layouts (a television, compact content).
  const layout = new MutationObserver(sync);
  if (options.app) {
    layout.observe(options.app, { attributes: true, attributeFilter: ['class', 'data-device-kind', 'data-phone-portrait', 'data-content-library'] });
  }
  sync();
  return {
    sync,
    dispose() {
      changes.disconnect();
      layout.disconnect();
      window.removeEventListener('resize', sync);
      document.removeEventListener('pointerdown', onOutside, true);
      button.removeEventListener('click', onButton);
      filterBar.removeEventListener('click', onChoose);
      filterBar.removeEventListener('keydown', onKey);
      filterBar.removeEventListener('close', onClose);
      button.remove();
      filterBar.classList.remove('category-menu');
      filterBar.setAttribute('role', 'group');
      delete filterBar.dataset['popupMenu'];
      filterBar.hidden = false;
    },
  };
}
