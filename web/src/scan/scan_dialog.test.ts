import { describe, expect, it } from 'vitest';
import { addressSource, fileSource, pageBounds, scanActions, scanButtonState, verdictLabel, warningSummary } from './scan_dialog';

describe('scan review paging', () => {
  it.each([
    [120, 0, { first: 1, last: 50, page: 0 }],
    [120, 2, { first: 101, last: 120, page: 2 }],
    [120, 5, { first: 101, last: 120, page: 2 }],
    [50, 1, { first: 1, last: 50, page: 0 }],
    [0, 3, { first: 0, last: 0, page: 0 }],
  ])('%i rows on page %i show %j', (total, page, bounds) => {
    expect(pageBounds(total, page)).toEqual(bounds);
  });
});

describe('source warnings', () => {
  it.each([
    [['a', 'b', 'c', 'd', 'e', 'f'], 6, '6 source warnings. a b c f 2 additional warnings.'],
    [['a', 'b', 'c', 'd'], 4, '4 source warnings. a b c d'],
    [['a', 'b'], 9, '9 source warnings. a b 7 additional warnings.'],
  ])('%j of %i read %j', (messages, count, text) => {
    expect(warningSummary(messages, count)).toBe(text);
  });
});

describe('playlist address', () => {
  const saved = [{ id: 'kept', name: 'Saved', location: 'https://list.test/a.m3u', kind: 'url' as const }];
  const refusal = 'Enter a complete HTTP or HTTPS source URL and allow HTTP if needed.';

  it('keeps the identity of a saved source with the same address and names a new one after its host', () => {
    expect(addressSource(' https://list.test/a.m3u ', false, saved).id).toBe('kept');
    expect(addressSource('http://127.0.0.1:8080/b.m3u', true, saved)).toMatchObject({
      name: '127.0.0.1:8080', location: 'http://127.0.0.1:8080/b.m3u', kind: 'url', allowHttp: true,
    });
  });

  it.each([
    ['not an address', 'channels'],
    ['HTTP without permission', 'http://list.test/a.m3u'],
    ['another scheme', 'ftp://list.test/a.m3u'],
    ['credentials', 'https://user:pw@list.test/a.m3u'],
  ])('refuses %s', (_, text) => {
    expect(() => addressSource(text, false, saved)).toThrow(refusal);
  });

  it('labels unknown verdicts as not checked', () => {
    expect([verdictLabel('TimedOut'), verdictLabel('Exploded'), verdictLabel(undefined), verdictLabel('toString')]).toEqual([
      'Did not respond in time', 'Not checked', 'Not checked', 'Not checked',
    ]);
  });
});

describe('file sources', () => {
  const saved = [
    { id: 'f1', name: 'Old list', location: 'import:f1', kind: 'file' as const },
    { id: 'u1', name: 'Web list', location: 'https://x.test/a.m3u', kind: 'url' as const },
  ];
  it('updates the chosen saved file playlist under the new file name', () => {
    expect(fileSource('f1', ' new.m3u ', true, saved)).toEqual({ id: 'f1', name: 'new.m3u', location: 'import:f1', kind: 'file', allowHttp: true });
  });
  it('adds a separate playlist with a fresh identity', () => {
    const source = fileSource('', 'a.m3u', false, saved);
    expect(source.location).toBe(`import:${source.id}`);
    expect(saved.some((s) => s.id === source.id)).toBe(false);
  });
  it.each([
    ['gone', 'The selected playlist was removed. Choose it again.'],
    ['u1', 'Choose a saved file playlist to update.'],
  ])('refuses the target %s', (target, message) => {
    expect(() => fileSource(target, 'a.m3u', false, saved)).toThrow(message);
  });
});

describe('scan dialog actions', () => {
  const labels = (state: Parameters<typeof scanActions>[0]) => scanActions(state).actions.map((action) => action.label);
  const base = { savedChecks: false, savedView: false, checks: false, guides: false, selected: 0 };

  it('offers selecting and clearing the matching results before the rest, and the optional actions only when they apply', () => {
    expect(labels(base)).toEqual([
      'Select all matching results', 'Clear selection', 'Cancel operation', 'Close scan review',
      'Previous results', 'Next results', 'Scan configured sources', 'Scan/check options',
    ]);
    expect(labels({ ...base, savedChecks: true, checks: true, guides: true }).slice(8)).toEqual([
      'Saved checks', 'Check selected channels', 'Find guide suggestions for selected channels',
    ]);
    expect(labels({ ...base, savedChecks: true, savedView: true })).toContain('Return to scan review');
  });

  it.each([
    ['nothing selected', base, 'select-all'],
    ['a selection with checks', { ...base, checks: true, selected: 3 }, 'check'],
    ['a selection without checks', { ...base, selected: 3 }, 'select-all'],
    ['the saved checks view', { ...base, savedChecks: true, savedView: true, checks: true, selected: 3 }, 'saved'],
  ])('after work with %s it proposes %s', (_, state, preferred) => {
    expect(scanActions(state).preferred).toBe(preferred);
  });
});

describe('the Scan button', () => {
  const idle = { busy: false, saving: false, reviewed: false, fileReview: false, phase: 'idle' };
  it.each([
    ['no review', idle, { disabled: false, text: 'Scan' }],
    ['a scan review', { ...idle, reviewed: true, phase: 'completed' }, { disabled: false, text: 'Rescan' }],
    ['a file review waiting for its save', { ...idle, reviewed: true, fileReview: true, phase: 'completed' }, { disabled: true, text: 'Scan' }],
    // The failed save keeps the review; a new scan must stay possible.
    ['a file review whose save failed', { ...idle, reviewed: true, fileReview: true, phase: 'failed' }, { disabled: false, text: 'Scan' }],
    ['a save running', { ...idle, busy: true, saving: true, reviewed: true, phase: 'checking' }, { disabled: true, text: 'Saving…' }],
  ])('with %s', (_, state, expected) => {
    expect(scanButtonState(state)).toEqual(expected);
  });
});
