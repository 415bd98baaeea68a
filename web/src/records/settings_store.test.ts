import { describe, expect, it } from 'vitest';
import { DEVICE_KIND_KEY, SettingsStore, STORAGE_UNAVAILABLE } from './settings_store';

/** Local storage in memory; `refuse` makes it throw as a full or sandboxed storage does. */
function memory(items: Record<string, string> = {}) {
  const map = new Map(Object.entries(items));
  const storage = {
    map,
    refuse: false,
    getItem(key: string) {
      if (storage.refuse) throw new DOMException('denied', 'SecurityError');
      return map.get(key) ?? null;
    },
    setItem(key: string, value: string) {
      if (storage.refuse) throw new DOMException('full', 'QuotaExceededError');
      map.set(key, value);
    },
  };
  return storage;
}

describe('settings store', () => {
  it('stores texts unchanged under their keys and tells subscribers each written key', () => {
    const storage = memory();
    const settings = new SettingsStore(() => storage);
    const heard: string[] = [];
    const stop = settings.subscribe((key) => heard.push(key));
    const text = '{"schemaVersion":1,"scopes":[]}';
    settings.setItem('zorv.watch-history.v1', text);
    settings.setItem('zorv.watch-history.v1', text); // written again: heard again
    stop();
    settings.setItem('other', 'x');
    expect(storage.map.get('zorv.watch-history.v1')).toBe(text);
    expect(settings.getItem('zorv.watch-history.v1')).toBe(text);
    expect(settings.getItem('absent')).toBeNull();
    expect(heard).toEqual(['zorv.watch-history.v1', 'zorv.watch-history.v1']);
  });

  it('passes a refusal on to the owner and tells nobody of a write that did not happen', () => {
    const storage = memory({ key: 'kept' });
    const settings = new SettingsStore(() => storage);
    const heard: string[] = [];
    settings.subscribe((key) => heard.push(key));
    storage.refuse = true;
    expect(() => settings.setItem('key', 'lost')).toThrow('full');
    expect(() => settings.getItem('key')).toThrow('denied');
    storage.refuse = false;
    expect(settings.getItem('key')).toBe('kept');
    expect(heard).toEqual([]);
  });

  it('without local storage is unavailable and refuses reads and writes', () => {
    const settings = new SettingsStore(() => undefined);
    expect(settings.available).toBe(false);
    expect(settings.ifAvailable()).toBeUndefined();
    expect(() => settings.getItem('k')).toThrow(STORAGE_UNAVAILABLE);
    expect(() => settings.setItem('k', 'v')).toThrow(STORAGE_UNAVAILABLE);
    expect(settings.deviceKind()).toBeUndefined();
    expect(() => settings.rememberDeviceKind('tv')).not.toThrow();
  });

  it.each<[string, string | undefined, 'tv' | 'personal' | undefined]>([
    ['a television', 'tv', 'tv'],
    ['a personal device', 'personal', 'personal'],
    ['another case', 'TV', undefined],
    ['surrounding blanks', ' tv', undefined],
    ['an empty text', '', undefined],
    ['JSON of the kind', '"tv"', undefined],
    ['nothing stored', undefined, undefined],
  ])('reads the remembered device kind from %s', (_name, stored, kind) => {
    const storage = memory(stored === undefined ? {} : { [DEVICE_KIND_KEY]: stored });
    expect(new SettingsStore(() => storage).deviceKind()).toBe(kind);
  });

  it('remembers the device kind under its key as the bare word, and survives a refused write', () => {
    const storage = memory();
    const settings = new SettingsStore(() => storage);
    settings.rememberDeviceKind('personal');
    expect(storage.map.get('zorv.deviceKind')).toBe('personal');
    storage.refuse = true;
    expect(() => settings.rememberDeviceKind('tv')).not.toThrow();
    expect(settings.deviceKind()).toBeUndefined();
    storage.refuse = false;
    expect(settings.deviceKind()).toBe('personal');
  });

});
