// On televisions every single-choice select of the page gets an in-app list: the platform's own
// select popup cannot be driven with a remote. The select keeps its place and its value; the
// list sets it and fires the same input and change events.

export const PAGE_SIZE = 50;
const SMALL_LIST = 10;

export interface Choice {
  label: string;
  value: string;
  index: number;
}

/** The options of one page after the search; the status reads "<first> – <last> of <count>". */
export function pageOfChoices(choices: readonly Choice[], query: string, page: number) {
  const needle = query.normalize('NFKC').toLowerCase().trim();
  const matches = needle ? choices.filter((choice) => choice.label.normalize('NFKC').toLowerCase().includes(needle)) : [...choices];
  const pages = Math.max(1, Math.ceil(matches.length / PAGE_SIZE));
  const current = Math.min(Math.max(0, page), pages - 1);
  const shown = matches.slice(current * PAGE_SIZE, (current + 1) * PAGE_SIZE);
  const status = matches.length === 0 ? 'No matching options' : `${current * PAGE_SIZE + 1} – ${current * PAGE_SIZE + shown.length} of ${matches.length}`;
  return { shown, page: current, hasPrevious: current > 0, hasNext: current < pages - 1, status };
}

function choicesOf(select: HTMLSelectElement): Choice[] {
  return [...select.options].map((option, index) => {
    const group = option.parentElement instanceof HTMLOptGroupElement ? option.parentElement.label : '';
    return { label: group ? `${group} · ${option.text}` : option.text, value: option.value, index };
  });
}

const labelOf = (select: HTMLSelectElement) =>
  select.getAttribute('aria-label') ?? select.labels?.[0]?.textContent ?? 'Choose an option';

export function createTelevisionSelects(root: HTMLElement) {
  const triggers = new Map<HTMLSelectElement, HTMLButtonElement>();
  let open: { menu: HTMLElement; select: HTMLSelectElement; close: () => void } | undefined;

  const showChosen = (select: HTMLSelectElement) => {
    const trigger = triggers.get(select);
    const text = select.selectedOptions[0]?.text ?? labelOf(select);
    // Writing the same text again would wake the mutation observer for nothing, endlessly.
    if (trigger && trigger.textContent !== text) trigger.textContent = text;
  };

  const openList = (select: HTMLSelectElement, trigger: HTMLButtonElement) => {
    open?.close();
    const choices = choicesOf(select);
    const searchable = choices.length > SMALL_LIST && !/country/i.test(`${select.id} ${labelOf(select)}`);
    const menu = document.createElement('div');
    menu.className = 'in-app-select-menu';
    menu.setAttribute('role', 'listbox');
    menu.setAttribute('aria-label', labelOf(select));
    const search = document.createElement('input');
    search.type = 'search';
    search.placeholder = 'Find an option';
    search.setAttribute('aria-label', 'Find an option');
    const list = document.createElement('div');
    const status = document.createElement('p');
    const previous = document.createElement('button');
    previous.type = 'button';
    previous.textContent = 'Previous choices';
    const next = document.createElement('button');
    next.type = 'button';
    next.textContent = 'Next choices';
    let page = 0;
    const render = () => {
      const result = searchable ? pageOfChoices(choices, search.value, page) : { shown: choices, page: 0, hasPrevious: false, hasNext: false, status: '' };
      page = result.page;
      list.replaceChildren(
        ...result.shown.map((choice) => {
          const option = document.createElement('button');
          option.type = 'button';
          option.setAttribute('role', 'option');
          option.setAttribute('aria-selected', String(choice.index === select.selectedIndex));
          option.textContent = choice.label;
          option.addEventListener('click', () => {
            select.selectedIndex = choice.index;
            select.dispatchEvent(new Event('input', { bubbles: true }));
            select.dispatchEvent(new Event('change', { bubbles: true }));
            close();
          });
          return option;
        }),
      );
      status.textContent = result.status;
      previous.disabled = !result.hasPrevious;
      next.disabled = !result.hasNext;
    };
    previous.addEventListener('click', () => {
      page -= 1;
      render();
    });
    next.addEventListener('click', () => {
      page += 1;
      render();
    });
    search.addEventListener('input', () => {
      page = 0;
      render();
    });
    if (searchable) menu.append(search, list, status, previous, next);
    else menu.append(list);
    render();

    // Below the trigger, or above when there is more room there; inside the visual viewport.
    const box = trigger.getBoundingClientRect();
    const viewport = window.visualViewport?.height ?? window.innerHeight;
    const below = viewport - box.bottom - 8;
    const above = box.top - 8;
    const room = Math.max(below, above);
    menu.style.position = 'fixed';
    menu.style.left = `${Math.max(8, Math.min(box.left, window.innerWidth - 308))}px`;
    menu.style.minWidth = '300px';
    menu.style.maxHeight = `${room < 260 ? viewport - 16 : Math.max(88, room)}px`;
    if (room < 260) menu.style.top = '8px';
    else if (below >= above) menu.style.top = `${box.bottom + 4}px`;
    else menu.style.bottom = `${viewport - box.top + 4}px`;
    (select.closest('dialog[open]') ?? document.body).append(menu);

    const options = () => [...list.querySelectorAll<HTMLButtonElement>('[role="option"]')];
    menu.addEventListener('keydown', (event) => {
      const items = options();
      const index = items.indexOf(document.activeElement as HTMLButtonElement);
      const target =
        event.key === 'ArrowDown' ? items[Math.min(items.length - 1, index + 1)]
        : event.key === 'ArrowUp' ? items[Math.max(0, index - 1)]
        : event.key === 'Home' ? items[0]
        : event.key === 'End' ? items.at(-1)
        : undefined;
      if (target || event.key === 'ArrowLeft' || event.key === 'ArrowRight' || event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
      }
      if (event.key === 'Escape') close();
      target?.focus();
    });
    const outside = (event: PointerEvent) => {
      if (!menu.contains(event.target as Node)) close();
    };
    const onBack = (event: Event) => {
      event.preventDefault();
      close();
    };
    document.addEventListener('pointerdown', outside, true);
    window.addEventListener('resize', close);
    window.addEventListener('pagehide', close);
    window.addEventListener('native-app-background', close);
    window.addEventListener('native-back-requested', onBack, true);
    function close() {
      if (open?.menu !== menu) return;
      open = undefined;
      document.removeEventListener('pointerdown', outside, true);
      window.removeEventListener('resize', close);
      window.removeEventListener('pagehide', close);
      window.removeEventListener('native-app-background', close);
      window.removeEventListener('native-back-requested', onBack, true);
      menu.remove();
      showChosen(select);
      trigger.focus();
    }
    open = { menu, select, close };
    (options().find((option) => option.getAttribute('aria-selected') === 'true') ?? options()[0] ?? search).focus();
  };

  const adopt = (select: HTMLSelectElement) => {
    if (triggers.has(select) || select.multiple) return;
    const trigger = document.createElement('button');
    trigger.type = 'button';
    trigger.className = 'in-app-select-trigger';
    trigger.setAttribute('aria-haspopup', 'listbox');
    trigger.setAttribute('aria-label', labelOf(select));
    trigger.addEventListener('click', () => openList(select, trigger));
    select.classList.add('in-app-select-native');
    select.addEventListener('change', () => showChosen(select));
    select.after(trigger);
    triggers.set(select, trigger);
    showChosen(select);
  };

  const refresh = () => {
    for (const [select, trigger] of triggers) {
      if (!select.isConnected) {
        trigger.remove();
        triggers.delete(select);
      } else showChosen(select);
    }
    for (const select of root.querySelectorAll('select')) adopt(select);
  };
  const observer = new MutationObserver(refresh);
  observer.observe(root, { subtree: true, childList: true });
  refresh();

  return {
    refresh,
    dispose() {
      observer.disconnect();
      open?.close();
      for (const [select, trigger] of triggers) {
        trigger.remove();
        select.classList.remove('in-app-select-native');
      }
      triggers.clear();
    },
  };
}

