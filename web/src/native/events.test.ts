import { describe, expect, it } from 'vitest';
import { EventStore, eventText, readEventPage, validEvent, type DiagnosticEvent } from './events';

const stored = (id: string, event: DiagnosticEvent = { operation: 'scan', level: 'info', code: 'scan-started' }) => ({
  id,
  timestampMs: 1_700_000_000_000,
  ...event,
});

describe('diagnostic events', () => {
  it.each([
    [{ operation: 'scan', level: 'info', code: 'scan-started' }, true],
    [{ operation: 'playback', level: 'info', code: 'scan-started' }, false],
    [{ operation: 'scan', level: 'info', code: 'scan-completed', checked: 12, total: 10 }, false],
    [{ operation: 'scan', level: 'info', code: 'scan-completed', published: 11, total: 10 }, false],
    [{ operation: 'scan', level: 'info', code: 'scan-completed', checked: 8, total: 10, published: 3 }, true],
    [{ operation: 'scan', level: 'info', code: 'scan-completed', checked: 100_001 }, false],
    [{ operation: 'scan', level: 'info', code: 'scan-completed', checked: 1.5 }, false],
    [{ operation: 'playback', level: 'error', code: 'playback-failed', checked: 1 }, false],
    [{ operation: 'playback', level: 'debug', code: 'playback-failed' }, false],
    [{ operation: 'playback', level: 'error', code: 'playback-failed', reason: 'network-body-http' }, true],
    [{ operation: 'playback', level: 'error', code: 'playback-failed', reason: 'a' }, false],
    [{ operation: 'playback', level: 'error', code: 'playback-failed', reason: '-late' }, false],
    [{ operation: 'playback', level: 'error', code: 'playback-failed', reason: 'https://user:pw@host/' }, false],
    [{ operation: 'playback', level: 'error', code: 'playback-failed', url: 'https://host/' }, false],
    [{ operation: 'storage', level: 'error', code: 'made-up' }, false],
  ])('%j is valid: %s', (event, valid) => {
    expect(validEvent(event)).toBe(valid);
  });

  it.each([
    [{ operation: 'scan', level: 'info', code: 'scan-completed', checked: 8, total: 10, published: 3 }, 'Channel scan finished. 8 checked; 10 total; 3 saved responses.'],
    [{ operation: 'scan', level: 'error', code: 'scan-failed', total: 4 }, 'The channel scan could not finish. Open Scan and retry when ready. 4 total.'],
    [{ operation: 'guide', level: 'error', code: 'guide-failed', reason: 'background-wake' }, 'Guide background work could not restart after playback.'],
    [{ operation: 'guide', level: 'error', code: 'guide-failed', reason: 'other' }, 'The program guide could not refresh. Open Guide and retry when ready.'],
    [{ operation: 'playback', level: 'error', code: 'playback-failed' }, 'Playback could not continue. Retry this channel or choose another.'],
  ] as Array<[DiagnosticEvent, string]>)('%j reads %s', (event, text) => {
    expect(eventText(event)).toBe(text);
  });

  it.each([
    [[], null],
    [[stored('1'), stored('2')], null],
    [[stored('2'), stored('1')], 'Event history order is invalid.'],
    [[stored('1'), stored('1')], 'Event history order is invalid.'],
    [[stored('01')], 'Event history identity is invalid.'],
    [[stored('9007199254740992')], 'Event history identity is invalid.'],
    [[{ ...stored('1'), timestampMs: -1 }], 'Event history entry is invalid.'],
    [[{ ...stored('1'), code: 'guide-failed' }], 'Event history entry is invalid.'],
    [Array.from({ length: 301 }, (_, index) => stored(String(index + 1))), 'Event history count is invalid.'],
  ])('a page of %# is refused with %s', (events, error) => {
    const read = () => readEventPage({ schemaVersion: 1, events });
    if (error) expect(read).toThrow(error);
    else expect(read().events).toHaveLength(events.length);
  });

  it('refuses a page of another shape', () => {
    expect(() => readEventPage([])).toThrow('Event history response is invalid.');
    expect(() => readEventPage({ schemaVersion: 2, events: [] })).toThrow('Event history page is invalid.');
    expect(() => readEventPage({ schemaVersion: 1, events: [], nextId: 3 })).toThrow('Event history page is invalid.');
  });
});

describe('event store client', () => {
  it('refuses an invalid event before any call and checks the receipt', async () => {
    const calls: string[] = [];
    const store = new EventStore({
      available: () => true,
      send: async (command, args) => {
        calls.push(command);
        const event = args?.['event'] as DiagnosticEvent;
        // The core writes its members in its own order.
        return { id: '7', timestampMs: 5, code: event.code, level: event.level, operation: event.operation };
      },
    });
    expect(await store.emit({ operation: 'playback', level: 'info', code: 'scan-started' })).toBe(false);
    expect(calls).toEqual([]);
    expect(await store.emit({ operation: 'playback', level: 'error', code: 'playback-failed' })).toBe(true);
    expect(await store.emit({ operation: 'playback', level: 'error', code: 'playback-failed', reason: 'lost' })).toBe(false);
    expect(calls).toHaveLength(2);
  });

  it('runs calls one after another and bounds the queue at 32', async () => {
    let running = 0;
    let most = 0;
    const release: Array<() => void> = [];
    const store = new EventStore({
      available: () => true,
      send: () => {
        running += 1;
        most = Math.max(most, running);
        return new Promise((resolve) =>
          release.push(() => {
            running -= 1;
            resolve({ schemaVersion: 1, events: [] });
          }),
        );
      },
    });
    const reads = Array.from({ length: 33 }, () => store.read().then(() => 'read', (error: Error) => error.message));
    expect(await reads[32]).toBe('Event history is unavailable. Retry when ready.');
    while (release.length || running) {
      await Promise.resolve();
      release.shift()?.();
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    expect((await Promise.all(reads.slice(0, 32))).every((outcome) => outcome === 'read')).toBe(true);
    expect(most).toBe(1);
  });

  it('says what is needed outside the installed application, and requires the exact clear receipt', async () => {
    const outside = new EventStore({ available: () => false, send: async () => ({}) });
    await expect(outside.read()).rejects.toThrow('Event history requires the installed application.');
    const store = new EventStore({ available: () => true, send: async () => ({ cleared: true, extra: 1 }) });
    await expect(store.clear()).rejects.toThrow('Event history could not be cleared. Retry when ready.');
    await store.dispose();
    await expect(store.read()).rejects.toThrow('Event history is unavailable. Retry when ready.');
  });
});
