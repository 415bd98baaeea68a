import { describe, expect, it } from 'vitest';
import { admit, deepFreeze, JsonBoundError, MAX_ADMISSION_LIMIT, ownCollection, rawCount, verifyOwnedCheckSnapshot } from './json_admission';

const LIMIT = 1024;

function nested(depth: number): unknown {
  let value: unknown = 0;
  for (let i = 0; i < depth; i += 1) value = [value];
  return value;
}

describe('JSON byte admission', () => {
  // Every measurable case must agree with the standard serialiser's UTF-8 length.
  it.each<[string, unknown, number]>([
    ['empty record', {}, 2],
    ['empty array', [], 2],
    ['one member', { a: 1 }, 7],
    ['outside the BMP', '😀', 6],
    ['escaped quote', '"', 4],
    ['control character', '\u0001', 8],
    ['newline escape', '\n', 4],
    ['two-byte and three-byte', 'é€', 7],
    ['lone surrogate', '\ud800', 8],
    ['numbers', [1e21, -0.5, 5e-324, 0], 21],
    ['nested', { list: [true, false, null], name: 'x', n: { m: {} } }, 50],
    ['depth 32', nested(32), 65],
  ])('%s measures %i bytes', (_, value, bytes) => {
    expect(admit(value, LIMIT)).toBe(bytes);
    expect(new TextEncoder().encode(JSON.stringify(value)).length).toBe(bytes);
  });

  it.each<[string, number, boolean]>([
    ['exactly the limit', 10, true],
    ['one byte past the limit', 9, false],
    ['limit zero', 0, false],
  ])('a 10-byte text at %s', (_, limit, fits) => {
    const text = '12345678'; // 10 bytes with quotes
    if (fits) expect(admit(text, limit)).toBe(10);
    else expect(() => admit(text, limit)).toThrow(JsonBoundError);
  });

  it('stops as soon as the running total passes the bound', () => {
    let reads = 0;
    const record: Record<string, unknown> = {};
    for (let i = 0; i < 100; i += 1) {
      Object.defineProperty(record, `k${i}`, { enumerable: true, get: () => ++reads });
    }
    // Accessors are refused before any is read; a long array is refused part way.
    expect(() => admit(record, LIMIT)).toThrow('requires normalized plain data');
    expect(reads).toBe(0);
    expect(() => admit(new Array(100_000).fill('x'), 1000)).toThrow('JSON record exceeds its storage bound.');
  });

  class Instance {
    a = 1;
  }
  const cyclic: Record<string, unknown> = {};
  cyclic['self'] = cyclic;
  const shared = { a: 1 };
  it.each<[string, unknown]>([
    ['toJSON member', { toJSON: () => 1 }],
    ['class instance', new Instance()],
    ['sparse array', [1, , 3]],
    ['array with an extra member', Object.assign([1], { extra: 2 })],
    ['symbol key', { [Symbol('s')]: 1 }],
    ['accessor', Object.defineProperty({}, 'a', { enumerable: true, get: () => 1 })],
    ['non-enumerable member', Object.defineProperty({}, 'a', { value: 1 })],
    ['undefined', { a: undefined }],
    ['NaN', [Number.NaN]],
    ['Infinity', Number.POSITIVE_INFINITY],
    ['bigint', 1n],
    ['function', () => 1],
    ['date', new Date(0)],
    ['cycle', cyclic],
    ['depth 33', nested(33)],
  ])('refuses %s', (_, value) => {
    expect(() => admit(value, LIMIT)).toThrow('JSON byte admission requires normalized plain data.');
  });

  it('accepts a value shared by two branches (not a cycle)', () => {
    expect(admit({ x: shared, y: shared }, LIMIT)).toBe(JSON.stringify({ x: shared, y: shared }).length);
  });

  it.each([-1, 1.5, MAX_ADMISSION_LIMIT + 1, Number.NaN])('refuses the limit %d before measuring', (limit) => {
    expect(() => admit(cyclic, limit)).toThrow('JSON byte admission limit is invalid.');
  });

  it('accepts the largest limit', () => {
    expect(admit('', MAX_ADMISSION_LIMIT)).toBe(2);
  });

  it('honours the abort signal', () => {
    const controller = new AbortController();
    controller.abort(new Error('stop'));
    expect(() => admit({}, LIMIT, controller.signal)).toThrow('stop');
  });

  it('deep freeze freezes every reachable record and array', () => {
    const value = deepFreeze({ a: [{ b: 1 }], c: shared, d: shared });
    expect(Object.isFrozen(value)).toBe(true);
    expect(Object.isFrozen(value.a)).toBe(true);
    expect(Object.isFrozen(value.a[0])).toBe(true);
    expect(Object.isFrozen(shared)).toBe(true);
  });
});

describe('owned data', () => {
  const OWNED = 'Owned collection requires bounded plain playlist data.';
  const SNAPSHOT = 'Owned channel check requires a deeply frozen data snapshot.';
  const nest = (depth: number): unknown => (depth === 0 ? 'leaf' : { inner: nest(depth - 1) });
  const cycle = (): unknown => {
    const channel: Record<string, unknown> = { id: 'c' };
    channel['self'] = channel;
    return channel;
  };
  const sparse = (): unknown[] => {
    const array = ['a', 'b'];
    delete array[0];
    return array;
  };

  it('freezes the whole result, de-duplicates its channels, and tells the raw count once', async () => {
    const shared = { country: 'US' };
    const result = { channels: [{ id: 'a', geography: shared }, { id: 'a', geography: shared }, { id: 'b' }], warnings: ['w'], extra: { n: 1 } };
    const owned = await ownCollection<{ id: string }, typeof result>(
      result, undefined, (channels) => channels.filter((c, i) => channels.findIndex((d) => d.id === c.id) === i));
    expect(owned.channels.map((c) => c.id)).toEqual(['a', 'b']);
    expect([Object.isFrozen(owned), Object.isFrozen(owned.channels), Object.isFrozen(result), Object.isFrozen(shared), Object.isFrozen(result.extra)])
      .toEqual([true, true, true, true, true]);
    expect(owned).not.toBe(result);
    expect([rawCount(owned), rawCount(owned), rawCount(result)]).toEqual([3, undefined, undefined]);
  });

  it.each([
    ['no warnings', () => ({ channels: [] })],
    ['channels that are not an array', () => ({ channels: {}, warnings: [] })],
    ['channels behind an accessor', () => ({ get channels() { return []; }, warnings: [] })],
    ['100,001 channels', () => ({ channels: Array.from({ length: 100_001 }, () => 0), warnings: [] })],
    ['a class instance', () => ({ channels: [new Date(0)], warnings: [] })],
    ['a sparse array', () => ({ channels: sparse(), warnings: [] })],
    ['an array with a named member', () => ({ channels: Object.assign(['a'], { extra: 1 }), warnings: [] })],
    ['a symbol-keyed member', () => ({ channels: [{ [Symbol('s')]: 1 }], warnings: [] })],
    ['an accessor inside', () => ({ channels: [{ get id() { return 'a'; } }], warnings: [] })],
    ['a record of 33 members', () => ({ channels: [Object.fromEntries(Array.from({ length: 33 }, (_, i) => [`k${i}`, i]))], warnings: [] })],
    ['an object 33 levels deep', () => ({ channels: [nest(32)], warnings: [] })],
    ['a cycle', () => ({ channels: [cycle()], warnings: [] })],
    ['a function', () => ({ channels: [() => undefined], warnings: [] })],
  ])('refuses to own a result with %s', async (_name, make) => {
    await expect(ownCollection(make() as never)).rejects.toThrow(OWNED);
  });

  it.each([
    ['a record of 32 members', { channels: [Object.fromEntries(Array.from({ length: 32 }, (_, i) => [`k${i}`, i]))], warnings: [] }],
    ['objects down to 32 levels deep', { channels: [nest(31)], warnings: [] }],
    ['a value shared by two channels', (() => { const g = { c: 'US' }; return { channels: [{ g }, { g }], warnings: [] }; })()],
    ['null-prototype records and undefined members', { channels: [Object.assign(Object.create(null), { id: undefined })], warnings: [] }],
  ])('owns a result with %s', async (_name, result) => {
    await expect(ownCollection(result as never)).resolves.toBeDefined();
  });

  it.each([
    ['a deeply frozen snapshot', () => deepFreeze({ candidates: [{ id: 'a', urls: ['u'] }] }), null],
    ['a frozen sparse array', () => ({ candidates: deepFreeze([sparse()]) }), null],
    ['a candidate left unfrozen', () => ({ candidates: Object.freeze([{ id: 'a' }]) }), SNAPSHOT],
    ['a nested array left unfrozen', () => ({ candidates: Object.freeze([Object.freeze({ urls: ['u'] })]) }), SNAPSHOT],
    ['candidates that are not an array', () => ({ candidates: deepFreeze({}) }), SNAPSHOT],
    ['100,001 candidates', () => ({ candidates: Object.freeze(Array.from({ length: 100_001 }, () => 0)) }), SNAPSHOT],
    ['a frozen class instance', () => ({ candidates: Object.freeze([Object.freeze(new Map())]) }), SNAPSHOT],
  ])('verifies %s', async (_name, make, message) => {
    const check = verifyOwnedCheckSnapshot(make());
    if (message === null) await expect(check).resolves.toBeUndefined();
    else await expect(check).rejects.toThrow(message);
  });

  it('refuses a snapshot of more than 1,000,000 objects as past its bound', async () => {
    const leaf = (): object => Object.freeze({});
    const candidates = Object.freeze(Array.from({ length: 100_000 }, () => Object.freeze(Array.from({ length: 10 }, leaf))));
    await expect(verifyOwnedCheckSnapshot({ candidates })).rejects.toThrow('Owned channel check snapshot exceeds its verification bound.');
  }, 60_000);

  it('stops at the signal while it walks', async () => {
    const controller = new AbortController();
    controller.abort(new Error('stopped'));
    const result = { channels: Array.from({ length: 200 }, (_, i) => ({ id: `c${i}` })), warnings: [] };
    await expect(ownCollection(result, controller.signal)).rejects.toThrow('stopped');
  });
});
