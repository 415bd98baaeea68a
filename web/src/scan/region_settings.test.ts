import { afterEach, describe, expect, it, vi } from 'vitest';
import type { PreferredRegion } from '../records/preferences';
import { InformationTooLargeError, type FetchText } from '../sources/information_fetch';
import { IP_LOCATION_SETTING, POSTAL_LOOKUP_SETTING, regionServices, type RegionServices } from '../sources/service_addresses';
import {
  createRegionSettings,
  MANUAL_REGION_PRIORITY,
  postalLookupAddress,
  REGION_CHECKING,
  REGION_FAILED,
  REGION_TOO_LARGE,
  regionFromIpAnswer,
  regionFromPostalAnswer,
  regionStatus,
} from './region_settings';

const places = (...states: unknown[]) => states.map((state) => ({ 'place name': 'Town', 'state abbreviation': state }));
const postal = (country: string, list: unknown[]) => JSON.stringify({ 'post code': '12345', 'country abbreviation': country, places: list });

describe('postal-code answers', () => {
  it.each<[string, string, string, PreferredRegion]>([
    ['one place', 'US', postal('US', places('CA')), { country: 'US', state: 'US-CA', postal: '90210', origin: 'manual' }],
    ['several places of one state', 'US', postal('US', places('NY', 'NY')), { country: 'US', state: 'US-NY', postal: '90210', origin: 'manual' }],
    ['places of several states', 'US', postal('US', places('NY', 'NJ')), { country: 'US', postal: '90210', origin: 'manual' }],
    ['a place without state', 'US', postal('US', places('NY', undefined)), { country: 'US', postal: '90210', origin: 'manual' }],
    ['a lower-case state', 'US', postal('US', places('ny')), { country: 'US', postal: '90210', origin: 'manual' }],
    ['a state of nine characters', 'US', postal('US', places('ABCDEFGHI')), { country: 'US', postal: '90210', origin: 'manual' }],
    ['the United Kingdom named GB', 'UK', postal('GB', places('ENG')), { country: 'UK', state: 'UK-ENG', postal: '90210', origin: 'manual' }],
  ])('reads %s', (_name, country, text, region) => {
    expect(regionFromPostalAnswer(country, '90210', text)).toEqual(region);
  });

  it.each<[string, string, string]>([
    ['another country', 'US', postal('CA', places('ON'))],
    ['no places', 'US', postal('US', [])],
    ['no country', 'US', JSON.stringify({ places: places('CA') })],
    ['an empty answer', 'US', '{}'],
    ['an array', 'US', '[]'],
    ['no JSON', 'US', '<html>'],
  ])('refuses %s', (_name, country, text) => {
    expect(() => regionFromPostalAnswer(country, '90210', text)).toThrow('Postal code could not be matched.');
  });

  it('asks for the United Kingdom as gb and keeps the code in one path segment', () => {
    expect(postalLookupAddress('https://postal.example/', 'UK', 'SW1A 1AA')).toBe('https://postal.example/gb/SW1A%201AA');
    expect(postalLookupAddress('https://postal.example', 'DE', '10115/x')).toBe('https://postal.example/de/10115%2Fx');
  });
});

describe('IP answers', () => {
  it.each<[string, unknown, PreferredRegion]>([
    ['a country and region', { country_code: 'us', region_code: 'ca' }, { country: 'US', state: 'US-CA', origin: 'ip' }],
    ['a country without region', { country_code: 'DE', city: 'Berlin' }, { country: 'DE', origin: 'ip' }],
    ['a null region', { country_code: 'DE', region_code: null }, { country: 'DE', origin: 'ip' }],
    ['the United Kingdom as GB', { country_code: 'GB', region_code: 'ENG' }, { country: 'UK', state: 'UK-ENG', origin: 'ip' }],
  ])('reads %s', (_name, answer, region) => {
    expect(regionFromIpAnswer(JSON.stringify(answer))).toEqual(region);
  });

  it.each<[string, string, string]>([
    ['an error member', JSON.stringify({ error: true, reason: 'RateLimited', country_code: 'US' }), 'Location response is invalid.'],
    ['no JSON', 'Too many requests', 'Location response is invalid.'],
    ['an array', '[]', 'Location response is invalid.'],
    ['no country', JSON.stringify({ ip: '192.0.2.1' }), 'Location could not be determined.'],
    ['a three-letter country', JSON.stringify({ country_code: 'USA' }), 'Channel geography contains an invalid code.'],
    ['a region that forms no state', JSON.stringify({ country_code: 'US', region_code: 'C A' }), 'Channel geography contains an invalid code.'],
  ])('refuses %s', (_name, text, message) => {
    expect(() => regionFromIpAnswer(text)).toThrow(message);
  });
});

describe('region status', () => {
  it.each<[PreferredRegion | undefined, string]>([
    [undefined, 'No region selected.'],
    [{ country: 'US', origin: 'manual' }, 'US first. Other channels remain available.'],
    [{ country: 'US', state: 'US-CA', postal: '90210', origin: 'manual' }, 'US · US-CA first. Other channels remain available.'],
    [{ country: 'DE', state: 'DE-BE', origin: 'ip' }, 'DE · DE-BE first (approximate IP location). Other channels remain available.'],
  ])('of %j', (region, status) => {
    expect(regionStatus(region)).toBe(status);
  });
});

describe('region settings actions', () => {
  afterEach(() => vi.useRealTimers());

  function settings(answers: Record<string, string | Error>, saved?: PreferredRegion, timeoutMs?: number,
    services: RegionServices = { postalLookup: 'https://postal.example', ipLocation: 'https://ip.example/json' }) {
    let region = saved;
    const shown: string[] = [];
    const asked: Array<[string, number | undefined]> = [];
    const fetchText: FetchText = async (address, signal, limit) => {
      asked.push([address, limit]);
      const answer = answers[address];
      if (answer === undefined) {
        return new Promise<string>((_resolve, reject) => signal?.addEventListener('abort', () => reject(signal.reason)));
      }
      if (answer instanceof Error) throw answer;
      return answer;
    };
    const actions = createRegionSettings({
      fetchText,
      addresses: () => services,
      current: () => region,
      save: async (next) => {
        region = next;
      },
      show: (status) => shown.push(status),
      ...(timeoutMs === undefined ? {} : { timeoutMs }),
    });
    return { actions, shown, asked, region: () => region };
  }

  it('saves a country alone without a lookup', async () => {
    const run = settings({});
    await run.actions.save('FR', '  ');
    expect(run.region()).toEqual({ country: 'FR', origin: 'manual' });
    expect(run.asked).toEqual([]);
    expect(run.shown).toEqual([REGION_CHECKING, 'FR first. Other channels remain available.']);
  });

  it('saves the state of a postal code, looked up within the answer bound', async () => {
    const run = settings({ 'https://postal.example/us/10001': postal('US', places('NY')) });
    await run.actions.save('US', ' 10001 ');
    expect(run.region()).toEqual({ country: 'US', state: 'US-NY', postal: '10001', origin: 'manual' });
    expect(run.asked).toEqual([['https://postal.example/us/10001', 32_768]]);
    expect(run.shown.at(-1)).toBe('US · US-NY first. Other channels remain available.');
  });

  it.each<[string, string, string, Record<string, string | Error>, string]>([
    ['no country chosen', '', '', {}, REGION_FAILED],
    ['a postal code of another country', 'US', '10001', { 'https://postal.example/us/10001': postal('CA', places('ON')) }, REGION_FAILED],
    ['an unreachable service', 'US', '10001', { 'https://postal.example/us/10001': new Error('Information unavailable.') }, REGION_FAILED],
    ['an answer over the bound', 'US', '10001', { 'https://postal.example/us/10001': new InformationTooLargeError() }, REGION_TOO_LARGE],
    ['a postal code over 32 characters', 'US', '1'.repeat(33), {}, REGION_FAILED],
  ])('keeps the saved region on %s', async (_name, country, code, answers, status) => {
    const saved: PreferredRegion = { country: 'DE', origin: 'ip' };
    const run = settings(answers, saved);
    await run.actions.save(country, code);
    expect(run.region()).toBe(saved);
    expect(run.shown).toEqual([REGION_CHECKING, status]);
  });

  it.each<[string, PreferredRegion | undefined, string, PreferredRegion | undefined]>([
    ['applies an IP suggestion', undefined, '{"country_code":"US","region_code":"CA"}', { country: 'US', state: 'US-CA', origin: 'ip' }],
    ['replaces an earlier IP region', { country: 'DE', origin: 'ip' }, '{"country_code":"US"}', { country: 'US', origin: 'ip' }],
  ])('%s', async (_name, saved, answer, region) => {
    const run = settings({ 'https://ip.example/json': answer }, saved);
    await run.actions.suggest();
    expect(run.region()).toEqual(region);
    expect(run.shown.at(-1)).toBe(regionStatus(region));
  });

  it('keeps a manual region over an IP suggestion', async () => {
    const manual: PreferredRegion = { country: 'FR', origin: 'manual' };
    const run = settings({ 'https://ip.example/json': '{"country_code":"US"}' }, manual);
    await run.actions.suggest();
    expect(run.region()).toBe(manual);
    expect(run.shown).toEqual([REGION_CHECKING, MANUAL_REGION_PRIORITY]);
  });

  // The network call is the fake fetch: the built-in addresses are only recorded, never asked.
  it.each<[string, Record<string, string>, string, string]>([
    ['the built-in services when nothing is set', {}, 'https://api.zippopotam.us/gb/SW1A%201AA', 'https://ipapi.co/json/'],
    ['the stored addresses over the built-in ones',
      { [POSTAL_LOOKUP_SETTING]: 'https://postal.test/lookup', [IP_LOCATION_SETTING]: 'https://ip.test/json/' },
      'https://postal.test/lookup/gb/SW1A%201AA', 'https://ip.test/json/'],
  ])('asks %s', async (_name, stored, postalAddress, ipAddress) => {
    const services = regionServices({ getItem: (key) => stored[key] ?? null });
    const run = settings({ [postalAddress]: postal('GB', places('ENG')), [ipAddress]: '{"country_code":"GB"}' }, undefined, undefined, services);
    await run.actions.suggest();
    expect(run.region()).toEqual({ country: 'UK', origin: 'ip' });
    await run.actions.save('UK', 'SW1A 1AA');
    expect(run.region()).toEqual({ country: 'UK', state: 'UK-ENG', postal: 'SW1A 1AA', origin: 'manual' });
    expect(run.asked.map(([address]) => address)).toEqual([ipAddress, postalAddress]);
  });

  it('fails a lookup whose service is not configured, asking nothing', async () => {
    const run = settings({}, undefined, undefined, {});
    await run.actions.save('US', '10001');
    await run.actions.suggest();
    expect(run.shown).toEqual([REGION_CHECKING, REGION_FAILED, REGION_CHECKING, REGION_FAILED]);
    expect(run.asked).toEqual([]);
    expect(run.region()).toBeUndefined();
  });

  it('clears the region', async () => {
    const run = settings({}, { country: 'FR', origin: 'manual' });
    await run.actions.clear();
    expect(run.region()).toBeUndefined();
    expect(run.shown.at(-1)).toBe('No region selected.');
  });

  it('runs one action at a time and gives up after its time limit', async () => {
    vi.useFakeTimers();
    const run = settings({}, undefined, 10_000);
    const slow = run.actions.save('US', '10001');
    expect(run.actions.busy).toBe(true);
    await run.actions.clear();
    expect(run.shown).toEqual([REGION_CHECKING]);
    await vi.advanceTimersByTimeAsync(10_000);
    await slow;
    expect(run.actions.busy).toBe(false);
    expect(run.shown).toEqual([REGION_CHECKING, REGION_FAILED]);
    expect(run.region()).toBeUndefined();
  });
});

describe('region lookup services', () => {
  it.each<[string, Record<string, string>, RegionServices]>([
    ['nothing set: the built-in services', {}, { postalLookup: 'https://api.zippopotam.us/', ipLocation: 'https://ipapi.co/json/' }],
    ['both set empty: none', { [POSTAL_LOOKUP_SETTING]: '', [IP_LOCATION_SETTING]: '' }, {}],
    ['both configured', { [POSTAL_LOOKUP_SETTING]: 'https://postal.example/lookup', [IP_LOCATION_SETTING]: 'https://ip.example/json/' },
      { postalLookup: 'https://postal.example/lookup', ipLocation: 'https://ip.example/json/' }],
    ['plain HTTP and credentials refused', { [POSTAL_LOOKUP_SETTING]: 'http://postal.example', [IP_LOCATION_SETTING]: 'https://me:pw@ip.example/' }, {}],
    ['something that is no address', { [POSTAL_LOOKUP_SETTING]: 'postal', [IP_LOCATION_SETTING]: '' }, {}],
  ])('%s', (_name, stored, services) => {
    expect(regionServices({ getItem: (key) => stored[key] ?? null })).toEqual(services);
  });

  it('reads nothing from storage that fails', () => {
    expect(regionServices({ getItem: () => { throw new Error('denied'); } })).toEqual({});
  });
});
