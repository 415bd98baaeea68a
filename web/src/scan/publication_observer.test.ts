import { describe, expect, it } from 'vitest';
import { createPublicationObserver, type PublicationUpdate } from './publication_observer';

describe('publication observer', () => {
  it('follows one attempt through its stages and keeps a settled commit settled', () => {
    const observer = createPublicationObserver();
    const token = observer.begin({ checked: 10, total: 20, selected: 3, chunks: 1 });
    expect(observer.snapshot()).toMatchObject({ generation: 1, stage: 'checkpoint-prepare', state: 'active', checked: 10 });
    observer.step(token, 'native-dispatch', { dispatched: true });
    observer.step(token, 'native-settled', { durableCommitted: true, catalogRevision: '4', checkpointRevision: '2' });
    expect(() => observer.step(token, 'checkpoint-ack', { dispatched: false })).toThrow('Scan publication observation is invalid.');
    observer.complete(token, { published: 3 });
    expect(observer.snapshot()).toMatchObject({ stage: 'completed', state: 'completed', published: 3, durableCommitted: true, checkpointRevision: '2' });
  });

  it('ignores a stale token and keeps the last two failures', () => {
    const observer = createPublicationObserver();
    const first = observer.begin();
    observer.fail(first, 'admission-refused');
    observer.step(first, 'queued');
    expect(observer.snapshot().stage).toBe('checkpoint-prepare');
    for (const code of ['native-failed', 'canceled'] as const) observer.fail(observer.begin(), code);
    expect(observer.snapshot().failures.map((f) => [f.attempt, f.code])).toEqual([[2, 'native-failed'], [3, 'canceled']]);
    expect(observer.resume(first)).toBeUndefined();
  });

  it.each<[string, PublicationUpdate]>([
    ['a counter above its bound', { selected: 257 }],
    ['a negative counter', { checked: -1 }],
    ['a commit that was never dispatched', { durableCommitted: true }],
    ['an unknown member', { extra: 1 } as PublicationUpdate],
    ['a revision that is not text', { catalogRevision: 4 as unknown as string }],
  ])('refuses %s', (_name, update) => {
    const observer = createPublicationObserver();
    const token = observer.begin();
    expect(() => observer.step(token, 'queued', update)).toThrow('Scan publication observation is invalid.');
  });
});
