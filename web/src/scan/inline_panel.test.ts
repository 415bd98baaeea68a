import { describe, expect, it } from 'vitest';
import { firstScanHint, inlineStatus, offersFinish, paceText, showsScan } from './inline_panel';
import { savedSummaryText } from './mount';
import type { ScanSnapshot } from './scan_snapshot';

const snapshot = (change: Partial<ScanSnapshot>): ScanSnapshot => ({
  schemaVersion: 1, phase: 'checking', total: 100, checked: 40, responded: 12, published: 10, lastFailure: 'none', generation: 1,
  busy: true, saving: false, pendingPublications: 0, status: 'engine status', error: '', automatic: true, canContinue: false, query: '', presentation: 'inline', ...change,
});

describe('scan pace', () => {
  it.each([
    [[], 10, ' · measuring pace…'],
    [[{ at: 0, checked: 0 }, { at: 29_999, checked: 500 }], 10, ' · measuring pace…'],
    [[{ at: 0, checked: 10 }, { at: 60_000, checked: 10 }], 10, ' · measuring pace…'],
    [[{ at: 0, checked: 0 }, { at: 60_000, checked: 600 }], 300, ' · 600 a minute · under a minute left'],
    [[{ at: 0, checked: 0 }, { at: 60_000, checked: 600 }], 30_000, ' · 600 a minute · about 50 min left'],
    [[{ at: 0, checked: 0 }, { at: 60_000, checked: 600 }], 90_000, ' · 600 a minute · about 2 h 30 min left'],
    [[{ at: 0, checked: 0 }, { at: 60_000, checked: 1_200 }], 144_000, ' · 1,200 a minute · about 2 h left'],
  ])('%j with %i left reads "%s"', (samples, remaining, text) => {
    expect(paceText(samples, remaining)).toBe(text);
  });
});

describe('inline status', () => {
  it.each([
    [{ phase: 'collecting' as const }, 'refresh', 'Refresh · finding all channels…'],
    [{}, 'continue', 'Finishing scan · 40 of 100 checked · 10 saved (25%) · pace'],
    [{ checked: 0, published: 0 }, 'rescan', 'Rescan · 0 of 100 checked · 0 saved · pace'],
    [{ busy: false, phase: 'paused' as const }, 'refresh', 'engine status'],
    [{ phase: 'paused' as const }, 'continue', 'Saving scan progress… · 40 checked · 10 saved'],
    [{ phase: 'failed' as const }, 'refresh', 'engine status'],
    [{ resumeRefusal: 'expired' as const }, 'continue', 'engine status'],
    [{ phase: 'collecting' as const, query: 'news' }, 'rescan', 'Rescan · finding “news”…'],
    [{ query: 'news' }, 'rescan', 'Rescan · “news” · 40 of 100 checked · 10 saved (25%) · pace'],
    [{ phase: 'collecting' as const }, 'slow', 'Finding slow channels, in the background…'],
    [{ query: 'news' }, 'slow', 'Slow channels, in the background · 40 of 100 checked · 10 saved (25%) · pace'],
  ] as const)('%j during a %s reads "%s"', (change, kind, text) => {
    expect(inlineStatus(snapshot(change), kind, ' · pace')).toBe(text);
  });
});

describe('inline panel visibility', () => {
  it.each([
    ['a running inline scan', {}, true, -1, true],
    ['a running scan presented as a dialog', { presentation: 'dialog' as const }, true, -1, false],
    ['a paused scan presented as a dialog', { presentation: 'dialog' as const, busy: false, phase: 'paused' as const }, false, -1, false],
    ['a paused inline scan', { busy: false, phase: 'paused' as const }, false, -1, true],
    ['a paused inline scan the user closed', { busy: false, phase: 'paused' as const }, false, 1, false],
    ['a manual scan', { automatic: false }, true, -1, false],
    ['an idle engine', { busy: false, phase: 'idle' as const }, false, -1, false],
  ])('%s: %j', (_, change, running, closedGeneration, shown) => {
    expect(showsScan(snapshot(change), running, closedGeneration)).toBe(shown);
  });
});

describe('Finish scan', () => {
  it.each([
    ['a paused scan that can continue', { busy: false, phase: 'paused' as const, canContinue: true }, false, true],
    ['a failed scan that can continue', { busy: false, phase: 'failed' as const, canContinue: true }, false, true],
    ['a scan still saving', { busy: true, phase: 'paused' as const, canContinue: true }, false, false],
    ['a completed scan', { busy: false, phase: 'completed' as const, canContinue: true }, false, false],
    ['a paused scan that cannot continue', { busy: false, phase: 'paused' as const, canContinue: false }, false, false],
    ['a scan whose continuation was refused', { busy: false, phase: 'failed' as const, canContinue: true, resumeRefusal: 'sourcesUpdated' as const }, false, false],
    ['a scan beside an invalid saved summary', { busy: false, phase: 'paused' as const, canContinue: true }, true, false],
  ])('%s: %s', (_case, change, summaryInvalid, offered) => {
    expect(offersFinish(snapshot(change), summaryInvalid)).toBe(offered);
  });
});

describe('saved scan summary', () => {
  const summary = { schemaVersion: 1, checkpointStatus: 'valid', storedVersion: 3, total: 8, checked: 4, responded: 3, published: 3, unfinished: true };
  it.each([
    [summary, 'Saved scan | 4 of 8 checked | 3 saved. Finish scan checks whether this progress can safely resume.', true],
    [{ ...summary, unfinished: false, checked: 8 }, 'Saved scan finished | 8 of 8 checked | 3 saved. Select Refresh to look for new channels, or Rescan to check everything again.', false],
    [{ ...summary, checkpointStatus: 'invalid' }, 'Saved scan progress is unavailable. Existing channels are retained. Select Rescan to check sources again.', false, true],
  ])('%j reads "%s"', (reply, status, canContinue, invalid = false) => {
    expect(savedSummaryText(reply)).toEqual({ status, canContinue, ...(invalid ? { invalid } : {}) });
  });

  it.each([null, { ...summary, checkpointStatus: 'absent' }, { ...summary, checked: '4' }])('%j is not shown', (reply) => {
    expect(savedSummaryText(reply)).toBeUndefined();
  });
});

describe('first-scan hint', () => {
  const state = { hadChannels: false, firstScanRunning: false, onlineSearchShown: true, phone: false };
  it.each([
    [{}, 'Start here', 'Press the magnifier'],
    [{ phone: true }, 'Start here', 'Open Search & Filters'],
    [{ firstScanRunning: true, onlineSearchShown: false }, 'First scan', 'This can take a long time.'],
  ])('%j shows "%s"', (change, title, start) => {
    const hint = firstScanHint({ ...state, ...change });
    expect(hint?.title).toBe(title);
    expect(hint?.text.startsWith(start)).toBe(true);
  });
  it.each([[{ hadChannels: true, firstScanRunning: true }], [{ onlineSearchShown: false }]])('%j shows nothing', (change) => {
    expect(firstScanHint({ ...state, ...change })).toBeUndefined();
  });
});
