import { describe, expect, it } from 'vitest';
import type { InlineEntry } from './bounded_resume_app';
import {
  ADMISSION_UNAVAILABLE, chooseInlineEntry, ENTRY_UNCHECKED, ordinaryInlineEntry, planInlineEntry, PROGRESS_CANNOT_RESUME,
  SAVED_CHANNELS_READY, SCAN_FINISHED, type InlineEntryStep,
} from './inline_entry';
import { OWNERSHIP_UNRECOVERED } from './refresh_entry';

const explain = (status: string): InlineEntryStep => ({ kind: 'explain', status });
const step = (kind: 'start' | 'continue' | 'reopen' | 'discover'): InlineEntryStep => ({ kind });

describe('inline entry plan', () => {
  // [entry, indexed refresh, rescan, query, saved channels, step]
  it.each<[InlineEntry, boolean, boolean, string, boolean, InlineEntryStep]>([
    ['unavailable', true, false, 'news', true, explain(OWNERSHIP_UNRECOVERED)],
    ['unavailable', true, true, '', true, explain(OWNERSHIP_UNRECOVERED)],
    ['unfinished', true, false, 'news', true, step('continue')],
    ['unfinished', true, true, '', true, step('discover')],
    ['running', true, true, '', true, step('start')],
    ['completed', true, false, '', true, step('discover')],
    ['fresh', true, false, '', true, step('discover')],
    ['running', false, false, '', true, step('start')],
    ['running', false, true, '', true, step('discover')],
    ['unavailable', false, false, 'news', true, explain(PROGRESS_CANNOT_RESUME)],
    ['completed', false, false, '', false, explain(SCAN_FINISHED)],
    ['completed', false, false, 'news', true, step('discover')],
    ['fresh', false, false, '', true, explain(SAVED_CHANNELS_READY)],
    ['fresh', false, false, '', false, step('discover')],
    ['fresh', false, false, 'news', true, step('discover')],
    ['unfinished', false, false, '', true, step('reopen')],
    ['unfinished', false, false, 'news', true, step('continue')],
    // Rescan is never answered with "select Rescan".
    ['unavailable', false, true, '', true, step('discover')],
    ['completed', false, true, '', true, step('discover')],
    ['fresh', false, true, '', true, step('discover')],
    ['unfinished', false, true, '', true, step('discover')],
  ])('%s with indexed refresh %s, rescan %s, query "%s", saved channels %s', (entry, indexedRefresh, rescan, query, savedChannels, expected) => {
    expect(planInlineEntry(entry, { query, rescan }, { indexedRefresh, savedChannels })).toEqual(expected);
  });

  it.each<[Parameters<typeof ordinaryInlineEntry>[0], InlineEntry]>([
    [{ busy: true, phase: 'checking', canContinue: false }, 'running'],
    [{ busy: false, phase: 'paused', canContinue: true }, 'unfinished'],
    [{ busy: false, phase: 'failed', canContinue: true }, 'unfinished'],
    [{ busy: false, phase: 'failed', canContinue: false }, 'fresh'],
    [{ busy: false, phase: 'completed', canContinue: false }, 'completed'],
    [{ busy: false, phase: 'idle', canContinue: false }, 'fresh'],
    // A continuation found the saved scan refused: nothing to finish.
    [{ busy: false, phase: 'failed', canContinue: true, resumeRefusal: 'expired' }, 'fresh'],
  ])('the engine at %j is %s', (snapshot, expected) => {
    expect(ordinaryInlineEntry(snapshot)).toBe(expected);
  });
});

describe('inline entry admission', () => {
  const host = (prepare: (signal: AbortSignal) => Promise<InlineEntry>) => ({
    prepare, indexedRefresh: () => false, savedChannels: () => true,
  });

  it('explains an admission that could not be checked, with its error', async () => {
    const failing = host(async () => {
      throw new Error('Saved scan admission could not be checked.');
    });
    expect(await chooseInlineEntry(failing, { query: '', rescan: true }, new AbortController().signal))
      .toEqual({ kind: 'explain', status: ENTRY_UNCHECKED, error: ADMISSION_UNAVAILABLE });
  });

  it('passes a stop through, during and right after the admission', async () => {
    const stopped = new AbortController();
    const during = host(async () => {
      stopped.abort(new DOMException('Stopped.', 'AbortError'));
      throw new Error('Saved scan admission could not be checked.');
    });
    await expect(chooseInlineEntry(during, { query: '', rescan: false }, stopped.signal)).rejects.toThrow('Stopped.');
    const late = new AbortController();
    const after = host(async () => {
      late.abort(new DOMException('Stopped late.', 'AbortError'));
      return 'completed';
    });
    await expect(chooseInlineEntry(after, { query: '', rescan: false }, late.signal)).rejects.toThrow('Stopped late.');
  });

  it('plans from what the admission answered', async () => {
    expect(await chooseInlineEntry(host(async () => 'completed'), { query: '', rescan: false }, new AbortController().signal))
      .toEqual(explain(SCAN_FINISHED));
  });
});
