import { describe, expect, it } from 'vitest';
import {
  DIRECTORY_API_SETTING, DIRECTORY_LIST_SETTING, DIRECTORY_RAW_SETTING, DIRECTORY_WEB_SETTING, directoryIdList, directorySettings,
} from './service_addresses';

const storage = (entries: Record<string, string>) => ({ getItem: (key: string) => entries[key] ?? null });
const complete = {
  [DIRECTORY_API_SETTING]: 'https://api.host.test/',
  [DIRECTORY_WEB_SETTING]: 'https://host.test',
  [DIRECTORY_RAW_SETTING]: 'https://raw.host.test',
  [DIRECTORY_LIST_SETTING]: '7, 3,12',
};

describe('source directory settings', () => {
  it('reads the origins and the identifiers in their order', () => {
    expect(directorySettings(storage(complete))).toEqual({
      apiOrigin: 'https://api.host.test', webOrigin: 'https://host.test', rawOrigin: 'https://raw.host.test', directoryIds: [7, 3, 12],
    });
  });

  it('takes the built-in code-hosting origins for those not set; no directories are built in', () => {
    expect(directorySettings(storage({ [DIRECTORY_LIST_SETTING]: '5', [DIRECTORY_RAW_SETTING]: 'https://raw.host.test' }))).toEqual({
      apiOrigin: 'https://api.github.com', webOrigin: 'https://github.com', rawOrigin: 'https://raw.host.test', directoryIds: [5],
    });
    expect(directorySettings(storage({}))).toBeUndefined();
  });

  it.each<[string, Record<string, string>]>([
    ['an API origin set empty', { ...complete, [DIRECTORY_API_SETTING]: '' }],
    ['an API origin with a port', { ...complete, [DIRECTORY_API_SETTING]: 'https://api.host.test:8443' }],
    ['a plain-HTTP web origin', { ...complete, [DIRECTORY_WEB_SETTING]: 'http://host.test' }],
    ['a raw origin with credentials', { ...complete, [DIRECTORY_RAW_SETTING]: 'https://u:p@raw.host.test' }],
    ['no directories', { ...complete, [DIRECTORY_LIST_SETTING]: '' }],
  ])('is off with %s', (_case, entries) => {
    expect(directorySettings(storage(entries))).toBeUndefined();
  });

  it('is off when the storage cannot be read', () => {
    expect(directorySettings({ getItem: () => { throw new Error('denied'); } })).toBeUndefined();
  });

  it.each<[string | undefined, number[] | undefined]>([
    ['1', [1]],
    [Array.from({ length: 20 }, (_, i) => i + 1).join(','), Array.from({ length: 20 }, (_, i) => i + 1)],
    [Array.from({ length: 21 }, (_, i) => i + 1).join(','), undefined],
    ['1,1', undefined],
    ['0', undefined],
    ['01', undefined],
    ['1,,2', undefined],
    ['-3', undefined],
    ['9007199254740993', undefined],
    [undefined, undefined],
  ])('reads the list %j as %j', (text, expected) => {
    expect(directoryIdList(text)).toEqual(expected);
  });
});
