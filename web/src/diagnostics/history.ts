// The Event history dialog: reads the core's event history and shows it newest first, with
// Refresh and Clear. Each action takes a ticket and aborts the one before; an older ticket's
// result is dropped.
import { eventText, type EventStore, type StoredEvent } from '../native/events';

const MIN_STEP_PX = 44;

export interface HistoryElements {
  dialog: HTMLDialogElement;
  list: HTMLElement;
  status: HTMLElement;
  refresh: HTMLButtonElement;
  clear: HTMLButtonElement;
  close: HTMLButtonElement;
}

export function findHistoryElements(root: ParentNode): HistoryElements {
  const find = <T extends HTMLElement>(id: string) => {
    const element = root.querySelector<T>(`#${id}`);
    if (!element) throw new Error(`The event history element ${id} is missing.`);
    return element;
  };
  return {
    dialog: find<HTMLDialogElement>('event-history-dialog'),
    list: find('event-history-list'),
    status: find('event-history-status'),
    refresh: find<HTMLButtonElement>('event-history-refresh'),
    clear: find<HTMLButtonElement>('event-history-clear'),
    close: find<HTMLButtonElement>('event-history-close'),
  };
}

export function statusText(count: number): string {
  return count === 0 ? 'No recent events.' : `${count} recent events. Latest 300 retained.`;
}

export class EventHistoryDialog {
  private ticket = 0;
  private controller: AbortController | undefined;
  private running: Promise<void> = Promise.resolve();
  private returnFocus: HTMLElement | null = null;
  private disposed = false;
  private readonly cleanups: Array<() => void> = [];

  constructor(
    private readonly elements: HistoryElements,
    private readonly store: Pick<EventStore, 'read' | 'clear'>,
    private readonly formatTime: (ms: number) => string = (ms) => new Date(ms).toLocaleString(),
    /** Opens the dialog modally (the shell's opener, so that Back closes the newest dialog first). */
    private readonly show: (dialog: HTMLDialogElement) => void = (dialog) => dialog.showModal(),
  ) {
    const on = <K extends keyof HTMLElementEventMap>(target: HTMLElement, type: K, listener: (event: HTMLElementEventMap[K]) => void) => {
      target.addEventListener(type, listener);
      this.cleanups.push(() => target.removeEventListener(type, listener));
    };
    on(elements.refresh, 'click', () => void this.refresh());
    on(elements.clear, 'click', () => void this.clear());
    on(elements.close, 'click', () => void this.close());
    on(elements.dialog, 'cancel', (event) => {
      event.preventDefault();
      void this.close();
    });
    on(elements.list, 'keydown', (event) => this.scrollKey(event));
  }

  async open(): Promise<void> {
    if (this.disposed) return;
    if (!this.elements.dialog.open) {
      this.returnFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      this.show(this.elements.dialog);
    }
    await this.refresh();
  }

  /** Waits for the running action, then closes and gives the focus back. */
  async close(): Promise<void> {
    await this.running;
    if (this.elements.dialog.open) this.elements.dialog.close();
    this.returnFocus?.focus();
    this.returnFocus = null;
  }

  /** Stops the running action (the page goes to the background). */
  suspend(): void {
    this.ticket += 1;
    this.controller?.abort();
  }

  dispose(): void {
    this.disposed = true;
    this.suspend();
    for (const cleanup of this.cleanups.splice(0)) cleanup();
    if (this.elements.dialog.open) this.elements.dialog.close();
  }

  refresh(): Promise<void> {
    return this.act('Reading event history…', 'Event history could not be read. Retry Refresh.', async (signal) => {
      const page = await this.store.read(signal);
      return page.events;
    });
  }

  clear(): Promise<void> {
    return this.act('Clearing event history…', 'Event history could not be cleared. Retry Clear.', async (signal) => {
      await this.store.clear(signal);
      return [];
    });
  }

  private act(working: string, failed: string, work: (signal: AbortSignal) => Promise<StoredEvent[]>): Promise<void> {
    this.controller?.abort();
    const ticket = ++this.ticket;
    const controller = new AbortController();
    this.controller = controller;
    this.elements.status.textContent = working;
    const run = work(controller.signal).then(
      (events) => {
        if (ticket !== this.ticket) return;
        this.render(events);
        this.elements.status.textContent = statusText(events.length);
      },
      () => {
        if (ticket !== this.ticket) return;
        this.elements.status.textContent = failed;
      },
    );
    this.running = run;
    return run;
  }

  private render(events: StoredEvent[]): void {
    const items = [...events].reverse().map((event) => {
      const item = document.createElement('li');
      item.className = 'event-history-entry';
      item.dataset['level'] = event.level;
      const time = document.createElement('time');
      time.dateTime = new Date(event.timestampMs).toISOString();
      time.textContent = this.formatTime(event.timestampMs);
      const text = document.createElement('p');
      text.textContent = eventText(event);
      const code = document.createElement('small');
      code.textContent = event.code;
      item.append(time, text, code);
      return item;
    });
    this.elements.list.replaceChildren(...items);
  }

  private scrollKey(event: KeyboardEvent): void {
    const list = this.elements.list;
    const first = list.firstElementChild as HTMLElement | null;
    const step = Math.max(MIN_STEP_PX, first?.offsetHeight ?? 0);
    const page = Math.max(step, list.clientHeight);
    const moves: Record<string, () => number | undefined> = {
      ArrowDown: () => list.scrollTop + step,
      ArrowUp: () => (list.scrollTop > 0 ? list.scrollTop - step : undefined),
      PageDown: () => list.scrollTop + page,
      PageUp: () => list.scrollTop - page,
      Home: () => 0,
      End: () => list.scrollHeight,
    };
    const move = moves[event.key];
    if (!move) return;
    event.preventDefault();
    const top = move();
    if (top !== undefined) list.scrollTop = Math.max(0, top);
  }
}
