import { describe, expect, it } from 'vitest';
import {
  AdaptiveLiveBuffer,
  BitrateMeter,
  checkedLiveBufferStatus,
  isBufferPreference,
  PREFERENCES_KEY,
  StreamBufferPreferences,
  streamKeyOf,
  type KeyValueStorage,
} from './buffer';

describe('buffer preference', () => {
  it.each([
    [{ mode: 'auto' }, true],
    [{ mode: 'manual', targetSeconds: 1 }, true],
    [{ mode: 'manual', targetSeconds: 20 }, true],
    [{ mode: 'manual', targetSeconds: 0 }, false],
    [{ mode: 'manual', targetSeconds: 21 }, false],
    [{ mode: 'manual', targetSeconds: 2.5 }, false],
    [{ mode: 'auto', targetSeconds: 3 }, false],
    [{ mode: 'manual' }, false],
    [null, false],
  ])('%j valid: %s', (value, valid) => {
    expect(isBufferPreference(value)).toBe(valid);
  });
});

describe('adaptive live buffer', () => {
  it.each([
    ['balanced', [3, 5, 8, 12.8, 20, 20]],
    ['fast', [1, 3, 5, 8, 12.8, 20]],
    ['smooth', [6, 9.6, 15.4, 20, 20, 20]],
  ] as const)('grows %s targets after stalls', (profile, targets) => {
    const buffer = new AdaptiveLiveBuffer(profile, 0);
    const seen = [buffer.target];
    for (let i = 1; i < targets.length; i += 1) seen.push(buffer.beginStall().target);
    expect(seen).toEqual(targets);
  });

  it('starts at a learned target and keeps a manual one through stalls', () => {
    expect(new AdaptiveLiveBuffer('balanced', 12.8).target).toBe(12.8);
    const manual = new AdaptiveLiveBuffer('balanced', 12.8, { mode: 'manual', targetSeconds: 4 });
    manual.beginStall();
    expect(manual.target).toBe(4);
    expect(manual.ready(3.9)).toBe(false);
    expect(manual.ready(4)).toBe(true);
  });

  it('restores the target of a stall that was a gap, once and only without later changes', () => {
    const buffer = new AdaptiveLiveBuffer('balanced', 0);
    const stall = buffer.beginStall();
    expect(buffer.target).toBe(5);
    expect(stall.reclassifyAsTransition()).toBe(true);
    expect(buffer.target).toBe(3);
    expect(stall.reclassifyAsTransition()).toBe(false);
    const later = buffer.beginStall();
    buffer.beginStall();
    expect(later.reclassifyAsTransition()).toBe(false);
  });
});

describe('bitrate meter', () => {
  it('averages transfers and payload over its window', () => {
    let now = 10_000;
    const meter = new BitrateMeter(() => now);
    meter.transfer(125_000, 500); // 1 Mbit in 0.5 s
    meter.transfer(125_000, 500);
    expect(meter.read()).toBe(2_000_000);
    now = 11_000;
    expect(meter.readPayloadWindow()).toBe(2_000_000 * 1000 / 1500);
    now = 30_000;
    expect(meter.read()).toBeNull();
  });

  it('refuses bad samples and clears on a clock that runs back', () => {
    let now = 5_000;
    const meter = new BitrateMeter(() => now);
    meter.transfer(0, 10);
    meter.transfer(100, 0);
    expect(meter.read()).toBeNull();
    meter.rate(8_000);
    expect(meter.read()).toBe(8_000);
    now = 4_000;
    expect(meter.read()).toBeNull();
    meter.rate(-1);
    expect(meter.read()).toBeNull();
  });
});

describe('live buffer status', () => {
  const base = { incomingBitsPerSecond: null, bufferedSeconds: 2, targetSeconds: 3.5, mode: 'auto', capability: 'controlled' };
  it.each([
    [base, true],
    [{ ...base, mode: 'manual' }, false],
    [{ ...base, mode: 'manual', targetSeconds: 4 }, true],
    [{ ...base, targetSeconds: 21 }, false],
    [{ ...base, capability: 'maybe' }, false],
    [{ ...base, extra: 1 }, false],
  ])('%j is valid: %s', (status, valid) => {
    expect(checkedLiveBufferStatus(status) !== null).toBe(valid);
  });
});

function memoryStorage(initial?: string): KeyValueStorage & { writes: number; text: string | null } {
  const store = {
    text: initial ?? null,
    writes: 0,
    getItem: () => store.text,
    setItem: (_key: string, value: string) => {
      store.writes += 1;
      store.text = value;
    },
  };
  return store;
}

const key = (n: number) => n.toString(16).padStart(64, '0');

describe('stream buffer preferences', () => {
  it('stores manual targets, removes automatic ones and skips unchanged writes', async () => {
    const storage = memoryStorage();
    const store = new StreamBufferPreferences(() => storage);
    expect(await store.set(key(1), { mode: 'manual', targetSeconds: 4 })).toEqual({ mode: 'manual', targetSeconds: 4 });
    await store.set(key(1), { mode: 'manual', targetSeconds: 4 });
    expect(storage.writes).toBe(1);
    expect(JSON.parse(storage.text!)).toEqual({ schemaVersion: 1, entries: [{ key: key(1), targetSeconds: 4 }] });
    expect(await store.reset(key(1))).toEqual({ mode: 'auto' });
    expect(new StreamBufferPreferences(() => storage).get(key(1))).toEqual({ mode: 'auto' });
  });

  it('refuses the 257th stream until one is reset', async () => {
    const store = new StreamBufferPreferences(() => memoryStorage());
    for (let i = 0; i < 256; i += 1) await store.set(key(i), { mode: 'manual', targetSeconds: 2 });
    await expect(store.set(key(999), { mode: 'manual', targetSeconds: 2 })).rejects.toThrow('are full');
    await store.reset(key(3));
    await expect(store.set(key(999), { mode: 'manual', targetSeconds: 2 })).resolves.toBeTruthy();
  });

  it('refuses a stored document with a 21-second entry and invalid keys', async () => {
    const storage = memoryStorage(JSON.stringify({ schemaVersion: 1, entries: [{ key: key(1), targetSeconds: 21 }] }));
    const store = new StreamBufferPreferences(() => storage);
    expect(() => store.get(key(1))).toThrow('could not be saved or loaded');
    expect(store.loaded).toBe(false);
    expect(() => store.get('ABC')).toThrow('is invalid');
    expect(PREFERENCES_KEY).toBe('zorv.stream-buffer-preferences.v1');
  });
});

describe('stream key', () => {
  it('hashes free addresses and refuses streams without a stable identity', async () => {
    const one = await streamKeyOf({ id: 'c1', url: 'https://example.com/live.m3u8' });
    expect(one).toMatch(/^[0-9a-f]{64}$/);
    expect(await streamKeyOf({ id: 'c2', url: 'https://example.com/live.m3u8' })).toBe(one);
    expect(await streamKeyOf({ id: 'c1', url: 'https://example.com/other.m3u8' })).not.toBe(one);
    expect(await streamKeyOf({ id: 'c1', url: 'https://example.com/a', playMode: 'on-demand' })).toBeUndefined();
    expect(await streamKeyOf({ id: 'archive-x', url: 'https://example.com/a' })).toBeUndefined();
    expect(await streamKeyOf({ id: 'c1', url: 'https://example.com/a', liveBufferKey: 'bad' })).toBeUndefined();
    expect(await streamKeyOf({ id: 'c1', url: 'https://u:p@example.com/a' })).toBeUndefined();
  });
});
