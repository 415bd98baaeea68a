import { describe, expect, it } from 'vitest';
import type { PreferredRegion } from '../records/preferences';
import { orderByRegion } from './region_order';

describe('ordering by region', () => {
  const items = [
    { name: 'none' }, { name: 'de', geography: { country: 'DE' } }, { name: 'ca', geography: { country: 'US', state: 'US-CA' } },
    { name: 'us', geography: { country: 'US' } }, { name: 'ny', geography: { country: 'US', state: 'US-NY' } },
    { name: 'ca2', geography: { country: 'US', state: 'US-CA' } }, { name: 'region', geography: { region: 'WEST' } },
  ];
  it.each<[string, PreferredRegion | undefined, string[]]>([
    ['no preferred region keeps the order', undefined, ['none', 'de', 'ca', 'us', 'ny', 'ca2', 'region']],
    ['a state puts that state first', { country: 'US', state: 'US-CA', origin: 'manual' }, ['ca', 'ca2', 'us', 'ny', 'de', 'none', 'region']],
    ['a country puts the country first', { country: 'US', origin: 'ip' }, ['ca', 'us', 'ny', 'ca2', 'de', 'none', 'region']],
    ['a country without channels keeps the rest in order', { country: 'FR', origin: 'manual' }, ['de', 'ca', 'us', 'ny', 'ca2', 'none', 'region']],
  ])('%s', (_name, region, order) => {
    expect(orderByRegion(items, region, (item) => item.geography).map((item) => item.name)).toEqual(order);
  });
});
