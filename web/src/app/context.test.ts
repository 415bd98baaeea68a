import { describe, expect, it } from 'vitest';
import { makeContext } from './context';

describe('application context', () => {
  it('reads bindings at use time, writes writable names and refuses the others', () => {
    let later: string | undefined;
    let count = 0;
    const context = makeContext<{ later: string | undefined; count: number }>(
      { later: () => later, count: () => count },
      { count: (value) => void (count = value) },
    );
    expect(context.later).toBeUndefined();
    later = 'built';
    expect(context.later).toBe('built');
    context.count = 5;
    expect(count).toBe(5);
    expect(() => {
      (context as { later: string | undefined }).later = 'x';
    }).toThrow(TypeError);
    expect(Object.keys(context)).toEqual(['later', 'count']);
  });
});
