import { describe, expect, it } from 'vitest';
import { SAVED_CHECKS_CHANGED, type SavedCheckPage, type SavedCheckQuery, type SavedCheckRow } from './saved_checks';
import { createSavedChecksView, savedCheckCount, savedCheckText } from './saved_checks_view';

const row = (change: Partial<SavedCheckRow> = {}): SavedCheckRow => ({
  name: 'Jazz FM', category: 'Music', sourceName: 'Radio', checkedUrlOrdinal: 0, verdict: 'Reachable',
  evidence: { kind: 'http', status: 200, contentRecognized: true }, observedAt: 1_700_000_000_000, platform: 'windows',
  observerProfile: 'reachability-v3/browser-fetch-v1/max-20000/sequential', freshness: 'current', origin: 'local', ...change,
});

describe('saved check texts', () => {
  it('reads a local check', () => {
    expect(savedCheckText(row(), () => 'Nov 14, 2023, 10:13 PM')).toEqual({
      name: 'Jazz FM',
      summary: 'Stream responded · Recent check',
      when: 'Nov 14, 2023, 10:13 PM · Windows',
      evidence: 'HTTP 200. Recognized response content; playback was not tested.',
      details: [
        ['Category', 'Music'], ['Source', 'Radio'], ['Stream', 'Primary stream'],
        ['Check settings', 'reachability-v3/browser-fetch-v1/max-20000/sequential'], ['Platform', 'Windows'],
        ['Origin', 'Local check'], ['Exact check time', '2023-11-14T22:13:20.000Z'],
      ],
    });
  });

  it('reads an imported check of a backup address without a category', () => {
    const text = savedCheckText(row({ origin: 'imported', category: '', checkedUrlOrdinal: 2, verdict: 'PlayedHere', freshness: 'stale', platform: 'macos' }), () => 'then');
    expect([text.summary, text.when, text.details[0], text.details[2], text.details[5]]).toEqual([
      'Playback observed · Older check · Imported historical check', 'then · Other platform',
      ['Category', 'Uncategorized'], ['Stream', 'Alternate stream 3'], ['Origin', 'Imported historical check'],
    ]);
  });

  it.each<[SavedCheckPage | undefined, number, string]>([
    [{ rows: [row(), row()], total: 52, revision: '1:1' }, 50, '52 saved checks. Showing 51–52.'],
    [{ rows: [], total: 0, revision: '1:1' }, 0, '0 saved checks. Showing 0–0.'],
    [undefined, 0, ''],
  ])('counts %j from %i', (page, offset, text) => {
    expect(savedCheckCount(page, offset)).toBe(text);
  });
});

describe('saved checks view', () => {
  it('pages with the first page revision and starts over when the list changed', async () => {
    const asked: SavedCheckQuery[] = [];
    let changed = false;
    const view = createSavedChecksView(async (query) => {
      asked.push(query);
      if (changed && query.revision !== undefined) throw new Error(SAVED_CHECKS_CHANGED);
      return { rows: Array.from({ length: query.offset === 0 ? 50 : 10 }, () => row()), total: 60, revision: '4:9' };
    }, () => undefined);
    await view.search('jazz');
    expect([view.count(), view.canPrevious(), view.canNext()]).toEqual(['60 saved checks. Showing 1–50.', false, true]);
    await view.move('jazz', 1);
    expect([view.count(), view.canPrevious(), view.canNext()]).toEqual(['60 saved checks. Showing 51–60.', true, false]);
    changed = true;
    await view.move('jazz', -1);
    expect([view.error, view.count(), view.canNext()]).toEqual([SAVED_CHECKS_CHANGED, '', false]);
    await view.move('jazz', 1);
    expect(asked.map((q) => [q.offset, q.revision, q.query])).toEqual([
      [0, undefined, 'jazz'], [50, '4:9', 'jazz'], [0, '4:9', 'jazz'], [0, undefined, 'jazz'],
    ]);
    expect([view.error, view.count()]).toEqual(['', '60 saved checks. Showing 1–50.']);
  });

  it('shows only the newest search when an older one answers late', async () => {
    const pending: Array<(page: SavedCheckPage) => void> = [];
    const view = createSavedChecksView((query) => new Promise((resolve) => pending.push((page) => resolve({ ...page, total: query.query.length }))), () => undefined);
    const first = view.search('a');
    const second = view.search('abc');
    pending[1]!({ rows: [], total: 0, revision: '1:1' });
    await second;
    pending[0]!({ rows: [], total: 0, revision: '1:1' });
    await first;
    expect([view.count(), view.loading]).toEqual(['3 saved checks. Showing 0–0.', false]);
  });
});
