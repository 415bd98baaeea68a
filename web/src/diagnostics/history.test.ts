import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { EventPage, StoredEvent } from '../native/events';
import { child, fakeDocument, FakeElement } from './fake_dom';
import { EventHistoryDialog, findHistoryElements, type HistoryElements } from './history';

const event = (id: string, code: string, level: StoredEvent['level'], operation: StoredEvent['operation']): StoredEvent => ({
  id,
  timestampMs: Number(id) * 1000,
  operation,
  level,
  code,
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

describe('event history dialog', () => {
  let root: FakeElement;
  let elements: HistoryElements;

  beforeEach(() => {
    vi.stubGlobal('document', fakeDocument);
    vi.stubGlobal('HTMLElement', FakeElement);
    root = new FakeElement();
    child(root, 'event-history-dialog');
    for (const id of ['event-history-list', 'event-history-status', 'event-history-refresh', 'event-history-clear', 'event-history-close']) {
      child(root, id);
    }
    elements = findHistoryElements(root as unknown as ParentNode);
  });
  afterEach(() => vi.unstubAllGlobals());

  const list = () => elements.list as unknown as FakeElement;

  it('lists the events newest first with their sentence, code and level', async () => {
    const page: EventPage = {
      schemaVersion: 1,
      events: [
        event('1', 'playback-recovering', 'warning', 'playback'),
        event('2', 'playback-failed', 'error', 'playback'),
      ],
    };
    const dialog = new EventHistoryDialog(elements, { read: async () => page, clear: async () => undefined }, (ms) => `t${ms}`);
    await dialog.open();
    expect(elements.dialog.open).toBe(true);
    expect(elements.status.textContent).toBe('2 recent events. Latest 300 retained.');
    const entries = list().children;
    expect(entries.map((entry) => entry.dataset['level'])).toEqual(['error', 'warning']);
    expect(entries[0]!.children.map((part) => part.textContent)).toEqual([
      't2000',
      'Playback could not continue. Retry this channel or choose another.',
      'playback-failed',
    ]);
    await dialog.clear();
    expect(list().children).toHaveLength(0);
    expect(elements.status.textContent).toBe('No recent events.');
  });

  it('shows the working and failure lines, and drops the result of an older action', async () => {
    const first = deferred<EventPage>();
    const reads = [first.promise, Promise.reject(new Error('lost'))];
    const clearing = deferred<void>();
    const dialog = new EventHistoryDialog(elements, { read: () => reads.shift()!, clear: () => clearing.promise });
    const opening = dialog.open();
    expect(elements.status.textContent).toBe('Reading event history…');
    const cleared = dialog.clear();
    expect(elements.status.textContent).toBe('Clearing event history…');
    first.resolve({ schemaVersion: 1, events: [event('1', 'storage-failed', 'error', 'storage')] });
    await opening;
    expect(list().children).toHaveLength(0); // the older read no longer counts
    clearing.reject(new Error('busy'));
    await cleared;
    expect(elements.status.textContent).toBe('Event history could not be cleared. Retry Clear.');
    await dialog.refresh();
    expect(elements.status.textContent).toBe('Event history could not be read. Retry Refresh.');
  });

  it('scrolls the list by entry, page and end with the keys', async () => {
    const dialog = new EventHistoryDialog(elements, { read: async () => ({ schemaVersion: 1, events: [event('1', 'scan-started', 'info', 'scan')] }), clear: async () => undefined });
    await dialog.open();
    const keys: Array<[string, number]> = [
      ['ArrowUp', 0], // at the top: left alone
      ['ArrowDown', 50],
      ['ArrowDown', 100],
      ['PageDown', 200],
      ['ArrowUp', 150],
      ['PageUp', 50],
      ['End', 1000],
      ['Home', 0],
    ];
    list().children[0]!.offsetHeight = 50;
    for (const [key, top] of keys) {
      expect(list().dispatch('keydown', { key })).toBe(true);
      expect(list().scrollTop).toBe(top);
    }
    list().children[0]!.offsetHeight = 20; // a short entry still moves at least 44 pixels
    list().dispatch('keydown', { key: 'ArrowDown' });
    expect(list().scrollTop).toBe(44);
    expect(list().dispatch('keydown', { key: 'a' })).toBe(false);
  });

  it('closes on Escape after the running action and gives the focus back', async () => {
    const opener = new FakeElement('button');
    opener.focus();
    const read = deferred<EventPage>();
    const dialog = new EventHistoryDialog(elements, { read: () => read.promise, clear: async () => undefined });
    void dialog.open();
    expect((elements.dialog as unknown as FakeElement).dispatch('cancel')).toBe(true);
    await Promise.resolve();
    expect(elements.dialog.open).toBe(true); // still reading
    read.resolve({ schemaVersion: 1, events: [] });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(elements.dialog.open).toBe(false);
    expect(opener.focused).toBe(2);
    dialog.dispose();
    expect((elements.refresh as unknown as FakeElement).listenerCount()).toBe(0);
  });
});
