import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DiagnosticEvent } from '../native/events';
import { ScanActivity, endEvent, refusalCode, type SlowPassConditions, type SlowPassHost } from './scan_activity';
import type { FailureClass } from './scan_failures';
import type { AutomaticEnding } from './scan_host';

const QUIET: SlowPassConditions = {
  liveLibraryShown: true, pageVisible: true, viewingForeground: true, addChannelsBusy: false, importRunning: false, transferBusy: false,
};

const completed: AutomaticEnding = { phase: 'completed', failure: 'none', total: 5, checked: 5, published: 2 };
const busy: AutomaticEnding = { phase: 'failed', failure: 'publish-failed', error: 'sqlite-busy', total: 5, checked: 1, published: 0 };

/** An activity whose slow pass runs `pass` (by default a slow pass that completes). */
function setup(overrides: Partial<SlowPassHost> = {}, pass?: (activity: ScanActivity) => void) {
  const events: DiagnosticEvent[] = [];
  let conditions = { ...QUIET };
  const host: SlowPassHost = {
    closing: () => false,
    scanActive: () => false,
    refreshAvailable: () => true,
    conditions: () => conditions,
    start: vi.fn(async () => {
      activity.started();
      if (pass) pass(activity);
      else activity.ended(completed);
    }),
    ...overrides,
  };
  let clock = 1_000;
  const activity = new ScanActivity({ diagnose: (event) => events.push(event), now: () => clock, channels: () => 7, slowPass: host });
  return {
    activity, host, events,
    starts: () => (host.start as ReturnType<typeof vi.fn>).mock.calls.length,
    setConditions: (next: Partial<SlowPassConditions>) => void (conditions = { ...QUIET, ...next }),
    tick: (ms: number) => void (clock += ms),
  };
}

/** One ordinary automatic scan that ends as `ending`. */
function scanEnds(activity: ScanActivity, ending: AutomaticEnding = completed): void {
  activity.started();
  activity.ended(ending);
}

beforeEach(() => void vi.useFakeTimers());
afterEach(() => void vi.useRealTimers());

describe('scan activity', () => {
  it('notes the start and reports it, and reports how the scan ended with its counts', () => {
    const { activity, events } = setup();
    activity.started();
    expect(activity.startedMs).toBe(1_000);
    expect(activity.startedChannels).toBe(7);
    activity.ended(completed);
    expect(events).toEqual([
      { operation: 'scan', level: 'info', code: 'scan-started' },
      { operation: 'scan', level: 'info', code: 'scan-completed', total: 5, checked: 5, published: 2 },
    ]);
  });

  it.each<[AutomaticEnding['phase'], FailureClass, string, DiagnosticEvent['level']]>([
    ['paused', 'none', 'scan-paused', 'info'],
    ['paused', 'canceled', 'scan-paused', 'info'],
    ['failed', 'none', 'scan-failed', 'error'],
    ['failed', 'other', 'scan-failed', 'error'],
    ['failed', 'catalog-cas', 'scan-catalog-changed', 'error'],
    ['failed', 'configuration-changed', 'scan-configuration-changed', 'error'],
    ['failed', 'cancel-ack', 'scan-cancel-unconfirmed', 'error'],
    ['failed', 'capacity', 'scan-capacity', 'error'],
    ['failed', 'publish-failed', 'scan-save-failed', 'error'],
  ])('a scan ending %s with the failure %s reports %s', (phase, failure, code, level) => {
    expect(endEvent({ phase, failure, total: 3, checked: 2, published: 1 })).toEqual(
      { operation: 'scan', level, code, total: 3, checked: 2, published: 1 });
  });

  it('names the core refusal behind a failure as its reason, following a cause chain', () => {
    const wrapped = new Error('Channels could not be saved.', { cause: new Error('sqlite-busy') });
    expect(refusalCode(wrapped)).toBe('sqlite-busy');
    expect(refusalCode(new Error('Scan changed'))).toBeUndefined();
    const { activity, events } = setup();
    scanEnds(activity, { ...busy, error: wrapped });
    expect(events.at(-1)).toMatchObject({ code: 'scan-save-failed', level: 'error', reason: 'sqlite-busy' });
    // A refusal the commit met counts when the error itself names none.
    activity.started();
    activity.noteRefusal('storage-lock');
    activity.ended({ ...busy, error: new Error('The scan publication could not finish.') });
    expect(events.at(-1)).toMatchObject({ reason: 'storage-lock' });
  });

  it('starts a slow pass 10 s after a completed scan, and none after that slow pass completed', async () => {
    const { activity, starts } = setup();
    scanEnds(activity);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(starts()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(starts()).toBe(1);
    expect(activity.slowPassScheduled).toBe(false);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(starts()).toBe(1);
  });

  it('schedules nothing after a scan that paused or failed', async () => {
    const { activity, starts } = setup();
    scanEnds(activity, { ...completed, phase: 'paused' });
    scanEnds(activity, { ...busy, error: new Error('other') });
    await vi.advanceTimersByTimeAsync(600_000);
    expect(starts()).toBe(0);
  });

  it('a starting scan clears the pending slow pass', async () => {
    const { activity, starts } = setup();
    scanEnds(activity);
    await vi.advanceTimersByTimeAsync(5_000);
    activity.started();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(starts()).toBe(0);
  });

  it('retries a slow pass that met busy storage 120 s later, at most 3 times, until a completed scan resets the count', async () => {
    const { activity, starts } = setup({}, (a) => a.ended(busy));
    scanEnds(activity);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(starts()).toBe(1);
    for (const expected of [2, 3, 4]) {
      await vi.advanceTimersByTimeAsync(119_999);
      expect(starts()).toBe(expected - 1);
      await vi.advanceTimersByTimeAsync(1);
      expect(starts()).toBe(expected);
    }
    await vi.advanceTimersByTimeAsync(600_000);
    expect(starts()).toBe(4);
    // An ordinary completed scan gives the busy retries back.
    scanEnds(activity);
    await vi.advanceTimersByTimeAsync(10_000 + 3 * 120_000);
    expect(starts()).toBe(8);
  });

  it('retries a slow pass whose refresh was refused for busy storage before any scan ran', async () => {
    const { activity, starts } = setup({ start: vi.fn(async () => Promise.reject('sqlite-busy')) });
    scanEnds(activity);
    await vi.advanceTimersByTimeAsync(10_000 + 120_000);
    expect(starts()).toBe(2);
  });

  it.each<[string, Partial<SlowPassConditions>]>([
    ['the live library is not shown', { liveLibraryShown: false }],
    ['the page is hidden', { pageVisible: false }],
    ['viewing is in the background', { viewingForeground: false }],
    ['an add-channels step is open', { addChannelsBusy: true }],
    ['an import runs', { importRunning: true }],
    ['a transfer runs', { transferBusy: true }],
  ])('waits 60 s while %s, then runs', async (_name, busyNow) => {
    const { activity, starts, setConditions } = setup();
    setConditions(busyNow);
    scanEnds(activity);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(starts()).toBe(0);
    expect(activity.slowPassScheduled).toBe(true);
    setConditions({});
    await vi.advanceTimersByTimeAsync(59_999);
    expect(starts()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(starts()).toBe(1);
  });

  it.each<[string, Partial<SlowPassHost>]>([
    ['the application is closing', { closing: () => true }],
    ['a scan is active', { scanActive: () => true }],
    ['incremental refresh is unavailable', { refreshAvailable: () => false }],
  ])('does nothing, and plans nothing, when %s', async (_name, host) => {
    const { activity, starts } = setup(host);
    scanEnds(activity);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(activity.slowPassScheduled).toBe(false);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(starts()).toBe(0);
  });

  it('waits for a guide update in progress before it starts', async () => {
    let finish = () => undefined as void;
    const update = new Promise<void>((resolve) => void (finish = resolve));
    const { activity, starts } = setup({ guideUpdate: () => update });
    scanEnds(activity);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(starts()).toBe(0);
    finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(starts()).toBe(1);
  });

  it('never starts after it was disposed, even when disposed while waiting for a guide update', async () => {
    const first = setup();
    scanEnds(first.activity);
    first.activity.dispose();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(first.starts()).toBe(0);

    let finish = () => undefined as void;
    const update = new Promise<void>((resolve) => void (finish = resolve));
    const second = setup({ guideUpdate: () => update });
    scanEnds(second.activity);
    await vi.advanceTimersByTimeAsync(10_000);
    second.activity.dispose();
    finish();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(second.starts()).toBe(0);
    // A scan that ends after close plans nothing either.
    scanEnds(second.activity);
    expect(second.activity.slowPassScheduled).toBe(false);
  });
});
