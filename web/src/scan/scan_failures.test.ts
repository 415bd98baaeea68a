import { describe, expect, it } from 'vitest';
import { RecordRevisionConflictError } from '../records/records_client';
import { continuationFailure, failureClass, failureCode } from './scan_failures';

describe('failure classes', () => {
  it.each([
    [new RecordRevisionConflictError('catalog'), false, 'catalog-cas'],
    [new Error('Saved channels changed. Scan again before saving.'), false, 'catalog-cas'],
    [new Error('Playlist exceeds the 20 MiB limit.'), true, 'capacity'],
    [new Error('Scan changed'), false, 'configuration-changed'],
    [new Error('Channel check cancellation could not be confirmed.'), false, 'cancel-ack'],
    [new DOMException('stop', 'AbortError'), true, 'canceled'],
    [new Error('sqlite-busy'), true, 'publish-failed'],
    [new Error('Missing durable receipt.'), false, 'publish-failed'],
    [new Error('Something else.'), false, 'other'],
  ])('%s (publishing %s) is %s', (error, publishing, kind) => {
    expect(failureClass(error, publishing)).toBe(kind);
  });
});

describe('continuation failures and failure codes', () => {
  const STOPPED = 'Scan stopped. Added channels retained.';
  it.each<[string, unknown, { status: string; error: string }]>([
    ['a stop', new DOMException('stop', 'AbortError'), { status: STOPPED, error: '' }],
    ['an unconfirmed check cancellation', new Error('Channel check cancellation could not be confirmed.'),
      { status: 'Scan stopped. Cleanup could not be confirmed.', error: 'Scan cleanup could not be confirmed. Reopen the app before continuing. Saved channels are retained.' }],
    ['native support that changed', new Error('Native scan support changed. Reopen the app before continuing.'),
      { status: STOPPED, error: 'The scan could not restart. Select Finish scan to check saved progress, or Rescan to check your current sources.' }],
    ['the refresh capacity, as a cause', new Error('Refresh failed.', { cause: new Error('Source refresh exceeds the 100,000-entry capture limit. Saved channels remain available.') }),
      { status: STOPPED, error: 'Source refresh reached the 100,000-entry capture limit. Saved channels are retained. Adjust your sources before rescanning.' }],
    ['a missing receipt', new Error('Missing checkpoint receipt'),
      { status: STOPPED, error: 'Channels could not be saved. Saved channels are safe; Finish scan retries from the last saved progress.' }],
    ['anything else', new Error('Saved scan could not continue. Saved channels are kept.'),
      { status: STOPPED, error: 'Scan could not resume. Rescan to check the current sources.' }],
  ])('%s', (_, error, expected) => {
    expect(continuationFailure(error)).toEqual(expected);
  });

  const CANNOT = 'This saved scan cannot continue. Select Rescan to check sources again.';
  it.each<[string, Error, { query: string }, { status: string; error: string }]>([
    ['an expired saved scan', new Error('This saved scan is outside its 7-day resume window. Choose Rescan; saved channels are kept.'), { query: '' },
      { status: `Previous saved scan | 40 of 90 checked | 12 saved. ${CANNOT}`,
        error: 'This saved scan is outside its 7-day resume window. Choose Rescan; saved channels are kept.' }],
    ['sources updated since the pause', new Error('Your channel sources were updated after this scan paused.'), { query: 'news' },
      { status: `Previous saved scan for “news” | 40 of 90 checked | 12 saved. ${CANNOT}`,
        error: 'Your channel sources were updated after this scan paused. Its 12 saved channels are kept; Rescan checks the updated sources.' }],
    ['saved progress the core cannot open', new Error('Saved scan progress is unavailable for Continue.'), { query: '' },
      { status: `Previous saved scan | 40 of 90 checked | 12 saved. ${CANNOT}`, error: 'Saved scan progress is unavailable for Finish scan.' }],
  ])('a refusal of the opened saved scan: %s', (_, error, { query }, expected) => {
    expect(continuationFailure(error, { query, checked: 40, total: 90, saved: 12 })).toEqual(expected);
    // Without the scan's counts it reads as any other failed continuation.
    expect(continuationFailure(error).status).toBe(STOPPED);
  });

  it.each<[unknown, string]>([
    [new Error('catalog-revision-stale'), 'catalog-revision-stale'],
    [new Error('Scan changed', { cause: new Error('x', { cause: new Error('health-revision-stale') }) }), 'health-revision-stale'],
    [new Error('a', { cause: new Error('b', { cause: new Error('c', { cause: new Error('d', { cause: new Error('too-deep') }) }) }) }), 'unclassified'],
    [new DOMException('stop', 'AbortError'), 'aborted'],
    [new Error('Source refresh exceeds the 100,000-entry capture limit. Saved channels remain available.'), 'source-refresh-capacity'],
    [new Error('Upper-Case'), 'unclassified'],
    [new Error(`a${'b'.repeat(64)}`), 'unclassified'],
  ])('%s has the code %s', (error, code) => {
    expect(failureCode(error)).toBe(code);
  });
});
